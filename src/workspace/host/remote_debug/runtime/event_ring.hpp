// The session's event ring: the app's DevTools events that the session's
// engine accepted for its front ends, stamped with a cursor and the link
// they belong to, for readers that page through them by cursor. Bounded by
// count (2000) and bytes (2 MiB); the oldest go first. Emptying keeps the
// cursor, so a reader holding an older cursor can tell that events were
// lost.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace workspace::host::remote_debug {

inline constexpr std::size_t kEventRingEntries = 2000;
inline constexpr std::uint64_t kEventRingBytes = 2097152;

struct SessionEvent {
  //! {"identity", "event"}
  boost::json::object record;
  std::uint64_t cursor = 0;
  //! The engine session the event belongs to.
  std::uint64_t generation = 0;
  //! Length of the record's compact JSON text.
  std::uint64_t size = 0;
};

inline constexpr std::uint64_t kEventPageLimit = 200;
inline constexpr std::string_view kEventCursorExpired = "REMOTE_DEBUG_EVENT_CURSOR_EXPIRED";

//! One page of the ring as a reader sees it, copied under one lock.
struct EventPage {
  std::vector<SessionEvent> events;
  //! The ring's last cursor at the time of the read.
  std::uint64_t current_cursor = 0;
};

class SessionEventRing {
 public:
  //! Stores one record; false (nothing stored, the cursor unchanged) when
  //! its text is longer than the ring's byte bound.
  bool append(boost::json::object record, std::uint64_t generation);
  //! Drops every entry; the cursor keeps counting.
  void clear();
  //! Up to `limit` entries after `cursor`, oldest first.
  std::vector<SessionEvent> after(std::uint64_t cursor, std::size_t limit) const;
  std::uint64_t last_cursor() const;
  std::size_t size() const;
  std::uint64_t total_bytes() const;
  //! The cursor of the oldest entry kept; none when empty.
  std::uint64_t first_cursor() const;
  //! The entries after `cursor`, at most `limit` clamped to 1..200, and the
  //! last cursor, in one read; "REMOTE_DEBUG_EVENT_CURSOR_EXPIRED" when an
  //! event after `cursor` has already left the ring.
  std::expected<EventPage, std::string> page(std::uint64_t cursor, std::uint64_t limit) const;

 private:
  //! `after` with the lock already held.
  std::vector<SessionEvent> after_locked(std::uint64_t cursor, std::size_t limit) const;

  mutable std::mutex lock_;
  std::deque<SessionEvent> entries_;
  std::uint64_t last_cursor_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace workspace::host::remote_debug
