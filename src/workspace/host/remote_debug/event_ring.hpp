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
#include <mutex>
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

 private:
  mutable std::mutex lock_;
  std::deque<SessionEvent> entries_;
  std::uint64_t last_cursor_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace workspace::host::remote_debug
