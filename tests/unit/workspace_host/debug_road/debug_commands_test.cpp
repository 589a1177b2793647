// The debug command road on a real host state: argument rules, the request
// table through the handler, admission as an operation, stale runtimes, the
// queries without a session, forwarded commands behind the gates and the
// write fence, "debug.close", the cancellation of a running command, and
// the pure mappings (operation results, timing codes, tool claims,
// virtual device answers).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "support/run_task.hpp"
#include "support/text.hpp"
#include "platform/json.hpp"
#include "workspace/host/debug_road/debug_commands.hpp"
#include "workspace/host/daemon/host.hpp"

namespace workspace::host {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace rd = remote_debug;
using namespace std::chrono_literals;

DebugOutcome err(std::string text) { return std::unexpected(std::move(text)); }
std::string text(DebugOutcome const& outcome) {
  return outcome ? platform::json::write_sorted(*outcome) : "err:" + outcome.error();
}

class DebugCommands : public ::testing::Test {
 protected:
  void SetUp() override { make_host({}); }
  //! The host over p1 (opened, its compiler runtime ready) and p2, made with
  //! a case's stand-ins.
  void make_host(HostStandIns stand_ins) {
    host = std::make_shared<HostState>(HostDescription{.instance_id = "inst"}, std::move(stand_ins));
    host->workspaces = core::WorkspaceRegistry::create(*core::Engine::create(
        "inst", {core::Project{"p1", "P1", "/tmp/p1"}, core::Project{"p2", "P2", "/tmp/p2"}}));
    host->operations = std::make_shared<core::Operations>(io.get_executor(), host->workspaces, clock);
    host->remote_debug.clock = clock;
    host->remote_debug_timings.clock = clock;
    run_void(open_p1());
    id = protocol::RuntimeIdentity{"p1", "c1", protocol::ResourceKind::compiler, 1, "/tmp/p1"};
  }

  asio::awaitable<void> open_p1() {
    auto access = co_await host->workspaces->workspace_for_project("p1");
    (void)core::ensure_project_workspace(access, [] { return std::string("c1"); });
    core::RuntimeRecord runtime;
    runtime.project_id = "p1";
    runtime.identity = protocol::RuntimeIdentity{"p1", "c1", protocol::ResourceKind::compiler, 1, "/tmp/p1"};
    runtime.phase = protocol::ResourcePhase::ready;
    runtime.compile_status = "succeeded";
    access.engine().runtimes[protocol::execution_scope_key(runtime.identity)] = runtime;
  }
  asio::awaitable<void> set_node_available() {
    auto scope = co_await host->workspaces->exclusive_scope();
    scope.engine().node_available = true;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto out = test_support::run_advancing(io, *clock, std::move(task));
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }
  void run_void(asio::awaitable<void> task) {
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr failure) {
      if (failure) std::rethrow_exception(failure);
      done = true;
    });
    io.restart();
    io.poll();
    EXPECT_TRUE(done);
  }

  DebugRequest request(std::string request_id, std::string kind, json::value args = json::array()) {
    return DebugRequest{std::move(request_id), std::move(kind), std::move(args), id, host, std::nullopt};
  }
  DebugOutcome handle(std::string request_id, std::string kind, char const* args = "[]") {
    return run(handle_debug_operation(request(std::move(request_id), std::move(kind), *platform::json::parse(args))));
  }
  std::shared_ptr<rd::RuntimeRecord> record() { return host->remote_debug.debug_entry(id).value(); }
  std::vector<core::OperationRecord> operations() {
    std::vector<core::OperationRecord> out;
    auto state = host->workspaces->registered_state("p1");
    for (auto const& active : state->operations.active) out.push_back(active.record);
    for (auto const& done : state->operations.finished) out.push_back(done);
    return out;
  }
  //! A live session whose runtime methods answer {"method","context"}.
  std::shared_ptr<rd::DebugSession> live_session() {
    auto session = std::make_shared<rd::DebugSession>();
    session->project.transport = "lan";
    session->project.stage = "Connected";
    session->run_method = [](std::string method, json::array params,
                             std::optional<rd::WriteContext> context) -> asio::awaitable<DebugOutcome> {
      json::object out;
      out["method"] = method;
      out["params"] = params;
      out["fenced"] = context.has_value() && context->fence->holds_write();
      co_return json::value(std::move(out));
    };
    record()->session = session;
    return session;
  }

  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<HostState> host;
  protocol::RuntimeIdentity id;
};

TEST_F(DebugCommands, ArgumentAndRequestIdRules) {
  struct Case {
    std::string request_id;
    char const* kind;
    char const* args;
    char const* answer;
  };
  std::string const id128(128, 'a');
  std::string const long_device = "[\"usb\",{\"deviceId\":\"" + std::string(257, 'd') + "\"}]";
  Case const cases[] = {
      {id128, "debug.getStatus", "[]", "\"Closed\""},
      {std::string(129, 'a'), "debug.getStatus", "[]", "err:INVALID_DEBUG_REQUEST"},
      {"", "debug.getStatus", "[]", "err:INVALID_DEBUG_REQUEST"},
      {"", "debug.close", "[]", "err:INVALID_DEBUG_REQUEST"},
      {"r1", "debug.close", "[1]", "err:INVALID_DEBUG_ARGUMENTS"},
      {"r2", "debug.start", R"(["lan",{"transport":"x"}])", "err:INVALID_DEBUG_ARGUMENTS"},
      {"r3", "debug.start", R"(["tcp"])", "err:INVALID_DEBUG_ARGUMENTS"},
      {"r4", "debug.start", long_device.c_str(), "err:INVALID_DEBUG_ARGUMENTS"},
      {"r5", "debug.start", "{}", "err:INVALID_DEBUG_ARGUMENTS"},
      // Passes the check; without Main the project cannot be loaded.
      {"r6", "debug.start", R"(["lan",null])", "err:REMOTE_DEBUG_DESKTOP_UNAVAILABLE"},
      {"r7", "debug.listUsbDevices", "[true]", "err:USB_HELPER_UNAVAILABLE"},
      {"r8", "debug.listUsbDevices", "[1]", "err:INVALID_DEBUG_ARGUMENTS"},
      {"r9", "debug.bogus", "[]", "err:UNSUPPORTED_DEBUG_METHOD"},
      // An unknown kind takes no arguments: refused for them first.
      {"r12", "debug.bogus", "[1]", "err:INVALID_DEBUG_ARGUMENTS"},
      {"r13", "debug.bogus", "[null]", "err:INVALID_DEBUG_ARGUMENTS"},
      {"r10", "debug.openUsbMiniapp", "[]", "err:INVALID_DEBUG_ARGUMENTS"},
      {"r11", "debug.updateUsbPackage", "[null]", "err:REMOTE_DEBUG_CLOSED"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.request_id + " " + c.kind + " " + c.args);
    EXPECT_EQ(text(handle(c.request_id, c.kind, c.args)), c.answer);
  }
}

TEST_F(DebugCommands, ARequestIdRunsOnce) {
  EXPECT_EQ(text(handle("q1", "debug.getStatus")), "\"Closed\"");
  // Stored: the record's stage changed, the answer did not.
  record()->stage = "QRcode";
  EXPECT_EQ(text(handle("q1", "debug.getStatus")), "\"Closed\"");
  EXPECT_EQ(text(handle("q1", "debug.getUsbStatus")), "err:DEBUG_REQUEST_ID_CONFLICT");
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(handle(test_support::cat("n", std::to_string(i)), "debug.getStatus").has_value());
  EXPECT_EQ(text(handle("q1", "debug.getStatus")), "\"QRcode\"");
  EXPECT_EQ(record()->requests.completed(), 256u);
}

TEST_F(DebugCommands, CloseIsAdmittedAsRemoteCloseAndQueriesAreNot) {
  EXPECT_EQ(text(handle("s1", "debug.getStatus")), "\"Closed\"");
  EXPECT_TRUE(operations().empty());
  EXPECT_EQ(text(handle("c1", "debug.close")), R"({"closed":true,"status":"Closed"})");
  auto ops = operations();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].kind, "remote.close");
  EXPECT_EQ(ops[0].state, core::OperationState::succeeded);
  EXPECT_EQ(ops[0].resources, std::vector<core::ResourceClaim>{core::ResourceClaim::feature(protocol::ResourceKind::remoteDebug)});
  EXPECT_EQ(ops[0].scope, core::OperationScope{"p1"});
  // A repeat is answered from the table, with no second operation.
  EXPECT_EQ(text(handle("c1", "debug.close")), R"({"closed":true,"status":"Closed"})");
  EXPECT_EQ(operations().size(), 1u);
  // A project outside the catalog: refused, for queries too, and no record
  // is kept for it.
  id.project_id = "p9";
  EXPECT_EQ(text(handle("c2", "debug.close")), "err:project_not_found");
  EXPECT_EQ(text(handle("q1", "debug.getStatus")), "err:project_not_found");
  EXPECT_EQ(text(handle("q2", "debug.getUsbStatus")), "err:project_not_found");
  EXPECT_FALSE(host->remote_debug.projects.contains("p9"));
  // Whatever ids callers name, the registry keeps entries of open projects only.
  auto const before = host->remote_debug.projects.size();
  for (int i = 0; i < 64; ++i) {
    id.project_id = test_support::cat("unknown-", std::to_string(i));
    EXPECT_EQ(text(handle(test_support::cat("u", std::to_string(i)), i % 2 == 0 ? "debug.getStatus" : "debug.close")),
              "err:project_not_found");
  }
  EXPECT_EQ(host->remote_debug.projects.size(), before);
}

TEST_F(DebugCommands, InsideAnOperationHoldingItsClaimsACloseRunsDirectly) {
  core::OperationContext context;
  context.scope = {"p1"};
  context.resources = {core::ResourceClaim::feature(protocol::ResourceKind::remoteDebug)};
  auto inside = request("i1", "debug.close");
  inside.context = context;
  EXPECT_EQ(text(run(handle_debug_operation(inside))), R"({"closed":true,"status":"Closed"})");
  EXPECT_TRUE(operations().empty());
  // Its arguments are still checked on that path.
  auto with_args = request("i2", "debug.close", json::array{1});
  with_args.context = context;
  EXPECT_EQ(text(run(handle_debug_operation(with_args))), "err:INVALID_DEBUG_ARGUMENTS");
  // A context for another project is no cover: the close is admitted.
  context.scope = {"p2"};
  auto elsewhere = request("i3", "debug.close");
  elsewhere.context = context;
  EXPECT_EQ(text(run(handle_debug_operation(elsewhere))), R"({"closed":true,"status":"Closed"})");
  EXPECT_EQ(operations().size(), 1u);
}

TEST_F(DebugCommands, ARevokedRuntimeIsStaleForEveryRequest) {
  live_session();
  ASSERT_TRUE(host->remote_debug.revoke_debug_entry(id));
  for (auto kind : {"debug.getStatus", "debug.close", "debug.reload", "debug.start"}) {
    char const* args = std::string_view(kind) == "debug.start" ? R"(["lan"])" : "[]";
    EXPECT_EQ(text(handle(std::string("x-") + kind, kind, args)), "err:REMOTE_DEBUG_STALE_RUNTIME") << kind;
  }
}

TEST_F(DebugCommands, AnOperationTaskWithoutItsGoSignalRunsNothing) {
  auto go = std::make_shared<DebugGoSignal>();
  auto result = std::make_shared<DebugResultChannel>();
  { DebugGoSender dropped(go); }
  core::OperationContext context;
  auto outcome = run(run_debug_operation_task(request("a1", "debug.close"), go, result, context));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), core::OperationError::result_unknown("DEBUG_REQUEST_ABORTED"));
  EXPECT_TRUE(result->done.is_set());
  EXPECT_FALSE(result->value.has_value());
  EXPECT_EQ(record()->requests.running(), 0u);
}

TEST(DebugOperationResult, MapsOutcomes) {
  using core::OperationError;
  struct Case {
    DebugOutcome outcome;
    bool cancelled;
    core::OperationOutcome expected;
  };
  Case const cases[] = {
      {err("REMOTE_DEBUG_CLEANUP_UNCONFIRMED"), false,
       std::unexpected(OperationError::result_unknown("REMOTE_DEBUG_CLEANUP_UNCONFIRMED"))},
      {err("REMOTE_DEBUG_CLEANUP_UNKNOWN:X"), false,
       std::unexpected(OperationError::result_unknown("REMOTE_DEBUG_CLEANUP_UNKNOWN:X"))},
      {err("REMOTE_DEBUG_CANCELLED"), true, json::value(json::object{{"cancelled", true}, {"cleaned", true}})},
      {err("REMOTE_DEBUG_CANCELLED"), false, std::unexpected(OperationError::operation_failed("REMOTE_DEBUG_CANCELLED"))},
      {err("resource_busy"), false, std::unexpected(OperationError::operation_failed("resource_busy"))},
      {json::value("Closed"), false, json::value("Closed")},
  };
  for (auto const& c : cases) EXPECT_EQ(debug_operation_result(c.outcome, c.cancelled), c.expected);
}

TEST_F(DebugCommands, QueriesWithoutASession) {
  struct Case {
    char const* kind;
    char const* answer;
  };
  Case const cases[] = {
      {"debug.getStatus", "\"Closed\""},
      {"debug.pairings.list", "[]"},
      {"debug.getConnectionState", R"({"mode":"mqtt","pagePath":null,"pagePathSupported":null,"status":"Closed"})"},
      {"debug.getActivePairingQr", "null"},
      {"debug.getAutomationStatus", R"({"ide":false,"remote":false,"usb":false})"},
      {"debug.listUsbMiniapps", "err:REMOTE_DEBUG_CLOSED"},
  };
  for (auto const& c : cases) EXPECT_EQ(text(handle(std::string("q-") + c.kind, c.kind)), c.answer) << c.kind;
  auto first = handle("u1", "debug.getUsbStatus");
  auto second = handle("u2", "debug.getUsbStatus");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(text(first), platform::json::write_sorted(json::value(record()->status)));
  EXPECT_EQ(first->at("generation"), second->at("generation"));
  EXPECT_EQ(first->at("stopped"), true);
}

TEST_F(DebugCommands, QueriesOfALiveSession) {
  auto session = live_session();
  session->project.page_path = "pages/index";
  session->project.page_path_supported = true;
  session->project.pairing = json::object{{"pairingId", "pp"}, {"platform", "android"}};
  record()->transport = "lan";
  EXPECT_EQ(text(handle("a", "debug.getStatus")), "\"Connected\"");
  EXPECT_EQ(text(handle("b", "debug.getConnectionState")),
            R"({"mode":"lan","pagePath":"pages/index","pagePathSupported":true,"status":"Connected"})");
  EXPECT_EQ(text(handle("c", "debug.pairings.list")),
            R"([{"deviceId":null,"expiresAt":null,"pairingId":"pp","platform":"android","projectId":"p1","state":"authenticated","transport":"lan"}])");
  EXPECT_EQ(text(handle("d", "debug.getActivePairingQr")), R"({"pairingId":"pp","platform":"android"})");
  // A live test lease on a LAN session: attached, not over USB.
  record()->lane.active = rd::ControlLane::Lease{"l1", clock->now() + 60s};
  EXPECT_EQ(text(handle("e", "debug.getAutomationStatus")), R"({"ide":false,"remote":true,"usb":false})");
  clock->advance(60s);
  EXPECT_EQ(text(handle("f", "debug.getAutomationStatus")), R"({"ide":false,"remote":false,"usb":false})");
  EXPECT_EQ(text(handle("g", "debug.listUsbMiniapps")), R"({"fenced":false,"method":"listUsbMiniapps","params":[]})");
}

TEST_F(DebugCommands, ForwardedCommandsBehindTheGatesAndTheFence) {
  EXPECT_EQ(text(handle("f1", "debug.reload")), "err:REMOTE_DEBUG_CLOSED");
  // An unknown-outcome write: the gate's runtime claim answers its text.
  auto rec = record();
  auto guard = rd::acquire_write_fence(rec->fence, "tap", json::value());
  auto ticket = rd::FenceTicket::issue(guard->context());
  ASSERT_TRUE(ticket->dispatch());
  auto const operation_id = guard->operation_id();
  guard->release();
  EXPECT_EQ(text(handle("f2", "debug.reload")), "err:" + rd::unknown_outcome_error(operation_id));
  // That operation ended result_unknown and holds the project back until a
  // close succeeds; the close also clears the fence.
  auto blocked = handle("f2b", "debug.reload");
  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ(blocked->at("accepted"), false);
  EXPECT_EQ(text(handle("fc", "debug.close")), R"({"closed":true,"status":"Closed"})");
  EXPECT_EQ(platform::json::write_sorted(rec->fence->view()), R"({"state":"idle"})");
  // A plain held write.
  auto held = rd::acquire_write_fence(rec->fence, "tap", json::value());
  EXPECT_EQ(text(handle("f3", "debug.reload")), "err:RUNTIME_BUSY");
  held->release();
  // The permit held by another command.
  live_session();
  auto permit = rec->permit.try_acquire();
  EXPECT_EQ(text(handle("f4", "debug.reload")), "err:resource_busy");
  permit.reset();
  // Through: inside a write of its own, which ends with the call.
  EXPECT_EQ(text(handle("f5", "debug.openUsbMiniapp", R"([{"appId":"a"}])")),
            R"({"fenced":true,"method":"openUsbMiniapp","params":[{"appId":"a"}]})");
  EXPECT_EQ(platform::json::write_sorted(rec->fence->view()), R"({"state":"idle"})");
  EXPECT_FALSE(rec->lane.busy);
  // The IDE's automation on the runtime: refused rather than guessed.
  run_void(set_node_available());
  EXPECT_EQ(text(handle("f6", "debug.reload")), "err:RUNTIME_STATUS_UNAVAILABLE");
}

TEST_F(DebugCommands, CloseResetsAnUnknownFenceAndRefusesStaleGenerations) {
  auto rec = record();
  rec->stage = "Unknown";
  auto guard = rd::acquire_write_fence(rec->fence, "reload", json::value());
  auto ticket = rd::FenceTicket::issue(guard->context());
  ASSERT_TRUE(ticket->dispatch());
  guard->release();
  ASSERT_TRUE(rec->fence->outcome_unknown());
  EXPECT_EQ(text(handle("c1", "debug.close")), R"({"closed":true,"status":"Closed"})");
  EXPECT_EQ(platform::json::write_sorted(rec->fence->view()), R"({"state":"idle"})");
  EXPECT_EQ(rec->stage, "Closed");
  EXPECT_FALSE(rec->closing);

  rec->request_generation_floor = 50;
  auto stale = run(route_debug_command(request("c2", "debug.close"), rec, 49));
  EXPECT_EQ(text(stale), R"({"closed":true,"executed":false,"status":"Closed"})");
}

TEST_F(DebugCommands, CloseTearsTheSessionDownAndDetachesIt) {
  auto session = live_session();
  auto rec = record();
  rec->runtime_handle = std::make_shared<rd::RuntimeRegistration>();
  auto handle_token = rec->runtime_handle->token;
  EXPECT_EQ(text(handle("c1", "debug.close")), R"({"closed":true,"status":"Closed"})");
  EXPECT_EQ(session->close_reason, "ide_close_request");
  EXPECT_TRUE(session->close_outcome.has_value());
  EXPECT_TRUE(handle_token.stop_requested());
  EXPECT_EQ(rec->session, nullptr);
  EXPECT_EQ(rec->runtime_handle, nullptr);
}

TEST_F(DebugCommands, AnUnconfirmedTeardownLeavesTheStageUnknown) {
  auto session = live_session();
  session->cleanup = TaskHandle<std::optional<std::string>>::spawn(
      io.get_executor(), [](std::string t) -> asio::awaitable<std::optional<std::string>> { co_return t; }("X_FAILED"));
  EXPECT_EQ(text(handle("c1", "debug.close")), "err:X_FAILED");
  EXPECT_EQ(record()->stage, "Unknown");
  EXPECT_EQ(record()->session, session);
  auto const ops = operations();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].state, core::OperationState::failed);
}

asio::awaitable<ApiResult<json::value>> answer_with(json::value value) { co_return value; }

//! A runtime method that takes 5 s on the hand-driven clock.
asio::awaitable<DebugOutcome> slow_method(std::shared_ptr<platform::ManualClock> clock) {
  co_await clock->wait_for(5s);
  co_return json::value("done");
}

TEST_F(DebugCommands, ACancelledCommandClosesTheRuntime) {
  struct Case {
    std::optional<std::string> cleanup_failure;
    char const* answer;
  };
  Case const cases[] = {{std::nullopt, "err:REMOTE_DEBUG_CANCELLED"},
                        {std::string("X_FAILED"), "err:REMOTE_DEBUG_CLEANUP_UNKNOWN:X_FAILED"}};
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.answer);
    auto session = live_session();
    auto clock_ref = clock;
    session->run_method = [clock_ref](std::string, json::array, std::optional<rd::WriteContext>) {
      return slow_method(clock_ref);
    };
    if (c.cleanup_failure) {
      session->cleanup = TaskHandle<std::optional<std::string>>::spawn(
          io.get_executor(),
          [](std::string t) -> asio::awaitable<std::optional<std::string>> { co_return t; }(*c.cleanup_failure));
    }
    core::OperationContext context;
    context.scope = {"p1"};
    context.resources = {core::ResourceClaim::feature(protocol::ResourceKind::remoteDebug)};
    context.cancellation = core::CancellationToken();
    auto req = request("k" + std::to_string(n++), "debug.reload");
    req.context = context;
    std::optional<DebugOutcome> out;
    asio::co_spawn(io, run_debug_command(req, std::nullopt), [&](std::exception_ptr e, DebugOutcome v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
    io.restart();
    io.poll();
    ASSERT_FALSE(out.has_value());
    context.cancellation->cancel();
    for (;;) {
      io.restart();
      io.poll();
      if (out || !clock->advance_to_next_deadline()) break;
    }
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(text(*out), c.answer);
    EXPECT_EQ(session->close_reason, "ide_close_request");
    record()->stage.clear();
    record()->session.reset();
  }
}

TEST_F(DebugCommands, CancellingTheAdmittedOperationClosesTheRuntimeAndRecordsItCleaned) {
  // The road from outside: the handler admits the command as an operation,
  // and a cancel through the operation registry reaches the running body.
  auto session = live_session();
  auto clock_ref = clock;
  session->run_method = [clock_ref](std::string, json::array, std::optional<rd::WriteContext>) {
    return slow_method(clock_ref);
  };
  std::optional<DebugOutcome> out;
  asio::co_spawn(io, handle_debug_operation(request("reload-1", "debug.reload")),
                 [&](std::exception_ptr e, DebugOutcome v) {
                   if (e) std::rethrow_exception(e);
                   out = std::move(v);
                 });
  io.restart();
  io.poll();
  ASSERT_FALSE(out.has_value());
  auto running = operations();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].state, core::OperationState::running);
  ASSERT_TRUE(host->operations->cancel(running[0].request_id).has_value());
  for (;;) {
    io.restart();
    io.poll();
    if (out || !clock->advance_to_next_deadline()) break;
  }
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(text(*out), "err:REMOTE_DEBUG_CANCELLED");
  EXPECT_EQ(session->close_reason, "ide_close_request");
  // The body's success after a requested cancellation: the registry calls
  // that "terminated", and keeps the body's value.
  auto ended = operations();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].state, core::OperationState::terminated);
  EXPECT_TRUE(ended[0].cancellation_requested);
  ASSERT_TRUE(ended[0].result.has_value());
  EXPECT_EQ(platform::json::write(*ended[0].result), R"({"cancelled":true,"cleaned":true})");
}

TEST(TimingErrorCode, UpperSnakeCodesOnly) {
  struct Case {
    std::string error;
    char const* code;
  };
  Case const cases[] = {{"REMOTE_DEBUG_CLOSED", "REMOTE_DEBUG_CLOSED"},
                        {"A", "UNKNOWN_ERROR"},
                        {"REMOTE_DEBUG_CLEANUP_UNKNOWN:X", "UNKNOWN_ERROR"},
                        {"resource_busy", "UNKNOWN_ERROR"},
                        {"AB", "AB"},
                        {"1A", "UNKNOWN_ERROR"},
                        {std::string(128, 'A'), nullptr},
                        {std::string(129, 'A'), "UNKNOWN_ERROR"}};
  for (auto const& c : cases) {
    EXPECT_EQ(timing_error_code(c.error), c.code ? std::string(c.code) : c.error) << c.error;
  }
}

TEST_F(DebugCommands, ToolCallGates) {
  // The runtime method road of the automation probe, asked only at the end.
  std::optional<json::value> answer;
  HostStandIns stand_ins;
  stand_ins.runtime_method = [&answer](std::string, std::string method, json::array, std::chrono::seconds) {
    EXPECT_EQ(method, "automation.status");
    return answer_with(*answer);
  };
  make_host(std::move(stand_ins));
  AutomationToolGroup backend;
  backend.name = "test";
  backend.tools = {"ide.page.tap"};
  ToolRequirements flags;
  backend.requirements = [&flags](std::string_view, json::object const&) { return flags; };
  backend.run = [](AutomationToolCall call) -> asio::awaitable<DebugOutcome> { co_return json::value(call.tool); };
  auto call = [&](protocol::RuntimeIdentity identity) {
    return DebugToolCall{"ide.page.tap", json::object(), identity, {backend}, std::nullopt};
  };
  auto gate = [&](protocol::RuntimeIdentity identity) {
    return text(run(gate_ide_tool_call(host, call(identity), core::CancellationToken())));
  };
  // No backend accepts.
  EXPECT_EQ(text(run(gate_ide_tool_call(host, DebugToolCall{"other", {}, id, {backend}, std::nullopt}, core::CancellationToken()))),
            "err:INVALID_AUTOMATION");
  flags.flags[ToolRequirements::kReadyRuntime] = true;
  EXPECT_EQ(gate(id), "\"ide.page.tap\"");
  auto other = id;
  other.epoch = 7;
  EXPECT_EQ(gate(other), "err:RUNTIME_NOT_FOUND");
  run_void([](std::shared_ptr<HostState> h) -> asio::awaitable<void> {
    auto access = co_await h->workspaces->workspace_for_project("p1");
    for (auto& [key, runtime] : access.engine().runtimes) runtime.compile_status = "failed";
  }(host));
  EXPECT_EQ(gate(id), "err:compile_not_ready");
  flags.flags[ToolRequirements::kReadyRuntime] = false;
  // The debug permit held: a refused admission object, not an error.
  flags.flags[ToolRequirements::kDebugPermit] = true;
  auto permit = record()->permit.try_acquire();
  auto refused = run(gate_ide_tool_call(host, call(id), core::CancellationToken()));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->at("accepted"), false);
  EXPECT_TRUE(refused->as_object().contains("workspaces"));
  EXPECT_EQ(tool_operation_result(refused), core::OperationOutcome(std::unexpected(core::OperationError::operation_failed("resource_busy"))));
  permit.reset();
  // The automation probe through the runtime method road.
  flags.flags[ToolRequirements::kDebugPermit] = false;
  flags.flags[ToolRequirements::kAutomationProbe] = true;
  run_void(set_node_available());
  struct Probe {
    char const* answer;
    char const* gate;
  };
  Probe const probes[] = {{R"({"result":{"ide":true}})", "err:RUNTIME_BUSY"},
                          {R"({"result":{"ide":false}})", "\"ide.page.tap\""},
                          {R"({"result":{}})", "err:RUNTIME_STATUS_UNAVAILABLE"},
                          {R"({"error":"node_gone"})", "err:node_gone"}};
  for (auto const& p : probes) {
    answer = *platform::json::parse(p.answer);
    EXPECT_EQ(gate(id), p.gate) << p.answer;
  }
  // A cancelled call.
  core::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(text(run(gate_ide_tool_call(host, call(id), cancelled))), "err:request_cancelled");
}

TEST(ToolOperationResult, LowerCaseUnknownOnly) {
  using core::OperationError;
  EXPECT_EQ(tool_operation_result(err("outcome unknown")),
            core::OperationOutcome(std::unexpected(OperationError::result_unknown("outcome unknown"))));
  EXPECT_EQ(tool_operation_result(err("REMOTE_DEBUG_CLEANUP_UNCONFIRMED")),
            core::OperationOutcome(std::unexpected(OperationError::operation_failed("REMOTE_DEBUG_CLEANUP_UNCONFIRMED"))));
  EXPECT_EQ(tool_operation_result(json::value(json::object{{"accepted", true}})),
            core::OperationOutcome(json::value(json::object{{"accepted", true}})));
}

TEST(VirtualDevice, ErrorMappingAndAnswers) {
  struct Case {
    char const* answer;
    char const* outcome;
  };
  Case const cases[] = {
      {R"({"error":"DEVICE_NOT_FOUND: x"})", "err:PANEL_DEVICE_UNAVAILABLE"},
      {R"({"error":"DEVICE_AUTH_REQUIRED"})", "err:PANEL_DEVICE_AUTH_REQUIRED"},
      {R"({"error":"DEVICE_SELECTION_CHANGED"})", "err:USB_IOT_DEVICE_BINDING_MISMATCH"},
      {R"({"error":"DEVICE_ID_REQUIRED"})", "err:PANEL_DEVICE_NOT_SELECTED"},
      {R"({"error":"plugin_request_limit"})", "err:plugin_request_limit"},
      {R"({"error":"plugin_busy"})", "err:VIRTUAL_DEVICE_PLUGIN_UNAVAILABLE"},
      {R"({"error":"plugin_not_running"})", "err:VIRTUAL_DEVICE_PLUGIN_UNAVAILABLE"},
      {R"({"result":[1]})", "err:INVALID_PANEL_CONTEXT"},
      {R"({})", "err:INVALID_PANEL_CONTEXT"},
      {R"({"result":{"deviceId":"d1"}})", R"({"deviceId":"d1"})"},
  };
  for (auto const& c : cases) EXPECT_EQ(text(virtual_device_answer(*platform::json::parse(c.answer))), c.outcome) << c.answer;

  struct Row {
    char const* list;
    std::optional<std::string_view> kind;
    bool has;
  };
  Row const rows[] = {
      {R"({"devices":[{"deviceId":"d1"}]})", "usb", true},
      {R"({"devices":[{"deviceId":"d1","kind":"lan"}]})", "usb", false},
      {R"({"devices":[{"deviceId":"d1","kind":"lan"}]})", std::nullopt, true},
      {R"({"devices":[{"deviceId":"d1","kind":null}]})", "usb", true},
      {R"({"devices":[{"deviceId":"d1","kind":3}]})", "usb", true},
      {R"({"devices":[{"deviceId":"d1","kind":["usb"]}]})", "usb", true},
      {R"({"devices":{"deviceId":"d1"}})", std::nullopt, false},
      {R"({"devices":[{"deviceId":"d2"}]})", std::nullopt, false},
  };
  for (auto const& r : rows) EXPECT_EQ(device_list_has(*platform::json::parse(r.list), "d1", r.kind), r.has) << r.list;
}

TEST(UsbListings, MergedIosFirst) {
  auto merged = merge_usb_listings(std::unexpected(std::string("USB_HELPER_TIMEOUT")),
                                   std::string(R"({"devices":[{"deviceId":"aoa:1:2"}],"errors":[{"platform":"usb","message":"m"}]})"));
  EXPECT_EQ(platform::json::write_sorted(merged),
            R"({"devices":[{"deviceId":"aoa:1:2"}],"errors":[{"message":"USB_HELPER_TIMEOUT","platform":"ios"},{"message":"m","platform":"usb"}]})");
  auto invalid = merge_usb_listings(std::string(R"({"devices":[{"deviceId":"i1"}]})"), std::string(R"({"devices":{}})"));
  EXPECT_EQ(platform::json::write_sorted(invalid),
            R"({"devices":[{"deviceId":"i1"}],"errors":[{"message":"USB_HELPER_INVALID_INVENTORY","platform":"usb"}]})");
}

}  // namespace
}  // namespace workspace::host

namespace workspace::host {
namespace {

TEST_F(DebugCommands, ThirtyTwoRequestsRunOnARuntimeAtOnce) {
  // A live USB session whose "status" takes 5 s: each getUsbStatus query
  // stays registered meanwhile.
  auto session = live_session();
  session->project.transport = "usb";
  auto clock_ref = clock;
  session->run_method = [clock_ref](std::string, json::array, std::optional<rd::WriteContext>) {
    return slow_method(clock_ref);
  };
  std::vector<std::optional<DebugOutcome>> outs(33);
  for (int i = 0; i < 33; ++i) {
    asio::co_spawn(io, handle_debug_operation(request(test_support::cat("h", std::to_string(i)), "debug.getUsbStatus")),
                   [&outs, i](std::exception_ptr e, DebugOutcome v) {
                     if (e) std::rethrow_exception(e);
                     outs[i] = std::move(v);
                   });
    io.restart();
    io.poll();
  }
  EXPECT_EQ(record()->requests.running(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_FALSE(outs[i].has_value()) << i;
  ASSERT_TRUE(outs[32].has_value());
  EXPECT_EQ(text(*outs[32]), "err:DEBUG_REQUEST_LIMIT");
  while (clock->advance_to_next_deadline()) {
    io.restart();
    io.poll();
  }
  io.restart();
  io.poll();
  for (int i = 0; i < 32; ++i) EXPECT_EQ(text(outs[i].value_or(err("none"))), "\"done\"") << i;
  // Once they completed, the id refused before registers and runs.
  EXPECT_EQ(text(handle("h32", "debug.getUsbStatus")), "\"done\"");
}

TEST_F(DebugCommands, AUsbStartForADeviceHeldElsewhereIsRefusedBeforeAdmission) {
  // Another project's runtime is starting on the iPhone "u1".
  protocol::RuntimeIdentity const other{"p2", "c9", protocol::ResourceKind::compiler, 1, "/tmp/p2"};
  auto holder = host->remote_debug.debug_entry(other).value();
  holder->inflight_token.emplace();
  holder->inflight_params = json::value(json::object{
      {"mode", "usb"}, {"selection", json::object{{"deviceId", "u1"}, {"platform", "ios"}}}});
  auto refused = handle("d1", "debug.start", R"(["usb",{"platform":"ios","deviceId":"u1"}])");
  ASSERT_TRUE(refused) << refused.error();
  auto const& answer = refused->as_object();
  EXPECT_EQ(answer.at("accepted"), false);
  ASSERT_TRUE(answer.contains("workspaces"));
  auto const& holders = answer.at("remoteDebug").as_array();
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].at("projectId"), "p2");
  // No operation, no start: the record of p1 saw nothing.
  EXPECT_TRUE(operations().empty());
  EXPECT_FALSE(record()->inflight_params);
  // Another device, or the same id on the other platform, is not held.
  EXPECT_EQ(text(handle("d2", "debug.start", R"(["usb",{"platform":"ios","deviceId":"u2"}])")),
            "err:REMOTE_DEBUG_DESKTOP_UNAVAILABLE");
  // Once the holder's start ended, the device is free.
  holder->inflight_token.reset();
  holder->inflight_params.reset();
  EXPECT_EQ(text(handle("d3", "debug.start", R"(["usb",{"platform":"ios","deviceId":"u1"}])")),
            "err:REMOTE_DEBUG_DESKTOP_UNAVAILABLE");
}

}  // namespace
}  // namespace workspace::host
