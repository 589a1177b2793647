#include "workspace/host/remote_debug/event_ring.hpp"

#include <boost/json/serialize.hpp>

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
  std::vector<SessionEvent> out;
  for (auto const& entry : entries_) {
    if (out.size() >= limit) break;
    if (entry.cursor > cursor) out.push_back(entry);
  }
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
