// GET /api/providers/{provider}/models and its cache. The handler checks the
// request (provider id, detection, stopping host, folder, enabled program),
// then answers from the catalog cache or has the provider program asked
// (`adapter::fetch_model_catalog`). The cache maps (provider id, folder) to a
// slot whose lock is held for the whole fetch, so one program runs per key
// at a time; a ready catalog stays fresh for 300 s, an unavailable one for
// 15 s, a timed-out fetch is never kept.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "agent/adapter/models.hpp"
#include "agent/host/common/api_error.hpp"
#include "agent/host/common/state.hpp"
#include "platform/async_lock.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/net/extract.hpp"
#include "platform/net/router.hpp"

namespace agent::host {

inline constexpr std::size_t kCatalogCacheKeys = 32;
inline constexpr std::chrono::seconds kReadyCatalogFresh{300};
inline constexpr std::chrono::seconds kUnavailableCatalogFresh{15};
inline constexpr std::chrono::seconds kCatalogRequestWait{30};

//! Codes of a fetch that timed out: its slot is emptied, never filled.
bool is_catalog_timeout_code(std::string_view code);

class ModelCatalogCache {
 public:
  //! (provider id as given in the path, folder).
  using Key = std::pair<std::string, std::string>;
  using Fetch = std::function<boost::asio::awaitable<adapter::ProviderCatalog>()>;

  explicit ModelCatalogCache(std::shared_ptr<platform::Clock> clock = platform::steady_clock());

  //! A fresh cached catalog unless `refresh`; otherwise `fetch`, then the
  //! result is stored (a timeout empties the slot instead). Requests for one
  //! key wait for each other.
  boost::asio::awaitable<adapter::ProviderCatalog> get(Key key, bool refresh, Fetch fetch);

  //! Removes every key of these provider ids.
  void drop_providers(std::set<std::string> const& provider_ids);
  //! Removes every key.
  void clear();

  std::size_t size() const;
  bool contains(Key const& key) const;
  std::shared_ptr<platform::Clock> const& clock() const { return clock_; }

 private:
  struct Entry {
    platform::Clock::time_point stored;
    adapter::ProviderCatalog catalog;
  };
  struct Slot {
    platform::AsyncMutex lock;
    std::optional<Entry> entry;
  };

  //! The key's slot, inserted when absent (the smallest key goes first when
  //! 32 are present).
  std::shared_ptr<Slot> slot_for(Key const& key);
  bool is_fresh(Entry const& entry) const;

  std::shared_ptr<platform::Clock> clock_;
  mutable std::mutex map_mutex_;
  std::map<Key, std::shared_ptr<Slot>> slots_;
};

//! The route's query: "session_id" and "refresh" ("true" or "false"), each
//! at most once, no other key.
struct ModelCatalogQuery {
  std::optional<std::string> session_id;
  bool refresh = false;
};
platform::Result<ModelCatalogQuery> tag_invoke(platform::net::query_tag<ModelCatalogQuery>,
                                               platform::net::QueryReader& reader);

//! How the handler reads a session's folder: the folder, nothing for no such
//! session, or an error.
using SessionFolderReader =
    std::function<boost::asio::awaitable<platform::Result<std::optional<std::string>>>(std::string session_id)>;

struct ModelCatalogRoute {
  std::shared_ptr<AgentHostState> state;
  std::shared_ptr<ModelCatalogCache> cache;
  SessionFolderReader session_folder;
  adapter::CatalogOptions options;
  //! How long detection is waited for (tests shorten it).
  std::chrono::milliseconds request_wait = kCatalogRequestWait;
};

//! The handler's steps after the query was read: the catalog, or the
//! request's refusal.
boost::asio::awaitable<std::variant<adapter::ProviderCatalog, HostApiError>> load_model_catalog(
    ModelCatalogRoute const& route, std::string provider_text, ModelCatalogQuery query);

//! The stored session's folder, read by id within the store's visibility
//! rule; runs on `pool`.
SessionFolderReader store_session_folder(std::shared_ptr<AgentHostState> state, platform::BlockingPool& pool);

//! The handler: the query refusal (400 plain text), a `HostApiError`, or 200
//! with the catalog.
platform::net::Handler model_catalog_handler(std::shared_ptr<ModelCatalogRoute const> route);

}  // namespace agent::host
