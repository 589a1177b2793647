// The status report's pieces over hand-filled state: the refresh decision
// with an injected clock, program lookup and fingerprints; the active-run
// items over a filled registry; the report's member order; and the refusals
// of the detection route, which must run no probe.
#include "agent/host/daemon/status_report.hpp"
#include "support/run_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agent/point/store/point_store.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/net/request.hpp"
#include "unit/agent_point/support.hpp"

namespace agent::host {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using adapter::CliDetection;
using adapter::ExecutableFingerprint;
using protocol::Provider;
using test_support::run_on;

using Clock = std::chrono::steady_clock;
const Clock::time_point kFailedAt = Clock::time_point{} + std::chrono::hours(1);

ExecutableFingerprint print(std::uint64_t inode) {
  ExecutableFingerprint f;
  f.canonical_path = "/bin/codex";
  f.size = 10;
  f.modified_ns = 5;
  f.inode = inode;
  return f;
}

struct RefreshCase {
  std::string name{};
  bool present = false;
  std::optional<std::string> program = std::string("/bin/codex");
  bool cached = false;
  std::optional<std::string> failure_text{};
  bool failure_record = false;
  std::optional<ExecutableFingerprint> recorded = print(1);
  std::optional<ExecutableFingerprint> current = print(1);
  std::chrono::milliseconds after{0};
  // Expected: "target", "missing" or "none".
  std::string expect{};
};

TEST(StatusReport, RefreshDecision) {
  using namespace std::chrono_literals;
  std::vector<RefreshCase> const cases = {
      {.name = "timeout 10 s ago", .failure_text = "detect_timeout: detect", .failure_record = true, .after = 10s,
       .expect = "none"},
      {.name = "timeout 14.9 s ago", .failure_text = "detect_timeout: detect", .failure_record = true,
       .after = 14900ms, .expect = "none"},
      {.name = "timeout 15 s ago", .failure_text = "detect_timeout: detect", .failure_record = true, .after = 15s,
       .expect = "target"},
      {.name = "bare timeout code", .failure_text = "cli_timeout", .failure_record = true, .after = 20s,
       .expect = "target"},
      {.name = "timeout word only in a detail", .failure_text = "spawn_failed: detect native_message=timeout",
       .failure_record = true, .after = 60s, .expect = "none"},
      {.name = "other failure, same program", .failure_text = "invalid_version: detect", .failure_record = true,
       .after = 60s, .expect = "none"},
      {.name = "changed program refreshes at once", .failure_text = "invalid_version: detect",
       .failure_record = true, .current = print(2), .after = 1s, .expect = "target"},
      {.name = "fingerprint on one side only", .failure_text = "invalid_version: detect", .failure_record = true,
       .recorded = std::nullopt, .after = 1s, .expect = "target"},
      {.name = "no failure record", .expect = "target"},
      {.name = "not installed and still missing", .program = std::nullopt, .failure_text = "not_installed",
       .expect = "none"},
      {.name = "unknown and missing", .program = std::nullopt, .expect = "missing"},
      {.name = "detected but now missing", .present = true, .program = std::nullopt, .expect = "missing"},
      {.name = "detected and cached", .present = true, .cached = true, .expect = "none"},
      {.name = "detected, cache gone", .present = true, .cached = false, .expect = "target"},
  };
  for (auto const& c : cases) {
    adapter::ProviderDetectionState snapshot;
    if (c.present) {
      CliDetection entry;
      entry.version = "0.167.2";
      snapshot.entries.push_back(entry);
    }
    if (c.failure_text) snapshot.failure_texts["codex"] = *c.failure_text;
    if (c.failure_record) snapshot.failure_records["codex"] = adapter::DetectionFailure{c.recorded, kFailedAt};
    RefreshProbe probe;
    probe.resolve = [&](Provider) { return c.program; };
    probe.cached = [&](Provider, std::string const&) { return c.cached; };
    probe.fingerprint = [&](std::string const&) { return c.current; };
    probe.now = kFailedAt + c.after;
    std::vector<Provider> const enabled{Provider::codex};
    auto plan = needs_refresh(snapshot, enabled, probe);
    std::string const got = !plan.targets.empty() ? "target" : !plan.missing.empty() ? "missing" : "none";
    EXPECT_EQ(got, c.expect) << c.name;
    if (!plan.targets.empty()) {
      EXPECT_EQ(plan.targets.front().program, "/bin/codex") << c.name;
    }
  }
}

TEST(StatusReport, RefreshSkipsProvidersNotEnabled) {
  adapter::ProviderDetectionState snapshot;
  RefreshProbe probe;
  probe.resolve = [](Provider) { return std::optional<std::string>("/bin/x"); };
  probe.cached = [](Provider, std::string const&) { return false; };
  probe.fingerprint = [](std::string const&) { return std::optional<ExecutableFingerprint>(); };
  std::vector<Provider> const enabled{Provider::claude_code, Provider::codex};
  auto plan = needs_refresh(snapshot, enabled, probe);
  ASSERT_EQ(plan.targets.size(), 2u);
  // Table order, not the order of the enabled list.
  EXPECT_EQ(plan.targets[0].provider, Provider::codex);
  EXPECT_EQ(plan.targets[1].provider, Provider::claude_code);
}

LiveRunEntry live_run(std::string run, std::string session, std::optional<std::string> workspace = std::nullopt) {
  LiveRunEntry r;
  r.run_id = std::move(run);
  r.session_id = std::move(session);
  r.workspace_id = std::move(workspace);
  return r;
}

StatusReaders readers_over(std::map<std::string, RunRecordView> runs, std::map<std::string, std::string> sessions) {
  StatusReaders readers;
  readers.run_record = [runs](std::string id) -> asio::awaitable<std::optional<RunRecordView>> {
    auto found = runs.find(id);
    if (found == runs.end()) co_return std::nullopt;
    co_return found->second;
  };
  readers.session_provider = [sessions](std::string id) -> asio::awaitable<std::optional<std::string>> {
    auto found = sessions.find(id);
    if (found == sessions.end()) co_return std::nullopt;
    co_return found->second;
  };
  return readers;
}

std::shared_ptr<AgentHostState> quiet_state() {
  auto state = std::make_shared<AgentHostState>();
  state->config.cwd = "/tmp";
  state->instance_id = "i-1";
  state->notice = [](std::string_view) {};
  return state;
}

RefreshProbe no_refresh(AgentHostState const&) {
  RefreshProbe probe;
  probe.resolve = [](Provider) { return std::optional<std::string>(); };
  probe.cached = [](Provider, std::string const&) { return true; };
  probe.fingerprint = [](std::string const&) { return std::optional<ExecutableFingerprint>(); };
  return probe;
}

TEST(StatusReport, ActiveRunItemsFromAFilledRegistry) {
  asio::io_context io;
  auto state = quiet_state();
  auto paused = live_run("r3", "s2", "w1");
  paused.pending_approval = true;
  auto finished = live_run("r4", "s1");
  state->gate_state.live_runs = {live_run("r1", "s1"), live_run("r2", "s1"), paused, finished, live_run("r5", "s3")};
  state->gate_state.unfinished_runs = {"r1", "r2", "r3", "r5"};
  auto readers = readers_over({{"r1", {"running", "codex"}},
                               {"r2", {"awaiting_approval", "claude_code"}},
                               {"r3", {"running", "trae"}}},
                              {{"s1", "codex"}});
  auto status = run_on(io, build_host_status(state, readers, no_refresh));

  EXPECT_EQ(json::serialize(status.at("active_runs")),
            R"([{"run_id":"r1","session_id":"s1","projectId":null,"steering_available":true,"status":"running","pending_approval":false,"pending_question":false},)"
            R"({"run_id":"r2","session_id":"s1","projectId":null,"steering_available":true,"status":"awaiting_approval","pending_approval":false,"pending_question":false},)"
            R"({"run_id":"r3","session_id":"s2","projectId":"w1","steering_available":false,"status":"running","pending_approval":true,"pending_question":false},)"
            R"({"run_id":"r5","session_id":"s3","projectId":null,"steering_available":false,"status":"running","pending_approval":false,"pending_question":false}])");
  EXPECT_EQ(json::serialize(status.at("active_sessions")), R"(["s1","s1","s2","s3"])");
  EXPECT_EQ(json::serialize(status.at("active_workspaces")), R"(["w1"])");
  EXPECT_EQ(status.at("active_run_id"), "r1");
  EXPECT_EQ(status.at("active_session_id"), "s1");
  EXPECT_TRUE(status.at("activeProjectId").is_null());
  EXPECT_EQ(status.at("steering_available"), true);
}

TEST(StatusReport, TopLevelSteeringNeedsSessionProviderAndAnUncancelledRun) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> sessions;
    bool cancelled;
    bool held;
    bool expect;
  };
  for (auto const& c : {Case{"steerable", {{"s1", "opencode"}}, false, false, true},
                        Case{"session unreadable", {}, false, false, false},
                        Case{"session on workbuddy", {{"s1", "workbuddy"}}, false, false, false},
                        Case{"cancel requested", {{"s1", "codex"}}, true, false, false},
                        Case{"delivery held", {{"s1", "codex"}}, false, true, false}}) {
    asio::io_context io;
    auto state = quiet_state();
    auto run = live_run("r1", "s1");
    run.cancel_requested = c.cancelled;
    run.delivery_held = c.held;
    state->gate_state.live_runs = {run};
    state->gate_state.unfinished_runs = {"r1"};
    auto status = run_on(io, build_host_status(state, readers_over({{"r1", {"running", "codex"}}}, c.sessions),
                                               no_refresh));
    EXPECT_EQ(status.at("steering_available"), c.expect) << c.name;
  }
}

// The runs as the store holds them: a run still starting has no provider
// binding yet and shows as starting, steerable by its own provider; one of
// a provider that cannot steer is not; a run the store lacks is "running".
TEST(StatusReport, ActiveRunsReadTheirOwnStatusAndProviderFromTheStore) {
  agent_point_test::TempDir dir;
  agent_point_test::Recorder recorder;
  auto opened = point::open_agent_store(agent_point_test::request_for(dir.path(), recorder));
  ASSERT_TRUE(opened.has_value()) << opened.error().details;
  {
    auto d = agent_point_test::open_db((*opened)->paths.database);
    for (auto const& [session, provider, project, ordinal] :
         {std::tuple{"s1", "claude_code", "p1", 1}, std::tuple{"s2", "trae", "p2", 2}}) {
      auto done = d.run(
          "INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at) "
          "VALUES(?,?,?,'t','/tmp',?,1,1)",
          session, project, provider, ordinal);
      ASSERT_TRUE(done.has_value()) << done.error().details;
      done = d.run(
          "INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,cleanup_status,"
          "cleanup_updated_at,started_at,provider) VALUES(?,?,?,'c','d','/tmp','starting','none',1,1,?)",
          std::string("r-") + session, session, project, provider);
      ASSERT_TRUE(done.has_value()) << done.error().details;
    }
  }
  asio::io_context io;
  platform::BlockingPool pool{1, ""};
  auto state = quiet_state();
  state->store = *opened;
  state->gate_state.live_runs = {live_run("r-s1", "s1"), live_run("r-s2", "s2"), live_run("r-gone", "s3")};
  state->gate_state.unfinished_runs = {"r-s1", "r-s2", "r-gone"};
  auto status = run_on(io, build_host_status(state, store_status_readers(state, pool), no_refresh));
  std::vector<std::string> rows;
  for (auto const& item : status.at("active_runs").as_array()) {
    rows.push_back(std::string(item.at("run_id").as_string()) + " " + std::string(item.at("status").as_string()) +
                   (item.at("steering_available").as_bool() ? " steerable" : ""));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"r-s1 starting steerable", "r-s2 starting", "r-gone running"}));
  EXPECT_EQ(status.at("steering_available"), true);
}

TEST(StatusReport, FreshReportMembersInOrder) {
  asio::io_context io;
  auto state = quiet_state();
  state->config.enabled_providers = {Provider::codex, Provider::claude_code};
  state->provider_detection.failure_texts["codex"] = "not_installed";
  state->provider_detection.failure_texts["claude_code"] = "not_installed";
  state->gate_state.blocked_scopes["w:1"] = BlockedScope{"w:1", std::string("1"), "s", "r"};
  auto status = run_on(io, build_host_status(state, {}, no_refresh));
  std::vector<std::string> keys;
  for (auto const& member : status) keys.emplace_back(member.key());
  std::vector<std::string> const expected = {
      "context_compactions", "context_policy", "summary_provider", "instance_id", "cwd", "projectId",
      "managed_workspaces", "active_run_id", "active_session_id", "activeProjectId", "active_runs",
      "active_sessions", "active_workspaces", "steering_available", "blocked", "blocked_scopes", "stream_active",
      "stream_limit", "stopping", "storage", "database_path", "restored_from_backup", "storage_error", "provider",
      "providers", "provider_errors", "providers_detecting", "provider_registry", "default_provider", "sandbox"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(json::serialize(status.at("context_policy")),
            R"({"trigger_tokens":16000,"target_summary_tokens":2500,"max_summary_tokens":4000,"recent_tokens":6000,"handoff_tokens":12000})");
  EXPECT_EQ(json::serialize(status.at("blocked_scopes")),
            R"([{"key":"w:1","projectId":"1","session_id":"s","run_id":"r"}])");
  EXPECT_EQ(status.at("blocked"), true);
  EXPECT_EQ(json::serialize(status.at("provider_errors")), R"({"claude_code":"not_installed","codex":"not_installed"})");
  EXPECT_EQ(status.at("provider_registry").as_array().size(), 6u);
  EXPECT_EQ(status.at("stream_limit"), 64);
}

TEST(StatusReport, ReportWaitsOnlyForTheDetectionLock) {
  asio::io_context io;
  auto state = quiet_state();
  bool released = false;
  // Another task holds the detection lock across one turn of the loop, as a
  // merge does; the report goes on once it is given back.
  auto holder = [](std::shared_ptr<AgentHostState> state, bool* released) -> asio::awaitable<void> {
    auto hold = co_await state->provider_detection_lock.lock();
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, std::chrono::milliseconds(0));
    co_await timer.async_wait(asio::use_awaitable);
    *released = true;
  };
  asio::co_spawn(io, holder(state, &released), asio::detached);
  // A detection permit that is held (a probe in progress) must not delay it.
  auto permit = state->detection_permit.try_lock();
  ASSERT_TRUE(permit.has_value());
  auto status = run_on(io, build_host_status(state, {}, no_refresh));
  EXPECT_TRUE(released);
  EXPECT_EQ(status.at("instance_id"), "i-1");
}

TEST(StatusReport, DetectRouteRefusalsRunNoProbe) {
  struct Case {
    std::string name;
    std::function<void(AgentHostState&)> arrange;
    std::string code;
  };
  std::vector<Case> const cases = {
      {"stopping", [](AgentHostState& s) { s.gate_state.stopping = true; }, "host_not_idle"},
      {"storage failed", [](AgentHostState& s) { s.gate_state.storage_failed = true; }, "host_not_idle"},
      {"blocked scope", [](AgentHostState& s) { s.gate_state.blocked_scopes["k"] = BlockedScope{"k", {}, "s", "r"}; },
       "host_not_idle"},
      {"unfinished run", [](AgentHostState& s) { s.gate_state.unfinished_runs.insert("r"); }, "host_not_idle"},
      {"detecting", [](AgentHostState& s) { s.provider_detection.detecting = true; }, "providers_detecting"},
  };
  for (auto const& c : cases) {
    asio::io_context io;
    auto state = quiet_state();
    // An enabled provider with a configured program: a probe would record it.
    state->config.enabled_providers = {Provider::codex};
    state->config.provider_paths["codex"] = "/nonexistent/codex";
    c.arrange(*state);
    auto handler = detect_providers_handler(state, {});
    platform::net::Request request("POST", "/api/providers/detect");
    auto response = run_on(io, handler(request));
    EXPECT_EQ(response.status, 409u) << c.name;
    ASSERT_NE(response.text_body(), nullptr) << c.name;
    EXPECT_EQ(*response.text_body(), R"({"error":{"code":")" + c.code + R"("}})") << c.name;
    EXPECT_TRUE(state->provider_detection.failure_texts.empty()) << c.name;
    EXPECT_TRUE(state->detection_permit.try_lock().has_value()) << c.name << ": permit given back";
  }
  // A taken permit refuses the same way.
  asio::io_context io;
  auto state = quiet_state();
  auto permit = state->detection_permit.try_lock();
  auto handler = detect_providers_handler(state, {});
  platform::net::Request request("POST", "/api/providers/detect");
  auto response = run_on(io, handler(request));
  EXPECT_EQ(response.status, 409u);
  EXPECT_EQ(*response.text_body(), R"({"error":{"code":"providers_detecting"}})");
}

TEST(StatusReport, TimeoutCodes) {
  for (auto const& [text, expect] : std::vector<std::pair<std::string, bool>>{{"detect_timeout: detect", true},
                                                                              {"help_timeout: help", true},
                                                                              {"timeout", true},
                                                                              {"cli_timeout: x: y", true},
                                                                              {"detect_timeouts: detect", false},
                                                                              {"spawn_failed: timeout", false},
                                                                              {"", false}}) {
    EXPECT_EQ(is_timeout_failure(text), expect) << text;
  }
}

}  // namespace
}  // namespace agent::host
