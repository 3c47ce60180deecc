// A bus connection double that passes every operation on to a real connection; tests derive from
// it and change the one operation they look at or break (included by *_test.cpp files only).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvel/bus_client.h"

namespace orn::testing {

// Each operation goes to the method of the same name on the wrapped connection, and its Op is
// returned as it is, with no work left here once the call returns. An override in a derived class
// changes only calls made through this object: calls the wrapped connection makes on itself do not
// come back here.
class ForwardingBusClient : public corvel::BusClient {
 public:
  // Takes sole ownership of the connection. It must not be null, as the methods use it without a
  // check.
  explicit ForwardingBusClient(std::unique_ptr<corvel::BusClient> inner)
      : inner_(std::move(inner)) {}

  // Hands out the wrapped connection's own channel, so incoming frames do not pass through this
  // class. A test that wants to alter them has to override this method.
  std::optional<corvel::FrameReceiver> take_event_channel() override {
    return inner_->take_event_channel();
  }
  Op<corvel::DeliveryConfirm> send(std::string_view t, corvel::BusPayload p,
                                   corvel::QoS q) override {
    return inner_->send(t, std::move(p), q);
  }
  Op<corvel::DeliveryConfirm> send_zero_copy(std::string_view t, corvel::BusPayload h,
                                             corvel::BusPayload p, corvel::QoS q) override {
    return inner_->send_zero_copy(t, std::move(h), std::move(p), q);
  }
  Op<corvel::DeliveryConfirm> send_broadcast(std::string_view t, corvel::BusPayload p,
                                             corvel::QoS q) override {
    return inner_->send_broadcast(t, std::move(p), q);
  }
  Op<corvel::DeliveryConfirm> publish(std::string_view t, corvel::BusPayload p,
                                      corvel::QoS q) override {
    return inner_->publish(t, std::move(p), q);
  }
  Op<corvel::DeliveryConfirm> publish_for(std::string_view t, std::string_view r,
                                          corvel::BusPayload p, corvel::QoS q) override {
    return inner_->publish_for(t, r, std::move(p), q);
  }
  Op<corvel::DeliveryConfirm> subscribe(std::string_view t, corvel::QoS q) override {
    return inner_->subscribe(t, q);
  }
  Op<corvel::DeliveryConfirm> unsubscribe(std::string_view t, corvel::QoS q) override {
    return inner_->unsubscribe(t, q);
  }
  // Topics are passed on as views and not copied here, so their lifetime has to satisfy the
  // wrapped connection just as in a direct call.
  Op<corvel::DeliveryConfirm> subscribe_bulk(std::span<const std::string> t,
                                             corvel::QoS q) override {
    return inner_->subscribe_bulk(t, q);
  }
  Op<corvel::DeliveryConfirm> unsubscribe_bulk(std::span<const std::string> t,
                                               corvel::QoS q) override {
    return inner_->unsubscribe_bulk(t, q);
  }
  Op<corvel::DeliveryConfirm> exclude(std::string_view t, corvel::QoS q) override {
    return inner_->exclude(t, q);
  }
  Op<corvel::DeliveryConfirm> unexclude(std::string_view t, corvel::QoS q) override {
    return inner_->unexclude(t, q);
  }
  Op<corvel::DeliveryConfirm> exclude_bulk(std::span<const std::string> t, corvel::QoS q) override {
    return inner_->exclude_bulk(t, q);
  }
  Op<corvel::DeliveryConfirm> unexclude_bulk(std::span<const std::string> t,
                                             corvel::QoS q) override {
    return inner_->unexclude_bulk(t, q);
  }
  Op<void> ping() override { return inner_->ping(); }
  bool is_connected() const override { return inner_->is_connected(); }
  // This flag and is_connected() both come from the wrapped connection. A test that fakes a lost
  // connection by overriding one of them leaves the other telling the real state.
  corvel::ConnectedFlag connected_beacon() const override { return inner_->connected_beacon(); }
  std::optional<Duration> timeout() const override { return inner_->timeout(); }
  std::string_view name() const override { return inner_->name(); }

 protected:
  // Lets an override do its own part and then still reach the real operation.
  corvel::BusClient& inner() { return *inner_; }

 private:
  std::unique_ptr<corvel::BusClient> inner_;
};

}  // namespace orn::testing
