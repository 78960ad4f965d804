#pragma once

// Where a process gets its session backend. Kept apart from the seam, so that code
// which only uses a SessionPlatform never sees the backends.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "platform/session_platform.h"

namespace brimvale::platform {

// Chooses the backend for this process. BRIMVALE_SESSION=simulated selects the
// in-process simulated session (tests and demos); anything else, including an unset
// variable, selects the real Linux desktop session over D-Bus. The simulated session
// is never chosen silently, so a real agent can never report a pretend lock.
std::shared_ptr<SessionPlatform> makeSessionPlatform(boost::asio::any_io_executor executor);

}  // namespace brimvale::platform
