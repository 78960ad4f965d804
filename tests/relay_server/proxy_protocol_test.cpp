// labels: relay
#include "relay_server/proxy_protocol.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace brimvale::relay {
namespace {

using Status = ProxyHeader::Status;
// The length is given because the fifth byte is NUL: built from the bare literal, the string would
// end after the first four bytes.
const std::string signature("\r\n\r\n\0\r\nQUIT\n", 12);

// Takes ints so that values above 0x7f and computed ones, such as a shifted size, can stand in the
// braces without a narrowing error; the cast keeps the low eight bits.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const auto value : values) out.push_back(static_cast<char>(value));
  return out;
}

// Signature, version/command, family, then a body of `body` bytes.
std::string header(int versionCommand, int family, const std::string& body) {
  // The body length goes in as two bytes, high byte first, so the whole header is 16 bytes plus
  // the body: 12 bytes of IPv4 addresses give 28, 36 of IPv6 give 52, and the five-byte TLV raises
  // 28 to 33.
  return signature +
         bytes({versionCommand, family, static_cast<int>(body.size() >> 8),
                static_cast<int>(body.size() & 0xff)}) +
         body;
}

// 203.0.113.7:51000 to 10.0.0.11:8443.
const std::string v4Body = bytes({203, 0, 113, 7, 10, 0, 0, 11, 0xc7, 0x38, 0x20, 0xfb});
// 2001:db8::1:51000 to 2001:db8::2:8443.
const std::string v6Body =
    bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    1,    0x20, 0x01,
           0x0d, 0xb8, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0xc7, 0x38, 0x20, 0xfb});
// A TLV after the addresses (type 0x04, NOOP, two bytes).
const std::string tlv = bytes({0x04, 0, 2, 0xaa, 0xbb});

TEST(ProxyProtocol, HeadersAreReadOrRefused) {
  struct Case {
    const char* name;
    std::string input;
    Status status;
    // For an incomplete input this is the size needed as far as it is known: 16 until the fixed
    // part is in, then 16 plus the announced body. It is not compared for invalid inputs.
    std::size_t length;
    std::string source;  // empty: none
    // Expected to be 0 when there is no source. In the bodies above the source port is the first
    // pair after both addresses: 0xc7 0x38 is 199 * 256 + 56 = 51000.
    std::uint16_t port;
  };
  // Already the first byte differs from the signature's, so these five bytes must be refused at
  // once, although they are fewer than the 16 of the fixed part.
  const std::string tls = bytes({0x16, 0x03, 0x01, 0x02, 0x00});
  const std::vector<Case> cases = {
      {"IPv4 client", header(0x21, 0x11, v4Body), Status::complete, 28, "203.0.113.7", 51000},
      {"IPv6 client", header(0x21, 0x21, v6Body), Status::complete, 52, "2001:db8::1", 51000},
      {"TLVs are skipped", header(0x21, 0x11, v4Body + tlv), Status::complete, 33, "203.0.113.7", 51000},
      // The client's bytes right behind the header are not the header's.
      {"followed by a ClientHello", header(0x21, 0x11, v4Body) + tls, Status::complete, 28, "203.0.113.7",
       51000},
      {"LOCAL (a health check)", header(0x20, 0x00, ""), Status::complete, 16, "", 0},
      {"LOCAL with addresses", header(0x20, 0x11, v4Body), Status::complete, 28, "", 0},
      {"PROXY of an unspecified family", header(0x21, 0x00, ""), Status::complete, 16, "", 0},
      {"nothing yet", "", Status::incomplete, 16, "", 0},
      {"part of the signature", signature.substr(0, 5), Status::incomplete, 16, "", 0},
      {"fixed part only", header(0x21, 0x11, v4Body).substr(0, 16), Status::incomplete, 28, "", 0},
      {"addresses cut short", header(0x21, 0x11, v4Body).substr(0, 27), Status::incomplete, 28, "", 0},
      {"a TLS ClientHello", tls, Status::invalid, 16, "", 0},
      {"the text version", "PROXY TCP4 203.0.113.7 10.0.0.11 51000 8443\r\n", Status::invalid, 16, "", 0},
      {"signature wrong in its last byte", signature.substr(0, 11) + "X", Status::invalid, 16, "", 0},
      {"version 1 in the binary form", header(0x11, 0x11, v4Body), Status::invalid, 16, "", 0},
      {"version 3", header(0x31, 0x11, v4Body), Status::invalid, 16, "", 0},
      {"unknown command", header(0x22, 0x11, v4Body), Status::invalid, 16, "", 0},
      {"IPv4 body shorter than its addresses", header(0x21, 0x11, v4Body.substr(0, 11)), Status::invalid, 16,
       "", 0},
      {"IPv6 family with IPv4-sized addresses", header(0x21, 0x21, v4Body), Status::invalid, 16, "", 0},
      {"datagram transport", header(0x21, 0x12, v4Body), Status::invalid, 16, "", 0},
      {"local-socket family", header(0x21, 0x31, std::string(216, '\0')), Status::invalid, 16, "", 0},
      {"unknown family", header(0x21, 0x41, v4Body), Status::invalid, 16, "", 0},
      // A length the relay would have to buffer is refused before it arrives.
      {"announces 65535 bytes", signature + bytes({0x21, 0x11, 0xff, 0xff}), Status::invalid, 16, "", 0},
      {"announces one byte over the limit",
       signature + bytes({0x21, 0x11, (proxyHeaderBodyLimit + 1) >> 8, (proxyHeaderBodyLimit + 1) & 0xff}),
       Status::invalid, 16, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parseProxyHeader(c.input);
    EXPECT_EQ(parsed.status, c.status) << parsed.error;
    // A refusal has to carry an error text; nothing else in the result is checked for it.
    if (c.status == Status::invalid) {
      EXPECT_FALSE(parsed.error.empty());
      continue;
    }
    EXPECT_EQ(parsed.length, c.length);
    // An incomplete header has a length to check but no source or port yet.
    if (c.status != Status::complete) continue;
    // An absent source is compared as the empty string, which keeps the optional from being
    // dereferenced when it holds nothing.
    EXPECT_EQ(parsed.source ? parsed.source->to_string() : "", c.source);
    EXPECT_EQ(parsed.sourcePort, c.port);
  }
}

TEST(ProxyProtocol, EveryPrefixOfAValidHeaderWaitsForMore) {
  // 16 + 36 + 5 = 57 bytes. With the TLV at the end, prefixes of 52 to 56 bytes hold both
  // addresses in full and must still wait for the rest of the announced body.
  const auto whole = header(0x21, 0x21, v6Body + tlv);
  for (std::size_t size = 0; size < whole.size(); ++size) {
    const auto parsed = parseProxyHeader(std::string_view(whole).substr(0, size));
    ASSERT_EQ(parsed.status, Status::incomplete) << size;
    // With 15 bytes the length field is not complete, so 16 is asked for; from 16 bytes on the
    // answer is 57.
    EXPECT_EQ(parsed.length, size < 16 ? 16 : whole.size()) << size;
  }
}

TEST(ProxyProtocol, TrustedProxiesMatchAddressesAndNetworks) {
  TrustedProxies trusted;
  EXPECT_TRUE(trusted.empty());
  for (const auto* text : {"10.0.0.5", "192.168.4.0/22", "fd00:1::/32", "::1"})
    EXPECT_TRUE(trusted.add(text)) << text;
  for (const auto* text : {"", "10.0.0", "10.0.0.0/33", "fd00::/129", "10.0.0.0/", "/8", "host.example",
                           "10.0.0.0/8/8", "10.0.0.0/-1", " 10.0.0.1"})
    EXPECT_FALSE(trusted.add(text)) << text;
  EXPECT_FALSE(trusted.empty());
  const std::vector<std::pair<const char*, bool>> cases = {
      {"10.0.0.5", true},
      {"10.0.0.6", false},
      {"192.168.4.0", true},
      {"192.168.7.255", true},
      {"192.168.8.0", false},
      {"192.168.3.255", false},
      {"::ffff:10.0.0.5", true},
      {"::ffff:10.0.0.6", false},
      {"fd00:1:ffff::9", true},
      {"fd00:2::9", false},
      {"::1", true},
      {"::2", false},
      {"127.0.0.1", false},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(trusted.contains(boost::asio::ip::make_address(text)), expected) << text;
}

}  // namespace
}  // namespace brimvale::relay
