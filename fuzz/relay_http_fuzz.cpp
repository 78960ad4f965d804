// deps: brimvale_relay_rules
// Feeds raw bytes to the relay as what one client sends on a connection, after
// TLS: HTTP requests are read with the server's parser limits (several may follow
// each other on one connection), turned into requests for the rules as the server
// does, and answered against a small in-memory store (fuzz/relay_fixture.h). A
// granted WebSocket upgrade is then accepted, and whatever the client sent after
// the upgrade request is read as WebSocket frames with the server's frame limit.
// The first byte holds flags (bit 0 public enrollment, bit 1 the address has used
// up its public enrollments); the rest is the byte stream.
//
// Whatever the input: a read failure maps to 400, 413, 431 or to closing the
// connection; every answer is a known status with a JSON object; the WebSocket
// handshake is only attempted for a granted upgrade, and no message over the
// frame limit is ever delivered.
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/relay_fixture.h"
#include "relay_server/api.h"
#include "relay_server/request_reading.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace brimvale::relay;

constexpr std::size_t frameLimit = 8192;
constexpr int requestsPerConnection = 100;

// Accepts the upgrade the rules granted and reads frames until the stream ends.
void serveSocket(asio::io_context& io, const HTTPRequest& request, std::string input) {
  beast::test::stream client(io);
  websocket::stream<beast::test::stream> socket(io);
  socket.next_layer().connect(client);
  socket.next_layer().append(input);
  socket.next_layer().close_remote();
  socket.read_message_max(frameLimit);
  socket.auto_fragment(false);
  socket.text(true);
  beast::error_code ec;
  socket.accept(request, ec);
  if (ec) return;
  beast::flat_buffer buffer;
  for (int frames = 0; frames < 1000; ++frames) {
    const auto size = socket.read(buffer, ec);
    if (ec) return;
    if (size > frameLimit || buffer.size() > frameLimit) std::abort();
    buffer.consume(buffer.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto store = fuzzing::seededStore();
  const Policy policy{(flags & 1) != 0};

  asio::io_context io;
  beast::test::stream client(io);
  beast::test::stream stream(io);
  stream.connect(client);
  stream.append(input);
  stream.close_remote();

  beast::flat_buffer buffer(readBufferLimit());
  for (int served = 0; served < requestsPerConnection; ++served) {
    HTTPRequestParser parser;
    limitSizes(parser);
    beast::error_code readError;
    http::read_header(stream, buffer, parser, readError);
    if (!readError && refusedFraming(parser)) return 0;
    if (!readError) http::read(stream, buffer, parser, readError);
    if (readError) {
      const auto status = readFailureStatus(readError);
      if (status && *status != 400 && *status != 413 && *status != 431) std::abort();
      return 0;
    }
    auto request = requestOf(parser.get());
    request.publicEnrollmentAllowed = (flags & 2) == 0;
    const auto decision = handle(request, store, policy, fuzzing::now);
    if (!fuzzing::knownStatus(decision.status)) std::abort();
    if ((decision.status == 101) != decision.socketRole.has_value()) std::abort();
    if (decision.socketRole && !request.websocketUpgrade) std::abort();
    if (decision.status == 101) {
      // What the client sent past the upgrade request belongs to the WebSocket.
      std::string rest = beast::buffers_to_string(buffer.data());
      rest.append(input.substr(stream.nread_bytes()));
      serveSocket(io, parser.get(), std::move(rest));
      return 0;
    }
    boost::system::error_code ec;
    const auto body = boost::json::parse(decision.body, ec);
    if (ec.failed() || !body.is_object()) std::abort();
    if (!parser.get().keep_alive()) return 0;
  }
  return 0;
}
