// A load generator for relays: holds N device pairs (an agent and a controller
// WebSocket each), sends envelope-sized frames from agents at a fixed offered
// rate, has each controller echo them back, and reports the round trips and the
// relay process's CPU time and resident memory (read from /proc/<pid>).
//
//   relay_load --url https://HOST:PORT --pid PID [--pid PID]... [--pairs N]
//              [--round-trips F] [--rate PER_SECOND] [--enroll] [--connect-concurrency K]
//              [--controller-url https://HOST:PORT]
//
// With --controller-url the controllers connect (and claim) there while agents
// connect (and enroll) at --url: every pair is split across two relay nodes.
// CPU time and memory are summed over every --pid (the nodes and what carries
// traffic between them).
//
// With --enroll every pair first enrolls (POST /v1/enroll) and claims its device,
// as a Brimvale relay requires; without it the sockets are opened with made-up
// credentials (for a reference relay that does not check them). The relay's
// certificate is verified against the default trust store (SSL_CERT_FILE).
// Results are printed as key=value lines.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/message.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using WebSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

namespace {

// Makes an awaited operation hand back its error code as the first tuple element instead of
// throwing, so a failed connection can be counted rather than ending the run.
constexpr auto use = asio::as_tuple(asio::use_awaitable);
// Also the filter in read(): a message of any other length is not taken for a load frame, so
// whatever is sent as load must keep exactly this size.
constexpr std::size_t frameSize = 2768;  // the length of a sealed envelope's text

struct Node {
  std::string host;
  std::string port;
};

struct Settings {
  Node agents;
  // Empty means that controllers use the agents' node; see controllers().
  std::optional<Node> controllers;
  std::vector<int> pids;
  std::size_t pairs = 100;
  std::size_t roundTrips = 1000;
  // Frames per second over all pairs together, not per pair.
  double rate = 500;
  bool enroll = false;
  std::size_t concurrency = 64;
  // Shell commands run just before the frames are offered and just after (a
  // stall of the relay's database, for example).
  std::string beforeLoad;
  std::string afterLoad;
};

// CPU time is cumulative since each process started, so only the difference of two samples says
// what a phase cost; memory is the value at that moment.
struct ProcessSample {
  double cpuSeconds = 0;
  long rssKilobytes = 0;
  std::vector<double> cpuSecondsEach;  // per --pid, in the order given
};

// Reads one process from /proc. If a file cannot be read, its figures stay zero and no error is
// raised.
ProcessSample sampleOne(int pid) {
  ProcessSample result;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold spaces) start after ") ".
  const auto close = text.rfind(')');
  if (close != std::string::npos) {
    // Skipping two characters, the parenthesis and the space, makes the first token field 3 of the
    // stat line, which is why the index below starts at 3. Searching for the last parenthesis
    // copes with command names that contain one.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // Fields 14 and 15 are user and system time in clock ticks; nothing after them is needed.
    for (int index = 3; fields >> field; ++index) {
      if (index == 14) utime = std::stoull(field);
      if (index == 15) {
        stime = std::stoull(field);
        break;
      }
    }
    // Ticks become seconds: 250 ticks at 100 per second are 2.5 s.
    result.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The rest of the line is padding, a number and a unit; stol skips the leading blanks and
    // stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) result.rssKilobytes = std::stol(line.substr(6));
  }
  return result;
}

ProcessSample sample(const std::vector<int>& pids) {
  ProcessSample total;
  for (const auto pid : pids) {
    const auto one = sampleOne(pid);
    total.cpuSeconds += one.cpuSeconds;
    total.rssKilobytes += one.rssKilobytes;
    total.cpuSecondsEach.push_back(one.cpuSeconds);
  }
  return total;
}

// One end of a pair. While `writing` is true, the front of `outbox` is the frame being sent.
// Callbacks and coroutines keep references to a Side, so it must not move once its socket is
// opened.
struct Side {
  std::unique_ptr<WebSocket> socket;
  std::deque<std::shared_ptr<const std::string>> outbox;
  bool writing = false;
  bool open = false;
};

// Random credentials exist from construction, so a pair can connect without enrolling. Enrolling
// registers hashes of them and replaces routeToken with the one the relay answers.
struct Pair {
  std::string deviceID = brimvale::newUUID();
  std::string agentToken = brimvale::DeviceCrypto::randomSecret();
  std::string pairToken = brimvale::DeviceCrypto::randomSecret();
  std::string controllerToken = brimvale::DeviceCrypto::randomSecret();
  std::string routeToken = brimvale::DeviceCrypto::randomSecret();
  Side agent;
  Side controller;
};

// Runs the phases in main(): enroll, connect, idle measurement, load, report. One thread runs io_,
// so the coroutines and callbacks share the members without locks, and whatever blocks that thread
// holds up every connection.
class Load {
 public:
  // Reads the pair count from settings_, not from the moved parameter, which works because
  // settings_ is declared before pairs_. The vector never grows afterwards, keeping references to
  // its pairs valid.
  explicit Load(Settings settings) : settings_(std::move(settings)), pairs_(settings_.pairs) {
    tls_.set_default_verify_paths();
    tls_.set_verify_mode(ssl::verify_peer);
    // One send time per sequence number, so an answer is matched by index whatever order answers
    // arrive in.
    sent_.resize(settings_.roundTrips);
    rtts_.reserve(settings_.roundTrips);
    frame_.assign(frameSize, 'A');
  }

  // Returns 1 only if main() ended with an exception. Lost frames or failed connections show in
  // the printed results, not in the exit status.
  int run() {
    asio::co_spawn(io_, main(), [this](std::exception_ptr error) {
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          std::cerr << "relay_load: " << e.what() << '\n';
          failed_ = true;
        }
      }
      // Ends io_.run() even if reads or timers are still pending.
      io_.stop();
    });
    io_.run();
    return failed_ ? 1 : 0;
  }

 private:
  // Blocks the only I/O thread until the command returns, so no frame moves meanwhile; a command
  // meant to act during the load must leave its work running in the background. A nonzero status
  // ends the run.
  static void runHook(const std::string& command) {
    if (!command.empty() && std::system(command.c_str()) != 0)
      throw std::runtime_error("command failed: " + command);
  }

  asio::awaitable<void> main() {
    // Resolved once, before anything is timed; every connection then uses the first address found,
    // so name lookups do not count towards the connect time.
    agentEndpoint_ = *tcp::resolver(io_).resolve(settings_.agents.host, settings_.agents.port).begin();
    controllerEndpoint_ = *tcp::resolver(io_).resolve(controllers().host, controllers().port).begin();
    const auto started = Clock::now();
    if (settings_.enroll) {
      co_await inParallel([this](std::size_t i) { return enroll(pairs_[i]); });
      std::cout << "enroll_seconds=" << seconds(started) << std::endl;
    }
    // Taken after enrollment, so memory the relay gained by enrolling is in the baseline and not
    // charged to the connections.
    const auto before = sample(settings_.pids);
    const auto connecting = Clock::now();
    co_await inParallel([this](std::size_t i) { return connect(pairs_[i]); });
    std::size_t open = 0;
    // Counts sides, up to two per pair. A failed connection lowers this number but does not stop
    // the run.
    for (const auto& pair : pairs_) open += (pair.agent.open ? 1 : 0) + (pair.controller.open ? 1 : 0);
    std::cout << "connections=" << open << " of " << 2 * pairs_.size()
              << "\nconnect_seconds=" << seconds(connecting) << std::endl;

    // Let the relay settle before measuring what idle connections cost.
    asio::steady_timer timer(io_);
    timer.expires_after(std::chrono::seconds(2));
    co_await timer.async_wait(use);
    const auto idle = sample(settings_.pids);
    // Growth in kB is spread over the open connections: 2000 kB more with 200 open gives 10240
    // bytes each. With none open, zero is printed instead of dividing by zero.
    std::cout << "rss_before_kb=" << before.rssKilobytes << "\nrss_idle_kb=" << idle.rssKilobytes
              << "\nidle_bytes_per_connection="
              << (open == 0 ? 0.0
                            : static_cast<double>(idle.rssKilobytes - before.rssKilobytes) * 1024.0 /
                                  static_cast<double>(open))
              << std::endl;

    // The hooks stand outside the two samples, so CPU time the relay uses while a hook command
    // runs is not counted as load.
    runHook(settings_.beforeLoad);
    const auto loadStart = sample(settings_.pids);
    co_await offerLoad();
    const auto loadEnd = sample(settings_.pids);
    runHook(settings_.afterLoad);
    // A round trip crosses the relay twice, once from the agent and once as the controller's echo.
    const auto frames = 2 * rtts_.size();
    // percentile() indexes by rank and needs ascending order.
    std::sort(rtts_.begin(), rtts_.end());
    // Takes the value at index p times the count, rounded down: with 10 samples, 0.50 picks index
    // 5 and 0.99 picks index 9. The minimum keeps p = 1 inside the array.
    const auto percentile = [this](double p) {
      if (rtts_.empty()) return 0.0;
      return rtts_[std::min(rtts_.size() - 1,
                            static_cast<std::size_t>(p * static_cast<double>(rtts_.size())))];
    };
    // all_delivered needs every round trip and also every socket to have opened, as counted right
    // after connecting.
    std::cout << "round_trips_sent=" << settings_.roundTrips << "\nround_trips_delivered=" << rtts_.size()
              << "\nframes_forwarded=" << frames
              << "\ncpu_seconds=" << (loadEnd.cpuSeconds - loadStart.cpuSeconds) << "\ncpu_us_per_frame="
              << (frames == 0
                      ? 0.0
                      : (loadEnd.cpuSeconds - loadStart.cpuSeconds) * 1e6 / static_cast<double>(frames))
              << "\nrtt_p50_us=" << percentile(0.50) << "\nrtt_p99_us=" << percentile(0.99)
              << "\nall_delivered="
              << (rtts_.size() == settings_.roundTrips && open == 2 * pairs_.size() ? "yes" : "no")
              << std::endl;
    // Where the CPU went when several processes carry the frames.
    if (settings_.pids.size() > 1 && frames != 0) {
      for (std::size_t i = 0; i < settings_.pids.size(); ++i)
        std::cout << "cpu_us_per_frame_pid" << i + 1 << '='
                  << (loadEnd.cpuSecondsEach[i] - loadStart.cpuSecondsEach[i]) * 1e6 /
                         static_cast<double>(frames)
                  << '\n';
      std::cout << std::flush;
    }

    for (auto& pair : pairs_) {
      for (auto* side : {&pair.agent, &pair.controller}) {
        beast::error_code ignored;
        // Closes the TCP socket directly, without a WebSocket closing handshake, so the end of the
        // run waits for no peer.
        if (side->socket) beast::get_lowest_layer(*side->socket).socket().close(ignored);
      }
    }
  }

  static double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
  }

  // Runs task(i) for every pair, `concurrency` at a time.
  template <class Task>
  asio::awaitable<void> inParallel(Task task) {
    // These locals are shared by all workers through the lambda's references. They live in this
    // coroutine's frame, which must stay suspended until the last worker has finished.
    std::size_t next = 0;
    std::size_t running = 0;
    // Serves as an event: it never expires by itself, and the last worker cancels it to wake the
    // wait below.
    asio::steady_timer done(io_, asio::steady_timer::time_point::max());
    std::string failure;
    auto worker = [&]() -> asio::awaitable<void> {
      // After the first failure no worker starts another task, but those already under way run to
      // their end.
      while (next < pairs_.size() && failure.empty()) {
        try {
          // The index is taken before the worker suspends, so no two workers get the same pair.
          co_await task(next++);
        } catch (const std::exception& error) {
          failure = error.what();
        }
      }
      if (--running == 0) done.cancel();
    };
    // Set to the full count before any worker starts, so an early finisher cannot reach zero while
    // others are yet to be spawned. The loop copies it because workers decrease it.
    running = std::min(settings_.concurrency, pairs_.size());
    // Without workers nobody would cancel the timer and the wait would not end.
    if (running == 0) co_return;
    for (std::size_t i = 0, n = running; i < n; ++i) asio::co_spawn(io_, worker(), asio::detached);
    co_await done.async_wait(use);
    if (!failure.empty()) throw std::runtime_error(failure);
  }

  [[nodiscard]] const Node& controllers() const {
    return settings_.controllers ? *settings_.controllers : settings_.agents;
  }
  [[nodiscard]] const Node& nodeOf(bool agent) const { return agent ? settings_.agents : controllers(); }

  // Connects and does the TLS handshake, returning the first error. The 30 second deadline is set
  // once and covers both steps; in post() it goes on to cover the request and the response.
  asio::awaitable<beast::error_code> openTLS(beast::ssl_stream<beast::tcp_stream>& stream, bool agent) {
    auto& transport = beast::get_lowest_layer(stream);
    transport.expires_after(std::chrono::seconds(30));
    if (auto [ec] = co_await transport.async_connect(agent ? agentEndpoint_ : controllerEndpoint_, use); ec)
      co_return ec;
    const auto& host = nodeOf(agent).host;
    // Sends the host name in the handshake (SNI), so a server with several certificates can
    // choose. It has to be set before the handshake.
    SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(host.c_str()));
    // verify_peer alone checks the certificate chain; this adds the check that the certificate is
    // for this host.
    SSL_set1_host(stream.native_handle(), host.c_str());
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, use);
    co_return ec;
  }

  // `agent`: sent to the agents' node, else to the controllers'.
  asio::awaitable<int> post(bool agent, const std::string& target, const std::string& bearer,
                            const std::string* route, const std::string& body, std::string* answer) {
    // Each request has its own connection. The result is the HTTP status, or 0 if the transport
    // failed, which no comparison with 200 can mistake for success.
    beast::ssl_stream<beast::tcp_stream> stream(io_, tls_);
    if (co_await openTLS(stream, agent)) co_return 0;
    http::request<http::string_body> request{http::verb::post, target, 11};
    request.set(http::field::host, nodeOf(agent).host);
    request.set(http::field::authorization, "Bearer " + bearer);
    if (route != nullptr) request.set("X-Brimvale-Route", *route);
    request.set(http::field::content_type, "application/json");
    request.body() = body;
    // Derives Content-Length from the body, so it must follow the assignment of the body.
    request.prepare_payload();
    if (auto [ec, n] = co_await http::async_write(stream, request, use); ec) co_return 0;
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    if (auto [ec, n] = co_await http::async_read(stream, buffer, response, use); ec) co_return 0;
    if (answer != nullptr) *answer = response.body();
    // The response is already complete, so the TLS shutdown gets a short deadline of its own and
    // its result is ignored.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(use);
    co_return static_cast<int>(response.result_int());
  }

  asio::awaitable<void> enroll(Pair& pair) {
    using brimvale::DeviceCrypto::tokenHash;
    // The body carries hashes; the agent token itself travels only as the bearer. The pairing
    // expires one hour from now, sent as a string of milliseconds since the epoch.
    const auto body = boost::json::serialize(boost::json::object{
        {"deviceID", pair.deviceID},
        {"agentTokenHash", tokenHash(pair.agentToken)},
        {"pairTokenHash", tokenHash(pair.pairToken)},
        {"pairExpiresAt", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count() +
                                         3'600'000)}});
    std::string answer;
    if (co_await post(true, "/v1/enroll", pair.agentToken, nullptr, body, &answer) != 200)
      throw std::runtime_error("enrollment refused: " + answer);
    // Must precede the claim, which sends this token as its route. An answer without it throws and
    // fails the enrollment.
    pair.routeToken = boost::json::parse(answer).at("routeToken").as_string().c_str();
    const auto claim =
        boost::json::serialize(boost::json::object{{"controllerTokenHash", tokenHash(pair.controllerToken)}});
    if (co_await post(false, "/v1/devices/" + pair.deviceID + "/claim", pair.pairToken, &pair.routeToken,
                      claim, nullptr) != 200)
      throw std::runtime_error("claim refused");
  }

  // The controller is tried even if the agent could not connect, since open() reports a failed
  // connection only by leaving side.open false.
  asio::awaitable<void> connect(Pair& pair) {
    co_await open(pair, pair.agent, true);
    co_await open(pair, pair.controller, false);
  }

  asio::awaitable<void> open(Pair& pair, Side& side, bool agent) {
    side.socket = std::make_unique<WebSocket>(io_, tls_);
    auto& socket = *side.socket;
    if (co_await openTLS(socket.next_layer(), agent)) co_return;
    // Lifts the deadline openTLS() set, which would otherwise cut the connection during the run;
    // the WebSocket layer's own timeout settings take over.
    beast::get_lowest_layer(socket).expires_never();
    socket.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    const auto& bearer = agent ? pair.agentToken : pair.controllerToken;
    // The decorator is kept by the stream and run during the handshake, so it holds copies of both
    // tokens.
    socket.set_option(
        websocket::stream_base::decorator([bearer, route = pair.routeToken](websocket::request_type& r) {
          r.set(http::field::authorization, "Bearer " + bearer);
          r.set("X-Brimvale-Route", route);
        }));
    // Leaves ample room above frameSize; a longer message fails the read and so ends this side's
    // read loop.
    socket.read_message_max(8192);
    socket.text(true);
    const auto target = "/v1/devices/" + pair.deviceID + (agent ? "/agent" : "/controller");
    if (auto [ec] = co_await socket.async_handshake(nodeOf(agent).host, target, use); ec) co_return;
    // Set before the read loop starts, because flush() sends nothing on a side that is not open.
    side.open = true;
    asio::co_spawn(io_, read(pair, side, agent), asio::detached);
  }

  // A WebSocket stream allows one write at a time, so frames queue here and a write starts only
  // when none is in progress.
  void write(Side& side, std::shared_ptr<const std::string> text) {
    side.outbox.push_back(std::move(text));
    if (!side.writing) flush(side);
  }

  // Sends the front frame; its completion calls flush() again until the queue is empty. On a
  // closed side, frames stay queued and their round trips count as undelivered.
  void flush(Side& side) {
    if (side.outbox.empty() || !side.open) {
      side.writing = false;
      return;
    }
    side.writing = true;
    const auto text = side.outbox.front();
    // The handler's copy of `text` keeps the bytes alive until the write completes. The frame is
    // popped only then, and an error closes the side so that the next flush() stops.
    side.socket->async_write(asio::buffer(*text), [this, &side, text](beast::error_code ec, std::size_t) {
      side.outbox.pop_front();
      if (ec) side.open = false;
      flush(side);
    });
  }

  // Runs for the life of one socket. The controller side sends each frame back unchanged; the
  // agent side turns the echo into a round-trip time.
  asio::awaitable<void> read(Pair& pair, Side& side, bool agent) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await side.socket->async_read(buffer, use);
      if (ec) break;
      const auto text = beast::buffers_to_string(buffer.data());
      // async_read appends to the buffer, so it is emptied before any `continue`; otherwise the
      // next message would be joined to this one.
      buffer.consume(buffer.size());
      if (text.size() != frameSize) continue;  // a notice
      if (!agent) {
        write(pair.controller, std::make_shared<const std::string>(text));
        continue;
      }
      std::size_t sequence = 0;
      // The frame starts with its sequence number in 12 digits: 000000000042 gives 42. The length
      // check above ensures that they are there.
      std::from_chars(text.data(), text.data() + 12, sequence);
      if (sequence < sent_.size()) {
        rtts_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent_[sequence]).count());
        // Wakes offerLoad() if it is already waiting; if it is still sending, it sees the full
        // count itself.
        if (rtts_.size() == settings_.roundTrips) finished_.cancel();
      }
    }
    side.open = false;
  }

  // Open loop: frame k leaves at start + k / rate, whatever the answers do.
  asio::awaitable<void> offerLoad() {
    const auto start = Clock::now();
    std::size_t sequence = 0;
    asio::steady_timer tick(io_);
    while (sequence < settings_.roundTrips) {
      // The extra 1 makes frame 0 due at once. At 500 per second, 11 ms after the start gives 5 +
      // 1 = 6, so frames 0 to 5 are due.
      const auto due = static_cast<std::size_t>(seconds(start) * settings_.rate) + 1;
      // Sends everything that is due, so a late tick is made up by a burst and the average rate
      // holds.
      for (; sequence < std::min(due, settings_.roundTrips); ++sequence) {
        // Frames go round the pairs in turn: with 100 pairs, frame 250 goes to pair 50.
        auto& pair = pairs_[sequence % pairs_.size()];
        auto text = std::make_shared<std::string>(frame_);
        // Twelve digits and the terminating null.
        char digits[13];
        std::snprintf(digits, sizeof digits, "%012zu", sequence);
        text->replace(0, 12, digits);
        // Stamped before queueing, so time spent waiting in the outbox counts towards the round
        // trip.
        sent_[sequence] = Clock::now();
        write(pair.agent, std::move(text));
      }
      // Above 2000 frames per second, several leave per tick: about 5 at 10000.
      tick.expires_after(std::chrono::microseconds(500));
      co_await tick.async_wait(use);
    }
    // Late answers get up to 30 seconds. The deadline is set before the count is checked, and
    // nothing suspends between the check and the wait, so the final answer's cancel cannot slip in
    // unnoticed.
    finished_.expires_after(std::chrono::seconds(30));
    if (rtts_.size() < settings_.roundTrips) co_await finished_.async_wait(use);
  }

  // Order matters: pairs_ takes its size from settings_, and the timer finished_ needs io_ to
  // exist first.
  Settings settings_;
  asio::io_context io_{1};
  ssl::context tls_{ssl::context::tls_client};
  tcp::endpoint agentEndpoint_;
  tcp::endpoint controllerEndpoint_;
  std::vector<Pair> pairs_;
  std::vector<Clock::time_point> sent_;
  // In microseconds, in order of arrival until main() sorts them.
  std::vector<double> rtts_;
  std::string frame_;
  asio::steady_timer finished_{io_};
  bool failed_ = false;
};

// Accepts a value only if the whole text is a number: an empty string or 12x is refused, and so is
// a minus sign for unsigned types.
template <class Number>
Number number(const std::string& text) {
  Number value{};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || ptr != text.data() + text.size()) throw std::invalid_argument(text);
  return value;
}

// Only https is accepted; without a port, 443 is used, and any path is ignored.
Node node(const std::string& text) {
  const auto url = boost::urls::parse_uri(text);
  if (!url || url->scheme() != "https") throw std::invalid_argument(text);
  return {url->host(), url->has_port() ? std::string(url->port()) : "443"};
}

}  // namespace

// Exits with 2 for bad usage; otherwise with the result of run().
int main(int argc, char** argv) {
  Settings settings;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string option = argv[i];
      if (option == "--enroll") {
        settings.enroll = true;
        continue;
      }
      // Every option except --enroll takes a value, so one standing last is an error.
      if (i + 1 >= argc) throw std::invalid_argument(option);
      const std::string value = argv[++i];
      if (option == "--url") {
        settings.agents = node(value);
      } else if (option == "--controller-url") {
        settings.controllers = node(value);
      } else if (option == "--pid") {
        settings.pids.push_back(number<int>(value));
      } else if (option == "--pairs") {
        settings.pairs = number<std::size_t>(value);
      } else if (option == "--round-trips") {
        settings.roundTrips = number<std::size_t>(value);
      } else if (option == "--rate") {
        settings.rate = number<double>(value);
      } else if (option == "--before-load") {
        settings.beforeLoad = value;
      } else if (option == "--after-load") {
        settings.afterLoad = value;
      } else if (option == "--connect-concurrency") {
        settings.concurrency = number<std::size_t>(value);
      } else {
        throw std::invalid_argument(option);
      }
    }
    // all_of is true for an empty list, hence the separate test that a pid was given.
    const bool pidsGiven = !settings.pids.empty() && std::all_of(settings.pids.begin(), settings.pids.end(),
                                                                 [](int p) { return p > 0; });
    // Pairs and rate have defaults and fail only when set to unusable values: offerLoad() divides
    // by the number of pairs, and at rate 0 no frame after the first would ever fall due.
    if (settings.agents.host.empty() || !pidsGiven || settings.pairs == 0 || settings.rate <= 0)
      throw std::invalid_argument("--url, --pid, --pairs and --rate are required");
  } catch (const std::exception& error) {
    std::cerr << "relay_load: bad usage: " << error.what() << '\n';
    return 2;
  }
  // Each pair holds two sockets, so the soft limit on open files is raised to the hard one. If
  // that fails the run goes on, and connections beyond the limit are missing from the count.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  return Load(settings).run();
}
