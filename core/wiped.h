#pragma once

// A secret buffer (key bytes, a raw private key) that is wiped with
// OPENSSL_cleanse when it goes away or is moved from, so neither the end of an
// operation nor an exception thrown halfway leaves the secret behind.

#include <openssl/crypto.h>

#include <utility>

namespace brimvale {

template <class Buffer>
class Wiped {
 public:
  Wiped() = default;
  explicit Wiped(Buffer value) : value_(std::move(value)) {}
  ~Wiped() { wipe(); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  // A std::array moves by copying: the source is wiped either way.
  Wiped(Wiped&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
  Wiped& operator=(Wiped&& other) noexcept {
    if (this != &other) {
      wipe();
      value_ = std::move(other.value_);
      other.wipe();
    }
    return *this;
  }

  Buffer& operator*() { return value_; }
  const Buffer& operator*() const { return value_; }
  Buffer* operator->() { return &value_; }
  const Buffer* operator->() const { return &value_; }

 private:
  void wipe() { OPENSSL_cleanse(value_.data(), value_.size()); }

  Buffer value_{};
};

}  // namespace brimvale
