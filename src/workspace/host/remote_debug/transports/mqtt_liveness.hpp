// The time rules of the cloud link's MQTT client once it is connected: when
// it pings and when it gives the broker up. Pure, driven by the client with
// the instants of its reads and writes, so that a test can drive it by hand.
//
// - Nothing read for `read_idle` while the client reads: a PINGREQ, however
//   much the client writes meanwhile (a broker that reads everything and
//   sends nothing is otherwise never noticed). Also one once nothing was
//   written for the keep-alive interval, as the protocol asks.
// - A PINGREQ out, and then nothing at all read for `pingresp`: dead. Bytes
//   still arriving (a large message ahead of the answer) keep the link.
// - A SUBSCRIBE out without its SUBACK for `suback`: dead.
// - A PINGRESP answers only a PINGREQ whose bytes have gone to the socket;
//   any other clears nothing. A SUBACK clears its own SUBSCRIBE only.
// - While the client does not read (its queues are full), nothing above is
//   judged: an answer may be waiting unread. Reading again starts the bounds
//   afresh.
// - A PINGREQ asked for and still unanswered a keep-alive interval later
//   ends the link, read or not, written or not: a broker that reads nothing
//   leaves the client's writes waiting and, with its queue full, the client
//   not reading; without this the link would be held for good.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "workspace/host/remote_debug/transports/mqtt_options.hpp"

namespace workspace::host::remote_debug {

class MqttLiveness {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  enum class Due { nothing, ping, dead };

  //! `keep_alive` of zero or less asks for no write-side ping.
  MqttLiveness(MqttClientBounds const& bounds, std::chrono::seconds keep_alive, TimePoint now);

  //! Bytes read from the broker.
  void heard(TimePoint now);
  //! A write to the broker completed.
  void wrote(TimePoint now);
  //! The client stops reading (its queues are full), and reads again.
  void stop_reading();
  void start_reading(TimePoint now);
  bool reading() const { return reading_; }

  //! The PINGREQ that `check` asked for is queued (at `now`); its bytes go
  //! to the socket; that write completed.
  void ping_queued(TimePoint now);
  void ping_sending();
  void ping_written(TimePoint now);
  //! A PINGRESP; true when it answered the PINGREQ.
  bool pingresp();
  bool ping_outstanding() const { return ping_ != Ping::none; }

  //! A SUBSCRIBE is queued; its write completed; a SUBACK arrived.
  void subscribe_queued(std::uint16_t packet_id);
  void subscribe_written(std::uint16_t packet_id, TimePoint now);
  void suback(std::uint16_t packet_id);

  //! What is due at `now`.
  Due check(TimePoint now) const;
  //! The next instant `check` may answer otherwise; max when nothing runs.
  TimePoint next() const;

 private:
  enum class Ping { none, queued, sending, written };
  struct Awaited {
    std::uint16_t packet_id = 0;
    std::optional<TimePoint> due;
  };

  std::optional<TimePoint> ping_due() const;
  std::optional<TimePoint> ping_given_up_at() const;
  std::optional<TimePoint> ping_at() const;

  MqttClientBounds bounds_;
  std::chrono::seconds keep_alive_;
  TimePoint heard_at_;
  TimePoint wrote_at_;
  bool reading_ = true;
  Ping ping_ = Ping::none;
  TimePoint ping_asked_at_{};
  TimePoint ping_written_at_{};
  std::optional<Awaited> subscribe_;
};

}  // namespace workspace::host::remote_debug
