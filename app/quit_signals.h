#pragma once

// SIGTERM (the session ending, `systemctl --user stop`, `kill`) and SIGINT (Ctrl+C
// in a terminal) end the app through its normal quit path instead of killing it,
// so the store stops and the relay connection is closed, not cut. The handler only
// writes the signal number into a pipe; the event loop reads it and emits
// received(), where the application does what its own quit item does.

#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace brimvale {

class QuitSignals : public QObject {
  Q_OBJECT

 public:
  // Installs the handlers; only one instance may exist at a time. Until the event
  // loop runs, a signal waits in the pipe.
  explicit QuitSignals(QObject* parent = nullptr);
  // Restores the default actions.
  ~QuitSignals() override;

 signals:
  void received(int signal);

 private:
  void drain();

  int read_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace brimvale
