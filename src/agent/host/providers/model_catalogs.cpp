#include "agent/host/providers/model_catalogs.hpp"

#include "agent/point/records/sessions.hpp"

#include <boost/json/value_from.hpp>

#include "agent/host/providers/provider_availability.hpp"
#include "agent/point/store/point_store.hpp"
#include "agent/point/records/sessions.hpp"
#include "platform/net/extract.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace agent::host {

namespace asio = boost::asio;
namespace net = platform::net;
using adapter::ProviderCatalog;

bool is_catalog_timeout_code(std::string_view code) {
  return code == "catalog_timeout" || code == "help_timeout" || code == "detect_timeout" || code == "timeout" ||
         code == "cli_timeout";
}

// ---- cache ---------------------------------------------------------------------------------

ModelCatalogCache::ModelCatalogCache(std::shared_ptr<platform::Clock> clock) : clock_(std::move(clock)) {}

std::shared_ptr<ModelCatalogCache::Slot> ModelCatalogCache::slot_for(Key const& key) {
  std::lock_guard lock(map_mutex_);
  auto found = slots_.find(key);
  if (found != slots_.end()) return found->second;
  // The smallest key goes, not the oldest: a fetch still running for it
  // keeps its slot and answers its own request.
  if (slots_.size() >= kCatalogCacheKeys) slots_.erase(slots_.begin());
  auto slot = std::make_shared<Slot>();
  slots_.emplace(key, slot);
  return slot;
}

bool ModelCatalogCache::is_fresh(Entry const& entry) const {
  auto const age = std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - entry.stored);
  auto const limit = entry.catalog.ready() ? kReadyCatalogFresh : kUnavailableCatalogFresh;
  return age < limit;
}

asio::awaitable<ProviderCatalog> ModelCatalogCache::get(Key key, bool refresh, Fetch fetch) {
  auto slot = slot_for(key);
  auto hold = co_await slot->lock.lock();
  if (!refresh && slot->entry && is_fresh(*slot->entry)) co_return slot->entry->catalog;
  auto catalog = co_await fetch();
  if (catalog.error && is_catalog_timeout_code(catalog.error->code)) {
    slot->entry.reset();
  } else {
    slot->entry = Entry{clock_->now(), catalog};
  }
  co_return catalog;
}

void ModelCatalogCache::drop_providers(std::set<std::string> const& provider_ids) {
  std::lock_guard lock(map_mutex_);
  std::erase_if(slots_, [&](auto const& item) { return provider_ids.contains(item.first.first); });
}

void ModelCatalogCache::clear() {
  std::lock_guard lock(map_mutex_);
  slots_.clear();
}

std::size_t ModelCatalogCache::size() const {
  std::lock_guard lock(map_mutex_);
  return slots_.size();
}

bool ModelCatalogCache::contains(Key const& key) const {
  std::lock_guard lock(map_mutex_);
  return slots_.contains(key);
}

// ---- query ---------------------------------------------------------------------------------

platform::Result<ModelCatalogQuery> tag_invoke(net::query_tag<ModelCatalogQuery>, net::QueryReader& reader) {
  ModelCatalogQuery query;
  std::optional<bool> refresh;
  reader.deny_unknown({"session_id", "refresh"}).optional("session_id", query.session_id).optional("refresh", refresh);
  query.refresh = refresh.value_or(false);
  return reader.finish(std::move(query));
}

// ---- handler -------------------------------------------------------------------------------

namespace {

HostApiError refusal(unsigned status, std::string_view code) { return HostApiError{status, std::string(code), {}}; }

asio::awaitable<ProviderCatalog> run_fetch(protocol::Provider provider, std::string program, std::string cwd,
                                           adapter::CatalogOptions options) {
  co_return co_await adapter::fetch_model_catalog(provider, std::move(program), std::move(cwd), std::move(options));
}

}  // namespace

asio::awaitable<std::variant<ProviderCatalog, HostApiError>> load_model_catalog(ModelCatalogRoute const& route,
                                                                                 std::string provider_text,
                                                                                 ModelCatalogQuery query) {
  using Answer = std::variant<ProviderCatalog, HostApiError>;
  // 1. The provider id.
  auto const provider = protocol::parse_provider(provider_text);
  if (!provider) co_return Answer(refusal(400, "unsupported_provider"));
  // 2-3. Detection, waited for while it still runs.
  auto const& clock = route.cache->clock();
  auto const deadline = clock->now() + route.request_wait;
  bool const detected = co_await wait_for_detection(route.state, provider_text, deadline, clock);
  if (!detected) co_return Answer(refusal(409, "provider_unavailable"));
  // 4. A stopping host starts nothing.
  if (route.state->gate_state.stopping) co_return Answer(refusal(503, "host_stopping"));
  // 5. The folder: the session's, or the daemon's own.
  std::string cwd = route.state->config.cwd;
  if (query.session_id) {
    auto folder = co_await route.session_folder(*query.session_id);
    if (!folder) co_return Answer(refusal(500, "point_storage_error"));
    if (!*folder) co_return Answer(refusal(404, "session_not_found"));
    cwd = std::move(**folder);
  }
  // 6. The program.
  auto program = resolve_enabled(*route.state, provider_text);
  if (!program) co_return Answer(refusal(409, "provider_unavailable"));
  // 7-9. The cache, then the fetch (path checks first) under the slot lock.
  ModelCatalogCache::Fetch fetch = [provider = *provider, program = *program, cwd,
                                    options = route.options]() -> asio::awaitable<ProviderCatalog> {
    return run_fetch(provider, program, cwd, options);
  };
  ModelCatalogCache::Key key{provider_text, cwd};
  auto catalog = co_await route.cache->get(std::move(key), query.refresh, std::move(fetch));
  co_return Answer(std::move(catalog));
}

SessionFolderReader store_session_folder(std::shared_ptr<AgentHostState> state, platform::BlockingPool& pool) {
  return [state = std::move(state), pool = &pool](std::string session_id)
             -> asio::awaitable<platform::Result<std::optional<std::string>>> {
    return [](std::shared_ptr<AgentHostState> state, platform::BlockingPool* pool,
              std::string session_id) -> asio::awaitable<platform::Result<std::optional<std::string>>> {
      auto store = state->store;
      if (!store) co_return platform::fail(std::string("point_storage_error"), 500, {});
      std::function<platform::Result<std::optional<std::string>>()> read =
          [store, id = std::move(session_id)]() -> platform::Result<std::optional<std::string>> {
        auto session = point::load_session_record(*store, id);
        if (!session) {
          if (session.error().code == "session_not_found") return std::optional<std::string>{};
          return platform::fail(std::move(session.error()));
        }
        return std::optional<std::string>(std::move(session->cwd));
      };
      co_return co_await pool->run(std::move(read));
    }(state, pool, std::move(session_id));
  };
}

net::Handler model_catalog_handler(std::shared_ptr<ModelCatalogRoute const> route) {
  return [route = std::move(route)](net::Request& request) -> asio::awaitable<net::Response> {
    auto query = net::query<ModelCatalogQuery>(request);
    std::string provider(request.path_param("provider").value_or(""));
    return [](std::shared_ptr<ModelCatalogRoute const> route, platform::Result<ModelCatalogQuery> query,
              std::string provider) -> asio::awaitable<net::Response> {
      if (!query) co_return net::rejection(query.error());
      auto answer = co_await load_model_catalog(*route, std::move(provider), std::move(*query));
      if (auto const* error = std::get_if<HostApiError>(&answer)) co_return into_response(*error);
      co_return net::json_response(200, std::get<ProviderCatalog>(answer));
    }(route, std::move(query), std::move(provider));
  };
}

}  // namespace agent::host
