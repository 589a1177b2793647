// Control of a running run in process: the one rule that applies a
// permission switch's outcome, the switch's completion against a real
// store (run row, session row, event, the reply sent once), the waits that
// turn a lost reply into an unknown outcome, a cancel whose "stopping"
// cannot be stored, and the drive loop against a scripted driver: its
// control side (steers that are never answered, answers taken and never
// written, an internal question's wait, the end of a run whose driver holds
// on to its commands) and the events it appends together, with the host's
// clock moved by hand.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host/runs/run_control.hpp"
#include "agent/host/runs/run_engine.hpp"
#include "agent/point/records/event_reads.hpp"
#include "agent/point/records/run_events.hpp"
#include "agent/point/records/runs.hpp"
#include "platform/async_lock.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/net/request.hpp"
#include "platform/net/response.hpp"
#include "platform/race.hpp"
#include "support/run_task.hpp"
#include "support/text.hpp"
#include "unit/agent_host/run_bounded.hpp"
#include "unit/agent_host/scripted_session.hpp"
#include "unit/agent_point/run_store_support.hpp"
#include "unit/agent_point/support.hpp"

namespace agent::host {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace agent_point_test;
using namespace std::chrono_literals;
using ControlOutcome = adapter::PermissionSwitchOutcome;

using agent_host_test::run_bounded;

//! A state with one switch in flight: request "s1" at revision 3.
RunPermissionState control_switching_state(platform::Clock::time_point now) {
  RunPermissionState state;
  state.startup_mode = "manual";
  state.in_flight_request_id = "s1";
  state.requested_mode = "plan";
  state.revision = 3;
  state.switch_deadline = now + 10s;
  state.effective_mode = "manual";
  state.persisted = true;
  return state;
}

TEST(ApplyPermissionOutcome, OnlyTheSwitchInFlightAtItsRevisionIsApplied) {
  platform::Clock::time_point const now{};
  struct Case {
    char const* label;
    std::string request_id;
    std::int64_t revision;
    ControlOutcome outcome;
    bool applied;
    std::optional<std::string> effective;
    std::optional<std::pair<std::string, std::string>> error;
    std::optional<bool> persisted;
  };
  for (auto const& c : std::vector<Case>{
           {"another request", "s2", 3, ControlOutcome::confirmed("plan", "plan"), false, "manual", std::nullopt, true},
           {"one revision lower", "s1", 2, ControlOutcome::confirmed("plan", "plan"), false, "manual", std::nullopt, true},
           {"confirmed at its revision", "s1", 3, ControlOutcome::confirmed("plan", "plan"), true, "plan", std::nullopt,
            std::nullopt},
           {"rejected keeps the effective mode", "s1", 3, ControlOutcome::rejected("busy", "later"), true, "manual",
            std::pair(std::string("busy"), std::string("later")), true},
           {"unknown has an empty message", "s1", 4, ControlOutcome::unknown("permission_switch_outcome_unknown"), true,
            "manual", std::pair(std::string("permission_switch_outcome_unknown"), std::string()), true},
       }) {
    SCOPED_TRACE(c.label);
    auto state = control_switching_state(now);
    EXPECT_EQ(apply_permission_outcome(state, c.request_id, c.revision, c.outcome), c.applied);
    EXPECT_EQ(state.effective_mode, c.effective);
    EXPECT_EQ(state.error, c.error);
    EXPECT_EQ(state.persisted, c.persisted);
    EXPECT_EQ(state.switch_in_flight(now), !c.applied);
    if (c.applied) {
      EXPECT_FALSE(state.requested_mode.has_value());
      EXPECT_EQ(state.revision, c.revision);
    }
  }
  // Past its deadline a switch no longer counts as in flight, but its
  // outcome still applies while its request id is set.
  auto late = control_switching_state(now);
  EXPECT_FALSE(late.switch_in_flight(now + 10s));
  EXPECT_TRUE(apply_permission_outcome(late, "s1", 3, ControlOutcome::confirmed("plan", "plan")));
  RunPermissionState idle;
  EXPECT_FALSE(apply_permission_outcome(idle, "s1", 0, ControlOutcome::confirmed("plan", "plan")));
}

class RunControl : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = point::open_agent_store(request_for(dir_.path(), recorder_));
    ASSERT_TRUE(opened.has_value()) << opened.error().details;
    store_ = *opened;
    state_ = std::make_shared<AgentHostState>();
    state_->store = store_;
    state_->instance_id = "instance-1";
    state_->clock = clock_;
    auto db = open_db(store_->paths.database);
    seed_run(db, kRun, "running", 0);
    auto done = db.run("UPDATE sessions SET provider='claude_code',permission_mode='manual',provider_revision=5");
    ASSERT_TRUE(done.has_value()) << done.error().details;
  }

  std::shared_ptr<LiveRunState> live(std::string run_id) {
    auto made = new_live_run(kSession, std::nullopt, "req", "hi", store_, std::nullopt, {}, "manual");
    made->run_id = std::move(run_id);
    made->permission = control_switching_state(clock_->now());
    return made;
  }

  std::vector<bj::value> stored(std::string const& run_id) {
    auto events = point::read_run_events_after(*store_, run_id, 0);
    EXPECT_TRUE(events.has_value());
    std::vector<bj::value> out;
    if (events) {
      for (auto& event : *events) out.push_back(event.event.data);
    }
    return out;
  }

  template <class T>
  T column(std::string const& sql) {
    auto db = open_db(store_->paths.database);
    auto value = db.query_value<T>(sql);
    EXPECT_TRUE(value.has_value()) << sql;
    return value.value_or(T{});
  }

  TempDir dir_;
  Recorder recorder_;
  std::shared_ptr<point::PointStore> store_;
  std::shared_ptr<AgentHostState> state_;
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  asio::io_context io_;
  platform::BlockingPool pool_{2, ""};
};

TEST_F(RunControl, ACompletedSwitchIsWrittenRecordedAndAnsweredOnce) {
  struct Case {
    char const* label;
    std::string request_id;
    std::int64_t revision;
    std::int64_t provider_revision;
    ControlOutcome outcome;
    // What follows: the run row's effective mode, the session's mode and
    // provider revision, the event's status and error, the live persisted flag.
    std::string run_effective;
    std::string session_mode;
    std::int64_t session_revision;
    std::optional<std::string> status;
    std::optional<std::string> error;
    std::optional<bool> persisted;
    // The live effective mode after it (when given), and whether the
    // switch "s1" still waits for its outcome meanwhile.
    std::optional<std::string> effective = std::nullopt;
    bool s1_pending = true;
  };
  for (auto const& c : std::vector<Case>{
           {"confirmed", "s1", 3, 5, ControlOutcome::confirmed("plan", "plan"), "plan", "plan", 6, "confirmed", std::nullopt,
            true},
           {"confirmed after the session changed", "s1", 3, 4, ControlOutcome::confirmed("plan", "plan"), "plan", "manual",
            5, "confirmed", std::nullopt, false},
           {"rejected with a message", "s1", 3, 5, ControlOutcome::rejected("busy", "later"), "", "manual", 5, "rejected",
            "later", true},
           {"rejected without one", "s1", 3, 5, ControlOutcome::rejected("control_unavailable"), "", "manual", 5,
            "rejected", "control_unavailable", true},
           {"unknown", "s1", 3, 5, ControlOutcome::unknown("permission_switch_outcome_unknown"), "", "manual", 5, "unknown",
            "permission_switch_outcome_unknown", true},
           // A switch that "s1" replaced: only a confirmation counts, as the
           // mode the program is in; the session is left to "s1" while it
           // waits, and written when no switch does.
           {"stale: a confirmation of another request", "s9", 3, 5, ControlOutcome::confirmed("plan", "plan"), "plan",
            "manual", 5, "confirmed", std::nullopt, true, "plan"},
           {"stale: a confirmation at an older revision", "s1", 2, 5, ControlOutcome::confirmed("plan", "plan"), "plan",
            "manual", 5, "confirmed", std::nullopt, true, "plan"},
           {"stale: a rejection", "s0", 2, 5, ControlOutcome::rejected("busy", "later"), "", "manual", 5, std::nullopt,
            std::nullopt, true, "manual"},
           {"stale: an unknown outcome", "s0", 2, 5, ControlOutcome::unknown("permission_switch_outcome_unknown"), "",
            "manual", 5, std::nullopt, std::nullopt, true, "manual"},
           {"stale: a confirmation while no switch waits", "s0", 2, 5, ControlOutcome::confirmed("plan", "plan"), "plan",
            "plan", 6, "confirmed", std::nullopt, true, "plan", false},
           {"stale: such a confirmation after the session changed", "s0", 2, 4, ControlOutcome::confirmed("plan", "plan"),
            "plan", "manual", 5, "confirmed", std::nullopt, false, "plan", false},
       }) {
    SCOPED_TRACE(c.label);
    {
      auto db = open_db(store_->paths.database);
      ASSERT_TRUE(db.run("UPDATE runs SET permission_effective='',permission_revision=0").has_value());
      ASSERT_TRUE(db.run("UPDATE sessions SET permission_mode='manual',provider_revision=5").has_value());
    }
    auto run = live(kRun);
    if (!c.s1_pending) {
      // "s1" was settled, rejected: no switch waits for its outcome.
      run->permission.in_flight_request_id.reset();
      run->permission.requested_mode.reset();
      run->permission.switch_deadline.reset();
      run->permission.error = std::pair(std::string("busy"), std::string());
    }
    auto const before = stored(kRun).size();
    // Each case's run goes on from the events the earlier cases stored.
    run->log.last_sequence = before;
    auto reply = std::make_shared<adapter::SwitchReply>();
    RunPermissionSwitchCommand request{c.request_id, "plan", c.revision, c.provider_revision, reply};
    RunServices services{state_, &pool_};
    auto done = run_bounded(io_, complete_permission_switch(services, run, request, c.outcome));
    ASSERT_TRUE(done.has_value());
    ASSERT_TRUE(reply->value.has_value());
    EXPECT_EQ(reply->value->kind, c.outcome.kind);
    EXPECT_EQ(column<std::string>("SELECT permission_effective FROM runs"), c.run_effective);
    // The row's revision stays the state's, never one a later switch passed.
    if (!c.run_effective.empty()) {
      EXPECT_EQ(column<std::int64_t>("SELECT permission_revision FROM runs"), 3);
    }
    if (c.effective) {
      EXPECT_EQ(run->permission.effective_mode, c.effective);
    }
    // A stale outcome leaves the switch that waits, and the revision, alone.
    if (c.request_id != "s1" || c.revision < 3) {
      EXPECT_EQ(run->permission.in_flight_request_id, c.s1_pending ? std::optional<std::string>("s1") : std::nullopt);
      EXPECT_EQ(run->permission.revision, 3);
    }
    EXPECT_EQ(column<std::string>("SELECT permission_mode FROM sessions"), c.session_mode);
    EXPECT_EQ(column<std::int64_t>("SELECT provider_revision FROM sessions"), c.session_revision);
    auto const events = stored(kRun);
    EXPECT_EQ(events.size(), before + (c.status ? 1 : 0));
    if (c.status && events.size() == before + 1) {
      auto const& event = events.back().as_object();
      EXPECT_EQ(event.at("type"), "permission_switch");
      EXPECT_EQ(event.at("status"), bj::value(*c.status));
      EXPECT_EQ(event.at("revision"), c.revision);
      if (c.error) {
        EXPECT_EQ(event.at("error"), bj::value(*c.error));
      } else {
        EXPECT_TRUE(!event.contains("error") || event.at("error").is_null());
      }
      if (c.outcome.kind == ControlOutcome::Kind::confirmed) {
        EXPECT_EQ(event.at("native_mode"), "plan");
      }
    }
    EXPECT_EQ(run->permission.persisted, c.persisted);
    if (c.persisted == false) {
      ASSERT_TRUE(run->permission.error.has_value());
      EXPECT_EQ(run->permission.error->first, "session_changed");
      EXPECT_EQ(run->permission.error->second, "the session selection changed while the switch was in flight");
    }
  }
}

TEST_F(RunControl, AFailingEventAppendSendsNoOutcome) {
  // The run's rows do not exist: its event cannot be stored.
  auto run = live("44444444-4444-4444-8444-444444444444");
  auto reply = std::make_shared<adapter::SwitchReply>();
  RunPermissionSwitchCommand request{"s1", "plan", 3, 5, reply};
  RunServices services{state_, &pool_};
  auto done = run_bounded(io_, complete_permission_switch(services, run, request, ControlOutcome::rejected("busy")));
  EXPECT_FALSE(done.has_value());
  EXPECT_FALSE(reply->value.has_value());
  EXPECT_TRUE(reply->dropped);
}

TEST_F(RunControl, LostRepliesAreUnknownOutcomes) {
  auto switched = std::make_shared<adapter::SwitchReply>();
  switched->drop();
  auto outcome = run_bounded(io_, await_permission_switch_reply(switched));
  EXPECT_EQ(outcome.kind, ControlOutcome::Kind::unknown);
  EXPECT_EQ(outcome.code, "permission_switch_outcome_unknown");

  auto steered = std::make_shared<adapter::CommandReply>();
  steered->drop();
  auto steer = run_bounded(io_, await_steer_reply(steered));
  ASSERT_FALSE(steer.has_value());
  EXPECT_EQ(steer.error().code, "steer_outcome_unknown");
  EXPECT_EQ(steer.error().phase, "control");
}

TEST_F(RunControl, ACancelWhoseStoppingCannotBeStoredStillCancels) {
  auto run = live("55555555-5555-4555-8555-555555555555");
  register_live_run(state_->gate_state, run);
  RunServices services{state_, &pool_};
  auto view = run_bounded(io_, cancel_run(services, run->run_id));
  ASSERT_FALSE(view.has_value());
  EXPECT_EQ(view.error().status, 500u);
  EXPECT_EQ(view.error().code, "point_storage_error");
  EXPECT_TRUE(run->cancel->is_set());
  EXPECT_TRUE(state_->gate_state.storage_failed);
  // A second cancel records nothing and answers the view.
  auto again = run_bounded(io_, cancel_run(services, run->run_id));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->at("cancel_requested"), true);
  EXPECT_EQ(again->at("permission").at("switch_in_flight"), true);
  auto unknown = run_bounded(io_, cancel_run(services, "66666666-6666-4666-8666-666666666666"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().status, 404u);
}

// ---- the drive loop's control side, against a scripted driver ---------------------------

using SteerAnswer = std::expected<bj::object, HostApiError>;

asio::awaitable<void> control_loop_call(platform::net::Handler handler, std::shared_ptr<platform::net::Request> request,
                                        std::shared_ptr<std::optional<platform::net::Response>> out) {
  *out = co_await handler(*request);
}

//! The call, given up when `gone` is set (as the server drops the handler
//! of a request whose client left).
asio::awaitable<void> control_loop_call_until(platform::net::Handler handler, std::shared_ptr<platform::net::Request> request,
                                              std::shared_ptr<std::optional<platform::net::Response>> out,
                                              std::shared_ptr<platform::Latch> gone) {
  auto call = control_loop_call(std::move(handler), std::move(request), out);
  auto left = gone->wait();
  (void)co_await platform::race(std::move(call), std::move(left));
}

// One run of the session driven by `drive_run_session` over a scripted
// driver. Nothing here waits out a bound in real time: the io context is
// stepped until a condition holds, and the host's clock is moved by hand.
class RunControlLoop : public RunControl {
 protected:
  static constexpr char const* kLoopSession = "77777777-7777-4777-8777-777777777777";

  void SetUp() override {
    RunControl::SetUp();
    auto db = open_db(store_->paths.database);
    auto done = db.run(
        "INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at,permission_mode,"
        "provider_revision) VALUES(?,'p2','claude_code','t','/w',9,1,1,'manual',5)",
        kLoopSession);
    ASSERT_TRUE(done.has_value()) << done.error().details;
  }

  //! A new run of the session and a new driver for it (not started).
  void begin_run() {
    driver_ = std::make_shared<scripted_session::ScriptedDriver>();
    loop_done_ = false;
    run_ = new_live_run(kLoopSession, std::nullopt, platform::crypto::uuid_v4(), "hi", store_, std::nullopt, {},
                        "manual");
    point::NewRun rows;
    rows.run_id = run_->run_id;
    rows.session_id = kLoopSession;
    rows.request_id = run_->request_id;
    rows.prompt = "hi";
    auto created = point::create_run(*store_, rows);
    ASSERT_TRUE(created.has_value()) << created.error().code << " " << created.error().details;
    register_live_run(state_->gate_state, run_);
    driver_->run_id = run_->run_id;
  }

  //! Starts the run's drive loop and steps until its input is written.
  void start() {
    if (!run_) begin_run();
    auto session = scripted_session::start_scripted_session(io_.get_executor(), driver_);
    PreparedRunSession prepared{std::move(session), false, "hi", std::nullopt};
    asio::co_spawn(io_, drive_run_session(services(), run_, std::move(prepared)), [this](std::exception_ptr error) {
      EXPECT_FALSE(error);
      loop_done_ = true;
    });
    step_until([&] { return driver_->shared->input_written && driver_->shared->turn_taken; });
    ASSERT_TRUE(driver_->shared->input_written);
  }

  RunServices services() { return RunServices{state_, &pool_}; }

  template <class Done>
  void step_until(Done done) {
    test_support::run_until(io_, done);
  }

  //! Starts a steer as the route would; its answer lands in the result.
  std::shared_ptr<std::optional<SteerAnswer>> steer(std::string prompt) {
    auto out = std::make_shared<std::optional<SteerAnswer>>();
    asio::co_spawn(io_, steer_run(services(), run_->run_id, std::move(prompt), platform::crypto::uuid_v4()),
                   [out](std::exception_ptr error, SteerAnswer answer) {
                     EXPECT_FALSE(error);
                     *out = std::move(answer);
                   });
    return out;
  }

  std::shared_ptr<platform::net::Request> post(std::string target, std::vector<std::pair<std::string, std::string>> params,
                                     std::string body) {
    auto request = std::make_shared<platform::net::Request>("POST", std::move(target));
    request->headers().add("Content-Type", "application/json");
    request->set_path_params(std::move(params));
    request->set_body(std::move(body));
    return request;
  }

  std::shared_ptr<std::optional<platform::net::Response>> call(platform::net::Handler handler, std::shared_ptr<platform::net::Request> request) {
    auto out = std::make_shared<std::optional<platform::net::Response>>();
    asio::co_spawn(io_, control_loop_call(std::move(handler), std::move(request), out), asio::detached);
    return out;
  }

  //! The stored events of the run with `type` (adapter events by their
  //! data's type).
  //! Every stored event of the run (the store reads them a page at a time).
  std::vector<bj::value> stored_all() {
    std::vector<bj::value> events;
    for (;;) {
      auto page = point::read_run_events_after(*store_, run_->run_id, static_cast<std::int64_t>(events.size()));
      EXPECT_TRUE(page.has_value());
      if (!page || page->empty()) break;
      for (auto& event : *page) events.push_back(std::move(event.event.data));
    }
    return events;
  }

  //! The data of the run's stored adapter events, in order.
  std::vector<bj::object> stored_of_adapter() {
    std::vector<bj::object> out;
    for (auto& event : stored_all()) {
      if (event.at("type") == "adapter") out.push_back(event.at("event").at("data").as_object());
    }
    return out;
  }

  std::vector<bj::object> stored_of(std::string const& type) {
    auto const events = stored_all();
    std::vector<bj::object> out;
    for (auto& event : events) {
      auto const& object = event.as_object();
      if (object.at("type") == bj::value(type)) out.push_back(object);
      if (object.at("type") == "adapter" && object.at("event").at("data").at("type") == bj::value(type)) {
        out.push_back(object.at("event").at("data").as_object());
      }
    }
    return out;
  }

  std::string body_of(std::optional<platform::net::Response> const& response) {
    auto const* text = response ? response->text_body() : nullptr;
    return text ? *text : std::string();
  }

  std::string run_status() { return column<std::string>("SELECT status FROM runs WHERE id='" + run_->run_id + "'"); }

  std::shared_ptr<scripted_session::ScriptedDriver> driver_;
  std::shared_ptr<LiveRunState> run_;
  bool loop_done_ = false;
};

// Sixteen steers are handed on and never answered; the seventeenth waits in
// the run's channel until one of them completes; once sixteen more wait
// there, the next is refused and recorded. When the session ends, what its
// driver dropped is an unknown outcome and what still waited in the channel
// was never delivered: every request is recorded and answered.
TEST_F(RunControlLoop, SteersBeyondSixteenWaitAndEveryOneEndsRecordedAndAnswered) {
  start();
  std::vector<std::shared_ptr<std::optional<SteerAnswer>>> handed;
  for (int i = 0; i < 16; ++i) handed.push_back(steer("steer " + std::to_string(i)));
  step_until([&] { return driver_->shared->steers.size() == 16; });
  ASSERT_EQ(driver_->shared->steers.size(), 16u);

  auto seventeenth = steer("the seventeenth");
  step_until([&] { return run_->steer_channel.queue.size() == 1; });
  ASSERT_EQ(run_->steer_channel.queue.size(), 1u);
  io_.poll();
  EXPECT_EQ(driver_->shared->steers.size(), 16u);
  EXPECT_FALSE(seventeenth->has_value());

  // One completes (whichever reached the driver first): the waiting one is
  // handed on in its place.
  ASSERT_TRUE(driver_->accept_steer());
  auto const answered = [&] {
    return std::find_if(handed.begin(), handed.end(), [](auto const& answer) { return answer->has_value(); });
  };
  step_until([&] { return answered() != handed.end() && run_->steer_channel.queue.empty(); });
  ASSERT_NE(answered(), handed.end());
  auto const accepted = *answered();
  handed.erase(answered());
  ASSERT_TRUE(accepted->value().has_value());
  EXPECT_EQ(accepted->value()->at("status"), "accepted");
  EXPECT_EQ(driver_->shared->steers.size(), 16u);
  EXPECT_EQ(driver_->shared->steers.back().text, "the seventeenth");

  // A full channel refuses at once.
  std::vector<std::shared_ptr<std::optional<SteerAnswer>>> queued;
  for (int i = 0; i < 16; ++i) queued.push_back(steer("queued " + std::to_string(i)));
  step_until([&] { return run_->steer_channel.queue.size() == 16; });
  auto refused = steer("one too many");
  step_until([&] { return refused->has_value(); });
  ASSERT_TRUE(refused->has_value());
  ASSERT_FALSE(refused->value().has_value());
  EXPECT_EQ(refused->value().error().status, 429u);
  EXPECT_EQ(refused->value().error().code, "control_unavailable");

  driver_->end();
  step_until([&] { return loop_done_; });
  ASSERT_TRUE(loop_done_);
  handed.push_back(seventeenth);
  // What waited in the run's channel never reached the program: either the
  // loop handed it to the closed session ("steer") or completed it itself
  // after the session's events ended ("control"), whichever it saw first.
  struct Group {
    char const* label;
    std::vector<std::shared_ptr<std::optional<SteerAnswer>>> answers;
    char const* code;
    std::vector<std::string> phases;
  };
  for (auto const& g : {Group{"handed on, dropped by the driver", handed, "steer_outcome_unknown", {"control"}},
                        Group{"still in the channel", queued, "run_not_active", {"control", "steer"}}}) {
    SCOPED_TRACE(g.label);
    for (auto const& answer : g.answers) {
      ASSERT_TRUE(answer->has_value());
      ASSERT_FALSE(answer->value().has_value());
      auto const& error = answer->value().error();
      EXPECT_EQ(error.status, 409u);
      EXPECT_EQ(error.code, g.code);
      ASSERT_TRUE(error.adapter_error.has_value());
      EXPECT_NE(std::find(g.phases.begin(), g.phases.end(), error.adapter_error->phase), g.phases.end())
          << error.adapter_error->phase;
    }
  }
  std::map<std::string, int> statuses;
  for (auto const& steering : stored_of("steering")) ++statuses[std::string(steering.at("status").as_string())];
  EXPECT_EQ(statuses, (std::map<std::string, int>{{"accepted", 1},
                                                  {"control_unavailable", 1},
                                                  {"run_not_active", 16},
                                                  {"steer_outcome_unknown", 16}}));
  EXPECT_EQ(stored_of("steering_requested").size(), 34u);
  EXPECT_EQ(run_->steering_requests.size(), 34u);
  EXPECT_EQ(run_status(), "completed");
}

// The driver takes the answer off its channel and never writes it. The
// route gives up after its own wait (or when the run drops the reply); the
// run is stopped once the delivery bound has passed. An approval answer is
// recorded before its delivery whatever becomes of it.
TEST_F(RunControlLoop, AnAnswerTheDriverTakesButNeverWritesStopsTheRunAtItsBound) {
  struct Case {
    char const* label;
    bool approval;
    // When the route answers and when the run is stopped, from the hand-over.
    std::chrono::seconds route_answers;
    std::chrono::seconds run_stopped;
    unsigned status;
    char const* code;
  };
  for (auto const& c : {Case{"approval", true, 5s, 5s, 504, "approval_outcome_unknown"},
                        Case{"question", false, 10s, 15s, 409, "question_rejected"}}) {
    SCOPED_TRACE(c.label);
    begin_run();
    driver_->take_approvals = c.approval;
    driver_->take_questions = !c.approval;
    start();
    std::shared_ptr<std::optional<platform::net::Response>> answer;
    if (c.approval) {
      protocol::ApprovalRequested requested;
      requested.request_id = "a1";
      requested.native_item_id = "n1";
      requested.kind = "command";
      driver_->emit(protocol::EventData{std::move(requested)});
      step_until([&] { return run_->log_view.pending_approvals.contains("a1"); });
      answer = call(answer_approval_handler(services()),
                    post("/api/runs/x/approvals/a1", {{"id", run_->run_id}, {"request_id", "a1"}},
                         R"({"decision":"accept"})"));
    } else {
      protocol::QuestionRequested requested;
      requested.request_id = "q1";
      requested.native_item_id = "n1";
      requested.title = "Pick?";
      requested.fields.push_back(protocol::QuestionField{"k", "k", std::nullopt, "string", false, {}, true});
      driver_->emit(protocol::EventData{std::move(requested)});
      step_until([&] { return run_->log_view.pending_questions.contains("q1"); });
      answer = call(answer_native_question_handler(services()),
                    post("/api/runs/x/questions/q1", {{"id", run_->run_id}, {"request_id", "q1"}},
                         R"({"answers":{"k":"yes"}})"));
    }
    step_until([&] { return driver_->taken.size() == 1; });
    ASSERT_EQ(driver_->taken.size(), 1u);
    if (c.approval) {
      auto const recorded = stored_of("response_recorded");
      ASSERT_EQ(recorded.size(), 1u);
      EXPECT_EQ(recorded[0].at("request_id"), "a1");
      EXPECT_EQ(recorded[0].at("accepted"), true);
    }
    auto const handed_at = clock_->now();
    auto const advance_to = [&](std::chrono::seconds from_handover) {
      clock_->advance(handed_at + from_handover - clock_->now());
    };
    // Just short of the first bound nothing has happened.
    advance_to(std::min(c.route_answers, c.run_stopped) - 1s);
    io_.poll();
    EXPECT_FALSE(answer->has_value());
    EXPECT_FALSE(run_->cancel->is_set() || driver_->shared->stop);

    advance_to(c.route_answers);
    step_until([&] { return answer->has_value(); });
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ((*answer)->status, c.status);
    EXPECT_NE(body_of(*answer).find(c.code), std::string::npos) << body_of(*answer);
    if (c.run_stopped > c.route_answers) {
      // The route has given up; the run still waits for its delivery.
      io_.poll();
      EXPECT_FALSE(driver_->shared->stop);
      advance_to(c.run_stopped);
    }
    step_until([&] { return loop_done_; });
    ASSERT_TRUE(loop_done_);
    EXPECT_TRUE(driver_->shared->stop);
    EXPECT_EQ(run_status(), "cancelled");
  }
}

// Main's question: unanswered, it expires after 300 s on the host's clock
// (504, and the run's stream says so); a request given up in the middle of
// its wait (its client left) leaves no waiter behind and expires the
// question all the same.
TEST_F(RunControlLoop, AnInternalQuestionExpiresAtItsBoundOrWhenItsRequestIsGivenUp) {
  start();
  auto const body = std::string(R"({"session_id":")") + kLoopSession +
                    R"(","namespace":"instance-1","title":"Go on?","fields":[{"key":"k","title":"K","kind":"string"}]})";
  struct Case {
    char const* label;
    bool client_leaves;
  };
  for (auto const& c : {Case{"300 s without an answer", false}, Case{"the client leaves", true}}) {
    SCOPED_TRACE(c.label);
    auto const expired_before = stored_of("question_expired").size();
    auto out = std::make_shared<std::optional<platform::net::Response>>();
    auto gone = std::make_shared<platform::Latch>();
    bool call_over = false;
    asio::co_spawn(io_,
                   control_loop_call_until(ask_question_handler(services()), post("/api/internal/questions", {}, body),
                                           out, gone),
                   [&](std::exception_ptr) { call_over = true; });
    step_until([&] { return run_->question_waiters.size() == 1 && run_->log_view.pending_questions.size() == 1; });
    ASSERT_EQ(run_->question_waiters.size(), 1u);
    auto const asked_at = clock_->now();
    if (c.client_leaves) {
      gone->set();
    } else {
      clock_->advance(300s - 1ms);
      io_.poll();
      EXPECT_FALSE(out->has_value());
      clock_->advance(1ms);
    }
    step_until([&] {
      return call_over && run_->question_waiters.empty() && run_->log_view.pending_questions.empty() &&
             stored_of("question_expired").size() == expired_before + 1;
    });
    EXPECT_TRUE(call_over);
    EXPECT_TRUE(run_->question_waiters.empty());
    EXPECT_TRUE(run_->log_view.pending_questions.empty());
    EXPECT_EQ(stored_of("question_expired").size(), expired_before + 1);
    if (c.client_leaves) {
      EXPECT_FALSE(out->has_value());
      EXPECT_EQ(clock_->now(), asked_at);
    } else {
      ASSERT_TRUE(out->has_value());
      EXPECT_EQ((*out)->status, 504u);
      EXPECT_NE(body_of(*out).find("question_expired"), std::string::npos);
    }
  }
  driver_->end();
  step_until([&] { return loop_done_; });
  EXPECT_TRUE(loop_done_);
}

// A driver that keeps its commands past its end: the end of the run waits
// for them on the host's clock only, then gives them up, so each steer and
// switch is still recorded and answered as an unknown outcome. Moving the
// clock by hand is all it takes.
TEST_F(RunControlLoop, TheEndOfARunGivesUpCommandsItsDriverKeepsOnTheHostsClock) {
  begin_run();
  driver_->hold_after_end = true;
  start();
  auto first = steer("one");
  auto second = steer("two");
  step_until([&] { return driver_->shared->steers.size() == 2; });
  auto switched = std::make_shared<adapter::SwitchReply>();
  ASSERT_TRUE(run_->send_control(run_->switch_channel,
                                 RunPermissionSwitchCommand{"s1", "plan", run_->permission.revision, 5, switched}));
  step_until([&] { return driver_->shared->permission_switches.size() == 1; });

  driver_->end();
  step_until([&] { return driver_->ended && clock_->waiting() > 0; });
  ASSERT_TRUE(driver_->ended);
  auto const due = clock_->next_deadline();
  ASSERT_TRUE(due.has_value());
  EXPECT_EQ(*due - clock_->now(), 5s);
  io_.poll();
  EXPECT_FALSE(loop_done_);
  EXPECT_FALSE(first->has_value());

  clock_->advance(5s);
  step_until([&] { return loop_done_; });
  ASSERT_TRUE(loop_done_);
  for (auto const& answer : {first, second}) {
    ASSERT_TRUE(answer->has_value());
    ASSERT_FALSE(answer->value().has_value());
    EXPECT_EQ(answer->value().error().code, "steer_outcome_unknown");
  }
  ASSERT_TRUE(switched->value.has_value());
  EXPECT_EQ(switched->value->kind, ControlOutcome::Kind::unknown);
  EXPECT_EQ(switched->value->code, "permission_switch_outcome_unknown");
  std::map<std::string, int> statuses;
  for (auto const& steering : stored_of("steering")) ++statuses[std::string(steering.at("status").as_string())];
  EXPECT_EQ(statuses, (std::map<std::string, int>{{"steer_outcome_unknown", 2}}));
  EXPECT_EQ(run_status(), "completed");
}

// The switch half of the Claude driver behind the route and the drive
// loop. The program leaves a switch unanswered until its caller had the
// 504; a second switch then takes its place and is written to the program,
// which answers both in the order it read them. The run ends on the mode
// the program confirmed last: its live state, its row and its session.
TEST_F(RunControlLoop, ASwitchWhoseCallerHadItsTimeOutGivesWayToTheNext) {
  begin_run();
  driver_->control.emplace(false);
  start();
  auto switch_to = [&](std::string const& mode) {
    auto body = R"({"permission_mode":")" + mode + R"(","expected_revision":)" +
                std::to_string(run_->permission.revision) + "}";
    return call(switch_run_permission_handler(services()),
                post("/api/runs/x/permission", {{"id", run_->run_id}}, std::move(body)));
  };
  auto first = switch_to("plan");
  step_until([&] { return !driver_->written.empty(); });
  ASSERT_EQ(driver_->written.size(), 1u);
  io_.poll();
  EXPECT_FALSE(first->has_value());
  clock_->advance(kControlReplyWait);
  step_until([&] { return first->has_value(); });
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->status, 504u);

  auto second = switch_to("acceptEdits");
  step_until([&] { return driver_->written.size() == 2 || second->has_value(); });
  ASSERT_EQ(driver_->written.size(), 2u) << body_of(*second);
  auto const written = bj::parse(driver_->written[1]);
  EXPECT_EQ(written.at("request_id"), "perm-2");
  EXPECT_EQ(written.at("request").at("mode"), "acceptEdits");
  for (char const* line : {
           R"({"type":"control_response","response":{"subtype":"success","request_id":"perm-1","response":{"mode":"plan"}}})",
           R"({"type":"system","subtype":"status","permissionMode":"plan"})",
           R"({"type":"control_response","response":{"subtype":"success","request_id":"perm-2","response":{"mode":"acceptEdits"}}})",
           R"({"type":"system","subtype":"status","permissionMode":"acceptEdits"})",
       }) {
    driver_->program_says(line);
  }
  step_until([&] { return second->has_value(); });
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ((*second)->status, 200u) << body_of(*second);
  auto const answer = bj::parse(body_of(*second));
  EXPECT_EQ(answer.at("status"), "confirmed");
  EXPECT_EQ(answer.at("effective_mode"), "acceptEdits");
  EXPECT_EQ(run_->permission.effective_mode, "acceptEdits");
  EXPECT_FALSE(run_->permission.in_flight_request_id.has_value());
  EXPECT_EQ(column<std::string>("SELECT permission_effective FROM runs WHERE id='" + run_->run_id + "'"),
            "acceptEdits");
  EXPECT_EQ(column<std::string>(std::string("SELECT permission_mode FROM sessions WHERE id='") + kLoopSession + "'"),
            "acceptEdits");
  std::vector<std::string> statuses;
  for (auto const& event : stored_of("permission_switch")) statuses.emplace_back(event.at("status").as_string());
  EXPECT_EQ(statuses, (std::vector<std::string>{"requested", "requested", "confirmed"}));
  driver_->end();
  step_until([&] { return loop_done_; });
  EXPECT_TRUE(loop_done_);
}

// Events that wait in the session's channel together are appended in one
// recording, in their order, each its own record, with what each changes
// of the run applied in that order; a delta among them is batched as ever,
// so the events around it are appended on either side of it.
TEST_F(RunControlLoop, EventsWaitingTogetherAreAppendedTogetherInTheirOrder) {
  start();
  auto approval = [](std::string id) {
    protocol::ApprovalRequested requested;
    requested.request_id = std::move(id);
    requested.native_item_id = "n";
    requested.kind = "command";
    return protocol::EventData{std::move(requested)};
  };
  auto const recordings = run_->sequence_version;
  driver_->emit(approval("a1"));
  driver_->emit(approval("a2"));
  driver_->emit(protocol::EventData{protocol::ApprovalResolved{"a1", true}});
  driver_->emit(protocol::EventData{protocol::PermissionModeObserved{"plan"}});
  step_until([&] { return driver_->shared->events.empty() && run_->sequence_version != recordings; });
  io_.poll();
  EXPECT_EQ(run_->sequence_version, recordings + 1);
  EXPECT_EQ(run_->log.last_sequence, 4u);
  EXPECT_EQ(run_->log_view.pending_approvals.size(), 1u);
  EXPECT_TRUE(run_->log_view.pending_approvals.contains("a2"));
  EXPECT_EQ(run_->observed_permission_mode, std::optional<std::string>("plan"));

  driver_->emit(approval("a3"));
  driver_->emit(protocol::EventData{protocol::TextDelta{std::nullopt, std::nullopt, "hi"}});
  driver_->emit(approval("a4"));
  step_until([&] { return run_->log_view.pending_approvals.contains("a4"); });
  EXPECT_EQ(run_->sequence_version, recordings + 3);
  driver_->end();
  step_until([&] { return loop_done_; });
  ASSERT_TRUE(loop_done_);
  std::vector<std::string> order;
  for (auto const& data : stored_of_adapter()) {
    auto const* id = data.if_contains("request_id");
    order.push_back(std::string(data.at("type").as_string()) + (id ? test_support::cat(" ", id->as_string()) : ""));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"approval_requested a1", "approval_requested a2", "approval_resolved a1",
                                             "permission_mode_observed", "approval_requested a3", "text_delta",
                                             "approval_requested a4"}));
}

}  // namespace
}  // namespace agent::host
