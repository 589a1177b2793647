#include "workspace/host/remote_debug/runtime/event_ring.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

namespace workspace::host::remote_debug {

namespace {

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

bool SessionEventRing::append(boost::json::object record, std::uint64_t generation) {
  std::uint64_t const size = boost::json::serialize(record).size();
  if (size > kEventRingBytes) return false;
  std::lock_guard const held(lock_);
  last_cursor_ = add_saturating(last_cursor_, 1);
  total_ = add_saturating(total_, size);
  entries_.push_back(SessionEvent{std::move(record), last_cursor_, generation, size});
  while (!entries_.empty() && (entries_.size() > kEventRingEntries || total_ > kEventRingBytes)) {
    total_ -= std::min(total_, entries_.front().size);
    entries_.pop_front();
  }
  return true;
}

void SessionEventRing::clear() {
  std::lock_guard const held(lock_);
  entries_.clear();
  total_ = 0;
}

std::vector<SessionEvent> SessionEventRing::after(std::uint64_t cursor, std::size_t limit) const {
  std::lock_guard const held(lock_);
  return after_locked(cursor, limit);
}

std::vector<SessionEvent> SessionEventRing::after_locked(std::uint64_t cursor, std::size_t limit) const {
  // Cursors never decrease along the ring: the first entry after `cursor`
  // is found without walking the older ones.
  auto from = std::partition_point(entries_.begin(), entries_.end(),
                                   [cursor](SessionEvent const& entry) { return entry.cursor <= cursor; });
  auto const count = std::min<std::size_t>(limit, static_cast<std::size_t>(entries_.end() - from));
  return std::vector<SessionEvent>(from, from + static_cast<std::ptrdiff_t>(count));
}

std::expected<EventPage, std::string> SessionEventRing::page(std::uint64_t cursor, std::uint64_t limit) const {
  std::size_t const clamped = static_cast<std::size_t>(std::clamp<std::uint64_t>(limit, 1, kEventPageLimit));
  std::lock_guard const held(lock_);
  // The oldest cursor a reader can still get: the front entry's, or the one
  // the next stored record will take when the ring is empty.
  std::uint64_t const oldest = entries_.empty() ? add_saturating(last_cursor_, 1) : entries_.front().cursor;
  if (add_saturating(cursor, 1) < oldest) return std::unexpected(std::string(kEventCursorExpired));
  EventPage out;
  out.current_cursor = last_cursor_;
  out.events = after_locked(cursor, clamped);
  return out;
}

std::uint64_t SessionEventRing::last_cursor() const {
  std::lock_guard const held(lock_);
  return last_cursor_;
}

std::size_t SessionEventRing::size() const {
  std::lock_guard const held(lock_);
  return entries_.size();
}

std::uint64_t SessionEventRing::total_bytes() const {
  std::lock_guard const held(lock_);
  return total_;
}

std::uint64_t SessionEventRing::first_cursor() const {
  std::lock_guard const held(lock_);
  return entries_.empty() ? 0 : entries_.front().cursor;
}

}  // namespace workspace::host::remote_debug
