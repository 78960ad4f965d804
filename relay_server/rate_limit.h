#pragma once

// Token buckets for the relay's rate limits. The caller passes the time in, so
// the rules are tested without sleeping.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace brimvale::relay {

class TokenBucket {
 public:
  // capacity == 0 means unlimited.
  TokenBucket(double capacity = 0, double perSecond = 0)
      : capacity_(capacity), perSecond_(perSecond), tokens_(capacity) {}

  // Takes one token at time `now` (seconds); false when none is left.
  bool take(double now) {
    if (capacity_ <= 0) return true;
    refill(now);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

  // Takes `cost` more tokens, as many as are left; the bucket then stays empty
  // for longer. Used to make a failure cost more than a success.
  void charge(double now, double cost) {
    if (capacity_ <= 0) return;
    refill(now);
    tokens_ = std::max(0.0, tokens_ - cost);
  }

  // True when a token could be taken at `now`; takes none.
  [[nodiscard]] bool available(double now) const { return capacity_ <= 0 || level(now) >= 1; }

  // True when the bucket would be full at `now`, so forgetting it changes nothing.
  [[nodiscard]] bool full(double now) const { return capacity_ <= 0 || level(now) >= capacity_; }

 private:
  [[nodiscard]] double level(double now) const {
    return std::min(capacity_, tokens_ + std::max(0.0, now - last_) * perSecond_);
  }
  void refill(double now) {
    tokens_ = level(now);
    last_ = std::max(last_, now);
  }

  double capacity_;
  double perSecond_;
  double tokens_;
  double last_ = 0;
};

// One bucket per client address, forgotten once full again so that the table
// stays as small as the set of recently active addresses.
class AddressLimiter {
 public:
  // `count` events per `periodSeconds` with bursts of the same size; 0 = unlimited.
  AddressLimiter(std::size_t count, double periodSeconds)
      : capacity_(static_cast<double>(count)), perSecond_(static_cast<double>(count) / periodSeconds) {}

  // Takes one token for the address; false when it has none left.
  bool allow(const std::string& address, double now) {
    return capacity_ <= 0 || bucket(address, now).take(now);
  }

  // Takes `cost` more tokens (see TokenBucket::charge).
  void charge(const std::string& address, double now, double cost) {
    if (capacity_ > 0) bucket(address, now).charge(now, cost);
  }

  // True when the address could be allowed one more event now; takes nothing.
  [[nodiscard]] bool available(const std::string& address, double now) const {
    if (capacity_ <= 0) return true;
    const auto found = buckets_.find(address);
    return found == buckets_.end() || found->second.available(now);
  }

  [[nodiscard]] std::size_t size() const { return buckets_.size(); }

 private:
  TokenBucket& bucket(const std::string& address, double now) {
    if (++calls_ % 1024 == 0) {
      std::erase_if(buckets_, [now](const auto& entry) { return entry.second.full(now); });
    }
    return buckets_.try_emplace(address, capacity_, perSecond_).first->second;
  }

  double capacity_;
  double perSecond_;
  std::size_t calls_ = 0;
  std::unordered_map<std::string, TokenBucket> buckets_;
};

}  // namespace brimvale::relay
