#pragma once

// Which clients the relay's per-address limits treat as one.

#include <boost/asio/ip/address.hpp>
#include <string>

namespace brimvale::relay {

// An IPv4 address stands for itself (also when it arrives IPv4-mapped on an
// IPv6 socket). An IPv6 address stands for its /64: one subscriber usually holds
// a whole /64, so counting single IPv6 addresses would let one client take as
// many slots as it has addresses.
std::string addressKey(const boost::asio::ip::address& address);

}  // namespace brimvale::relay
