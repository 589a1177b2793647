#include "agent/point/store/lagging_rows.hpp"

#include <algorithm>

namespace agent::point {

void LaggingRows::note(std::string_view session_id, std::shared_ptr<CacheAnchor> const& anchor, bool lagging) {
  std::lock_guard hold(mutex_);
  // Entries of caches gone go with every change.
  std::erase_if(entries_, [&](Entry const& entry) {
    auto held = entry.anchor.lock();
    return held == nullptr || held == anchor;
  });
  if (lagging) entries_.push_back(Entry{std::string(session_id), anchor});
}

std::vector<std::shared_ptr<CacheAnchor>> LaggingRows::of_session(std::string_view session_id) {
  std::lock_guard hold(mutex_);
  std::vector<std::shared_ptr<CacheAnchor>> out;
  for (auto const& entry : entries_) {
    if (!session_id.empty() && entry.session_id != session_id) continue;
    if (auto held = entry.anchor.lock()) out.push_back(std::move(held));
  }
  return out;
}

}  // namespace agent::point
