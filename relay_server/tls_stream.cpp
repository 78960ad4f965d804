#include "relay_server/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <new>

namespace brimvale::relay {

namespace {

// OpenSSL's socket BIO writes with write(), which raises SIGPIPE when the peer
// has gone; this one sends with MSG_NOSIGNAL and is otherwise the same.
int sendWithoutSignal(BIO* bio, const char* data, int size) {
  const int fd = static_cast<int>(BIO_get_fd(bio, nullptr));
  BIO_clear_retry_flags(bio);
  const auto sent = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (sent <= 0 && BIO_sock_should_retry(static_cast<int>(sent))) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

const BIO_METHOD* socketMethod() {
  static const BIO_METHOD* const method = [] {
    const BIO_METHOD* plain = BIO_s_socket();
    BIO_METHOD* made =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "relay socket");
    if (made == nullptr) throw std::bad_alloc();
    BIO_meth_set_write(made, sendWithoutSignal);
    BIO_meth_set_read(made, BIO_meth_get_read(plain));
    BIO_meth_set_puts(made, BIO_meth_get_puts(plain));
    BIO_meth_set_ctrl(made, BIO_meth_get_ctrl(plain));
    BIO_meth_set_create(made, BIO_meth_get_create(plain));
    BIO_meth_set_destroy(made, BIO_meth_get_destroy(plain));
    return made;
  }();
  return method;
}

}  // namespace

TLSStream::TLSStream(socket_type socket, boost::asio::ssl::context& context)
    : socket_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
  if (ssl_ == nullptr) throw std::bad_alloc();
  // Waiting is done by Asio's reactor; OpenSSL must never block the loop.
  socket_.non_blocking(true);
  BIO* bio = BIO_new(socketMethod());
  if (bio == nullptr) {
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_fd(bio, static_cast<int>(socket_.native_handle()), BIO_NOCLOSE);
  SSL_set_bio(ssl_, bio, bio);
  // A write that had to wait is retried from wherever its bytes then are, and
  // may finish in parts (write_some).
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Read whole records (and whatever follows) in one system call.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_accept_state(ssl_);
}

TLSStream::TLSStream(TLSStream&& other) noexcept
    : socket_(std::move(other.socket_)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      gathered_(std::move(other.gathered_)) {}

TLSStream::~TLSStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

bool TLSStream::drained() const {
  return SSL_is_init_finished(ssl_) == 1 && SSL_has_pending(ssl_) == 0;
}

void TLSStream::released(Call call) {
  if (call == Call::write) std::string().swap(gathered_);
}

TLSStream::Next TLSStream::perform(Call call, const void* data, std::size_t size, error_code& ec,
                                   std::size_t& bytes) {
  if (!socket_.is_open()) {
    ec = boost::asio::error::bad_descriptor;
    return Next::done;
  }
  ERR_clear_error();
  errno = 0;
  int result = 0;
  std::size_t moved = 0;
  switch (call) {
    case Call::handshake:
      result = SSL_do_handshake(ssl_);
      break;
    case Call::read:
      result = SSL_read_ex(ssl_, const_cast<void*>(data), size, &moved);
      break;
    case Call::write:
      result = SSL_write_ex(ssl_, data, size, &moved);
      break;
    case Call::shutdown:
      // 0: our close_notify left, the peer's not yet seen; enough to close.
      result = SSL_shutdown(ssl_);
      if (result == 0) result = 1;
      break;
  }
  if (result > 0) {
    ec = {};
    bytes = moved;
    return Next::done;
  }
  const int systemError = errno;
  const int error = SSL_get_error(ssl_, result);
  const auto reason = ERR_peek_last_error();
  switch (error) {
    case SSL_ERROR_WANT_READ:
      return Next::waitRead;
    case SSL_ERROR_WANT_WRITE:
      return Next::waitWrite;
    case SSL_ERROR_ZERO_RETURN:
      ec = boost::asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      if (systemError != 0) {
        ec = error_code(systemError, boost::system::system_category());
      } else {
        // The peer closed the socket without close_notify.
        ec = boost::asio::ssl::error::stream_truncated;
      }
      break;
    case SSL_ERROR_SSL:
      if (ERR_GET_LIB(reason) == ERR_LIB_SSL &&
          ERR_GET_REASON(reason) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ec = boost::asio::ssl::error::stream_truncated;
      } else {
        ec = error_code(static_cast<int>(reason), boost::asio::error::get_ssl_category());
      }
      break;
    default:
      ec = boost::asio::ssl::error::unexpected_result;
      break;
  }
  ERR_clear_error();
  return Next::done;
}

namespace {

struct HelloCheck : std::enable_shared_from_this<HelloCheck> {
  HelloCheck(boost::asio::ip::tcp::socket& checked, std::size_t most, std::function<void(bool)> then)
      : socket(checked), limit(most), handler(std::move(then)), pause(checked.get_executor()) {}

  void wait() {
    socket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                      [self = shared_from_this()](boost::system::error_code ec) {
                        if (ec) return self->handler(false);
                        self->peek();
                      });
  }

  void peek() {
    // The record header (type, version, length) and the handshake message's
    // header (type, length).
    std::array<unsigned char, 9> head{};
    const auto got = ::recv(socket.native_handle(), head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return wait();
    if (got <= 0) return handler(false);
    // Not a handshake record: OpenSSL refuses it without buffering anything.
    if (head[0] != 22) return handler(true);
    if (got < static_cast<ssize_t>(head.size())) {
      // The rest of the headers is on its way: a readable socket would wake a
      // wait at once, so look again after a short pause, longer each time.
      pause.expires_after(std::chrono::milliseconds(std::min(200, 10 << std::min(pauses++, 4))));
      pause.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec) return self->handler(false);
        self->peek();
      });
      return;
    }
    const std::size_t record = (std::size_t{head[3]} << 8) | head[4];
    const std::size_t message = (std::size_t{head[6]} << 16) | (std::size_t{head[7]} << 8) | head[8];
    constexpr unsigned char clientHello = 1;
    handler(head[5] == clientHello && record >= 4 && message <= limit);
  }

  boost::asio::ip::tcp::socket& socket;
  std::size_t limit;
  std::function<void(bool)> handler;
  boost::asio::steady_timer pause;
  int pauses = 0;
};

}  // namespace

void checkClientHello(boost::asio::ip::tcp::socket& socket, std::size_t limit,
                      std::function<void(bool)> handler) {
  std::make_shared<HelloCheck>(socket, limit, std::move(handler))->wait();
}

void teardown(boost::beast::role_type, TLSStream& stream, boost::system::error_code& ec) {
  // Only the blocking form Beast may name; the relay closes asynchronously.
  boost::system::error_code ignored;
  stream.next_layer().close(ignored);
  ec = {};
}

}  // namespace brimvale::relay
