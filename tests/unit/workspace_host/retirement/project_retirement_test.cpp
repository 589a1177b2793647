// Project retirement and the desktop hold on a real registry, engine and
// operation registry, with the host's clock a ManualClock. The stop that a
// pass begins runs a test body (the host's retirement stop seam) whose
// outcome each case decides; no Main is connected, so a toolbar call is
// never confirmed.
#include "workspace/host/retirement/project_retirement.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "support/debug_session_fake.hpp"
#include "support/text.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/daemon/host_start.hpp"
#include "workspace/host/retirement/project_mutation.hpp"
#include "workspace/host/debug_road/remote_debug_shutdown.hpp"
#include "workspace/host/terminals/resource_terminals.hpp"
#include "support/captured_stderr.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace core = workspace::core;
namespace protocol = workspace::protocol;
namespace rd = workspace::host::remote_debug;
namespace wh = workspace::host;
using protocol::ResourceKind;
using protocol::ResourcePhase;
using std::chrono::seconds;

//! One stop a pass began: it waits until the test gives its outcome.
struct RetireFakeStop {
  std::string plan_id;
  platform::Latch finish;
  core::OperationOutcome outcome = json::value(json::object{{"executed", true}});
};

asio::awaitable<core::OperationOutcome> run_retire_fake_stop(std::shared_ptr<RetireFakeStop> stop) {
  co_await stop->finish.wait();
  co_return stop->outcome;
}

asio::awaitable<core::OperationOutcome> retirement_waiting_body(std::shared_ptr<platform::Latch> go) {
  co_await go->wait();
  co_return json::value(nullptr);
}

class Retirement : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("project-retirement-" + platform::crypto::uuid_v4());
    fs::create_directories(root / "p1");
    fs::create_directories(root / "p2");
    root = fs::canonical(root);
    wh::HostStandIns stand_ins;
    stand_ins.retirement_stop_body = [this](std::string plan_id, core::OperationContext) {
      auto stop = std::make_shared<RetireFakeStop>();
      stop->plan_id = std::move(plan_id);
      stops.push_back(stop);
      return run_retire_fake_stop(stop);
    };
    host = std::make_shared<wh::HostState>(wh::HostDescription{.instance_id = "inst"}, std::move(stand_ins));
    host->clock = clock;
    auto engine = core::Engine::create("inst", catalog(true));
    host->workspaces = core::WorkspaceRegistry::create(std::move(*engine));
    host->operations = std::make_shared<core::Operations>(io.get_executor(), host->workspaces, clock);
    open("p1");
    state = host->workspaces->registered_state("p1");
  }
  void TearDown() override { fs::remove_all(root); }

  std::vector<core::Project> catalog(bool with_p1) {
    std::vector<core::Project> out;
    if (with_p1) out.push_back(core::Project{"p1", "P1", (root / "p1").string()});
    out.push_back(core::Project{"p2", "P2", (root / "p2").string()});
    return out;
  }

  template <class T>
  std::shared_ptr<std::optional<T>> spawn(asio::awaitable<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, std::move(task), [out](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      out->emplace(std::move(value));
    });
    settle();
    return out;
  }
  std::shared_ptr<bool> spawn_void(asio::awaitable<void> task) {
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(io, std::move(task), [done](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      *done = true;
    });
    settle();
    return done;
  }
  void settle() {
    io.restart();
    io.poll();
  }
  void advance(std::chrono::steady_clock::duration length) {
    clock->advance(length);
    settle();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    auto out = spawn(std::move(task));
    if (!out->has_value()) throw std::runtime_error("task still waits");
    return std::move(**out);
  }

  asio::awaitable<bool> open_project(std::string id) {
    auto access = co_await host->workspaces->workspace_for_project(id);
    auto opened = core::ensure_project_workspace(access, [] { return std::string("c1"); });
    co_return opened.has_value();
  }
  void open(std::string id) { ASSERT_TRUE(run(open_project(id))); }

  //! The catalog drops p1: its state is flagged for retirement.
  void drop_p1() {
    ASSERT_TRUE(*spawn_void(host->workspaces->swap_catalog(catalog(false))));
    ASSERT_TRUE(state->cancellation.is_set());
  }

  core::Engine& engine() { return state->engine; }
  void set_resource(std::string id, ResourcePhase phase) {
    ASSERT_TRUE(engine().upsert_resource("p1", protocol::Resource{id, "terminal", 1, phase, "rust-pty"}));
  }

  //! One pass over p1's state, run until it waits for nothing; true when
  //! it ended.
  bool pass(std::shared_ptr<core::WorkspaceState> target = nullptr) {
    if (!target) target = state;
    auto permit = target->retirement->permit.try_acquire();
    if (!permit) throw std::runtime_error("slot taken");
    auto done = spawn_void(wh::ProjectRetirement::retire("p1", target, host, std::move(*permit)));
    return *done;
  }
  bool removed() const { return host->workspaces->registered_state("p1") != state; }
  //! Whatever a pass holds is given back.
  void expect_released() {
    EXPECT_FALSE(state->retirement->permit.try_acquire() == std::nullopt);
    EXPECT_TRUE(state->toolbars->project_change_lock.try_acquire_all().has_value());
  }
  void finish_stop(core::OperationOutcome outcome) {
    ASSERT_FALSE(stops.empty());
    stops.back()->outcome = std::move(outcome);
    stops.back()->finish.set();
    settle();
  }
  protocol::RuntimeIdentity identity(ResourceKind kind = ResourceKind::compiler, std::uint64_t epoch = 1) {
    return {"p1", "c1", kind, epoch, (root / "p1").string()};
  }

  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  fs::path root;
  std::shared_ptr<wh::HostState> host;
  std::shared_ptr<core::WorkspaceState> state;
  std::vector<std::shared_ptr<RetireFakeStop>> stops;
};

TEST_F(Retirement, QuietRetiredProjectIsRemovedAndItsQueueClosed) {
  set_resource("t1", ResourcePhase::stopped);
  drop_p1();
  ASSERT_TRUE(pass());
  EXPECT_TRUE(removed());
  EXPECT_TRUE(state->operations.closed);
  EXPECT_TRUE(stops.empty());
  expect_released();
  // Opened again after the catalog lists it again: a new state whose
  // numbers stay above every event of the old one.
  auto const old_head = state->event_log->highest_seq();
  ASSERT_TRUE(*spawn_void(host->workspaces->swap_catalog(catalog(true))));
  open("p1");
  auto fresh = host->workspaces->registered_state("p1");
  ASSERT_NE(fresh, state);
  EXPECT_GT(fresh->engine.find_workspace("p1")->seq, old_head);
}

TEST_F(Retirement, RunningResourcesAreStoppedThroughOneStopPlanOperation) {
  set_resource("t1", ResourcePhase::ready);
  drop_p1();
  ASSERT_TRUE(pass());
  ASSERT_EQ(stops.size(), 1u);
  auto const request = state->retirement->request_id;
  ASSERT_TRUE(request);
  auto record = host->operations->snapshot(*request);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->kind, "stop.plan");
  EXPECT_EQ(record->scope, core::OperationScope{"p1"});
  EXPECT_EQ(record->resources, std::vector<core::ResourceClaim>{core::ResourceClaim::all()});
  EXPECT_TRUE(engine().stop_plans.contains(stops[0]->plan_id));
  // While it runs, passes begin nothing more.
  ASSERT_TRUE(pass());
  EXPECT_EQ(stops.size(), 1u);
  // It stops the terminal and succeeds: the next pass removes the project.
  set_resource("t1", ResourcePhase::stopped);
  finish_stop(json::value(json::object{{"executed", true}}));
  ASSERT_TRUE(pass());
  EXPECT_TRUE(removed());
  expect_released();
}

TEST_F(Retirement, EarlierStopDecidesWhetherANewPlanIsMade) {
  struct Case {
    char const* name;
    std::optional<core::OperationOutcome> outcome;  // none: still running
    bool new_plan;
  };
  auto failed = [](char const* code) { return core::OperationOutcome(std::unexpected(core::operation_error_from_code(code))); };
  std::vector<Case> const cases = {
      {"running", std::nullopt, false},
      {"succeeded", json::value(json::object{{"executed", true}}), false},
      {"result_unknown", failed("outcome_unknown"), false},
      {"plan_stale", failed("plan_stale"), true},
      {"plan_not_found", failed("plan_not_found"), true},
      {"node_unavailable", failed("node_unavailable"), true},
      {"node_control_unavailable", failed("node_control_unavailable"), true},
      {"owner_conflict", failed("owner_conflict"), true},
      {"resource_limit", failed("resource_limit"), true},
      {"stop_failed", failed("stop_failed"), false},
  };
  set_resource("t1", ResourcePhase::ready);
  drop_p1();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh stop that the pass begins.
    state->retirement->request_id.reset();
    ASSERT_TRUE(pass());
    ASSERT_FALSE(stops.empty());
    auto const first = state->retirement->request_id;
    auto const begun = stops.size();
    if (c.outcome) finish_stop(*c.outcome);
    ASSERT_TRUE(pass());
    EXPECT_EQ(stops.size(), c.new_plan ? begun + 1 : begun);
    EXPECT_EQ(state->retirement->request_id != first, c.new_plan);
    EXPECT_FALSE(removed());
    if (!c.outcome || c.new_plan) finish_stop(json::value(nullptr));
  }
}

TEST_F(Retirement, StopFailuresOutsideTheRetryListBackOff) {
  std::vector<std::uint32_t> const waits = {30, 60, 120, 240, 480, 480};
  set_resource("t1", ResourcePhase::ready);
  drop_p1();
  ASSERT_TRUE(pass());
  for (auto const wait : waits) {
    SCOPED_TRACE(wait);
    auto const request = *state->retirement->request_id;
    auto const begun = stops.size();
    finish_stop(std::unexpected(core::operation_error_from_code("stop_failed")));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(pass());
    auto const logged = test_support::captured_stderr();
    EXPECT_NE(logged.find("[ProjectRetirement] stop failed project=p1 request=" + request +
                          " code=stop_failed; retry in " + std::to_string(wait) + " s\n"),
              std::string::npos)
        << logged;
    // Logged once; nothing is planned before the wait has passed.
    advance(seconds(wait - 1));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(pass());
    EXPECT_EQ(test_support::captured_stderr().find("[ProjectRetirement]"), std::string::npos);
    EXPECT_EQ(stops.size(), begun);
    advance(seconds(1));
    ASSERT_TRUE(pass());
    EXPECT_EQ(stops.size(), begun + 1);
  }
  // A stop that succeeds starts the count again.
  finish_stop(json::value(json::object{{"executed", true}}));
  ASSERT_TRUE(pass());
  EXPECT_EQ(state->retirement->failures, 0u);
  EXPECT_EQ(wh::retirement_backoff(state->retirement->failures + 1), seconds(30));
}

TEST_F(Retirement, PassEndsWithoutEffectWhileSomethingHoldsTheProject) {
  struct Case {
    char const* name;
    std::function<void()> arrange;
    std::function<void()> undo;
  };
  auto go = std::make_shared<platform::Latch>();
  std::optional<platform::AsyncSemaphore::Permit> shared_hold;
  std::vector<Case> const cases = {
      {"desktop hold", [&] { engine().mutating["p1"] = "gate"; }, [&] { engine().mutating.erase("p1"); }},
      {"node execution in flight",
       [&] { engine().node_executions["r1"] = core::NodeExecution{"p1", "k", "compile.stop", identity()}; },
       [&] { engine().node_executions.clear(); }},
      {"active operation",
       [&] {
         core::OperationBody body = [go](core::OperationContext) { return retirement_waiting_body(go); };
         ASSERT_TRUE(host->operations->begin({"p1"}, {core::ResourceClaim::all()}, "resource.stop", std::nullopt, body));
       },
       [&] {
         go->set();
         settle();
       }},
      {"pending request", [&] { state->pending_requests["req"] = core::PendingRequestEntry{}; },
       [&] { state->pending_requests.clear(); }},
      {"toolbar change lock held shared",
       [&] { shared_hold = state->toolbars->project_change_lock.try_acquire(); }, [&] { shared_hold.reset(); }},
  };
  set_resource("t1", ResourcePhase::stopped);
  drop_p1();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ASSERT_TRUE(pass());
    EXPECT_FALSE(removed());
    EXPECT_FALSE(state->operations.closed);
    c.undo();
    EXPECT_TRUE(state->retirement->permit.try_acquire().has_value());
    EXPECT_TRUE(state->toolbars->project_change_lock.try_acquire_all().has_value());
  }
  EXPECT_TRUE(stops.empty());
  ASSERT_TRUE(pass());
  EXPECT_TRUE(removed());
}

TEST_F(Retirement, ReplacedStateIsNotTouched) {
  set_resource("t1", ResourcePhase::ready);
  drop_p1();
  // A pass for a state the registry no longer hands out for the id.
  auto other = std::make_shared<core::WorkspaceState>(core::Engine(std::move(*core::Engine::create("inst", {}))),
                                                      std::make_shared<core::WorkspaceEventLog>("inst"));
  ASSERT_TRUE(pass(other));
  EXPECT_TRUE(stops.empty());
  EXPECT_FALSE(removed());
  EXPECT_FALSE(state->retirement->request_id);
}

TEST_F(Retirement, FinalCheckKeepsTheWorkspace) {
  set_resource("t1", ResourcePhase::stopped);
  drop_p1();
  // A live takeover over the project.
  core::Takeover takeover;
  takeover.scope = {"p1"};
  takeover.resources = {core::ResourceClaim::all()};
  takeover.owner = "owner";
  takeover.deadline = clock->now() + seconds(30);
  state->operations.takeovers.push_back(takeover);
  ASSERT_TRUE(pass());
  EXPECT_FALSE(removed());
  // Once it has passed, the workspace goes.
  advance(seconds(30));
  ASSERT_TRUE(pass());
  EXPECT_TRUE(removed());
}

TEST_F(Retirement, OperationAdmittedAfterTheOperationCheckKeepsTheWorkspace) {
  set_resource("t1", ResourcePhase::stopped);
  drop_p1();
  // The pass waits at the pending-request map, past its operation check.
  auto pending = state->pending_lock.try_lock();
  ASSERT_TRUE(pending);
  auto permit = state->retirement->permit.try_acquire();
  ASSERT_TRUE(permit);
  auto done = spawn_void(wh::ProjectRetirement::retire("p1", state, host, std::move(*permit)));
  ASSERT_FALSE(*done);
  auto go = std::make_shared<platform::Latch>();
  core::OperationBody body = [go](core::OperationContext) { return retirement_waiting_body(go); };
  ASSERT_TRUE(host->operations->begin({"p1"}, {core::ResourceClaim::all()}, "resource.stop", std::nullopt, body));
  pending->release();
  settle();
  ASSERT_TRUE(*done);
  EXPECT_FALSE(removed());
  EXPECT_FALSE(state->operations.closed);
  expect_released();
  go->set();
  settle();
  ASSERT_TRUE(pass());
  EXPECT_TRUE(removed());
}

TEST_F(Retirement, ShutdownKeepsTheWorkspace) {
  set_resource("t1", ResourcePhase::stopped);
  drop_p1();
  host->operations->begin_shutdown();
  ASSERT_TRUE(pass());
  EXPECT_FALSE(removed());
  // Nor does the sweep start anything.
  wh::ProjectRetirement::sweep(host, io.get_executor());
  EXPECT_TRUE(state->retirement->permit.try_acquire().has_value());
}

TEST_F(Retirement, UnconfirmedRemoteDebugRuntimeEndsThePassAndKeepsItsError) {
  set_resource("t1", ResourcePhase::stopped);
  drop_p1();
  auto planted = test_support::plant_debug_session(io.get_executor(), *host, identity(ResourceKind::remoteDebug));
  planted.finish("debug_cleanup_failed");
  auto record = planted.record;
  auto session = planted.session;
  state->devtools_leases->leases[{"k", "l1"}] = std::make_shared<core::DevToolsLease>();
  auto lease = state->devtools_leases->leases.begin()->second;

  ASSERT_TRUE(pass());
  EXPECT_FALSE(removed());
  EXPECT_TRUE(record->revoked);
  EXPECT_EQ(session->close_reason, "workspace_runtime_revoked");
  ASSERT_TRUE(record->status.contains("error"));
  EXPECT_EQ(record->status.at("error").as_string(), "debug_cleanup_failed");
  // Later steps did not run; the toolbar lock is back.
  EXPECT_FALSE(lease->is_cancelled());
  expect_released();
  // Repeated: the same error, still kept.
  ASSERT_TRUE(pass());
  EXPECT_FALSE(removed());
  // Once the record no longer has that session, the next pass goes through.
  record->session.reset();
  ASSERT_TRUE(pass());
  EXPECT_TRUE(removed());
  EXPECT_EQ(record->stage, "Closed");
  EXPECT_FALSE(record->status.contains("error"));
  EXPECT_TRUE(lease->is_cancelled());
}

TEST_F(Retirement, UnconfirmedAuthReleaseStaysQueuedAndEndsThePass) {
  set_resource("t1", ResourcePhase::stopped);
  drop_p1();
  state->toolbars->auth_sessions["s1"] = core::AuthSession{"p1", "client-token-aaaa", std::nullopt};
  state->retained_resources["x"] = core::RetainedResource{};
  ASSERT_TRUE(pass());
  EXPECT_FALSE(removed());
  EXPECT_TRUE(state->toolbars->auth_sessions.empty());
  EXPECT_TRUE(state->retained_resources.empty());
  EXPECT_TRUE(state->toolbars->is_release_pending({"client-token-aaaa", "tool.auth.release", "s1"}));
  expect_released();
  // Steps 8 to 13 run again without harm; the call is still queued.
  ASSERT_TRUE(pass());
  EXPECT_FALSE(removed());
  EXPECT_EQ(state->toolbars->pending_releases.size(), 1u);
}

TEST_F(Retirement, SweepStartsOneTaskPerStateAndDrainsToolbarCalls) {
  set_resource("t1", ResourcePhase::ready);
  drop_p1();
  // The pass waits for p1's engine while a test holds it.
  auto engine_hold = state->engine_mutex.try_lock();
  ASSERT_TRUE(engine_hold);
  wh::ProjectRetirement::sweep(host, io.get_executor());
  settle();
  wh::ProjectRetirement::sweep(host, io.get_executor());
  settle();
  EXPECT_FALSE(state->retirement->permit.try_acquire().has_value());
  engine_hold->release();
  settle();
  EXPECT_EQ(stops.size(), 1u);
  EXPECT_TRUE(state->retirement->permit.try_acquire().has_value());

  // A state that is not retired but has a queued call gets a drain, which
  // sends it (no Main: it stays queued) and gives the slot back.
  open("p2");
  auto p2 = host->workspaces->registered_state("p2");
  wh::queue_toolbar_call(*p2->toolbars, "desktop.release", "client-token-bbbb", "v1");
  wh::queue_toolbar_call(*p2->toolbars, "desktop.release", "client-token-bbbb", "v1");
  EXPECT_EQ(p2->toolbars->pending_releases.size(), 1u);
  wh::ProjectRetirement::sweep(host, io.get_executor());
  settle();
  EXPECT_TRUE(wh::has_queued_toolbar_calls(*p2->toolbars));
  EXPECT_TRUE(p2->retirement->permit.try_acquire().has_value());
  EXPECT_EQ(host->workspaces->registered_state("p2"), p2);
}

TEST(RetirementSweep, ThousandQuietStatesStartNoTask) {
  asio::io_context io;
  std::vector<core::Project> projects;
  for (int i = 0; i < 1000; ++i) projects.push_back({test_support::cat("p", std::to_string(i)), "P", test_support::cat("/nowhere/p", std::to_string(i))});
  auto host = std::make_shared<wh::HostState>();
  host->workspaces = core::WorkspaceRegistry::create(std::move(*core::Engine::create("inst", projects)));
  host->operations = std::make_shared<core::Operations>(io.get_executor(), host->workspaces);
  for (auto const& project : projects) host->workspaces->get_or_create(project.project_id);
  ASSERT_EQ(host->workspaces->project_ids().size(), 1000u);
  wh::ProjectRetirement::sweep(host, io.get_executor());
  EXPECT_EQ(io.poll(), 0u);
  for (auto const& [id, state] : host->workspaces->registered_states()) {
    ASSERT_TRUE(state->retirement->permit.try_acquire().has_value()) << id;
  }
}

TEST(RetirementBackoff, DoublesUpTo480Seconds) {
  std::vector<std::pair<std::uint32_t, int>> const rows = {{1, 30}, {2, 60}, {3, 120}, {4, 240}, {5, 480}, {6, 480}, {40, 480}};
  for (auto const& [failures, wait] : rows) EXPECT_EQ(wh::retirement_backoff(failures), seconds(wait)) << failures;
}

TEST_F(Retirement, WorkspaceIsIdleTable) {
  struct Case {
    char const* name;
    std::function<void(core::Engine&)> arrange;
    bool idle;
  };
  auto plain = [] {
    return std::move(*core::Engine::create("inst", {core::Project{"p1", "P1", "/p1"}}));
  };
  auto put = [](core::Engine& e, std::vector<ResourcePhase> phases) {
    e.put_workspace(protocol::Snapshot{"inst", "p1", "c1", "/p1", 1, {}, std::nullopt});
    int n = 0;
    for (auto phase : phases) {
      ASSERT_TRUE(e.upsert_resource("p1", protocol::Resource{test_support::cat("t", std::to_string(++n)), "terminal", 1, phase, "rust-pty"}));
    }
  };
  std::vector<Case> const cases = {
      {"no record", [](core::Engine&) {}, true},
      {"record without resources", [&](core::Engine& e) { put(e, {}); }, true},
      {"all stopped", [&](core::Engine& e) { put(e, {ResourcePhase::stopped, ResourcePhase::stopped}); }, true},
      {"one ready", [&](core::Engine& e) { put(e, {ResourcePhase::stopped, ResourcePhase::ready}); }, false},
      {"in-flight execution",
       [&](core::Engine& e) { e.node_executions["r"] = core::NodeExecution{"p1", "k", "compile.stop", identity()}; },
       false},
      {"mutating", [](core::Engine& e) { e.mutating["p1"] = "g"; }, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = plain();
    c.arrange(e);
    EXPECT_EQ(wh::workspace_is_idle(e, "p1"), c.idle);
  }
}

TEST_F(Retirement, CloseRuntimeViewTellsDisconnectedOnlyForAnUnknownRuntime) {
  std::string const token(16, 'A');
  wh::ClientRegistration registration{token, "inst", 1, 1, wh::ClientRole::owner, 1, {}, {}};
  ASSERT_TRUE(run(host->desktop_clients.register_client(registration)));
  auto const who = identity(ResourceKind::simulator, 1);
  auto runtime_in = [&](ResourcePhase phase, protocol::RuntimeIdentity id) {
    core::RuntimeRecord record;
    record.project_id = "p1";
    record.identity = id;
    record.phase = phase;
    engine().runtimes[protocol::execution_scope_key(who)] = record;
  };
  auto other = who;
  other.canonical_root = "/elsewhere";
  struct Case {
    char const* name;
    std::function<void()> arrange;
    char const* first_event;
  };
  std::vector<Case> const cases = {
      {"unknown, same identity", [&] { runtime_in(ResourcePhase::unknown, who); }, "WorkspaceViewsDisconnected"},
      {"ready", [&] { runtime_in(ResourcePhase::ready, who); }, "WorkspaceViewsClosed"},
      {"unknown, other identity", [&] { runtime_in(ResourcePhase::unknown, other); }, "WorkspaceViewsClosed"},
      {"no runtime", [&] { engine().runtimes.clear(); }, "WorkspaceViewsClosed"},
  };
  auto client = host->desktop_clients.resolve_client(token);
  ASSERT_TRUE(client);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    client->queue.clear();
    wh::ViewRecord view;
    view.client_token = token;
    view.view_id = std::string("view-") + c.name;
    view.kind = wh::ViewKind::simulator;
    view.identity = who;
    host->desktop_clients.views().insert(view);
    ASSERT_TRUE(*spawn_void(wh::close_runtime_view(host, view)));
    ASSERT_EQ(client->queue.size(), 2u);
    auto const first = *platform::json::parse(client->queue.front());
    EXPECT_EQ(first.at("event").as_string(), c.first_event);
    EXPECT_EQ(first.at("data").at("viewId").as_string(), view.view_id);
    EXPECT_EQ((*platform::json::parse(client->queue.back())).at("event").as_string(), "WorkspaceViewsClosed");
    // Released: out of the table, its surface release queued (no Main: kept).
    EXPECT_FALSE(host->desktop_clients.view_by_id(view.view_id));
    EXPECT_TRUE(state->toolbars->is_release_pending({token, "desktop.release", view.view_id}));
  }
}

TEST_F(Retirement, RevokeRuntimeMatchesTheExactIdentity) {
  auto record = std::make_shared<rd::RuntimeRecord>();
  record->identity = identity(ResourceKind::remoteDebug, 3);
  record->key = rd::runtime_key(record->identity);
  host->remote_debug.project_entry("p1")->records[record->key] = record;
  auto moved = record->identity;
  moved.epoch = 4;
  EXPECT_EQ(wh::revoke_runtime(host->remote_debug, moved), nullptr);
  auto p2 = record->identity;
  p2.project_id = "p2";
  EXPECT_EQ(wh::revoke_runtime(host->remote_debug, p2), nullptr);
  EXPECT_FALSE(record->revoked);
  EXPECT_EQ(wh::revoke_runtime(host->remote_debug, record->identity), record);
  EXPECT_TRUE(record->revoked);
  // No session: confirmed at once, and an "Unknown" stage is cleared.
  record->stage = "Unknown";
  auto confirmed = spawn(wh::confirm_runtime_closed(record));
  ASSERT_TRUE(confirmed->has_value());
  EXPECT_EQ(**confirmed, std::nullopt);
  EXPECT_EQ(record->stage, "Closed");
}

// ---- the desktop hold ----

class DesktopHold : public Retirement {
 protected:
  std::optional<std::string> mutate(std::string project, std::string gate, bool acquire, bool verify = false) {
    auto refused = run(wh::apply_project_mutation(host, wh::ProjectMutation{project, gate, acquire, verify}));
    if (!refused) return std::nullopt;
    return refused->code;
  }
  std::optional<std::string> held_gate() {
    auto found = engine().mutating.find("p1");
    if (found == engine().mutating.end()) return std::nullopt;
    return found->second;
  }
  std::string const A = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::string const B = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
};

TEST_F(DesktopHold, GateIdForm) {
  for (auto const* good : {"0f8fad5b-d9cb-469f-a165-70867728950e", "7C9E6679-7425-40DE-944B-E07FC1F90AE7",
                           "00000000-0000-0000-0000-000000000000"}) {
    EXPECT_TRUE(wh::is_gate_id(good)) << good;
  }
  for (auto const* bad : {"nope", "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                          "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950g",
                          "0f8fad5b-d9cb-469fa-165-70867728950e", ""}) {
    EXPECT_FALSE(wh::is_gate_id(bad)) << bad;
  }
}

TEST_F(DesktopHold, HoldAndQueueFlagFollowAcquireAndOwnRelease) {
  EXPECT_EQ(mutate("p1", A, true), std::nullopt);
  EXPECT_EQ(mutate("p1", A, true), std::nullopt);
  EXPECT_EQ(held_gate(), A);
  EXPECT_EQ(state->operations.desktop_hold, 1);
  // Another gate's release changes nothing.
  EXPECT_EQ(mutate("p1", B, false), std::nullopt);
  EXPECT_EQ(held_gate(), A);
  EXPECT_EQ(state->operations.desktop_hold, 1);
  // Own release.
  EXPECT_EQ(mutate("p1", A, false), std::nullopt);
  EXPECT_EQ(held_gate(), std::nullopt);
  EXPECT_EQ(state->operations.desktop_hold, 0);
  // A release without a hold is accepted too.
  EXPECT_EQ(mutate("p1", A, false), std::nullopt);
}

TEST_F(DesktopHold, RefusalsChangeNothing) {
  ASSERT_EQ(mutate("p1", A, true), std::nullopt);
  struct Case {
    char const* name;
    std::string project;
    std::string gate;
    bool acquire;
    bool verify;
    char const* code;
  };
  std::vector<Case> const cases = {
      {"acquire with another gate", "p1", B, true, false, "project_mutating"},
      {"verify with another gate", "p1", B, true, true, "project_mutating"},
      {"verify without acquire", "p1", A, false, true, "project_mutating"},
      {"gate not a UUID", "p1", "nope", true, false, "invalid_request"},
      {"empty project", "", A, true, false, "invalid_request"},
      {"project outside the catalog", "zz", A, true, false, "project_not_found"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mutate(c.project, c.gate, c.acquire, c.verify), c.code);
    EXPECT_EQ(held_gate(), A);
    EXPECT_EQ(state->operations.desktop_hold, 1);
  }
}

TEST_F(DesktopHold, VerifyRefusesWhileAnythingRuns) {
  ASSERT_EQ(mutate("p1", A, true), std::nullopt);
  auto go = std::make_shared<platform::Latch>();
  struct Case {
    char const* name;
    std::function<void()> arrange;
    std::function<void()> undo;
  };
  std::vector<Case> const cases = {
      {"resource not stopped", [&] { set_resource("t1", ResourcePhase::ready); },
       [&] { set_resource("t1", ResourcePhase::stopped); }},
      {"node execution in flight",
       [&] { engine().node_executions["r1"] = core::NodeExecution{"p1", "k", "compile.stop", identity()}; },
       [&] { engine().node_executions.clear(); }},
      {"active operation",
       [&] {
         core::OperationBody body = [go](core::OperationContext) { return retirement_waiting_body(go); };
         ASSERT_TRUE(host->operations->begin({"p1"}, {core::ResourceClaim::all()}, "resource.stop", std::nullopt, body));
       },
       [&] {
         go->set();
         settle();
       }},
      {"unknown operation",
       [&] {
         core::OperationRecord record;
         record.request_id = "u1";
         record.scope = {"p1"};
         record.resources = {core::ResourceClaim::all()};
         record.state = core::OperationState::result_unknown;
         state->operations.unknown.push_back(record);
       },
       [&] { state->operations.unknown.clear(); }},
      {"pending request", [&] { state->pending_requests["req"] = core::PendingRequestEntry{}; },
       [&] { state->pending_requests.clear(); }},
  };
  EXPECT_EQ(mutate("p1", A, true, true), std::nullopt);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(mutate("p1", A, true, true), "project_cleanup_unconfirmed");
    EXPECT_EQ(held_gate(), A);
    c.undo();
    EXPECT_EQ(mutate("p1", A, true, true), std::nullopt);
  }
}

TEST_F(DesktopHold, HeldRetiredProjectIsKeptUntilReleased) {
  set_resource("t1", ResourcePhase::stopped);
  ASSERT_EQ(mutate("p1", A, true), std::nullopt);
  drop_p1();
  ASSERT_TRUE(pass());
  EXPECT_FALSE(removed());
  // The release runs the sweep, whose pass removes the project.
  EXPECT_EQ(mutate("p1", A, false), std::nullopt);
  settle();
  EXPECT_TRUE(removed());
}

}  // namespace

namespace {

// ---- the auth command route: a guest window is refused like a stranger ----

class AuthCommands : public Retirement {
 protected:
  std::pair<unsigned, std::string> call(std::string body, std::optional<std::string> token) {
    auto handlers = wh::resource_terminal_route_handlers(host);
    auto found = std::find_if(handlers.begin(), handlers.end(),
                              [](auto const& h) { return h.pattern == std::string_view("/api/v1/auth/commands"); });
    EXPECT_NE(found, handlers.end());
    platform::net::Request request("POST", "/api/v1/auth/commands");
    request.headers().add("content-type", "application/json");
    if (token) request.headers().add("x-workspace-client", *token);
    request.set_body(std::move(body));
    auto response = run(found->handler(request));
    auto const* text = response.text_body();
    return {response.status, text ? *text : std::string()};
  }
};

TEST_F(AuthCommands, OwnerReachesTheAuthServiceAndAGuestDoesNot) {
  std::string const owner(16, 'O');
  std::string const guest(16, 'G');
  ASSERT_TRUE(run(host->desktop_clients.register_client({owner, "inst", 1, 1, wh::ClientRole::owner, 1, {}, {}})));
  wh::ViewRecord view;
  view.client_token = owner;
  view.view_id = "v1";
  view.identity = identity(ResourceKind::simulator);
  host->desktop_clients.views().insert(view);
  ASSERT_TRUE(run(host->desktop_clients.register_client({guest, "inst", 2, 1, wh::ClientRole::guest, 1, owner, "v1"})));
  ASSERT_TRUE(host->desktop_clients.resolve_client(guest));
  struct Case {
    char const* name;
    std::string body;
    std::optional<std::string> token;
    unsigned status;
    std::string answer;
  };
  std::string const bind = R"({"op":"auth.bind","args":["p1"]})";
  std::vector<Case> const cases = {
      {"guest", bind, guest, 403, R"({"error":"workspace_client_role_forbidden"})"},
      {"byte 0x7F", bind, std::string(15, 'O') + "\x7f", 400, R"({"error":"workspace_client_required"})"},
      {"owner, unknown op", R"({"op":"cauth.nope","args":null})", owner, 400,
       R"({"error":"unsupported_auth_operation"})"},
      {"owner, arguments not an array", R"({"op":"auth.release","args":{}})", owner, 400,
       R"({"error":"invalid_toolbar_arguments"})"},
      {"owner, unknown session", R"({"op":"auth.release","args":["s"]})", owner, 400,
       R"({"error":"auth_session_not_found"})"},
      {"duplicate member", R"({"op":"auth.bind","op":"auth.bind","args":[]})", owner, 422, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, text] = call(c.body, c.token);
    EXPECT_EQ(status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(text, c.answer);
    }
  }
}

}  // namespace
