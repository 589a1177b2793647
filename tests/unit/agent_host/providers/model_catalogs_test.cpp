// The model catalog route's host side: the cache (keys, eviction, freshness
// on a hand-driven clock, timeouts, one fetch per key at a time, the drop
// after a refresh), the request checks before any program starts, the
// provider availability reads, the query rules and the error reply forms.
#include "agent/host/common/api_error.hpp"
#include "agent/host/providers/model_catalogs.hpp"
#include "agent/host/providers/provider_availability.hpp"
#include "support/run_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/net/extract.hpp"

namespace agent::host {
namespace {

namespace asio = boost::asio;
namespace net = platform::net;
using adapter::ProviderCatalog;
using protocol::Provider;
using test_support::run_on;
using namespace std::chrono_literals;

ProviderCatalog ready_catalog(std::string id) {
  ProviderCatalog catalog;
  catalog.provider = Provider::codex;
  catalog.source = "codex:model/list";
  catalog.models.push_back({std::move(id), "M", "", false, {}, std::nullopt});
  return catalog;
}

ProviderCatalog failed_catalog(std::string code) {
  ProviderCatalog catalog;
  catalog.provider = Provider::codex;
  protocol::AdapterError error;
  error.code = std::move(code);
  error.phase = "codex";
  catalog.error = std::move(error);
  return catalog;
}

//! A fetch that counts its calls and answers `answer`.
struct CountingFetch {
  int calls = 0;
  ProviderCatalog answer = ready_catalog("m");

  ModelCatalogCache::Fetch fetch() {
    return [this]() -> asio::awaitable<ProviderCatalog> {
      ++calls;
      co_return answer;
    };
  }
};

struct CacheFixture {
  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  ModelCatalogCache cache{clock};
  CountingFetch counter;

  ProviderCatalog get(ModelCatalogCache::Key key, bool refresh = false) {
    return run_on(io, cache.get(std::move(key), refresh, counter.fetch()));
  }
};

TEST(CatalogCache, FreshForThreeHundredOrFifteenWholeSeconds) {
  struct Row {
    char const* label;
    ProviderCatalog answer;
    std::chrono::milliseconds still_fresh;
    std::chrono::milliseconds stale;
  };
  std::vector<Row> const rows = {
      {"ready", ready_catalog("m"), 299'999ms, 300'000ms},
      {"unavailable", failed_catalog("rpc_rejected"), 14'999ms, 15'000ms},
  };
  for (auto const& row : rows) {
    CacheFixture f;
    f.counter.answer = row.answer;
    ModelCatalogCache::Key const key{"codex", "/w"};
    EXPECT_EQ(f.get(key), row.answer) << row.label;
    f.clock->advance(row.still_fresh);
    EXPECT_EQ(f.get(key), row.answer) << row.label;
    EXPECT_EQ(f.counter.calls, 1) << row.label;
    // refresh bypasses a fresh entry and stores the new one.
    f.get(key, true);
    EXPECT_EQ(f.counter.calls, 2) << row.label;
    f.clock->advance(row.still_fresh);
    f.get(key);
    EXPECT_EQ(f.counter.calls, 2) << row.label;
    f.clock->advance(row.stale - row.still_fresh);
    f.get(key);
    EXPECT_EQ(f.counter.calls, 3) << row.label;
  }
}

TEST(CatalogCache, TimeoutCodesEmptyTheSlot) {
  for (auto code : {"catalog_timeout", "help_timeout", "detect_timeout", "timeout", "cli_timeout"}) {
    CacheFixture f;
    ModelCatalogCache::Key const key{"codex", "/w"};
    f.get(key);
    f.counter.answer = failed_catalog(code);
    EXPECT_EQ(f.get(key, true), failed_catalog(code)) << code;
    // Neither the timeout nor the older ready catalog is served.
    f.counter.answer = ready_catalog("again");
    EXPECT_EQ(f.get(key), ready_catalog("again")) << code;
    EXPECT_EQ(f.counter.calls, 3) << code;
  }
  EXPECT_FALSE(is_catalog_timeout_code("catalog_timeout_x"));
  EXPECT_FALSE(is_catalog_timeout_code("write_timeout"));
}

TEST(CatalogCache, ThirtyThirdKeyEvictsTheSmallestNotTheOldest) {
  CacheFixture f;
  // Inserted from the largest folder down: the smallest key is the newest.
  for (int i = 32; i >= 1; --i) {
    char folder[16];  // room for any int, so -Wformat-truncation holds in every build
    std::snprintf(folder, sizeof folder, "/d%02d", i);
    f.get({"codex", folder});
  }
  EXPECT_EQ(f.cache.size(), 32u);
  f.get({"claude_code", "/z"});
  EXPECT_EQ(f.cache.size(), 32u);
  EXPECT_FALSE(f.cache.contains({"claude_code", "/z"}) && f.cache.contains({"codex", "/d01"}));
  // "claude_code" sorts before "codex": the new key itself is now the
  // smallest, so it was inserted after "codex","/d01" was dropped.
  EXPECT_FALSE(f.cache.contains({"codex", "/d01"}));
  EXPECT_TRUE(f.cache.contains({"codex", "/d32"}));
  EXPECT_TRUE(f.cache.contains({"codex", "/d02"}));
  // A present key never evicts anything.
  f.get({"codex", "/d32"});
  EXPECT_EQ(f.cache.size(), 32u);
  EXPECT_TRUE(f.cache.contains({"claude_code", "/z"}));
}

TEST(CatalogCache, SameKeyRequestsShareOneFetch) {
  CacheFixture f;
  platform::Latch release;
  int calls = 0;
  ModelCatalogCache::Fetch slow = [&]() -> asio::awaitable<ProviderCatalog> {
    ++calls;
    co_await release.wait();
    co_return ready_catalog("m");
  };
  std::vector<ProviderCatalog> answers;
  auto ask = [&]() -> asio::awaitable<void> {
    answers.push_back(co_await f.cache.get({"codex", "/w"}, false, slow));
  };
  asio::co_spawn(f.io, ask(), asio::detached);
  asio::co_spawn(f.io, ask(), asio::detached);
  f.io.poll();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(answers.empty());
  release.set();
  f.io.restart();
  f.io.run();
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], answers[1]);
}

TEST(CatalogCache, DropsExactlyTheChangedProviders) {
  CacheFixture f;
  f.get({"codex", "/a"});
  f.get({"codex", "/b"});
  f.get({"claude_code", "/a"});
  f.get({"agy", "/a"});
  f.cache.drop_providers({"codex", "agy"});
  EXPECT_EQ(f.cache.size(), 1u);
  EXPECT_TRUE(f.cache.contains({"claude_code", "/a"}));
  f.cache.clear();
  EXPECT_EQ(f.cache.size(), 0u);
}

// ---- request checks ------------------------------------------------------------------------

struct RouteFixture {
  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<AgentHostState> state = std::make_shared<AgentHostState>();
  ModelCatalogRoute route;
  int session_reads = 0;

  RouteFixture() {
    state->config.cwd = "/tmp";
    state->config.enabled_providers = {Provider::codex, Provider::claude_code};
    // Never started: every request that gets this far names a missing folder.
    state->config.provider_paths["codex"] = "/opt/codex/bin/codex";
    route.state = state;
    route.cache = std::make_shared<ModelCatalogCache>(clock);
    route.session_folder = [this](std::string id) -> asio::awaitable<platform::Result<std::optional<std::string>>> {
      ++session_reads;
      if (id == "s1") co_return std::optional<std::string>("/no/such/folder");
      co_return std::optional<std::string>{};
    };
  }

  void detected(std::vector<Provider> providers) {
    for (auto provider : providers) {
      adapter::CliDetection detection;
      detection.provider = provider;
      state->provider_detection.entries.push_back(detection);
    }
  }

  std::variant<ProviderCatalog, HostApiError> load(std::string provider, ModelCatalogQuery query = {}) {
    return run_on(io, load_model_catalog(route, std::move(provider), std::move(query)));
  }
};

std::string code_of(std::variant<ProviderCatalog, HostApiError> const& answer) {
  if (auto const* error = std::get_if<HostApiError>(&answer)) return std::to_string(error->status) + " " + error->code;
  auto const& catalog = std::get<ProviderCatalog>(answer);
  return "200 " + (catalog.error ? catalog.error->code + "/" + catalog.error->phase : std::string("ready"));
}

TEST(LoadModelCatalog, RefusalsInTheirOrder) {
  RouteFixture f;
  f.detected({Provider::codex, Provider::trae});
  EXPECT_EQ(code_of(f.load("Codex")), "400 unsupported_provider");
  EXPECT_EQ(code_of(f.load("claude")), "400 unsupported_provider");
  // Detection is idle and never found claude_code.
  EXPECT_EQ(code_of(f.load("claude_code")), "409 provider_unavailable");
  // trae was detected, but the host does not enable it.
  EXPECT_EQ(code_of(f.load("trae")), "409 provider_unavailable");
  EXPECT_EQ(code_of(f.load("codex", {std::string("nope"), false})), "404 session_not_found");
  // The session's folder is used: it does not exist, so nothing starts.
  EXPECT_EQ(code_of(f.load("codex", {std::string("s1"), false})), "200 absolute_paths_required/models");
  f.state->gate_state.stopping = true;
  int const reads = f.session_reads;
  EXPECT_EQ(code_of(f.load("codex", {std::string("s1"), false})), "503 host_stopping");
  EXPECT_EQ(f.session_reads, reads);
  // Not detected comes before stopping.
  EXPECT_EQ(code_of(f.load("claude_code")), "409 provider_unavailable");
}

TEST(LoadModelCatalog, WaitsForARunningDetection) {
  RouteFixture f;
  f.state->config.cwd = "/no/such/folder";
  f.state->provider_detection.detecting = true;
  std::optional<std::string> answer;
  auto ask = [&]() -> asio::awaitable<void> {
    answer = code_of(co_await load_model_catalog(f.route, "codex", {}));
  };
  asio::co_spawn(f.io, ask(), asio::detached);
  f.io.poll();
  f.clock->advance(10s);
  f.io.poll();
  EXPECT_FALSE(answer);
  // Detection finds codex: the request goes on at once.
  f.detected({Provider::codex});
  f.state->detection_changed.notify_all();
  f.io.restart();
  f.io.run();
  EXPECT_EQ(answer, "200 absolute_paths_required/models");

  // A detection that never finds it gives up at the request's deadline.
  RouteFixture g;
  g.state->provider_detection.detecting = true;
  std::optional<std::string> late;
  auto ask_late = [&]() -> asio::awaitable<void> {
    late = code_of(co_await load_model_catalog(g.route, "codex", {}));
  };
  asio::co_spawn(g.io, ask_late(), asio::detached);
  g.io.poll();
  g.clock->advance(29'950ms);
  g.io.poll();
  EXPECT_FALSE(late);
  g.clock->advance(50ms);
  g.io.restart();
  g.io.run();
  EXPECT_EQ(late, "409 provider_unavailable");
}

// ---- availability --------------------------------------------------------------------------

TEST(ProviderAvailability, ResolveEnabled) {
  auto const empty = std::filesystem::temp_directory_path() / ("catalog_empty_path_" + std::to_string(::getpid()));
  std::filesystem::create_directories(empty);
  std::optional<std::string> saved;
  if (char const* path = std::getenv("PATH")) saved = path;
  ::setenv("PATH", empty.c_str(), 1);
  AgentHostState state;
  state.config.enabled_providers = {Provider::codex, Provider::claude_code};
  EXPECT_EQ(resolve_enabled(state, "trae"), std::nullopt);
  EXPECT_EQ(resolve_enabled(state, "Codex"), std::nullopt);
  EXPECT_EQ(resolve_enabled(state, "codex"), std::nullopt);
  state.config.provider_paths["codex"] = "/opt/codex/bin/codex";
  EXPECT_EQ(resolve_enabled(state, "codex"), "/opt/codex/bin/codex");
  if (saved) ::setenv("PATH", saved->c_str(), 1);
  std::filesystem::remove_all(empty);
}

TEST(ProviderAvailability, WaitProviderDetected) {
  RouteFixture f;
  f.detected({Provider::codex});
  EXPECT_TRUE(run_on(f.io, wait_provider_detected(f.state, "codex", f.clock)));
  EXPECT_FALSE(run_on(f.io, wait_provider_detected(f.state, "agy", f.clock)));

  f.state->provider_detection.detecting = true;
  std::optional<bool> found;
  auto ask = [&]() -> asio::awaitable<void> { found = co_await wait_provider_detected(f.state, "agy", f.clock); };
  asio::co_spawn(f.io, ask(), asio::detached);
  f.io.restart();
  f.io.poll();
  // It looks again at least every 50 ms of the clock.
  for (int step = 0; step < 99; ++step) {
    EXPECT_EQ(f.clock->waiting(), 1u);
    f.clock->advance(50ms);
    f.io.poll();
  }
  EXPECT_FALSE(found);
  f.clock->advance(50ms);
  f.io.restart();
  f.io.run();
  EXPECT_EQ(found, false);

  auto contract = run_on(f.io, detected_provider_contract(f.state, Provider::codex));
  ASSERT_TRUE(contract);
  EXPECT_TRUE(contract->empty());
  EXPECT_FALSE(run_on(f.io, detected_provider_contract(f.state, Provider::claude_code)));
}

// ---- query and reply forms -----------------------------------------------------------------

TEST(ModelCatalogQueryRules, Table) {
  struct Row {
    char const* target;
    bool ok;
    std::optional<std::string> session;
    bool refresh;
  };
  std::vector<Row> const rows = {
      {"/x", true, std::nullopt, false},
      {"/x?refresh=true", true, std::nullopt, true},
      {"/x?refresh=false&session_id=s%201", true, std::string("s 1"), false},
      {"/x?refresh=yes", false, std::nullopt, false},
      {"/x?refresh=TRUE", false, std::nullopt, false},
      {"/x?foo=1", false, std::nullopt, false},
      {"/x?refresh=true&refresh=true", false, std::nullopt, false},
      {"/x?session_id=a&session_id=b", false, std::nullopt, false},
  };
  for (auto const& row : rows) {
    net::Request request("GET", row.target);
    auto got = net::query<ModelCatalogQuery>(request);
    ASSERT_EQ(got.has_value(), row.ok) << row.target;
    if (row.ok) {
      EXPECT_EQ(got->session_id, row.session) << row.target;
      EXPECT_EQ(got->refresh, row.refresh) << row.target;
    } else {
      auto const response = net::rejection(got.error());
      EXPECT_EQ(response.status, 400u) << row.target;
      EXPECT_TRUE(std::get<std::string>(response.body).starts_with("Failed to deserialize query string")) << row.target;
      EXPECT_EQ(response.headers.find("content-type"), "text/plain; charset=utf-8") << row.target;
    }
  }
}

TEST(HostApiErrorReply, Forms) {
  protocol::AdapterError bare;
  bare.code = "spawn_failed";
  bare.phase = "spawn";
  protocol::AdapterError full = bare;
  full.native_message = "m";
  full.startup_stderr = "e";
  full.pid = 42;
  full.direct_child_reaped = true;
  struct Row {
    HostApiError error;
    unsigned status;
    std::string body;
  };
  std::vector<Row> const rows = {
      {{404, "run_not_found_or_expired", std::nullopt}, 404, R"({"error":{"code":"run_not_found_or_expired"}})"},
      {{409, "provider_unavailable", bare}, 409, R"({"error":{"code":"spawn_failed","phase":"spawn"}})"},
      {{500, "x", full}, 500, R"({"error":{"code":"spawn_failed","phase":"spawn","native_message":"m","startup_stderr":"e"}})"},
  };
  for (auto const& row : rows) {
    auto const response = into_response(row.error);
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(std::get<std::string>(response.body), row.body);
    EXPECT_EQ(response.headers.find("content-type"), "application/json");
  }
}

}  // namespace
}  // namespace agent::host
