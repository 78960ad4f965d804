#include "agent/agent_interface.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace brimvale {

namespace asio = boost::asio;

namespace {

class PostingInterface final : public AgentInterface {
 public:
  PostingInterface(std::shared_ptr<AgentStore> store, asio::any_io_executor executor)
      : store_(std::move(store)), executor_(std::move(executor)) {}

  void configure(std::string relay, std::optional<std::string> enrollmentToken) override {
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
  void subscribe(SnapshotObserver observer) override {
    asio::post(executor_, [store = store_, observer = std::move(observer)]() mutable {
      store->subscribe(std::move(observer));
    });
  }

 private:
  std::shared_ptr<AgentStore> store_;
  asio::any_io_executor executor_;
};

}  // namespace

std::unique_ptr<AgentInterface> makeAgentInterface(std::shared_ptr<AgentStore> store,
                                                   asio::any_io_executor executor) {
  return std::make_unique<PostingInterface>(std::move(store), std::move(executor));
}

}  // namespace brimvale
