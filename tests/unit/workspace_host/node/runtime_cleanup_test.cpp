// The runtime cleanup over a real registry and engine: the fence table that
// joins callers of one identity, the worker's releases (toolbar state,
// DevTools leases, the remote-debug session, planted with a teardown the test
// ends), and the supervisor's record of the outcome in the runtime record.
// What was published is read from the project's engine, which holds its
// events back for the test (`defer_events`).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "support/debug_session_fake.hpp"
#include "support/host_project.hpp"
#include "support/run_task.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/core/runtimes.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/node/runtime_cleanup.hpp"

namespace workspace::host {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using protocol::ResourceKind;
using protocol::ResourcePhase;
using protocol::RuntimeIdentity;
using test_support::run_on;

class RuntimeCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    auto scratch = test_support::make_scratch_project("runtime-cleanup-");
    root = scratch.root;
    canonical = scratch.canonical;
    host = std::make_shared<HostState>(HostDescription{.instance_id = "instance"});
    host->workspaces =
        core::WorkspaceRegistry::create(*core::Engine::create("instance", {core::Project{"p1", "P1", canonical}}));
    host->runtime_notify = host->workspaces->change_notifier();
    ASSERT_TRUE(run_on(io, open()));
    who = identity(1);
  }
  void TearDown() override {
    for (auto const& session : sessions) session.release->set();
    io.restart();
    io.poll();
    fs::remove_all(root);
  }

  RuntimeIdentity identity(std::uint64_t epoch) const {
    return RuntimeIdentity{"p1", "c1", ResourceKind::compiler, epoch, canonical};
  }

  asio::awaitable<bool> open() {
    auto access = co_await host->workspaces->workspace_for_project("p1");
    auto opened = core::ensure_project_workspace(access, [] { return std::string("c1"); });
    // Publications wait in the engine for the test to read them.
    access.engine().defer_events = true;
    co_return opened.has_value();
  }

  //! Files the compiler runtime of `identity` (metadata null) with its resource.
  asio::awaitable<bool> put(RuntimeIdentity identity, bool owned = true) {
    auto access = co_await host->workspaces->workspace_for_project("p1");
    core::RuntimeRecord record;
    record.project_id = "p1";
    record.identity = identity;
    record.phase = ResourcePhase::stopped;
    auto const key = protocol::execution_scope_key(identity);
    access.engine().runtimes[key] = record;
    auto resource = core::runtime_resource(record, false);
    // Another owner under the key makes the compiler owner check refuse.
    if (!owned) resource.owner = "rust-pty";
    co_return access.engine().upsert_resource("p1", resource).has_value();
  }

  struct Seen {
    std::vector<std::string> published;
    std::optional<core::RuntimeRecord> record;
  };
  //! The names published since the last look, and the runtime under the key of `identity`.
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
  //! The runtime's metadata as JSON text; polls, so a cleanup may still wait.
  std::string metadata(RuntimeIdentity const& identity) {
    auto seen = spawn(look(identity));
    if (!seen->has_value()) return "look did not finish";
    auto const& record = (*seen)->record;
    return record ? json::serialize(record->metadata) : "no record";
  }

  std::shared_ptr<core::WorkspaceState> state() { return host->workspaces->registered_state("p1"); }

  //! A DevTools lease of `identity` in p1's table.
  std::shared_ptr<core::DevToolsLease> lease(RuntimeIdentity const& identity, std::string lease_id) {
    auto made = std::make_shared<core::DevToolsLease>();
    made->identity = identity;
    made->view_id = "view-" + lease_id;
    state()->devtools_leases->leases[{protocol::execution_scope_key(identity), lease_id}] = made;
    return made;
  }

  test_support::PlantedDebugSession& plant(RuntimeIdentity const& identity) {
    sessions.push_back(test_support::plant_debug_session(io.get_executor(), *host, identity, revoked));
    return sessions.back();
  }

  //! Spawns `task`, runs whatever is ready, and hands back its slot.
  template <class T>
  std::shared_ptr<std::optional<T>> spawn(asio::awaitable<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, std::move(task), [out](std::exception_ptr e, T value) {
      if (!e) *out = std::move(value);
    });
    settle();
    return out;
  }
  void settle() {
    io.restart();
    io.poll();
  }

  asio::io_context io;
  fs::path root;
  std::string canonical;
  std::shared_ptr<HostState> host;
  RuntimeIdentity who;
  std::vector<test_support::PlantedDebugSession> sessions;
  //! Scope keys of the runtimes whose debug session a cleanup revoked.
  std::shared_ptr<std::vector<std::string>> revoked = std::make_shared<std::vector<std::string>>();
};

TEST_F(RuntimeCleanup, CallersOfOneIdentityJoinOneCleanupAndReadOneOutcome) {
  ASSERT_TRUE(run_on(io, put(who)));
  auto& session = plant(who);
  auto first = spawn(run_runtime_cleanup(host, who));
  auto second = spawn(run_runtime_cleanup(host, who));
  ASSERT_TRUE(first->has_value() && second->has_value());
  // One worker (one revocation) and one supervisor behind both.
  EXPECT_EQ(state()->cleanup_fences->started, 1u);
  EXPECT_EQ(*revoked, std::vector<std::string>{protocol::execution_scope_key(who)});
  EXPECT_EQ(**first, **second);
  auto one = spawn(wait_runtime_cleanup_result(**first));
  auto two = spawn(wait_runtime_cleanup_result(**second));
  EXPECT_FALSE(one->has_value());
  session.finish(std::string("REMOTE_DEBUG_CLEANUP_UNCONFIRMED"));
  settle();
  ASSERT_TRUE(one->has_value() && two->has_value());
  EXPECT_EQ(**one, "REMOTE_DEBUG_CLEANUP_UNCONFIRMED");
  EXPECT_EQ(**two, **one);
  // Published once, by the one supervisor.
  EXPECT_EQ(run_on(io, look(who)).published, std::vector<std::string>{"runtime.changed"});
}

TEST_F(RuntimeCleanup, TheCallerGoesOnOnceTheFenceIsUpAndTheResultFollowsTheRecord) {
  ASSERT_TRUE(run_on(io, put(who)));
  auto& session = plant(who);
  auto own = lease(who, "L1");
  auto other = lease(identity(2), "L2");
  state()->toolbars->previews["preview:" + protocol::execution_scope_key(who)] = {"token", "f"};
  auto receiver = spawn(run_runtime_cleanup(host, who));
  // Returned while the debug session's teardown still runs.
  ASSERT_TRUE(receiver->has_value());
  EXPECT_TRUE(session.record->revoked);
  EXPECT_EQ(session.session->close_reason, "workspace_runtime_revoked");
  EXPECT_TRUE(own->is_cancelled());
  EXPECT_FALSE(other->is_cancelled());
  EXPECT_EQ(state()->devtools_leases->leases.size(), 1u);
  EXPECT_TRUE(state()->toolbars->previews.empty());
  auto result = spawn(wait_runtime_cleanup_result(**receiver));
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(running_cleanups(*host).size(), 1u);
  EXPECT_EQ(metadata(who), "null");
  session.finish(std::nullopt);
  settle();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, std::nullopt);
  EXPECT_EQ(metadata(who), R"({"remoteCleanup":{"status":"closed"}})");
  EXPECT_TRUE(running_cleanups(*host).empty());
}

TEST_F(RuntimeCleanup, TheOutcomeIsRecordedInTheRuntimeRecord) {
  std::string const long_code(300, 'E');
  struct Case {
    char const* name;
    //! The debug session's teardown failure; none: no session at all.
    std::optional<std::string> failure;
    bool session;
    bool owned;
    char const* metadata;
    std::vector<std::string> published;
  };
  std::vector<Case> const cases = {
      {"no session", std::nullopt, false, true, R"({"remoteCleanup":{"status":"closed"}})", {"runtime.changed"}},
      {"confirmed session", std::nullopt, true, true, R"({"remoteCleanup":{"status":"closed"}})", {"runtime.changed"}},
      {"long code", long_code, true, true, "", {"runtime.changed"}},
      // The record keeps the change; the refused owner check holds back the event.
      {"owner refused", std::string("E1"), true, false, R"({"remoteCleanup":{"error":"E1","status":"unknown"}})", {}},
  };
  std::uint64_t epoch = 10;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const id = identity(++epoch);
    ASSERT_TRUE(run_on(io, put(id, c.owned)));
    (void)run_on(io, look(id));
    if (c.session) plant(id).finish(c.failure);
    auto receiver = run_on(io, run_runtime_cleanup(host, id));
    auto result = run_on(io, wait_runtime_cleanup_result(receiver));
    EXPECT_EQ(result, c.failure);
    auto const expected = *c.metadata ? std::string(c.metadata)
                                      : R"({"remoteCleanup":{"error":")" + std::string(256, 'E') +
                                            R"(","status":"unknown"}})";
    auto seen = run_on(io, look(id));
    EXPECT_EQ(seen.published, c.published);
    ASSERT_TRUE(seen.record);
    EXPECT_EQ(json::serialize(seen.record->metadata), expected);
  }
}

TEST_F(RuntimeCleanup, ARecordOfANewerEpochIsLeftAlone) {
  // The key now holds epoch 2; the cleanup is for epoch 1.
  auto const newer = identity(2);
  ASSERT_TRUE(run_on(io, put(newer)));
  (void)run_on(io, look(newer));
  auto old_lease = lease(who, "L1");
  auto new_lease = lease(newer, "L2");
  auto receiver = run_on(io, run_runtime_cleanup(host, who));
  EXPECT_EQ(run_on(io, wait_runtime_cleanup_result(receiver)), std::nullopt);
  EXPECT_TRUE(old_lease->is_cancelled());
  EXPECT_FALSE(new_lease->is_cancelled());
  auto seen = run_on(io, look(newer));
  EXPECT_TRUE(seen.published.empty());
  ASSERT_TRUE(seen.record);
  EXPECT_EQ(seen.record->identity, newer);
  EXPECT_TRUE(seen.record->metadata.is_null());
}

TEST_F(RuntimeCleanup, ACallAfterTheFenceWentStartsANewCleanup) {
  ASSERT_TRUE(run_on(io, put(who)));
  auto first = run_on(io, run_runtime_cleanup(host, who));
  EXPECT_EQ(run_on(io, wait_runtime_cleanup_result(first)), std::nullopt);
  EXPECT_TRUE(state()->cleanup_fences->fences.empty());
  // A lease bound since the first cleanup is released by the second.
  auto late = lease(who, "L3");
  auto second = run_on(io, run_runtime_cleanup(host, who));
  EXPECT_NE(first, second);
  EXPECT_EQ(run_on(io, wait_runtime_cleanup_result(second)), std::nullopt);
  EXPECT_EQ(state()->cleanup_fences->started, 2u);
  EXPECT_TRUE(late->is_cancelled());
}

asio::awaitable<std::optional<std::string>> broken_worker() {
  throw std::runtime_error("worker broke");
  co_return std::nullopt;
}

TEST_F(RuntimeCleanup, ALostWorkerOrALostWriterIsAResultOfItsOwn) {
  ASSERT_TRUE(run_on(io, put(who)));
  (void)run_on(io, look(who));
  // A worker that ends abnormally: its supervisor records the failure.
  auto fences = state()->cleanup_fences;
  auto cell = std::make_shared<core::CleanupResultCell>();
  auto const key = runtime_cleanup_key(who);
  fences->fences[key] = core::CleanupFence{cell, std::make_shared<core::CleanupFenceCell>()};
  auto worker = TaskHandle<std::optional<std::string>>::spawn(io.get_executor(), broken_worker());
  test_support::run_void(
      io, runtime_cleanup_supervisor(std::move(worker), who, host, key, fences, core::CleanupResultWriter(cell)));
  EXPECT_EQ(run_on(io, wait_runtime_cleanup_result(cell)), "runtime_cleanup_worker_failed");
  EXPECT_EQ(metadata(who), R"({"remoteCleanup":{"error":"runtime_cleanup_worker_failed","status":"unknown"}})");
  EXPECT_TRUE(fences->fences.empty());
  // A result writer dropped without a value.
  auto dropped = std::make_shared<core::CleanupResultCell>();
  { core::CleanupResultWriter writer(dropped); }
  EXPECT_EQ(run_on(io, wait_runtime_cleanup_result(dropped)), "runtime_cleanup_result_lost");
}

}  // namespace
}  // namespace workspace::host
