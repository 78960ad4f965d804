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
    tokens_ = std::min(capacity_, tokens_ + std::max(0.0, now - last_) * perSecond_);
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

  // True when the bucket would be full at `now`, so forgetting it changes nothing.
  [[nodiscard]] bool full(double now) const {
    return capacity_ <= 0 || tokens_ + std::max(0.0, now - last_) * perSecond_ >= capacity_;
  }

 private:
  double capacity_;
  double perSecond_;
  double tokens_;
  double last_ = 0;
};

// One bucket per client address, forgotten once full again so that the table
// stays as small as the set of recently active addresses.
class AddressLimiter {
 public:
  // `perMinute` requests per minute with bursts of the same size; 0 = unlimited.
  explicit AddressLimiter(std::size_t perMinute) : perMinute_(perMinute) {}

  bool allow(const std::string& address, double now) {
    if (perMinute_ == 0) return true;
    if (++calls_ % 1024 == 0) prune(now);
    auto it =
        buckets_.try_emplace(address, static_cast<double>(perMinute_), static_cast<double>(perMinute_) / 60.0)
            .first;
    return it->second.take(now);
  }

  [[nodiscard]] std::size_t size() const { return buckets_.size(); }

 private:
  void prune(double now) {
    std::erase_if(buckets_, [now](const auto& entry) { return entry.second.full(now); });
  }

  std::size_t perMinute_;
  std::size_t calls_ = 0;
  std::unordered_map<std::string, TokenBucket> buckets_;
};

}  // namespace brimvale::relay
