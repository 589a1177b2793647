// Runtime events applied through the host: the registry's locks, the
// compiler log, the clean-ups, the toolbar release and the view table. What
// was published is read from the project's engine, which holds its events
// back for the test (`defer_events`).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "support/run_task.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/node/runtime_events.hpp"

namespace workspace::host {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using protocol::NodeEvent;
using protocol::ResourceKind;
using protocol::ResourcePhase;
using protocol::RuntimeIdentity;
using test_support::run_on;
using test_support::run_void;

constexpr char const* kEventsInstance = "instance";

std::string events_tok(char c) { return std::string(16, c); }

class RuntimeEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("runtime-events-" + platform::crypto::uuid_v4());
    fs::create_directories(root / "p1");
    fs::create_directories(root / "p2");
    host = std::make_shared<HostState>(HostDescription{.instance_id = kEventsInstance});
    host->workspaces = core::WorkspaceRegistry::create(*core::Engine::create(
        kEventsInstance, {core::Project{"p1", "P1", fs::canonical(root / "p1").string()},
                    core::Project{"p2", "P2", fs::canonical(root / "p2").string()}}));
    host->runtime_notify = host->workspaces->change_notifier();
    canonical = fs::canonical(root / "p1").string();
    ASSERT_TRUE(run_on(io, open("p1")));
    ASSERT_TRUE(run_on(io, open("p2")));
    who = RuntimeIdentity{"p1", "c1", ResourceKind::compiler, 1, canonical};
  }
  void TearDown() override { fs::remove_all(root); }

  asio::awaitable<bool> open(std::string project) {
    {
      auto scope = co_await host->workspaces->exclusive_scope();
      scope.engine().node_available = true;
    }
    auto access = co_await host->workspaces->workspace_for_project(project);
    auto opened = core::ensure_project_workspace(access, [] { return std::string("c1"); });
    access.engine().defer_events = true;
    co_return opened.has_value();
  }

  //! Files a runtime in p1's engine with request "own" registered for its scope.
  asio::awaitable<bool> put(RuntimeIdentity identity, ResourcePhase phase, bool plugin = false) {
    auto access = co_await host->workspaces->workspace_for_project("p1");
    core::RuntimeRecord record;
    record.project_id = identity.project_id;
    record.identity = identity;
    record.phase = phase;
    record.compile_status = "building";
    record.metadata = json::object{};
    if (plugin) record.plugin_id = "ide-virtual-device";
    (plugin ? access.engine().plugin_runtimes : access.engine().runtimes)[protocol::execution_scope_key(identity)] =
        record;
    access.engine().register_scope_request(identity, "own");
    // Publications wait in the engine for the test to read them.
    access.engine().defer_events = true;
    co_return true;
  }

  struct Seen {
    std::vector<std::string> published;
    std::optional<core::RuntimeRecord> record;
  };
  //! The names published since the last look, and the runtime of `identity`.
  asio::awaitable<Seen> look(RuntimeIdentity identity) {
    auto access = co_await host->workspaces->workspace_for_project("p1");
    auto& engine = access.engine();
    Seen seen;
    for (auto const& e : engine.pending_events) {
      if (!e.head_only) seen.published.push_back(e.kind);
    }
    engine.pending_events.clear();
    auto found = engine.runtimes.find(protocol::execution_scope_key(identity));
    if (found != engine.runtimes.end()) seen.record = found->second;
    co_return seen;
  }

  platform::Result<void> apply(std::string type, std::string payload = "{}", std::string request = "own",
                               std::optional<RuntimeIdentity> identity = std::nullopt) {
    NodeEvent event{std::move(request), identity.value_or(who), std::move(type), *platform::json::parse(payload)};
    return run_on(io, apply_compiler_event(host, std::move(event)));
  }

  core::CompilerLog& log() { return *host->workspaces->registered_state("p1")->compiler_log; }

  void keep_preview() {
    host->workspaces->registered_state("p1")->toolbars->previews["preview:" + protocol::execution_scope_key(who)] = {
        events_tok('O'), "f"};
  }
  bool preview_kept() {
    return host->workspaces->registered_state("p1")->toolbars->previews.contains("preview:" +
                                                                                 protocol::execution_scope_key(who));
  }

  //! The event names queued for a client, in order, with their targets.
  std::vector<std::string> queued(std::string const& token) {
    std::vector<std::string> out;
    auto client = host->desktop_clients.resolve_client(token);
    if (!client) return out;
    for (auto const& text : client->queue) {
      auto value = *platform::json::parse(text);
      out.push_back(std::string(value.at("event").as_string()) + "@" + std::string(value.at("target").as_string()));
    }
    return out;
  }

  asio::io_context io;
  fs::path root;
  std::string canonical;
  std::shared_ptr<HostState> host;
  RuntimeIdentity who;
  //! Runtime cleanups started for p1's runtimes (joins not counted).
  std::uint64_t cleanups_started() { return host->workspaces->registered_state("p1")->cleanup_fences->started; }
  //! The "remoteCleanup" record of the runtime, as JSON text; "" when absent.
  std::string remote_cleanup(RuntimeIdentity const& identity) {
    auto seen = run_on(io, look(identity));
    if (!seen.record || !seen.record->metadata.is_object()) return "";
    auto const* member = seen.record->metadata.as_object().if_contains("remoteCleanup");
    return member ? json::serialize(*member) : "";
  }
};

TEST_F(RuntimeEvents, LostStreamCleansUpTheRuntimeOnceAndReleasesPluginToolbars) {
  ASSERT_TRUE(run_on(io, put(who, ResourcePhase::ready)));
  keep_preview();
  core::StreamFailure failure{"compiler", "unexpected_eof", std::string("ready"), std::nullopt};
  run_void(io, handle_lost_event_stream(host, "p1", who, failure));
  auto seen = run_on(io, look(who));
  // The loss, its diagnostic, then the cleanup's record of its outcome.
  EXPECT_EQ(seen.published, (std::vector<std::string>{"runtime.changed", "runtime.message", "runtime.changed"}));
  ASSERT_TRUE(seen.record);
  EXPECT_EQ(seen.record->phase, ResourcePhase::unknown);
  EXPECT_EQ(cleanups_started(), 1u);
  EXPECT_EQ(json::serialize(seen.record->metadata.at("remoteCleanup")), R"({"status":"closed"})");
  EXPECT_FALSE(preview_kept()) << "the cleanup releases the runtime's toolbar state";

  // Losing it again republishes; the first cleanup is over, so another runs.
  run_void(io, handle_lost_event_stream(host, "p1", who, {"project", "reset", std::nullopt, std::nullopt}));
  EXPECT_EQ(run_on(io, look(who)).published, (std::vector<std::string>{"runtime.changed", "runtime.changed"}));
  EXPECT_EQ(cleanups_started(), 2u);

  // A plugin runtime is not cleaned up here; its toolbar sessions go.
  auto plugin = who;
  plugin.resource_id = ResourceKind::virtualDevice;
  ASSERT_TRUE(run_on(io, put(plugin, ResourcePhase::ready, true)));
  auto plugin_preview = "preview:" + protocol::execution_scope_key(plugin);
  host->workspaces->registered_state("p1")->toolbars->previews[plugin_preview] = {events_tok('O'), "f"};
  run_void(io, handle_lost_event_stream(host, "p1", plugin, failure));
  EXPECT_EQ(run_on(io, look(who)).published, (std::vector<std::string>{"plugin.changed"}));
  EXPECT_EQ(cleanups_started(), 2u);
  EXPECT_FALSE(host->workspaces->registered_state("p1")->toolbars->previews.contains(plugin_preview));

  // A stopped runtime: nothing at all.
  auto stopped = who;
  stopped.epoch = 7;
  ASSERT_TRUE(run_on(io, put(stopped, ResourcePhase::stopped)));
  run_void(io, handle_lost_event_stream(host, "p1", stopped, failure));
  EXPECT_TRUE(run_on(io, look(stopped)).published.empty());
  EXPECT_EQ(cleanups_started(), 2u);
}

TEST_F(RuntimeEvents, CompilerEventsUpdatePublishAndEnd) {
  ASSERT_TRUE(run_on(io, put(who, ResourcePhase::starting)));
  keep_preview();
  // The run's report moves a resetting log on, and is published.
  log().generation = 1;
  log().scope_key = protocol::execution_scope_key(who);
  log().status = protocol::CompilerLogStatus::resetting;
  ASSERT_TRUE(apply("started"));
  EXPECT_EQ(log().status, protocol::CompilerLogStatus::active);
  EXPECT_EQ(run_on(io, look(who)).published, (std::vector<std::string>{"runtime.changed"}));

  ASSERT_TRUE(apply("ready", R"({"url":"http://127.0.0.1:9/"})"));
  auto ready = run_on(io, look(who));
  EXPECT_EQ(ready.published, (std::vector<std::string>{"runtime.changed"}));
  EXPECT_EQ(ready.record->phase, ResourcePhase::ready);
  EXPECT_EQ(ready.record->compile_status, "succeeded");

  // Log messages only move the log.
  struct LogCase {
    char const* payload;
    protocol::CompilerLogStatus status;
  };
  for (auto const& c : {LogCase{R"({"eventName":"compiler.log.error","data":{"stage":"open"}})",
                                protocol::CompilerLogStatus::unavailable},
                        LogCase{R"({"eventName":"compiler.log.error","data":{"stage":"write"}})",
                                protocol::CompilerLogStatus::incomplete},
                        LogCase{R"({"eventName":"compiler.log.truncated"})", protocol::CompilerLogStatus::truncated}}) {
    ASSERT_TRUE(apply("message", c.payload)) << c.payload;
    EXPECT_EQ(log().status, c.status) << c.payload;
  }
  EXPECT_TRUE(run_on(io, look(who)).published.empty());

  ASSERT_TRUE(apply("message", R"({"eventName":"x"})"));
  ASSERT_TRUE(apply("channel.data", "{}"));
  EXPECT_EQ(run_on(io, look(who)).published, (std::vector<std::string>{"runtime.message", "runtime.channel"}));

  auto refused = apply("custom.kind");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "invalid_event");
  auto stranger = apply("message", R"({"eventName":"x"})", "not-ours");
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().code, "request_conflict");
  EXPECT_TRUE(run_on(io, look(who)).published.empty());
  EXPECT_EQ(cleanups_started(), 0u);

  // An exit nobody asked for: failed, cleaned up once (the cleanup releases
  // the toolbar state and records its outcome), and the scope's requests
  // forgotten.
  ASSERT_TRUE(apply("exited", R"({"requested":false,"code":1})"));
  auto exited = run_on(io, look(who));
  EXPECT_EQ(exited.published, (std::vector<std::string>{"runtime.changed", "runtime.changed"}));
  EXPECT_EQ(exited.record->phase, ResourcePhase::failed);
  EXPECT_EQ(exited.record->error, "compiler_process_exited: exit code 1");
  EXPECT_EQ(cleanups_started(), 1u);
  EXPECT_EQ(remote_cleanup(who), R"({"status":"closed"})");
  EXPECT_FALSE(preview_kept());
  auto late = apply("message", R"({"eventName":"x"})");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "request_conflict");
}

TEST_F(RuntimeEvents, PluginEventsChangeThePluginRecordAndAnExitCleansItUp) {
  auto plugin = who;
  plugin.resource_id = ResourceKind::virtualDevice;
  ASSERT_TRUE(run_on(io, put(plugin, ResourcePhase::ready, true)));
  // A message of another plugin is refused and changes nothing.
  auto other = apply("message", R"({"plugin":"zz"})", "own", plugin);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "owner_conflict");
  EXPECT_TRUE(run_on(io, look(plugin)).published.empty());
  ASSERT_TRUE(apply("message", R"({"plugin":"ide-virtual-device","leaseId":"L1","event":"e"})", "own", plugin));
  EXPECT_EQ(run_on(io, look(plugin)).published, (std::vector<std::string>{"plugin.event", "plugin.changed"}));
  EXPECT_EQ(cleanups_started(), 0u);
  // The exit ends the plugin's generation: recorded, published, cleaned up.
  ASSERT_TRUE(apply("exited", R"({"plugin":"ide-virtual-device","exit":{"code":2}})", "own", plugin));
  auto exited = run_on(io, look(plugin));
  EXPECT_EQ(exited.published, (std::vector<std::string>{"plugin.changed"}));
  EXPECT_EQ(cleanups_started(), 1u);
}

TEST_F(RuntimeEvents, ANewReadyDetachesTheProjectsOlderViews) {
  ASSERT_TRUE(run_on(io, host->desktop_clients.register_client(
                             ClientRegistration{events_tok('O'), kEventsInstance, 1, 1, ClientRole::owner, 1, {}, {}}))
                  .has_value());
  auto old_run = who;  // its runtime is unknown: that view is disconnected
  ASSERT_TRUE(run_on(io, put(old_run, ResourcePhase::unknown)));
  auto other_checkout = who;  // no runtime record: that view is closed
  other_checkout.checkout_id = "c0";
  auto next = who;
  next.epoch = 2;
  ASSERT_TRUE(run_on(io, put(next, ResourcePhase::starting)));
  auto elsewhere = RuntimeIdentity{"p2", "c1", ResourceKind::compiler, 1, fs::canonical(root / "p2").string()};
  auto attach = [&](std::string id, RuntimeIdentity identity, ViewKind kind) {
    ViewRecord view;
    view.client_token = events_tok('O');
    view.view_id = std::move(id);
    view.kind = kind;
    view.identity = std::move(identity);
    host->desktop_clients.views().insert(view);
  };
  attach("v-old", old_run, ViewKind::simulator);
  attach("v-checkout", other_checkout, ViewKind::toolbar);
  attach("v-next", next, ViewKind::simulator);
  attach("v-p2", elsewhere, ViewKind::simulator);

  ASSERT_TRUE(apply("ready", "{}", "own", next));
  EXPECT_FALSE(host->desktop_clients.view_by_id("v-old"));
  EXPECT_FALSE(host->desktop_clients.view_by_id("v-checkout"));
  EXPECT_TRUE(host->desktop_clients.view_by_id("v-next"));
  EXPECT_TRUE(host->desktop_clients.view_by_id("v-p2"));
  EXPECT_EQ(queued(events_tok('O')),
            (std::vector<std::string>{"WorkspaceViewsClosed@view", "WorkspaceViewsClosed@toolbar",
                                      "WorkspaceViewsDisconnected@view", "WorkspaceViewsClosed@toolbar"}))
      << "the toolbar view first (views are kept by kind), then the simulator view of the lost run";
}

}  // namespace
}  // namespace workspace::host
