/*
 * Ties libnats' C objects to unique_ptr, so each is destroyed exactly once, when its handle is
 * reset or goes out of scope.
 */
#pragma once

// libnats' objects, each freed by its owner.

#include <nats/nats.h>

#include <memory>

namespace brimvale::relay {

// The destroy function is a template argument, so handles store no function pointer.
template <auto destroy>
struct NatsFree {
  template <class Handle>
  void operator()(Handle* handle) const {
    destroy(handle);
  }
};
using NatsOptionsHandle = std::unique_ptr<natsOptions, NatsFree<&natsOptions_Destroy>>;
using NatsConnectionHandle = std::unique_ptr<natsConnection, NatsFree<&natsConnection_Destroy>>;
using NatsSubscriptionHandle = std::unique_ptr<natsSubscription, NatsFree<&natsSubscription_Destroy>>;

}  // namespace brimvale::relay
