// Message rows that lag behind their run's events. A streamed message's row is
// rewritten only now and then (see `AssistantTextCache` in projection.hpp),
// so between those writes the text its run added last lives in the run's
// cache alone. The store keeps a list of the caches that hold such text, by
// session, so that a reader of a session's messages first has them written
// (`write_lagging_rows`, projection.hpp) and sees everything appended before
// its read.
//
// Locks, in this order only: a cache's `CacheAnchor::mutex`, then the store's
// `write_gate`; `LaggingRows::mutex` is taken alone (never while waiting for
// another lock).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace agent::point {

struct AssistantTextCache;

//! A cache as others reach it: held by the cache for its life, and by the
//! store's list while the cache holds lagging text. `cache` is cleared, under
//! `mutex`, when the cache goes; whoever holds `mutex` may use the cache.
struct CacheAnchor {
  std::mutex mutex;
  AssistantTextCache* cache = nullptr;
};

class LaggingRows {
 public:
  //! Notes that the cache behind `anchor` holds text of `session_id` that its
  //! rows lack, or, with `lagging` false, that it no longer does.
  void note(std::string_view session_id, std::shared_ptr<CacheAnchor> const& anchor, bool lagging);
  //! The caches noted for `session_id` (every session when empty).
  std::vector<std::shared_ptr<CacheAnchor>> of_session(std::string_view session_id);

 private:
  struct Entry {
    std::string session_id;
    std::weak_ptr<CacheAnchor> anchor;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace agent::point
