/*
 * Decodes a binary PROXY header from the bytes that have arrived and tells whether an address
 * belongs to a configured set of networks. Parsing keeps no state: a caller with too few bytes
 * gets back the total length needed, reads up to it and parses again from the start. The server
 * asks TrustedProxies about the socket's remote address first and reads a header only when it
 * matches; the source found there then counts as the client.
 */
#include "relay_server/proxy_protocol.h"

#include <algorithm>
#include <array>

namespace brimvale::relay {

namespace ip = boost::asio::ip;

namespace {

// The length is given because the literal holds a NUL: measured as a C string, it would end after
// 4 bytes instead of 12.
constexpr std::string_view signature{"\r\n\r\n\0\r\nQUIT\n", 12};

ProxyHeader invalid(std::string error) {
  ProxyHeader header;
  header.status = ProxyHeader::Status::invalid;
  header.error = std::move(error);
  return header;
}

// The casts to unsigned char keep bytes above 0x7f from being sign-extended: 0x01 0xBB gives 443.
// Callers make sure that at + 1 is in range.
std::uint16_t bigEndian16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

template <std::size_t N>
std::array<unsigned char, N> bytesAt(std::string_view bytes, std::size_t at) {
  std::array<unsigned char, N> out{};
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
  return out;
}

}  // namespace

ProxyHeader parseProxyHeader(std::string_view bytes) {
  // A prefix of the signature may still become a header; anything else never will.
  const auto seen = std::min(bytes.size(), signature.size());
  if (bytes.substr(0, seen) != signature.substr(0, seen)) return invalid("no PROXY v2 signature");
  if (bytes.size() < proxyHeaderFixedSize) return {};
  const auto versionCommand = static_cast<unsigned char>(bytes[12]);
  const auto family = static_cast<unsigned char>(bytes[13]);
  const std::size_t bodyLength = bigEndian16(bytes, 14);
  if ((versionCommand >> 4) != 2) return invalid("PROXY version " + std::to_string(versionCommand >> 4));
  const auto command = versionCommand & 0x0f;
  if (command > 1) return invalid("PROXY command " + std::to_string(command));
  if (bodyLength > proxyHeaderBodyLimit)
    return invalid("PROXY header of " + std::to_string(bodyLength) + " bytes");

  ProxyHeader header;
  // Set before the completeness test, so that an incomplete result already tells how much to read:
  // a body length of 12 gives 28.
  header.length = proxyHeaderFixedSize + bodyLength;
  if (bytes.size() < header.length) return header;
  header.status = ProxyHeader::Status::complete;
  // LOCAL: the balancer speaking for itself; what follows is ignored.
  if (command == 0) return header;

  const auto addressFamily = family >> 4;
  const auto transport = family & 0x0f;
  // Tested before the transport, since an unspecified family is accepted with any transport and
  // yields no source.
  if (addressFamily == 0) return header;
  // The relay serves TCP only: a datagram or local-socket client is no client of its.
  if (transport != 1) return invalid("PROXY transport " + std::to_string(transport));
  const auto body = bytes.substr(proxyHeaderFixedSize, bodyLength);
  if (addressFamily == 1) {
    // Two 4-byte addresses, then two 2-byte ports: the source port follows both addresses, at 8.
    // Longer bodies pass, the extra bytes unread.
    if (body.size() < 12) return invalid("PROXY IPv4 addresses cut short");
    header.source = ip::address_v4(bytesAt<4>(body, 0));
    header.sourcePort = bigEndian16(body, 8);
  } else if (addressFamily == 2) {
    if (body.size() < 36) return invalid("PROXY IPv6 addresses cut short");
    header.source = ip::address_v6(bytesAt<16>(body, 0));
    header.sourcePort = bigEndian16(body, 32);
  } else {
    return invalid("PROXY address family " + std::to_string(addressFamily));
  }
  return header;
}

bool TrustedProxies::add(std::string_view text) {
  const std::string value(text);
  boost::system::error_code ec;
  if (value.find('/') == std::string::npos) {
    const auto address = ip::make_address(value, ec);
    if (ec) return false;
    if (address.is_v4())
      v4_.emplace_back(address.to_v4(), 32);
    else
      v6_.emplace_back(address.to_v6(), 128);
    return true;
  }
  // Networks are kept canonical (host bits cleared) so that matching compares
  // like with like; "10.1.2.3/8" means 10.0.0.0/8.
  if (const auto network = ip::make_network_v4(value, ec); !ec) {
    v4_.push_back(network.canonical());
    return true;
  }
  ec = {};
  if (const auto network = ip::make_network_v6(value, ec); !ec) {
    v6_.push_back(network.canonical());
    return true;
  }
  return false;
}

bool TrustedProxies::contains(const ip::address& address) const {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return contains(ip::make_address_v4(ip::v4_mapped, address.to_v6()));
  if (address.is_v4())
    return std::any_of(v4_.begin(), v4_.end(), [&](const ip::network_v4& network) {
      return ip::network_v4(address.to_v4(), network.prefix_length()).canonical() == network;
    });
  return std::any_of(v6_.begin(), v6_.end(), [&](const ip::network_v6& network) {
    return ip::network_v6(address.to_v6(), network.prefix_length()).canonical() == network;
  });
}

}  // namespace brimvale::relay
