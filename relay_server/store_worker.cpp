/*
 * Runs queued jobs in order on one thread that owns the store; submit, run and the destructor
 * share the queue and the stopping flag under one mutex.
 */
#include "relay_server/store_worker.h"

namespace brimvale::relay {

StoreWorker::StoreWorker(Store store, std::size_t capacity)
    : store_(std::move(store)), capacity_(capacity), thread_([this] { run(); }) {}

StoreWorker::~StoreWorker() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

bool StoreWorker::submit(Job job) {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void StoreWorker::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Tested before the queue is looked at, so jobs still waiting at shutdown are destroyed
      // unrun.
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job(store_);
  }
}

}  // namespace brimvale::relay
