/*
 * Carries SIGTERM and SIGINT from signal context into the Qt event loop through a pipe. The
 * handler writes one byte, the notifier wakes the loop, and drain() emits received() where
 * ordinary code may run.
 */
#include "app/quit_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace brimvale {

namespace {

constexpr int handled[] = {SIGTERM, SIGINT};
// The pipe's write end, for the handler (async-signal-safe: write() only).
volatile sig_atomic_t gWrite = -1;

extern "C" void onSignal(int signal) {
  // write() may change errno, which the interrupted code could be about to read.
  const int saved = errno;
  const auto number = static_cast<unsigned char>(signal);
  // A full pipe already holds a pending quit; a lost byte changes nothing.
  [[maybe_unused]] const ssize_t written = ::write(gWrite, &number, 1);
  errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
  int fds[2];
  // Non-blocking, so the handler cannot hang on a full pipe.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
  read_ = fds[0];
  gWrite = fds[1];
  notifier_ = std::make_unique<QSocketNotifier>(read_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &QuitSignals::drain);
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // Installed last, once the pipe and notifier are ready.
  for (int signal : handled) ::sigaction(signal, &action, nullptr);
}

QuitSignals::~QuitSignals() {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal : handled) ::sigaction(signal, &action, nullptr);
  // The notifier goes before its descriptor is closed.
  notifier_.reset();
  ::close(gWrite);
  gWrite = -1;
  ::close(read_);
}

void QuitSignals::drain() {
  unsigned char numbers[16];
  const ssize_t count = ::read(read_, numbers, sizeof numbers);
  // A failed read gives -1 and emits nothing.
  for (ssize_t i = 0; i < count; ++i) emit received(numbers[i]);
}

}  // namespace brimvale
