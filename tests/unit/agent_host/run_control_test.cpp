// Control of a running run in process: the one rule that applies a
// permission switch's outcome, the switch's completion against a real
// store (run row, session row, event, the reply sent once), the waits that
// turn a lost reply into an unknown outcome, and a cancel whose "stopping"
// cannot be stored.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/host/run_control.hpp"
#include "agent/host/run_engine.hpp"
#include "agent/point/event_reads.hpp"
#include "agent/point/run_events.hpp"
#include "platform/clock.hpp"
#include "unit/agent_point/run_store_support.hpp"
#include "unit/agent_point/support.hpp"

namespace agent::host {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace agent_point_test;
using namespace std::chrono_literals;
using ControlOutcome = adapter::PermissionSwitchOutcome;

template <class T>
T control_run_on(asio::io_context& io, asio::awaitable<T> body) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr error, T value) {
    EXPECT_FALSE(error);
    out = std::move(value);
  });
  auto const end = std::chrono::steady_clock::now() + 30s;
  while (!out && std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_for(5ms);
  }
  EXPECT_TRUE(out.has_value()) << "the coroutine did not end";
  return std::move(out.value());
}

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
           {"stale: another request", "s9", 3, 5, ControlOutcome::confirmed("plan", "plan"), "", "manual", 5, std::nullopt,
            std::nullopt, true},
           {"stale: an older revision", "s1", 2, 5, ControlOutcome::confirmed("plan", "plan"), "", "manual", 5, std::nullopt,
            std::nullopt, true},
       }) {
    SCOPED_TRACE(c.label);
    {
      auto db = open_db(store_->paths.database);
      ASSERT_TRUE(db.run("UPDATE runs SET permission_effective='',permission_revision=0").has_value());
      ASSERT_TRUE(db.run("UPDATE sessions SET permission_mode='manual',provider_revision=5").has_value());
    }
    auto run = live(kRun);
    auto const before = stored(kRun).size();
    // Each case's run goes on from the events the earlier cases stored.
    run->log.last_sequence = before;
    auto reply = std::make_shared<adapter::SwitchReply>();
    RunPermissionSwitchCommand request{c.request_id, "plan", c.revision, c.provider_revision, reply};
    RunServices services{state_, &pool_};
    auto done = control_run_on(io_, complete_permission_switch(services, run, request, c.outcome));
    ASSERT_TRUE(done.has_value());
    ASSERT_TRUE(reply->value.has_value());
    EXPECT_EQ(reply->value->kind, c.outcome.kind);
    EXPECT_EQ(column<std::string>("SELECT permission_effective FROM runs"), c.run_effective);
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
  auto done = control_run_on(io_, complete_permission_switch(services, run, request, ControlOutcome::rejected("busy")));
  EXPECT_FALSE(done.has_value());
  EXPECT_FALSE(reply->value.has_value());
  EXPECT_TRUE(reply->dropped);
}

TEST_F(RunControl, LostRepliesAreUnknownOutcomes) {
  auto switched = std::make_shared<adapter::SwitchReply>();
  switched->drop();
  auto outcome = control_run_on(io_, await_permission_switch_reply(switched));
  EXPECT_EQ(outcome.kind, ControlOutcome::Kind::unknown);
  EXPECT_EQ(outcome.code, "permission_switch_outcome_unknown");

  auto steered = std::make_shared<adapter::CommandReply>();
  steered->drop();
  auto steer = control_run_on(io_, await_steer_reply(steered));
  ASSERT_FALSE(steer.has_value());
  EXPECT_EQ(steer.error().code, "steer_outcome_unknown");
  EXPECT_EQ(steer.error().phase, "control");
}

TEST_F(RunControl, ACancelWhoseStoppingCannotBeStoredStillCancels) {
  auto run = live("55555555-5555-4555-8555-555555555555");
  register_live_run(state_->gate_state, run);
  RunServices services{state_, &pool_};
  auto view = control_run_on(io_, cancel_run(services, run->run_id));
  ASSERT_FALSE(view.has_value());
  EXPECT_EQ(view.error().status, 500u);
  EXPECT_EQ(view.error().code, "point_storage_error");
  EXPECT_TRUE(run->cancel->is_set());
  EXPECT_TRUE(state_->gate_state.storage_failed);
  // A second cancel records nothing and answers the view.
  auto again = control_run_on(io_, cancel_run(services, run->run_id));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->at("cancel_requested"), true);
  EXPECT_EQ(again->at("permission").at("switch_in_flight"), true);
  auto unknown = control_run_on(io_, cancel_run(services, "66666666-6666-4666-8666-666666666666"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().status, 404u);
}

}  // namespace
}  // namespace agent::host
