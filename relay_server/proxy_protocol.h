#pragma once

// The binary PROXY protocol header (version 2) a load balancer sends before the
// client's bytes, so that the relay learns the client's address, and the set of
// addresses whose connections must carry one.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::relay {

// The fixed part: signature, version and command, family, length of the rest.
constexpr std::size_t proxyHeaderFixedSize = 16;
// Addresses plus extensions (TLVs) the relay reads at most; a header that
// announces more is refused rather than buffered.
constexpr std::size_t proxyHeaderBodyLimit = 512;

struct ProxyHeader {
  enum class Status {
    complete,    // `length` bytes form the header
    incomplete,  // `length` bytes are needed in all (known once the fixed part arrived)
    invalid,     // `error` says why; the connection is to be refused
  };
  Status status = Status::incomplete;
  std::size_t length = proxyHeaderFixedSize;
  // The client's address and port; none for a LOCAL header (the balancer's own
  // connection, a health check) or an unspecified family, where the connection's
  // own address stands.
  std::optional<boost::asio::ip::address> source;
  std::uint16_t sourcePort = 0;
  std::string error;
};

// Reads the header at the start of `bytes` (what arrived so far; bytes after the
// header are not looked at).
ProxyHeader parseProxyHeader(std::string_view bytes);

// Addresses and networks (CIDR) of trusted load balancers.
class TrustedProxies {
 public:
  // One address ("10.0.0.5", "::1") or network ("10.0.0.0/8", "fd00::/8");
  // false for anything else.
  bool add(std::string_view text);
  // IPv4-mapped IPv6 addresses match the IPv4 networks.
  [[nodiscard]] bool contains(const boost::asio::ip::address& address) const;
  [[nodiscard]] bool empty() const { return v4_.empty() && v6_.empty(); }

 private:
  std::vector<boost::asio::ip::network_v4> v4_;
  std::vector<boost::asio::ip::network_v6> v6_;
};

}  // namespace brimvale::relay
