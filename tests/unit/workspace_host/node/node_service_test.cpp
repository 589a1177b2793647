// Supervision of the Node runtime child with real child processes (shell
// scripts standing in for the runtime) and a shortened stop grace; the
// teardown after the child is gone; the node loss procedure run twice, its
// runtime cleanups joined by identity; and the bootstrap line's form.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "platform/race.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/common/guard.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/node/node_child.hpp"
#include "platform/clock.hpp"
#include "workspace/host/node/node_service.hpp"
#include "support/debug_session_fake.hpp"
#include "support/run_task.hpp"

namespace workspace::host {
namespace {

using test_support::run_on;

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace process = platform::process;
using platform::Result;
using protocol::ResourcePhase;


//! A host whose clock moves only when a test moves it.
std::shared_ptr<HostState> make_host(asio::io_context&) {
  auto identity = std::make_shared<GuardIdentity>(GuardIdentity{.runtime_token = std::string(40, 'r')});
  auto host = std::make_shared<HostState>(HostDescription{.identity = std::move(identity)});
  host->clock = std::make_shared<platform::ManualClock>();
  host->workspaces = core::WorkspaceRegistry::create(*core::Engine::create("instance", {}));
  host->runtime_notify = host->workspaces->change_notifier();
  return host;
}

platform::ManualClock& clock_of(HostState const& host) { return static_cast<platform::ManualClock&>(*host.clock); }

//! Counts one wake of the notifier, or gives up when the test's clock moves
//! on at its end (`run_then_expire`), so a test never hangs.
asio::awaitable<void> count_wakes(std::shared_ptr<platform::WakeAllNotifier> notifier, std::shared_ptr<int> wakes,
                                  std::shared_ptr<platform::Clock> clock) {
  auto woken = notifier->wait();
  auto expired = clock->wait_for(std::chrono::seconds(5));
  if (co_await platform::race(std::move(woken), std::move(expired)) == 0) ++*wakes;
}

std::shared_ptr<int> watch_wakes(asio::io_context& io, HostState const& host) {
  auto wakes = std::make_shared<int>(0);
  asio::co_spawn(io, count_wakes(host.runtime_notify, wakes, host.clock), asio::detached);
  return wakes;
}

//! Runs `task` to its end; then the clock moves on, so that whatever still
//! waits on it (a watcher never woken) ends too.
template <class T>
T run_then_expire(asio::io_context& io, HostState const& host, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    out = std::move(value);
  });
  io.restart();
  while (!out && io.run_one() > 0) {
  }
  clock_of(host).advance(std::chrono::hours(1));
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

//! Moves the clock past the stop grace as soon as the supervision waits on it.
asio::awaitable<void> let_grace_pass(std::shared_ptr<HostState> host) {
  co_await clock_of(*host).next_wait();
  clock_of(*host).advance(NodeServiceTimings{}.stop_grace);
}

//! The same, once the child has written `file`: the child's own pace is real
//! time, so this waits for the file, not for any deadline.
asio::awaitable<void> let_grace_pass_once_written(std::shared_ptr<HostState> host, fs::path file) {
  co_await clock_of(*host).next_wait();
  auto const holds_pid = [&file] {
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    return pid > 0;
  };
  // A bound for a broken case only: a busy machine may start the child late.
  auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!holds_pid() && std::chrono::steady_clock::now() < give_up) co_await sleep_for(std::chrono::milliseconds(10));
  clock_of(*host).advance(NodeServiceTimings{}.stop_grace);
}

enum class Stop { none, send, drop };

asio::awaitable<Result<void>> supervise(std::shared_ptr<HostState> host, std::string script, Stop stop,
                                        NodeServiceTimings timings) {
  auto executor = co_await asio::this_coro::executor;
  process::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  options.stdin_mode = process::Stdio::pipe;
  auto child = process::spawn(executor, options);
  if (!child) co_return platform::fail("spawn_failed_in_test");
  auto input = child->take_stdin();
  auto pgid = static_cast<std::uint32_t>(child->pid());
  auto owner = spawn_node_service(executor, std::move(*input), std::move(*child), pgid, host, timings);
  if (stop == Stop::send) owner.stop.send();
  if (stop == Stop::drop) {
    StopSender dropped = std::move(owner.stop);
  }
  auto outcome = co_await owner.task.join();
  if (!outcome) co_return platform::fail(outcome.error());
  co_return *outcome;
}

bool is_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

struct SuperviseCase {
  char const* name;
  char const* script;
  Stop stop;
  std::optional<std::string> code;  // nothing: success
  unsigned status = 500;
  //! The child ignores the stop: the clock moves past the grace.
  bool grace_passes = false;
};

class NodeSupervision : public ::testing::TestWithParam<SuperviseCase> {};

TEST_P(NodeSupervision, ResultTellsHowTheChildWent) {
  auto const& c = GetParam();
  asio::io_context io;
  auto host = make_host(io);
  if (c.grace_passes) asio::co_spawn(io, let_grace_pass(host), asio::detached);
  auto result = run_on(io, supervise(host, c.script, c.stop, {}));
  if (!c.code) {
    EXPECT_TRUE(result.has_value()) << result.error().code;
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, *c.code);
    EXPECT_EQ(result.error().status, c.status);
  }
  // Whatever way it went, the runtime token is retired afterwards.
  EXPECT_TRUE(*host->fixed.identity->node_token_retired);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NodeSupervision,
    ::testing::Values(
        SuperviseCase{"exits_0_on_its_own", "exit 0", Stop::none, "node_service_exited"},
        SuperviseCase{"exits_5_on_its_own", "exit 5", Stop::none, "node_service_exited"},
        SuperviseCase{"killed_on_its_own", "kill -9 $$", Stop::none, "node_service_exited"},
        SuperviseCase{"stop_then_exit_0", "cat >/dev/null; exit 0", Stop::send, std::nullopt},
        SuperviseCase{"dropped_sender_stops_too", "cat >/dev/null; exit 0", Stop::drop, std::nullopt},
        SuperviseCase{"stop_then_exit_3", "cat >/dev/null; exit 3", Stop::send, "node_cleanup_unconfirmed"},
        SuperviseCase{"stop_then_signal", "cat >/dev/null; kill -TERM $$", Stop::send, "node_cleanup_unconfirmed"},
        SuperviseCase{"stop_ignored", "exec sleep 100", Stop::send, "node_cleanup_timeout", 504, true}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(NodeSupervision, TimeoutKillsTheWholeGroup) {
  asio::io_context io;
  auto host = make_host(io);
  auto dir = fs::temp_directory_path() / ("node-service-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto pid_file = dir / "grandchild";
  std::string script = "sleep 100 & echo $! > '" + pid_file.string() + "'; exec sleep 100";
  asio::co_spawn(io, let_grace_pass_once_written(host, pid_file), asio::detached);
  auto result = run_on(io, supervise(host, script, Stop::send, {}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "node_cleanup_timeout");
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Killed with its group; ending takes a busy machine a moment more.
  auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool gone = is_gone(grandchild);
  while (!gone && std::chrono::steady_clock::now() < give_up) {
    ::usleep(10'000);
    gone = is_gone(grandchild);
  }
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " survived";
  fs::remove_all(dir);
}

core::RuntimeRecord runtime(std::string project, ResourcePhase phase, std::string plugin = {}) {
  core::RuntimeRecord record;
  record.project_id = project;
  record.identity = protocol::RuntimeIdentity{project, "checkout", protocol::ResourceKind::compiler, 1, "/root/" + project};
  record.phase = phase;
  record.compile_status = "succeeded";
  record.plugin_id = std::move(plugin);
  return record;
}

std::string key_of(core::RuntimeRecord const& record) { return protocol::execution_scope_key(record.identity); }

//! Compiler runtimes of "a" (ready), "b" (stopped), "c" (already unknown), a
//! plugin runtime of "p" (starting), and one in-flight execution.
void fill_tables(core::Engine& engine) {
  for (auto const& record : {runtime("a", ResourcePhase::ready), runtime("b", ResourcePhase::stopped),
                             runtime("c", ResourcePhase::unknown)}) {
    engine.runtimes[key_of(record)] = record;
  }
  auto plugin = runtime("p", ResourcePhase::starting, "plug");
  plugin.identity.resource_id = protocol::ResourceKind::virtualDevice;
  engine.plugin_runtimes[key_of(plugin)] = plugin;
  engine.node_executions["x"] = core::NodeExecution{"a", key_of(runtime("a", ResourcePhase::ready)), "compile.stop"};
}

asio::awaitable<bool> fill_host_tables(std::shared_ptr<HostState> host) {
  auto scope = co_await host->workspaces->exclusive_scope();
  fill_tables(scope.engine());
  co_return true;
}

//! The phase of each runtime, compiler table then plugin table, as the registry holds them.
asio::awaitable<std::vector<ResourcePhase>> host_phases(std::shared_ptr<HostState> host) {
  auto scope = co_await host->workspaces->exclusive_scope();
  std::vector<ResourcePhase> phases;
  for (auto const& [key, record] : scope.engine().runtimes) phases.push_back(record.phase);
  for (auto const& [key, record] : scope.engine().plugin_runtimes) phases.push_back(record.phase);
  co_return phases;
}

TEST(NodeLoss, EngineStepMarksEveryLiveRuntimeLostAndEmptiesTheTables) {
  // Projects "a" and "p" have open workspaces; "c" has none (its event has nowhere to go).
  auto dir = fs::temp_directory_path() / ("node-loss-" + std::to_string(::getpid()));
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "p");
  auto engine = *core::Engine::create("instance", {core::Project{"a", "A", (dir / "a").string()},
                                                   core::Project{"p", "P", (dir / "p").string()}});
  for (char const* id : {"a", "p"}) {
    engine.put_workspace(protocol::Snapshot{"instance", id, "checkout", (dir / id).string(), 1, {}, std::nullopt});
  }
  fill_tables(engine);
  engine.node_available = true;
  on_node_service_exited(engine);
  // "runtime.changed" leaves only the log's flag; other kinds sit in the window.
  auto a_log = engine.event_hub->log_for("a")->events_after(1);
  auto p_log = engine.event_hub->log_for("p")->events_after(1);
  ASSERT_TRUE(a_log && p_log);
  std::vector<std::pair<std::string, std::string>> published;
  if (a_log->runtime_changed) published.emplace_back("a", "runtime.changed");
  for (auto const& event : a_log->events) published.emplace_back(event.project_id, event.kind);
  for (auto const& event : p_log->events) published.emplace_back(event.project_id, event.kind);
  EXPECT_FALSE(engine.node_available);
  EXPECT_TRUE(engine.node_executions.empty());
  auto const a = key_of(runtime("a", ResourcePhase::ready));
  auto const b = key_of(runtime("b", ResourcePhase::ready));
  EXPECT_EQ(engine.runtimes[a].phase, ResourcePhase::unknown);
  EXPECT_EQ(engine.runtimes[a].error, "node_service_exited");
  EXPECT_EQ(engine.runtimes[a].compile_status, "succeeded");
  EXPECT_EQ(engine.runtimes[b].phase, ResourcePhase::stopped);
  EXPECT_FALSE(engine.runtimes[b].error.has_value());
  ASSERT_EQ(engine.plugin_runtimes.size(), 1u);
  EXPECT_EQ(engine.plugin_runtimes.begin()->second.phase, ResourcePhase::unknown);
  std::vector<std::pair<std::string, std::string>> const expected = {{"a", "runtime.changed"}, {"p", "plugin.changed"}};
  EXPECT_EQ(published, expected);
  // The plugin's event carries its record; the lost runtimes' resources are
  // written into their projects' records under the Node owners.
  ASSERT_EQ(p_log->events.size(), 1u);
  EXPECT_EQ(boost::json::serialize(p_log->events[0].payload),
            R"({"plugin":{"identity":{"projectId":"p","checkoutId":"checkout","resourceId":"virtualDevice","epoch":1,)"
            R"("canonicalRoot":"/root/p"},"plugin":"plug","phase":"unknown","metadata":null,)"
            R"("error":"node_service_exited"}})");
  auto a_record = engine.find_workspace("a");
  ASSERT_TRUE(a_record.has_value());
  ASSERT_EQ(a_record->resources.size(), 1u);
  EXPECT_EQ(a_record->resources[0], (protocol::Resource{a, "compiler", 1, ResourcePhase::unknown, "node-runtime"}));
  auto p_record = engine.find_workspace("p");
  ASSERT_TRUE(p_record.has_value());
  ASSERT_EQ(p_record->resources.size(), 1u);
  EXPECT_EQ(p_record->resources[0].owner, "node-plugin");
  EXPECT_EQ(p_record->resources[0].kind, "virtualDevice");
  fs::remove_all(dir);
  // Compiler runtimes first, then plugins; the one unknown before counts too.
  auto lost = unknown_runtimes(engine, false);
  ASSERT_EQ(lost.size(), 3u);
  EXPECT_EQ(lost[0].project_id, "a");
  EXPECT_EQ(lost[1].project_id, "c");
  EXPECT_EQ(lost[2].project_id, "p");
  EXPECT_EQ(unknown_runtimes(engine, true).size(), 2u);
}

//! Cleanups started in every registered workspace state (joins not counted).
std::uint64_t cleanups_started(HostState const& host) {
  std::uint64_t started = 0;
  for (auto const& [id, state] : host.workspaces->registered_states()) started += state->cleanup_fences->started;
  return started;
}

//! Both losses run while every cleanup still waits on its debug session;
//! then the sessions end and every result is read.
asio::awaitable<std::pair<std::size_t, std::vector<std::optional<std::string>>>> lose_node_twice(
    std::shared_ptr<HostState> host, std::vector<test_support::PlantedDebugSession> sessions) {
  co_await run_node_loss(host);
  co_await run_node_loss(host);
  auto running = running_cleanups(*host);
  for (auto const& session : sessions) session.finish(std::nullopt);
  std::vector<std::optional<std::string>> results;
  for (auto& receiver : running) results.push_back(co_await wait_runtime_cleanup_result(receiver));
  co_return std::pair{running.size(), results};
}

TEST(NodeLoss, RunTwiceStartsEachRuntimesCleanUpOnce) {
  asio::io_context io;
  auto host = make_host(io);
  ASSERT_TRUE(run_on(io, fill_host_tables(host)));
  auto wakes = watch_wakes(io, *host);
  auto plugin = runtime("p", ResourcePhase::starting, "plug").identity;
  plugin.resource_id = protocol::ResourceKind::virtualDevice;
  std::vector<test_support::PlantedDebugSession> sessions;
  for (auto const& identity : {runtime("a", ResourcePhase::ready).identity, runtime("c", ResourcePhase::ready).identity,
                               plugin}) {
    sessions.push_back(test_support::plant_debug_session(io.get_executor(), *host, identity));
  }
  auto [running, results] = run_then_expire(io, *host, lose_node_twice(host, sessions));
  EXPECT_EQ(running, 3u);
  EXPECT_EQ(results, (std::vector<std::optional<std::string>>(3, std::nullopt)));
  EXPECT_EQ(cleanups_started(*host), 3u);
  EXPECT_EQ(*wakes, 1);
  EXPECT_TRUE(running_cleanups(*host).empty());
}

TEST(NodeTeardown, ChildGoneRetiresTokenAndMarksRuntimesLost) {
  asio::io_context io;
  auto host = make_host(io);
  ASSERT_TRUE(run_on(io, fill_host_tables(host)));
  auto wakes = watch_wakes(io, *host);
  auto result = run_then_expire(io, *host, supervise(host, "exit 0", Stop::none, {}));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(*host->fixed.identity->node_token_retired);
  auto const phases = run_on(io, host_phases(host));
  std::vector<ResourcePhase> const expected = {ResourcePhase::unknown, ResourcePhase::stopped, ResourcePhase::unknown,
                                               ResourcePhase::unknown};
  EXPECT_EQ(phases, expected);
  EXPECT_EQ(*wakes, 1);
  // The supervision itself starts no clean-up; the node loss procedure does.
  EXPECT_EQ(cleanups_started(*host), 0u);
}

TEST(NodeBootstrap, SortedMembersNullsKeptAndTheRuntimeToken) {
  NodeRuntimeConfig runtime;
  runtime.token = std::string(40, 'r');
  runtime.workspace_data_root = "/data/./root";
  runtime.capability_source = Source{Source::Kind::http, "http://127.0.0.1:9/c", "ctok"};
  runtime.usb_helper_path = "/usb";
  runtime.run_as_node = true;
  auto text = node_bootstrap_json(runtime, "http://127.0.0.1:5", "id-1");
  EXPECT_EQ(text,
            "{\"appPath\":null,\"capabilitySource\":{\"kind\":\"http\",\"token\":\"ctok\",\"url\":\"http://127.0.0.1:9/c\"},"
            "\"defaultFrameworkVersion\":null,\"endpoint\":\"http://127.0.0.1:5\",\"frameworkCacheRoot\":null,"
            "\"httpTransport\":true,\"instanceId\":\"id-1\",\"nativeModulePath\":null,\"token\":\"" +
                std::string(40, 'r') + "\",\"workspaceDataRoot\":\"/data/./root\"}");
  auto options = node_spawn_options(runtime);
  EXPECT_EQ(options.stdin_mode, process::Stdio::pipe);
  EXPECT_EQ(options.stdout_mode, process::Stdio::null);
  EXPECT_EQ(options.stderr_mode, process::Stdio::null);
  EXPECT_NE(std::find(options.environment.remove.begin(), options.environment.remove.end(), "NODE_OPTIONS"),
            options.environment.remove.end());
  runtime.run_as_node = false;
  EXPECT_TRUE(node_spawn_options(runtime).environment.set.empty());
}

}  // namespace
}  // namespace workspace::host
