// The toolbar job runner in process: a host with project p1, a ready
// compiler runtime and owner O's toolbar view on it, the Node runtime a
// fake that answers per method (and may hold an answer back), Main a
// script over an in-memory main connection, and the manual clock moved on
// whenever the code under test waits on it.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/blocking_pool.hpp"
#include "support/host_project.hpp"
#include "support/main_link.hpp"
#include "support/run_task.hpp"
#include "workspace/core/operations.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/clients/releases.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/node/runtime_method_entries.hpp"
#include "workspace/host/toolbars/toolbar_dispatch.hpp"
#include "workspace/host/toolbars/toolbar_jobs.hpp"
#include "workspace/host/toolbars/toolbar_preview.hpp"

namespace workspace::host::toolbar_jobs_test {

namespace asio = boost::asio;
namespace json = boost::json;

std::string owner_token() { return std::string(16, 'O'); }
constexpr char const* kToolbarView = "view-t";

std::string shown(ApiResult<json::value> const& answer) {
  if (!answer) return std::to_string(answer.error().status) + " " + answer.error().code;
  return json::serialize(*answer);
}

class ToolbarJobs : public test_support::ProjectHostTest {
 protected:
  void SetUp() override {
    HostStandIns stand_ins;
    stand_ins.operations.node_command = [this](core::NodeStopRequest command,
                                               std::chrono::seconds) -> asio::awaitable<ApiValue> {
      auto const& payload = command.payload.as_object();
      std::string const method(payload.at("method").as_string());
      log.push_back(method + " " + json::serialize(payload.at("args")));
      if (throwing.contains(method)) throw std::runtime_error("the runtime call broke");
      if (auto held = holds.find(method); held != holds.end()) {
        auto latch = held->second;
        co_await latch->wait();
      }
      host->workspaces->registered_state("p1")->engine.release_node_execution(command.request_id);
      auto found = runtime_replies.find(method);
      co_return json::parse(found == runtime_replies.end() ? R"({"result":{}})" : found->second);
    };
    stand_ins.daemon_runtime_services = true;
    start_host("toolbar-jobs-", {}, std::move(stand_ins));
    // A preview reads the project file before it builds.
    std::ofstream(root / "p1" / "project.zolt.json") << "{}";
    open_with_runtime();
    host->operations = std::make_shared<core::Operations>(io.get_executor(), host->workspaces, clock);
    register_client(ClientRegistration{owner_token(), "instance", 1, 1, ClientRole::owner, 1, {}, {}});
    ViewRecord view;
    view.client_token = owner_token();
    view.view_id = kToolbarView;
    view.kind = ViewKind::toolbar;
    view.identity = who;
    host->desktop_clients.views().insert(view);
    main_link.open(io, *host, [this](std::string const& text) {
      auto body = json::parse(text);
      std::string op(body.at("op").as_string());
      auto const& args = body.at("args").as_array();
      if (op == "tool.project" && args.size() > 1 && args[1].is_string()) op += ":" + std::string(args[1].as_string());
      log.push_back("main " + op);
      auto found = main_replies.find(op);
      return found == main_replies.end() ? std::make_pair(200u, std::string("{}")) : found->second;
    });
  }
  void TearDown() override {
    host->shutting_down = true;
    for (auto& [method, latch] : holds) latch->set();
    settle();
    main_link.close(io);
    ProjectHostTest::TearDown();
  }

  //! Runs `task`, moving the clock on whenever everything waits on it.
  template <class T>
  T drive(asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T value) { out = std::move(value); });
    step_until([&] { return out.has_value(); });
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }
  template <class Done>
  void step_until(Done done) {
    io.restart();
    for (int i = 0; i < 20'000 && !done(); ++i) {
      io.poll();
      if (done()) break;
      if (clock->waiting() > 0 && i % 4 == 3) {
        clock->advance_to_next_deadline();
      } else {
        io.run_one_for(std::chrono::milliseconds(2));
      }
    }
  }

  //! Like `step_until`, but moves the clock on as soon as nothing can run:
  //! for paths that wait out hundreds of polls.
  template <class Done>
  void run_clock_until(Done done) {
    io.restart();
    for (int i = 0; i < 200'000 && !done(); ++i) {
      if (io.poll() > 0) continue;
      if (clock->waiting() > 0) {
        clock->advance_to_next_deadline();
      } else {
        io.run_one_for(std::chrono::milliseconds(2));
      }
    }
  }

  std::vector<core::OperationRecord> operations() {
    std::vector<core::OperationRecord> out;
    auto set = host->operations->lock_scope({"p1"});
    for (auto const& [name, queue] : set.queues()) {
      for (auto const& entry : queue->active) out.push_back(entry.record);
      for (auto const& record : queue->finished) out.push_back(record);
    }
    return out;
  }
  std::optional<core::OperationRecord> operation(std::string const& id) { return host->operations->snapshot(id); }
  std::size_t count(std::string const& entry) const { return std::count(log.begin(), log.end(), entry); }

  ToolbarCall call_of(std::string method, std::string args) {
    ToolbarCall call;
    call.host = host;
    call.client_token = owner_token();
    call.view_id = kToolbarView;
    call.identity = who;
    call.method = std::move(method);
    call.args = json::parse(args).as_array();
    return call;
  }

  std::vector<std::string> log;
  std::map<std::string, std::string> runtime_replies;
  std::map<std::string, std::shared_ptr<platform::Latch>> holds;
  //! Methods whose runtime call ends by an exception.
  std::set<std::string> throwing;
  std::map<std::string, std::pair<unsigned, std::string>> main_replies;
  test_support::MainLink main_link{io};
};

// A job started by an IDE tool call is cancelled with that call: the build
// it started is cancelled once, by its id, and the job ends cancelled.
TEST_F(ToolbarJobs, AToolCallsJobIsCancelledWithItAndItsBuildCancelledOnce) {
  runtime_replies["production.start"] = R"({"result":{"buildId":"b1"}})";
  runtime_replies["production.status"] = R"({"result":{"buildId":"b1","state":"running"}})";
  core::OperationContext tool_call;
  tool_call.cancellation = core::CancellationToken();
  auto admission = drive(invoke_toolbar(call_of("preview.getPreviewCode", "[true]"), tool_call));
  ASSERT_TRUE(admission) << admission.error().code;
  auto const id = std::string(admission->at("operation").at("requestId").as_string());
  EXPECT_EQ(admission->at("operation").at("kind"), json::value("production.preview"));
  step_until([&] { return count(R"(production.status [{"buildId":"b1"}])") >= 2; });
  ASSERT_GE(count(R"(production.status [{"buildId":"b1"}])"), 2u);
  EXPECT_EQ(count(R"(production.start [{"minify":false}])"), 1u);
  auto record = toolbars::for_project(*host, "p1");
  ASSERT_EQ(record->jobs.size(), 1u);
  auto job = record->jobs.begin()->second;
  EXPECT_EQ(job->build_id, std::optional<std::string>("b1"));

  tool_call.cancellation->cancel();
  step_until([&] { return operation(id) && operation(id)->state != core::OperationState::running; });
  auto const ended = operation(id);
  ASSERT_TRUE(ended);
  // A cancelled operation's success is recorded as its termination.
  EXPECT_EQ(ended->state, core::OperationState::terminated);
  EXPECT_EQ(json::serialize(ended->result.value_or(nullptr)), R"({"cancelled":true})");
  EXPECT_EQ(count(R"(production.cancel [{"buildId":"b1"}])"), 1u) << "one cancel for the build and the runner";
  EXPECT_TRUE(record->jobs.empty());
  EXPECT_EQ(count("main tool.upload"), 0u);
}

// The same job started by a window's view command runs on without the
// caller: its token is its own.
TEST_F(ToolbarJobs, AWindowsJobHasATokenOfItsOwn) {
  runtime_replies["production.start"] = R"({"result":{"buildId":"b1"}})";
  runtime_replies["production.status"] = R"({"result":{"buildId":"b1","state":"running"}})";
  core::OperationContext window;
  window.caller = core::OperationCaller(core::OperationOwner{owner_token(), {}});
  window.cancellation = core::CancellationToken();
  auto admission = drive(invoke_toolbar_as_owner(call_of("preview.getPreviewCode", "[true]"), window));
  ASSERT_TRUE(admission) << admission.error().code;
  auto const id = std::string(admission->at("operation").at("requestId").as_string());
  step_until([&] { return count(R"(production.status [{"buildId":"b1"}])") >= 1; });
  window.cancellation->cancel();
  auto const polls = count(R"(production.status [{"buildId":"b1"}])");
  step_until([&] { return count(R"(production.status [{"buildId":"b1"}])") >= polls + 2; });
  EXPECT_GE(count(R"(production.status [{"buildId":"b1"}])"), polls + 2) << "the job goes on";
  EXPECT_EQ(operation(id)->state, core::OperationState::running);
  EXPECT_EQ(count(R"(production.cancel [{"buildId":"b1"}])"), 0u);
  host->operations->cancel(id);
  step_until([&] { return operation(id)->state != core::OperationState::running; });
  EXPECT_EQ(json::serialize(operation(id)->result.value_or(nullptr)), R"({"cancelled":true})");
}

// A start whose answer never named a build: the job may have left a build
// running that nobody can cancel.
TEST_F(ToolbarJobs, AJobThatFailsBeforeTheBuildIdIsKnownEndsUnknownWithoutACancel) {
  runtime_replies["production.start"] = R"({"result":{"buildId":""}})";
  auto admission = drive(invoke_toolbar(call_of("release.release", R"(["1.0.0","d"])"), std::nullopt));
  ASSERT_TRUE(admission) << admission.error().code;
  auto const id = std::string(admission->at("operation").at("requestId").as_string());
  step_until([&] { return operation(id)->state != core::OperationState::running; });
  auto const ended = operation(id);
  ASSERT_TRUE(ended->error);
  EXPECT_EQ(ended->error->code, "result_unknown");
  EXPECT_EQ(ended->error->message, "production_start_cleanup_unknown");
  EXPECT_EQ(count(R"(production.start [{"minify":true}])"), 1u);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto const& e) { return e.starts_with("production.cancel"); }), 0);
}

// A view that is no longer the runtime's: the job ends at its first check
// and leaves nothing in the job map.
TEST_F(ToolbarJobs, AJobWhoseViewFailsItsCheckRegistersNothing) {
  ToolbarJobRequest request;
  request.host = host;
  request.client_token = owner_token();
  request.view_id = "no-such-view";
  request.identity = who;
  request.name = "preview";
  request.payload = json::object{{"force", true}};
  auto admission = drive(run_toolbar_job_operation(request));
  ASSERT_TRUE(admission) << admission.error().code;
  EXPECT_EQ(admission->at("accepted"), json::value(true));
  auto const id = std::string(admission->at("operation").at("requestId").as_string());
  step_until([&] { return operation(id)->state != core::OperationState::running; });
  ASSERT_TRUE(operation(id)->error);
  EXPECT_EQ(operation(id)->error->code, "operation_failed");
  EXPECT_EQ(operation(id)->error->message, "view_not_owned");
  EXPECT_TRUE(toolbars::for_project(*host, "p1")->jobs.empty());
  EXPECT_TRUE(log.empty());
}

// The fingerprint's registration: a newer run of the same scope replaces the
// entry, and an older run's clean-up leaves the newer entry alone; a
// cancelled job stops the run and is answered as cancelled.
TEST_F(ToolbarJobs, AFingerprintRunRegistersItselfUntilItEnds) {
  platform::BlockingPool pool(1, "siteward-ws");
  host->blocking_pool = &pool;
  std::ofstream(root / "p1" / "a.txt") << "a";
  auto record = toolbars::for_project(*host, "p1");
  auto const key = protocol::execution_scope_key(who);
  ToolbarJobRun run;
  run.host = host;
  run.client_token = owner_token();
  run.view_id = kToolbarView;
  run.identity = who;
  run.job = std::make_shared<core::ToolbarJob>();
  // The pool's one thread is held until the registration has been looked
  // at: the hash of a one-byte file could otherwise end, and the run with
  // it, within the poll that starts it.
  struct PoolHold {
    std::promise<void> free;
    bool freed = false;
    void release() {
      if (!std::exchange(freed, true)) free.set_value();
    }
    ~PoolHold() { release(); }
  } pool_hold;
  pool.post([held = pool_hold.free.get_future()]() mutable { held.wait(); });
  std::optional<FingerprintOutcome> first;
  asio::co_spawn(io, fingerprint_project(run, record, key), [&](std::exception_ptr, FingerprintOutcome out) {
    first = std::move(out);
  });
  io.restart();
  io.poll();
  ASSERT_TRUE(record->fingerprint_stops.contains(key)) << "registered while it runs";
  EXPECT_EQ(record->fingerprint_stops.at(key).client_token, owner_token());
  // A newer run's entry replaces it.
  core::FingerprintStop newer{"other", "view-2"};
  record->fingerprint_stops[key] = newer;
  pool_hold.release();
  // The clock stays: its only wait is the run's time limit.
  test_support::run_until(io, [&] { return first.has_value(); });
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->digest.has_value()) << first->digest.error();
  EXPECT_EQ(first->digest->size(), 64u);
  ASSERT_TRUE(record->fingerprint_stops.contains(key));
  EXPECT_EQ(record->fingerprint_stops.at(key).stop, newer.stop);
  record->fingerprint_stops.clear();
  // A run of a cancelled job: cancelled, its entry gone.
  run.job->cancel.cancel();
  auto const cancelled = test_support::run_stepped(io, fingerprint_project(run, record, key));
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_TRUE(record->fingerprint_stops.empty());
  host->blocking_pool = nullptr;
  pool.join();
}

// A build that never finishes is given up at its 600 s deadline on the host's
// clock: cancelled once, polled every 400 ms until then, and the job fails
// with the timeout.
TEST_F(ToolbarJobs, ABuildStillRunningAtItsDeadlineIsCancelledAndTimesOut) {
  runtime_replies["production.start"] = R"({"result":{"buildId":"b1"}})";
  runtime_replies["production.status"] = R"({"result":{"buildId":"b1","state":"running"}})";
  auto const started = clock->now();
  auto admission = drive(invoke_toolbar(call_of("preview.getPreviewCode", "[true]"), std::nullopt));
  ASSERT_TRUE(admission) << admission.error().code;
  auto const id = std::string(admission->at("operation").at("requestId").as_string());
  run_clock_until([&] { return operation(id) && operation(id)->state != core::OperationState::running; });
  auto const ended = operation(id);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(ended->error) << json::serialize(ended->result.value_or(nullptr));
  EXPECT_EQ(ended->error->code, "operation_failed");
  EXPECT_EQ(ended->error->message, "production_build_timeout");
  auto const waited = clock->now() - started;
  EXPECT_GE(waited, std::chrono::seconds(600)) << "not before the deadline";
  EXPECT_LT(waited, std::chrono::seconds(602));
  auto const polls = count(R"(production.status [{"buildId":"b1"}])");
  EXPECT_GE(polls, 1400u) << "about one status every 400 ms";
  EXPECT_LE(polls, 1501u);
  EXPECT_EQ(count(R"(production.cancel [{"buildId":"b1"}])"), 1u) << "the build and the runner share one cancel";
  EXPECT_TRUE(toolbars::for_project(*host, "p1")->jobs.empty());
  EXPECT_EQ(count("main tool.upload"), 0u);
}

// A supervision that dies on the way (its task ended by an exception) leaves
// no job behind: the entry goes, the job's token fires, its settlement is
// recorded and the build it started is cancelled once.
TEST_F(ToolbarJobs, AnAbandonedJobIsCleanedUpAndItsBuildCancelled) {
  runtime_replies["production.start"] = R"({"result":{"buildId":"b1"}})";
  runtime_replies["production.status"] = R"({"result":{"buildId":"b1","state":"running"}})";
  auto admission = drive(invoke_toolbar(call_of("preview.getPreviewCode", "[true]"), std::nullopt));
  ASSERT_TRUE(admission) << admission.error().code;
  auto const id = std::string(admission->at("operation").at("requestId").as_string());
  step_until([&] { return count(R"(production.status [{"buildId":"b1"}])") >= 1; });
  auto record = toolbars::for_project(*host, "p1");
  ASSERT_EQ(record->jobs.size(), 1u);
  auto const job = record->jobs.begin()->second;
  throwing.insert("production.status");
  step_until([&] {
    return operation(id) && operation(id)->state != core::OperationState::running && job->cancel_outcome->done.is_set();
  });
  ASSERT_TRUE(operation(id));
  ASSERT_TRUE(operation(id)->error);
  EXPECT_EQ(operation(id)->error->code, "result_unknown");
  EXPECT_TRUE(record->jobs.empty());
  EXPECT_TRUE(job->cancel.is_cancelled());
  EXPECT_EQ(job->settlement, std::optional<std::string>("production_request_cancelled"));
  EXPECT_TRUE(job->settled.is_set());
  EXPECT_EQ(count(R"(production.cancel [{"buildId":"b1"}])"), 1u);
}

// A fingerprint still running at 120 s on the host's clock is told to stop
// and answered "hash_timeout", not cancelled; its entry goes.
TEST_F(ToolbarJobs, AFingerprintOutlastingItsLimitIsStoppedAndTimesOut) {
  platform::BlockingPool pool(1, "siteward-ws");
  host->blocking_pool = &pool;
  // The pool's one thread is busy until released: the fingerprint waits.
  std::promise<void> release;
  pool.post([busy = release.get_future().share()] { busy.wait(); });
  auto record = toolbars::for_project(*host, "p1");
  auto const key = protocol::execution_scope_key(who);
  ToolbarJobRun run;
  run.host = host;
  run.client_token = owner_token();
  run.view_id = kToolbarView;
  run.identity = who;
  run.job = std::make_shared<core::ToolbarJob>();
  std::optional<FingerprintOutcome> out;
  asio::co_spawn(io, fingerprint_project(run, record, key), [&](std::exception_ptr, FingerprintOutcome value) {
    out = std::move(value);
  });
  test_support::run_until(io, [&] { return clock->waiting() > 0; });
  bool const registered = record->fingerprint_stops.contains(key);
  auto const stop = registered ? record->fingerprint_stops.at(key).stop : nullptr;
  clock->advance(std::chrono::seconds(119));
  // Everything that can run at 119 s runs.
  io.restart();
  while (io.poll() > 0) {
  }
  bool const early = out.has_value();
  bool const stopped_early = stop && stop->load();
  clock->advance(std::chrono::seconds(1));
  test_support::run_until(io, [&] { return stop && stop->load(); });
  bool const stopped = stop && stop->load();
  release.set_value();
  test_support::run_until(io, [&] { return out.has_value(); });
  host->blocking_pool = nullptr;
  pool.join();
  EXPECT_TRUE(registered);
  EXPECT_FALSE(early) << "still waiting at 119 s";
  EXPECT_FALSE(stopped_early);
  EXPECT_TRUE(stopped) << "told to stop at 120 s";
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->cancelled);
  ASSERT_FALSE(out->digest.has_value());
  EXPECT_EQ(out->digest.error(), "hash_timeout");
  EXPECT_FALSE(record->fingerprint_stops.contains(key));
}

}  // namespace workspace::host::toolbar_jobs_test
