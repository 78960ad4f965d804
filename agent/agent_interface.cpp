/*
 * Turns calls from any thread into work on the agent executor, so that the store is touched there
 * alone. Plain commands are posted and forgotten, and their failures surface in the store's
 * published state. The commands with a completion go past the store's own wrappers to its lock
 * service and report the failure to the caller instead.
 */
#include "agent/agent_interface.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "core/errors.h"
#include "platform/local_device_information.h"

namespace brimvale {

namespace asio = boost::asio;

namespace {

class PostingInterface final : public AgentInterface {
 public:
  PostingInterface(std::shared_ptr<AgentStore> store, asio::any_io_executor executor)
      : store_(std::move(store)), executor_(std::move(executor)) {}

  void configure(std::string relay, std::optional<std::string> enrollmentToken) override {
    // The handler holds its own reference, so the store lives at least until it runs, even if this
    // interface is gone by then. It is mutable because the strings are moved on into the
    // coroutine.
    asio::post(executor_, [store = store_, executor = executor_, relay = std::move(relay),
                           token = std::move(enrollmentToken)]() mutable {
      asio::co_spawn(executor, store->configure(std::move(relay), std::move(token)), asio::detached);
    });
  }
  void revoke() override {
    asio::post(executor_, [store = store_, executor = executor_] {
      asio::co_spawn(executor, store->revoke(), asio::detached);
    });
  }
  void start() override {
    asio::post(executor_, [store = store_] { store->start(); });
  }
  void stop() override {
    asio::post(executor_, [store = store_] { store->stop(); });
  }
  void beginCalibration() override {
    asio::post(executor_, [store = store_] { store->beginCalibration(); });
  }
  void finishCalibration() override {
    asio::post(executor_, [store = store_] { store->finishCalibration(); });
  }
  void refresh() override {
    asio::post(executor_, [store = store_] { store->refresh(); });
  }
  void beginCalibration(Completion done) override {
    // A lambda without captures converts to the plain function pointer runLockCommand takes, so
    // nothing from the caller's stack travels to the other thread.
    runLockCommand([](LockControl& locks) { locks.beginCalibration(); }, std::move(done));
  }
  void finishCalibration(Completion done) override {
    runLockCommand([](LockControl& locks) { locks.finishCalibration(); }, std::move(done));
  }
  void requestSyntheticKeyAccess(Completion done) override {
    runLockCommand([](LockControl& locks) { locks.requestSyntheticKeyAccess(); }, std::move(done));
  }
  // Answered directly on the calling thread because it returns a value; it does not use store_.
  DeviceInformation localDeviceInformation() override { return LocalDeviceInformation::current(); }
  void subscribe(SnapshotObserver observer) override {
    asio::post(executor_, [store = store_, observer = std::move(observer)]() mutable {
      store->subscribe(std::move(observer));
    });
  }

 private:
  // A successful command publishes through the lock service's change callback; a
  // refused one changes nothing and only reports back.
  void runLockCommand(void (*command)(LockControl&), Completion done) {
    asio::post(executor_, [store = store_, command, done = std::move(done)] {
      std::optional<std::string> error;
      // Whatever the command throws becomes text here; otherwise it would escape through the
      // thread running the executor.
      try {
        command(store->lockService());
      } catch (...) {
        error = localizedDescription(std::current_exception());
      }
      // Called outside the try block, so an exception from the callback itself is not mistaken for
      // a failed command. An empty callback is allowed.
      if (done) done(std::move(error));
    });
  }

  std::shared_ptr<AgentStore> store_;
  asio::any_io_executor executor_;
};

}  // namespace

std::unique_ptr<AgentInterface> makeAgentInterface(std::shared_ptr<AgentStore> store,
                                                   asio::any_io_executor executor) {
  return std::make_unique<PostingInterface>(std::move(store), std::move(executor));
}

}  // namespace brimvale
