// Host assembly: the value checks of the start, the compiler log limit, the
// plugin asset check, the catalog rules, the route table, and `start_host`
// itself on a temporary data root.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>

#include "workspace/host/common/guard.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/daemon/host_start.hpp"
#include "workspace/host/daemon/lan_listener.hpp"
#include "workspace/host/daemon/routes.hpp"
#include "workspace/host/remote_debug/transports/usb_helper_client.hpp"

namespace workspace::host {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace net = platform::net;

struct TokenCase {
  std::string token;
  bool valid;
};

class TokenRule : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenRule, AtLeast32UrlSafeBytes) { EXPECT_EQ(is_valid_token(GetParam().token), GetParam().valid) << GetParam().token; }

INSTANTIATE_TEST_SUITE_P(Cases, TokenRule,
                         ::testing::Values(TokenCase{std::string(31, 'a'), false}, TokenCase{std::string(32, 'a'), true},
                                           TokenCase{std::string(500, 'Z'), true},
                                           TokenCase{"abcdefghijklmnopqrstuvwxyzABCDEF0123456789_-", true},
                                           TokenCase{std::string(32, 'a') + ".", false},
                                           TokenCase{std::string(32, 'a') + " ", false},
                                           TokenCase{std::string(32, 'a') + "\xc3\xa9", false},
                                           TokenCase{std::string(16, 'a') + "=" + std::string(16, 'a'), false}, TokenCase{"", false}));

struct LimitCase {
  std::optional<std::string> value;
  std::uint64_t limit;
};

class CompilerLogLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(CompilerLogLimit, ParsesOrFallsBack) {
  auto const& c = GetParam();
  EXPECT_EQ(parse_compiler_log_limit(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt), c.limit)
      << c.value.value_or("(unset)");
}

INSTANTIATE_TEST_SUITE_P(Cases, CompilerLogLimit,
                         ::testing::Values(LimitCase{std::nullopt, 67'108'864}, LimitCase{"", 67'108'864},
                                           LimitCase{"letters", 67'108'864}, LimitCase{"-2048", 67'108'864},
                                           LimitCase{"1023", 67'108'864}, LimitCase{"1024", 1024},
                                           LimitCase{"+2048", 2048}, LimitCase{"++2048", 67'108'864},
                                           LimitCase{"+-2048", 67'108'864}, LimitCase{"2048 ", 67'108'864},
                                           LimitCase{" 2048", 67'108'864}, LimitCase{"0x800", 67'108'864},
                                           LimitCase{"18446744073709551615", 18'446'744'073'709'551'615ull},
                                           LimitCase{"18446744073709551616", 67'108'864}));

struct PeerCase {
  char const* address;
  bool loopback;
};

class LoopbackPeer : public ::testing::TestWithParam<PeerCase> {};

TEST_P(LoopbackPeer, OnlyLoopbackGetsPlainHttp) {
  EXPECT_EQ(is_loopback_address(GetParam().address), GetParam().loopback) << GetParam().address;
}

INSTANTIATE_TEST_SUITE_P(Cases, LoopbackPeer,
                         ::testing::Values(PeerCase{"127.0.0.1", true}, PeerCase{"127.255.3.9", true},
                                           PeerCase{"::1", true}, PeerCase{"::ffff:127.0.0.1", false},
                                           PeerCase{"10.0.0.1", false}, PeerCase{"0.0.0.0", false},
                                           PeerCase{"128.0.0.1", false}, PeerCase{"::", false},
                                           PeerCase{"fe80::1", false}, PeerCase{"not an address", false}));

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/siteward-unit-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void touch(fs::path const& relative) {
    fs::create_directories((dir_ / relative).parent_path());
    std::ofstream(dir_ / relative) << "x";
  }
  fs::path dir_;
};

using PluginAssets = TempDir;

TEST_F(PluginAssets, AllFiveMustExistBesideTheModule) {
  for (char const* asset : kPluginAssets) touch(fs::path("app") / asset);
  EXPECT_TRUE(plugin_assets_present(dir_ / "app" / "main.js"));
  EXPECT_FALSE(plugin_assets_present(dir_ / "main.js"));
  for (char const* asset : kPluginAssets) {
    fs::rename(dir_ / "app" / asset, dir_ / "moved");
    EXPECT_FALSE(plugin_assets_present(dir_ / "app" / "main.js")) << asset;
    fs::rename(dir_ / "moved", dir_ / "app" / asset);
  }
}

struct CatalogCase {
  char const* name;
  std::vector<Project> projects;
  bool valid;
};

class CatalogRules : public ::testing::TestWithParam<CatalogCase> {};

TEST_P(CatalogRules, RefusesWithInvalidCatalog) {
  auto built = build_catalog(GetParam().projects);
  EXPECT_EQ(built.has_value(), GetParam().valid);
  if (!built) {
    EXPECT_EQ(built.error().code, "invalid_catalog");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CatalogRules,
                         ::testing::Values(CatalogCase{"empty", {}, true},
                                           CatalogCase{"two", {{"b", "B", "/b"}, {"a", "A", "/a"}}, true},
                                           CatalogCase{"empty_id", {{"", "A", "/a"}}, false},
                                           CatalogCase{"empty_root", {{"a", "A", ""}}, false},
                                           CatalogCase{"relative_root", {{"a", "A", "a"}}, false},
                                           CatalogCase{"duplicate", {{"a", "A", "/a"}, {"a", "B", "/b"}}, false}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(CatalogRules, OrdersByProjectId) {
  auto built = build_catalog({{"b", "B", "/b"}, {"a", "A", "/a"}, {"c", "C", "/c"}});
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ((*built)[0].project_id, "a");
  EXPECT_EQ((*built)[2].project_id, "c");
}

TEST(RouteTable, Has58PathsAnd62Pairs) {
  auto const& table = api_route_table();
  std::set<std::string_view> paths;
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  for (auto const& entry : table) {
    paths.insert(entry.pattern);
    pairs.insert({entry.method, entry.pattern});
  }
  EXPECT_EQ(paths.size(), 58u);
  EXPECT_EQ(pairs.size(), 62u);
  EXPECT_EQ(table.size(), 62u);
}

//! A concrete path for a pattern: each capture becomes "x".
std::string concrete(std::string_view pattern) {
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '{') {
      out += "x";
      i = pattern.find('}', i) + 1;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

TEST(RouteTable, LoopbackServiceRoutesEveryEntryToItsPattern) {
  auto identity = std::make_shared<GuardIdentity const>();
  auto service = build_loopback_service(identity);
  std::vector<RouteEntry> all = api_route_table();
  all.insert(all.end(), transport_route_table().begin(), transport_route_table().end());
  all.insert(all.end(), loopback_lan_route_table().begin(), loopback_lan_route_table().end());
  for (auto const& entry : all) {
    auto match = service->match(entry.method, concrete(entry.pattern));
    EXPECT_EQ(match.kind, net::MatchKind::found) << entry.method << " " << entry.pattern;
    EXPECT_EQ(match.pattern, entry.pattern);
  }
  auto api = service->match("GET", "/api/v1/status");
  EXPECT_EQ(api.body_limit, kApiBodyLimit);
  EXPECT_EQ(service->match("HEAD", "/api/v1/status").kind, net::MatchKind::found);
  auto wrong = service->match("DELETE", "/api/v1/status");
  EXPECT_EQ(wrong.kind, net::MatchKind::method_not_allowed);
  EXPECT_NE(wrong.allow.find("HEAD"), std::string::npos);
  // "/" is a LAN route of TLS connections only.
  EXPECT_EQ(service->match("GET", "/").kind, net::MatchKind::not_found);
  auto unknown = service->match("GET", "/api/v1/nope");
  EXPECT_EQ(unknown.kind, net::MatchKind::not_found);
  EXPECT_EQ(unknown.body_limit, kApiBodyLimit);
  EXPECT_GE(unknown.layer_count, 1u);
  // The API and transport routes are guarded; the LAN routes are not.
  EXPECT_GE(service->match("GET", "/api/v1/transport/http").layer_count, 1u);
  EXPECT_EQ(service->match("GET", "/p/lan").layer_count, 0u);
}

//! One line per route for the table below: time limit, caller, marks.
std::string describe(net::RouteOptions const& options) {
  static constexpr char const* kCallers[] = {"owner", "runtime", "self_checked", "any"};
  static constexpr char const* kKinds[] = {"",         "resource_commands", "plugin_commands",
                                           "capability_call", "devtools", "start_operation"};
  std::string out = std::to_string(options.time_limit.count()) + "s " + kCallers[static_cast<int>(options.caller)];
  if (options.control) out += " control";
  if (options.no_query) out += " no_query";
  if (options.kind != 0) out += std::string(" ") + kKinds[options.kind];
  return out;
}

// Every route the loopback service serves, with what its layers read: a
// change to a route's limits, caller or control access shows up here.
TEST(RouteTable, EveryRouteWithItsOptions) {
  struct Row {
    std::string_view method;
    std::string_view pattern;
    std::string_view options;
  };
  Row const expected[] = {
      {"POST", "/api/v1/projects/{id}/stop-plan", "30s owner control"},
      {"POST", "/api/v1/stop-plan", "30s owner control"},
      {"GET", "/api/v1/stop-plans/{id}", "30s owner control"},
      {"GET", "/api/v1/node/ready", "25s runtime"},
      {"GET", "/api/v1/operations", "30s owner"},
      {"POST", "/api/v1/operations", "30s owner control start_operation"},
      {"POST", "/api/v1/operations/takeover/release", "30s owner"},
      {"GET", "/api/v1/operations/{id}", "30s owner control"},
      {"POST", "/api/v1/operations/{id}/cancel", "30s owner control"},
      {"POST", "/api/v1/desktop/projects/mutation", "30s owner"},
      {"GET", "/api/v1/status", "30s owner control"},
      {"GET", "/api/v1/projects/{project_id}/resources/{resource_id}", "30s owner"},
      {"POST", "/api/v1/projects/{project_id}/resources/{resource_id}/commands", "25s owner resource_commands"},
      {"POST", "/api/v1/projects/{project_id}/resources/{resource_id}/operations", "30s owner"},
      {"GET", "/api/v1/projects/{project_id}/resources/{resource_id}/instances/{terminal_id}", "30s owner"},
      {"POST", "/api/v1/projects/{project_id}/resources/{resource_id}/instances/{terminal_id}/commands", "25s owner"},
      {"GET", "/api/v1/projects/{project_id}/resources/{resource_id}/instances/{terminal_id}/output", "30s owner"},
      {"GET", "/api/v1/projects/{project_id}/resources/{resource_id}/instances/{terminal_id}/stream", "30s owner"},
      {"GET", "/api/v1/workspaces", "30s owner"},
      {"POST", "/api/v1/workspaces", "30s owner"},
      {"GET", "/api/v1/workspaces/{id}/snapshot", "30s owner control"},
      {"GET", "/api/v1/workspaces/{project_id}/modules/{module}/events", "30s owner"},
      {"GET", "/api/v1/workspaces/{id}/compiler-log", "30s owner"},
      {"GET", "/api/v1/workspaces/{id}/files", "30s owner"},
      {"GET", "/api/v1/workspaces/{id}/files/read", "30s owner"},
      {"GET", "/api/v1/workspaces/{id}/files/search", "30s owner"},
      {"POST", "/api/v1/workspaces/{id}/git/stage", "30s owner"},
      {"POST", "/api/v1/workspaces/{id}/git/unstage", "30s owner"},
      {"GET", "/api/v1/workspaces/{id}/git/status", "30s owner"},
      {"GET", "/api/v1/workspaces/{id}/git/diff", "30s owner"},
      {"GET", "/api/v1/workspaces/{id}/events", "30s owner"},
      {"POST", "/api/v1/workspaces/{id}/stop-plan", "30s owner control"},
      {"POST", "/api/v1/desktop/plugin-save/validate", "30s owner"},
      {"GET", "/api/v1/workspaces/{id}/plugins", "30s owner"},
      {"POST", "/api/v1/workspaces/{project_id}/plugins/{plugin_id}/commands", "45s owner plugin_commands"},
      {"GET", "/api/v1/channels/{channel_id}/stream", "30s owner no_query"},
      {"GET", "/api/v1/node/channels/{channel_id}/stream", "25s runtime no_query"},
      {"POST", "/api/v1/projects/{project_id}/resources/{resource_id}/views/commands", "900s owner"},
      {"POST", "/api/v1/channels/commands", "25s owner"},
      {"GET", "/api/v1/client/events", "30s owner"},
      {"POST", "/api/v1/desktop/clients", "30s owner control"},
      {"POST", "/api/v1/desktop/clients/revoke", "30s owner control"},
      {"POST", "/api/v1/desktop/events", "30s owner"},
      {"GET", "/api/v1/workspaces/{id}/settings", "25s owner"},
      {"POST", "/api/v1/workspaces/{id}/settings", "25s owner"},
      {"GET", "/api/v1/workspaces/{id}/settings/catalog", "25s owner"},
      {"POST", "/api/v1/node/main/capabilities", "25s runtime capability_call"},
      {"POST", "/api/v1/mcp/call", "305s owner"},
      {"POST", "/api/v1/mcp/cancel", "30s owner control"},
      {"GET", "/api/v1/mcp/tools", "30s owner"},
      {"POST", "/api/v1/auth/commands", "900s owner"},
      {"POST", "/api/v1/projects/{project}/resources/{resource}/leases", "30s owner"},
      {"POST", "/api/v1/projects/{project}/resources/{resource}/leases/{lease_id}/revoke", "30s owner"},
      {"GET", "/projects/{project_id}/{module}/cdp/{lease_id}", "0s self_checked no_query devtools"},
      {"GET", "/api/v1/workspaces/{id}/terminals", "30s owner"},
      {"POST", "/api/v1/workspaces/{id}/terminals", "30s owner"},
      {"GET", "/api/v1/streams/terminals/{id}", "30s owner"},
      {"GET", "/api/v1/terminals/{id}", "30s owner"},
      {"POST", "/api/v1/terminals/{id}/input", "30s owner"},
      {"POST", "/api/v1/terminals/{id}/resize", "30s owner"},
      {"POST", "/api/v1/terminals/{id}/stop", "30s owner"},
      {"GET", "/api/v1/terminals/{id}/output", "30s owner"},
      {"GET", "/api/v1/transport/http", "30s owner"},
      {"GET", "/api/v1/transport/control", "30s owner"},
      {"GET", "/api/v1/node/transport/http", "25s runtime"},
      {"GET", "/api/v1/node/transport/control", "25s runtime"},
      // Not guarded: recorded by the LAN layer instead.
      {"GET", "/{project_id}/lan", "0s self_checked"},
      {"GET", "/{project_id}/remote-debug/resources/{lease_id}/{*file}", "0s self_checked"},
  };
  auto service = build_loopback_service(std::make_shared<GuardIdentity const>());
  std::map<std::pair<std::string, std::string>, std::string> served;
  for (auto const& route : service->routes()) served[{route.method, route.pattern}] = describe(route.options);
  EXPECT_EQ(served.size(), std::size(expected));
  for (auto const& row : expected) {
    auto found = served.find({std::string(row.method), std::string(row.pattern)});
    if (found == served.end()) {
      ADD_FAILURE() << "not served: " << row.method << " " << row.pattern;
      continue;
    }
    EXPECT_EQ(found->second, row.options) << row.method << " " << row.pattern;
  }
  // An unknown path takes any token; a method a path does not serve reads as the path.
  EXPECT_EQ(describe(service->match("GET", "/api/v1/nope").options), "30s any");
  EXPECT_EQ(describe(service->match("DELETE", "/api/v1/status").options), "30s owner control");
}

// ---------------------------------------------------------------------------
// start_host on a real data root.

//! Awaits `work` and keeps its result (StartedHost has no default value, so
//! it cannot be a completion handler's argument).
template <class T>
asio::awaitable<void> capture(asio::awaitable<T> work, std::optional<T>& out) {
  out.emplace(co_await std::move(work));
}

class StartHost : public TempDir {
 protected:
  // The LAN certificate is made on the pool after the start and written into
  // the data root: let it finish before the folder goes.
  void TearDown() override {
    pool_.join();
    TempDir::TearDown();
  }
  platform::Result<StartedHost> start(HostConfig config) {
    std::optional<platform::Result<StartedHost>> out;
    asio::co_spawn(context_, capture(start_host(std::move(config), pool_), out), asio::detached);
    // The listener keeps the context busy: run only until the start is done.
    while (!out && context_.run_one() > 0) {
    }
    if (!out) return platform::fail("no_result");
    return std::move(*out);
  }
  void stop(StartedHost& host) {
    std::optional<platform::Result<void>> out;
    asio::co_spawn(context_, capture(host.shutdown(), out), asio::detached);
    while (!out && context_.run_one() > 0) {
    }
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->has_value());
  }
  HostConfig with_runtime(std::string data_root) {
    HostConfig config;
    config.token = std::string(40, 'b');
    NodeRuntimeConfig runtime;
    runtime.executable = "/bin/true";
    runtime.module_path = (dir_ / "app" / "main.js").string();
    runtime.token = std::string(40, 'r');
    runtime.workspace_data_root = std::move(data_root);
    config.runtime_service = runtime;
    return config;
  }
  //! A runtime child that reads its input until the end and exits 0.
  void use_waiting_runtime(HostConfig& config) {
    auto script = dir_ / "runtime.sh";
    std::ofstream(script) << "exec cat >/dev/null\n";
    config.runtime_service->executable = "/bin/sh";
    config.runtime_service->module_path = script.string();
  }
  asio::io_context context_;
  platform::BlockingPool pool_{1, "siteward-ws"};
};

TEST_F(StartHost, ResolvesTheDataRootAndMakesThePrivateLog) {
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  ::setenv(std::string(kCompilerLogLimitVariable).c_str(), "+4096", 1);
  auto config = with_runtime((dir_ / "link").string());
  use_waiting_runtime(config);
  auto started = start(config);
  ::unsetenv(std::string(kCompilerLogLimitVariable).c_str());
  ASSERT_TRUE(started.has_value()) << started.error().code;
  auto const& host = *started->host();
  EXPECT_EQ(host.fixed.workspace_data_root, fs::canonical(dir_ / "real"));
  ASSERT_TRUE(host.fixed.compiler_log.has_value());
  EXPECT_EQ(host.fixed.compiler_log->limit_bytes, 4096u);
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "real" / "compiler-sse.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(host.fixed.plugin_assets_present);
  EXPECT_EQ(host.fixed.identity->runtime_token, std::string(40, 'r'));
  EXPECT_EQ(started->endpoint(), "http://" + host.fixed.identity->host_authority);
  EXPECT_TRUE(started->endpoint().starts_with("http://127.0.0.1:"));
  EXPECT_EQ(host.channels.instance_id, started->instance_id());
  stop(*started);
  // The orderly shutdown went through: the runtime child stopped on request
  // (its token retired), the USB helper refuses starts, and the engine is closed.
  EXPECT_TRUE(host.shutting_down);
  EXPECT_TRUE(host.shutdown.stop_requested());
  EXPECT_TRUE(*host.fixed.identity->node_token_retired);
  ASSERT_TRUE(host.remote_debug.usb_helper);
  EXPECT_TRUE(host.remote_debug.usb_helper->stopping());
  EXPECT_TRUE(host.remote_debug.stopping);
  ASSERT_TRUE(host.operations);
  EXPECT_TRUE(host.operations->shutting_down());
  EXPECT_TRUE(host.workspaces->catalog().stopping);
}

TEST_F(StartHost, TheFixedDescriptionComesFromTheBootstrapRecord) {
  auto config = with_runtime(dir_.string());
  use_waiting_runtime(config);
  // The plugin files beside the runtime script, which is the module path.
  for (char const* asset : kPluginAssets) touch(asset);
  config.runtime_service->usb_helper_path = "/opt/helper/usb";
  Source const capabilities{Source::Kind::http, "http://127.0.0.1:9/capabilities", std::string(20, 'c')};
  config.runtime_service->capability_source = capabilities;
  config.catalog_source = Source{};
  LeaseSource const leases{Source{Source::Kind::http, "http://127.0.0.1:9/gates", std::string(20, 'l')}};
  config.lease_source = leases;
  auto started = start(config);
  ASSERT_TRUE(started.has_value()) << started.error().code;
  auto const& fixed = started->host()->fixed;
  EXPECT_EQ(fixed.instance_id.size(), 36u) << fixed.instance_id;
  EXPECT_EQ(started->instance_id(), fixed.instance_id);
  EXPECT_EQ(started->host()->channels.instance_id, fixed.instance_id);
  EXPECT_TRUE(fixed.plugin_assets_present);
  EXPECT_EQ(fixed.usb_helper_path, "/opt/helper/usb");
  EXPECT_EQ(fixed.capability_source, capabilities);
  EXPECT_TRUE(fixed.capability_source_configured);
  EXPECT_EQ(fixed.catalog_source, Source{});
  EXPECT_EQ(fixed.lease_source, leases);
  EXPECT_FALSE(fixed.runtime_debug);
  ASSERT_TRUE(fixed.identity);
  EXPECT_EQ(fixed.identity->token, config.token);
  EXPECT_EQ(fixed.identity->runtime_token, config.runtime_service->token);
  ASSERT_TRUE(fixed.compiler_log.has_value());
  EXPECT_EQ(fixed.compiler_log->root, fs::canonical(dir_));
  EXPECT_EQ(fixed.compiler_log->limit_bytes, kDefaultCompilerLogLimit);
  EXPECT_NE(fixed.compiler_sse_log, nullptr);
  stop(*started);
}

TEST_F(StartHost, DroppingTheStartedHostTearsDownWithoutWaiting) {
  auto config = with_runtime(dir_.string());
  use_waiting_runtime(config);
  auto started = start(config);
  ASSERT_TRUE(started.has_value()) << started.error().code;
  auto host = started->host();
  started = platform::fail("dropped");
  // Flags at once; the listener and the runtime child end on their own.
  EXPECT_TRUE(host->shutting_down);
  EXPECT_TRUE(host->shutdown.stop_requested());
  ASSERT_TRUE(host->operations);
  EXPECT_TRUE(host->operations->shutting_down());
  context_.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(context_.stopped());
  EXPECT_TRUE(*host->fixed.identity->node_token_retired);
}

TEST_F(StartHost, AFailedRuntimeStartShutsTheStartedHostDown) {
  auto config = with_runtime(dir_.string());
  config.runtime_service->executable = (dir_ / "no-such-node").string();
  auto started = start(config);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().code, "spawn_failed");
  // The listener task ended, so the context runs out of work (a listener
  // still accepting would keep it running).
  context_.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(context_.stopped());
}

TEST_F(StartHost, WithoutRuntimeThereIsNoDataRootAndNoLimitRead) {
  HostConfig config;
  config.token = std::string(40, 'b');
  config.projects = {{"b", "B", "/b"}, {"a", "A", "/a"}};
  auto started = start(config);
  ASSERT_TRUE(started.has_value()) << started.error().code;
  auto const& host = *started->host();
  EXPECT_FALSE(host.fixed.workspace_data_root.has_value());
  EXPECT_FALSE(host.fixed.compiler_log.has_value());
  EXPECT_EQ(host.fixed.compiler_sse_log, nullptr);
  EXPECT_FALSE(host.fixed.identity->runtime_token.has_value());
  ASSERT_EQ(host.workspaces->catalog().entries.size(), 2u);
  EXPECT_EQ(host.workspaces->catalog().entries[0].project_id, "a");
  stop(*started);
}

struct RefusalCase {
  char const* name;
  std::string token;
  std::string runtime_token;
  std::optional<std::string> data_root;  // "@" stands for the temporary folder
  char const* code;
};

class StartHostRefusal : public StartHost, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(StartHostRefusal, RefusesBeforeOpeningAnything) {
  auto const& c = GetParam();
  auto config = with_runtime("");
  config.token = c.token;
  config.runtime_service->token = c.runtime_token;
  config.runtime_service->workspace_data_root =
      c.data_root && *c.data_root == "@" ? std::optional<std::string>(dir_.string()) : c.data_root;
  auto started = start(config);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().code, c.code);
  // Nothing was created in the data root.
  EXPECT_TRUE(fs::is_empty(dir_));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartHostRefusal,
    ::testing::Values(RefusalCase{"short_token", std::string(31, 'b'), std::string(40, 'r'), "@", "invalid_bootstrap_token"},
                      RefusalCase{"bad_runtime_token", std::string(40, 'b'), "r.", "@", "invalid_bootstrap_token"},
                      RefusalCase{"same_tokens", std::string(40, 'b'), std::string(40, 'b'), "@", "invalid_bootstrap_token"},
                      RefusalCase{"no_data_root", std::string(40, 'b'), std::string(40, 'r'), std::nullopt, "invalid_workspace_data_root"},
                      RefusalCase{"empty_data_root", std::string(40, 'b'), std::string(40, 'r'), "", "invalid_workspace_data_root"},
                      RefusalCase{"relative_data_root", std::string(40, 'b'), std::string(40, 'r'), "data", "invalid_workspace_data_root"},
                      RefusalCase{"missing_data_root", std::string(40, 'b'), std::string(40, 'r'), "/nonexistent/siteward", "invalid_workspace_data_root"}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace workspace::host
