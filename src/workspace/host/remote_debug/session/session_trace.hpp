// A remote-debug session's trace writer: each event becomes a record kept in
// the session's ring of the last 2048 records and offered, without waiting,
// to a bounded queue whose consumer the session runtime runs. What it keeps
// is filtered: event names must be plain identifiers, and of the payload
// only 40 named members with plain values survive, so that tokens,
// passwords, message bodies and script expressions never reach a trace.
//
// A session records an event for nearly every message it relays, and the
// ring is read only when someone asks for the diagnostic records: so the
// ring keeps each record in fixed slots (its texts copied into strings the
// slot already owns) and builds the JSON record only when it is read.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace workspace::host::remote_debug {

inline constexpr std::size_t kTraceRingCapacity = 2048;
inline constexpr std::size_t kMaxSafeTextLength = 160;
//! The daemon's name in every record's "backend".
inline constexpr std::string_view kTraceBackend = "cpp1";

//! 1..160 bytes of letters, digits and `._-:[] `, without one of the refused
//! words as a piece (cut at every non-alphanumeric character, lower-cased).
bool is_safe_trace_text(std::string_view text);

//! Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_millis();

//! The queue towards the session runtime's consumer; bounded.
struct TraceQueue {
  explicit TraceQueue(std::size_t capacity) : capacity(capacity) {}
  std::size_t capacity;
  std::deque<boost::json::value> records;
  //! False once the consumer is gone: every offer is refused.
  bool consumer_alive = true;
  //! Offers one record without waiting; false when there is no place.
  bool try_push(boost::json::value record);
  //! Whether an offer now would be taken.
  bool accepts() const { return consumer_alive && records.size() < capacity; }
};

class SessionTrace {
 public:
  SessionTrace(std::string protocol, std::string session_trace, std::chrono::steady_clock::time_point start,
               std::shared_ptr<TraceQueue> queue, std::shared_ptr<std::uint64_t> dropped);

  //! Records one event; never fails towards the caller.
  void record(std::string_view event, boost::json::value payload);

  //! The label of later records' "protocol" ("[RemoteDebug][LAN][2.0]");
  //! a label that is not a safe text is refused and the old one stays.
  bool set_label(std::string_view label);
  std::string const& label() const { return protocol_; }

  //! A copy of the ring, oldest first.
  std::deque<boost::json::value> ring() const;

  //! One kept member of a record's "fields": a listed name (its index) with
  //! a plain value, or one of the fixed members filled in when built.
  struct Field {
    enum class Kind : std::uint8_t { boolean, int64, uint64, real, text, fixed };
    std::uint8_t member = 0;
    Kind kind = Kind::fixed;
    bool boolean = false;
    std::int64_t int64 = 0;
    std::uint64_t uint64 = 0;
    double real = 0;
    std::string text;
  };
  //! One record of the ring; slots are reused, so their strings keep their
  //! room from one record to the next.
  struct Slot {
    std::uint64_t timestamp = 0;
    std::uint64_t monotonic_ms = 0;
    std::string event;
    std::string protocol;
    std::vector<Field> fields;
    std::size_t field_count = 0;
  };

 private:
  boost::json::object build_fields(Slot const& slot) const;
  boost::json::value build_record(Slot const& slot) const;

  std::string protocol_;
  std::string session_trace_;
  std::chrono::steady_clock::time_point start_;
  std::shared_ptr<TraceQueue> queue_;
  std::shared_ptr<std::uint64_t> dropped_;
  mutable std::mutex ring_lock_;
  //! Grows to `kTraceRingCapacity` slots, then wraps at `ring_next_`.
  std::vector<Slot> ring_;
  std::size_t ring_next_ = 0;
};

}  // namespace workspace::host::remote_debug
