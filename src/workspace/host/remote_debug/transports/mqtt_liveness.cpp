#include "workspace/host/remote_debug/transports/mqtt_liveness.hpp"

#include <algorithm>

namespace workspace::host::remote_debug {

MqttLiveness::MqttLiveness(MqttClientBounds const& bounds, std::chrono::seconds keep_alive, TimePoint now)
    : bounds_(bounds), keep_alive_(keep_alive), heard_at_(now), wrote_at_(now) {}

void MqttLiveness::heard(TimePoint now) { heard_at_ = now; }

void MqttLiveness::wrote(TimePoint now) { wrote_at_ = now; }

void MqttLiveness::stop_reading() { reading_ = false; }

void MqttLiveness::start_reading(TimePoint now) {
  reading_ = true;
  heard_at_ = now;
  if (subscribe_ && subscribe_->due) subscribe_->due = std::max(*subscribe_->due, now + bounds_.suback);
}

void MqttLiveness::ping_queued(TimePoint now) {
  ping_ = Ping::queued;
  ping_asked_at_ = now;
}

void MqttLiveness::ping_sending() {
  if (ping_ == Ping::queued) ping_ = Ping::sending;
}

void MqttLiveness::ping_written(TimePoint now) {
  // An answer read before the write's completion was seen leaves nothing.
  if (ping_ != Ping::sending) return;
  ping_ = Ping::written;
  ping_written_at_ = now;
}

bool MqttLiveness::pingresp() {
  if (ping_ != Ping::sending && ping_ != Ping::written) return false;
  ping_ = Ping::none;
  return true;
}

void MqttLiveness::subscribe_queued(std::uint16_t packet_id) { subscribe_ = Awaited{packet_id, std::nullopt}; }

void MqttLiveness::subscribe_written(std::uint16_t packet_id, TimePoint now) {
  if (subscribe_ && subscribe_->packet_id == packet_id && !subscribe_->due) subscribe_->due = now + bounds_.suback;
}

void MqttLiveness::suback(std::uint16_t packet_id) {
  if (subscribe_ && subscribe_->packet_id == packet_id) subscribe_.reset();
}

std::optional<MqttLiveness::TimePoint> MqttLiveness::ping_due() const {
  if (ping_ != Ping::written) return std::nullopt;
  return std::max(ping_written_at_, heard_at_) + bounds_.pingresp;
}

std::optional<MqttLiveness::TimePoint> MqttLiveness::ping_given_up_at() const {
  if (ping_ == Ping::none || keep_alive_.count() <= 0) return std::nullopt;
  return ping_asked_at_ + keep_alive_;
}

std::optional<MqttLiveness::TimePoint> MqttLiveness::ping_at() const {
  if (ping_ != Ping::none) return std::nullopt;
  std::optional<TimePoint> at;
  if (reading_) at = heard_at_ + bounds_.read_idle;
  if (keep_alive_.count() > 0) {
    auto const quiet = wrote_at_ + keep_alive_;
    at = at ? std::min(*at, quiet) : quiet;
  }
  return at;
}

MqttLiveness::Due MqttLiveness::check(TimePoint now) const {
  if (auto const end = ping_given_up_at(); end && now >= *end) return Due::dead;
  if (reading_) {
    if (auto const due = ping_due(); due && now >= *due) return Due::dead;
    if (subscribe_ && subscribe_->due && now >= *subscribe_->due) return Due::dead;
  }
  if (auto const at = ping_at(); at && now >= *at) return Due::ping;
  return Due::nothing;
}

MqttLiveness::TimePoint MqttLiveness::next() const {
  auto at = TimePoint::max();
  auto take = [&](std::optional<TimePoint> const& candidate) {
    if (candidate) at = std::min(at, *candidate);
  };
  take(ping_given_up_at());
  if (reading_) {
    take(ping_due());
    if (subscribe_) take(subscribe_->due);
  }
  take(ping_at());
  return at;
}

}  // namespace workspace::host::remote_debug
