#pragma once

// The real Linux desktop session, reached over D-Bus (logind on the system bus,
// the desktop's screensaver on the session bus) and, for the key shortcut, XTest.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "platform/session_platform.h"

namespace brimvale::platform {

std::shared_ptr<SessionPlatform> makeLinuxSession(boost::asio::any_io_executor executor);

}  // namespace brimvale::platform
