// The answering half of the Claude control channel without a program: the
// permission switch settled by the lines the program prints, the steering
// acknowledgements, and the answer lines of approvals and questions with
// their refusals.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/adapter/stream_json/stream_answers.hpp"
#include "agent/adapter/stream_json/stream_translate.hpp"

namespace {

namespace adapter = agent::adapter;
namespace bj = boost::json;
using AnswersKind = adapter::PermissionSwitchOutcome::Kind;

bj::object answers_line(std::string_view text) { return bj::parse(text).as_object(); }

std::string answers_outcome_text(adapter::SwitchReply const& reply) {
  if (reply.dropped) return "dropped";
  if (!reply.value) return "waiting";
  auto const& outcome = *reply.value;
  switch (outcome.kind) {
    case AnswersKind::confirmed:
      return "confirmed " + outcome.mode + "/" + outcome.native_mode;
    case AnswersKind::rejected:
      return "rejected " + outcome.code + ": " + outcome.message;
    case AnswersKind::unknown:
      return "unknown " + outcome.code;
  }
  return "?";
}

TEST(StreamControlSwitch, SettledByTheProgramsLinesInEveryOrder) {
  struct Case {
    char const* label;
    char const* mode;
    std::vector<std::string> lines;
    std::string expected;
  };
  // The control request id is "perm-1" in every case.
  std::string const ack = R"({"type":"control_response","response":{"subtype":"success","request_id":"perm-1"}})";
  for (auto const& c : std::vector<Case>{
           {"acknowledged, then reported", "plan", {ack, R"({"type":"system","subtype":"status","permissionMode":"plan"})"},
            "confirmed plan/plan"},
           {"reported first, then acknowledged", "manual",
            {R"({"type":"system","subtype":"status","permissionMode":"default"})", ack}, "confirmed manual/default"},
           {"acknowledged with another mode", "manual",
            {R"({"type":"control_response","response":{"subtype":"success","request_id":"perm-1","response":{"mode":"plan"}}})"},
            "rejected permission_mode_mismatch: native acknowledged default but reported plan"},
           {"an error with the program's code", "plan",
            {R"({"type":"control_response","response":{"subtype":"error","request_id":"perm-1","error_code":"busy","error":"later"}})"},
            "rejected busy: later"},
           {"an error without a code", "plan",
            {R"({"type":"control_response","response":{"subtype":"error","request_id":"perm-1"}})"},
            "rejected native_permission_switch_failed: "},
           {"another mode after the acknowledgement", "plan",
            {ack, R"({"type":"system","subtype":"status","permissionMode":"acceptEdits"})"},
            "rejected permission_mode_not_applied: native reported acceptEdits"},
           {"a response to another request and the init line change nothing", "plan",
            {R"({"type":"control_response","response":{"subtype":"error","request_id":"perm-2"}})",
             R"({"type":"system","subtype":"init","permissionMode":"plan"})", ack},
            "waiting"},
       }) {
    SCOPED_TRACE(c.label);
    adapter::StreamControlState control(false);
    auto reply = std::make_shared<adapter::SwitchReply>();
    auto line = control.begin_switch(adapter::PermissionSwitchCommand{c.mode, reply}, "perm-1");
    ASSERT_TRUE(line.has_value());
    auto const written = answers_line(*line);
    EXPECT_EQ(written.at("type"), "control_request");
    EXPECT_EQ(written.at("request_id"), "perm-1");
    EXPECT_EQ(written.at("request").at("subtype"), "set_permission_mode");
    for (auto const& text : c.lines) control.observe(answers_line(text), {});
    EXPECT_EQ(answers_outcome_text(*reply), c.expected);
  }
}

TEST(StreamControlSwitch, RefusalsAndTheEndOfTheRun) {
  struct Case {
    char const* mode;
    bool bypass;
    std::string expected;
  };
  for (auto const& c : std::vector<Case>{
           {"workspace-write", false, "rejected unsupported_permission: "},
           {"native", false, "rejected unsupported_permission: "},
           {"bypassPermissions", false,
            "rejected bypass_not_launched: Cannot set permission mode to bypassPermissions because the session was "
            "not launched with --dangerously-skip-permissions"},
       }) {
    SCOPED_TRACE(c.mode);
    adapter::StreamControlState control(c.bypass);
    auto reply = std::make_shared<adapter::SwitchReply>();
    EXPECT_FALSE(control.begin_switch(adapter::PermissionSwitchCommand{c.mode, reply}, "perm-1").has_value());
    EXPECT_EQ(answers_outcome_text(*reply), c.expected);
  }
  adapter::StreamControlState bypass(true);
  auto allowed = std::make_shared<adapter::SwitchReply>();
  auto line = bypass.begin_switch(adapter::PermissionSwitchCommand{"bypassPermissions", allowed}, "perm-1");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(answers_line(*line).at("request").at("mode"), "bypassPermissions");
  // A switch nobody waits for gives way to the next; the run's end drops
  // the one left, so its caller learns the outcome is unknown.
  auto next = std::make_shared<adapter::SwitchReply>();
  EXPECT_TRUE(bypass.begin_switch(adapter::PermissionSwitchCommand{"plan", next}, "perm-2").has_value());
  EXPECT_EQ(answers_outcome_text(*allowed), "unknown permission_switch_outcome_unknown");
  bypass.end();
  EXPECT_EQ(answers_outcome_text(*next), "dropped");
}

//! Waits for `reply`'s answer, as the run waits for every switch it hands on.
boost::asio::awaitable<void> answers_wait(std::shared_ptr<adapter::SwitchReply> reply) {
  while (!reply->value && !reply->dropped) co_await reply->done.wait();
}

// The run itself always waits for a switch it handed on, to settle its own
// state; what counts is whether the caller it relays the answer to still
// waits. A switch whose caller had its 504 (or gave up its wait) gives way
// to the next, which is written to the program; the program's late answer
// to the first then settles nothing and its answers to the second settle
// that one. While the caller still waits, the next switch is refused.
TEST(StreamControlSwitch, ASwitchWhoseCallerLeftGivesWayWhileTheRunStillWaitsForIt) {
  struct Case {
    char const* label;
    bool caller_waits;
    bool caller_left;
    std::string first;
    std::string second;
  };
  for (auto const& c : std::vector<Case>{
           {"the caller had its 504", false, true, "unknown permission_switch_outcome_unknown",
            "confirmed acceptEdits/acceptEdits"},
           {"the caller's wait was given up", false, false, "unknown permission_switch_outcome_unknown",
            "confirmed acceptEdits/acceptEdits"},
           {"the caller still waits", true, false, "confirmed plan/plan",
            "rejected permission_switch_in_flight: "},
       }) {
    SCOPED_TRACE(c.label);
    boost::asio::io_context io;
    auto caller = std::make_shared<adapter::SwitchReply>();
    auto relay = std::make_shared<adapter::SwitchReply>();
    relay->relays_to = caller;
    boost::asio::co_spawn(io, answers_wait(relay), boost::asio::detached);
    if (c.caller_waits) boost::asio::co_spawn(io, answers_wait(caller), boost::asio::detached);
    io.poll();
    caller->caller_left = c.caller_left;
    adapter::StreamControlState control(false);
    ASSERT_TRUE(control.begin_switch(adapter::PermissionSwitchCommand{"plan", relay}, "perm-1").has_value());

    auto next = std::make_shared<adapter::SwitchReply>();
    boost::asio::co_spawn(io, answers_wait(next), boost::asio::detached);
    io.poll();
    auto const line = control.begin_switch(adapter::PermissionSwitchCommand{"acceptEdits", next}, "perm-2");
    EXPECT_EQ(line.has_value(), !c.caller_waits);
    if (line) {
      auto const written = answers_line(*line);
      EXPECT_EQ(written.at("request_id"), "perm-2");
      EXPECT_EQ(written.at("request").at("mode"), "acceptEdits");
    }
    // The program answers what it read, in that order.
    for (auto const* text : {
             R"({"type":"control_response","response":{"subtype":"success","request_id":"perm-1","response":{"mode":"plan"}}})",
             R"({"type":"system","subtype":"status","permissionMode":"plan"})",
             R"({"type":"control_response","response":{"subtype":"success","request_id":"perm-2","response":{"mode":"acceptEdits"}}})",
             R"({"type":"system","subtype":"status","permissionMode":"acceptEdits"})",
         }) {
      control.observe(answers_line(text), {});
    }
    EXPECT_EQ(answers_outcome_text(*relay), c.first);
    EXPECT_EQ(answers_outcome_text(*next), c.second);
    control.end();
    io.poll();
  }
}

std::string answers_steer_text(adapter::CommandReply const& reply) {
  if (reply.dropped) return "dropped";
  if (!reply.value) return "waiting";
  if (*reply.value) return "ok";
  return reply.value->error().code + "/" + reply.value->error().phase;
}

TEST(StreamControlSteer, AcknowledgementsAndTheHeldResultsRelease) {
  std::set<std::string> const lifecycle{"msg_lifecycle_v1"};
  struct Case {
    char const* label;
    std::string line;
    std::set<std::string> capabilities;
    std::string expected;
    bool left_unacknowledged;
  };
  for (auto const& c : std::vector<Case>{
           {"completed", R"({"type":"command_lifecycle","command_uuid":"u1","state":"completed"})", lifecycle, "ok",
            false},
           {"started keeps it unacknowledged", R"({"type":"command_lifecycle","command_uuid":"u1","state":"started"})",
            lifecycle, "ok", true},
           {"refused", R"({"type":"command_lifecycle","command_uuid":"u1","state":"refused"})", lifecycle,
            "steer_rejected/steer", false},
           {"lifecycle lines need the capability",
            R"({"type":"command_lifecycle","command_uuid":"u1","state":"completed"})", {}, "waiting", true},
           {"a replayed user line", R"({"type":"user","isReplay":true,"uuid":"u1"})", {}, "ok", true},
           {"a result listing it", R"({"type":"result","subtype":"success","user_message_uuids":["u0","u1"]})", {},
            "ok", false},
           {"another uuid", R"({"type":"command_lifecycle","command_uuid":"u2","state":"completed"})", lifecycle,
            "waiting", true},
       }) {
    SCOPED_TRACE(c.label);
    adapter::StreamControlState control(false);
    auto reply = std::make_shared<adapter::CommandReply>();
    auto line = control.begin_steer(adapter::SteerCommand{"more", reply}, "u1");
    ASSERT_TRUE(line.has_value());
    ASSERT_TRUE(line->ends_with('\n'));
    EXPECT_EQ(bj::parse(*line),
              bj::parse(R"({"type":"user","uuid":"u1","message":{"role":"user","content":"more"},)"
                        R"("parent_tool_use_id":null,"priority":"next"})"));
    bool const release = control.observe(answers_line(c.line), c.capabilities);
    EXPECT_EQ(answers_steer_text(*reply), c.expected);
    EXPECT_EQ(control.steering_unacknowledged(), c.left_unacknowledged);
    // Only a lifecycle line that leaves nothing unacknowledged releases a held result.
    EXPECT_EQ(release, !c.left_unacknowledged && std::string(c.line).find("command_lifecycle") != std::string::npos);
  }
}

TEST(StreamControlSteer, OneSteerAtATimeAndAFailedWriteIsFinal) {
  adapter::StreamControlState control(false);
  auto first = std::make_shared<adapter::CommandReply>();
  auto second = std::make_shared<adapter::CommandReply>();
  ASSERT_TRUE(control.begin_steer(adapter::SteerCommand{"one", first}, "u1").has_value());
  EXPECT_FALSE(control.begin_steer(adapter::SteerCommand{"two", second}, "u2").has_value());
  EXPECT_EQ(answers_steer_text(*second), "steer_outcome_unknown/steer");
  control.steer_write_failed();
  EXPECT_EQ(answers_steer_text(*first), "steer_outcome_unknown/steer");
  auto third = std::make_shared<adapter::CommandReply>();
  EXPECT_FALSE(control.begin_steer(adapter::SteerCommand{"three", third}, "u3").has_value());
  EXPECT_EQ(answers_steer_text(*third), "steer_outcome_unknown/steer");
}

//! A translator holding one approval (native "r1", one suggestion) and one
//! question (native "q1").
struct AnswersHeld {
  adapter::StreamTranslator translator{adapter::StreamTranslatorOptions{
      agent::protocol::Provider::claude_code, "run", true, std::nullopt, "/w", {}, [n = 0]() mutable {
        return "ide-" + std::to_string(++n);
      }}};
  AnswersHeld() {
    auto approval = translator.translate(bj::parse(
        R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash",)"
        R"("input":{"command":"ls"},"tool_use_id":"tu9","permission_suggestions":[{"type":"setMode","mode":"acceptEdits","destination":"session"}]}})"));
    EXPECT_TRUE(approval.has_value());
    auto question = translator.translate(bj::parse(
        R"({"type":"control_request","request_id":"q1","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion",)"
        R"("requires_user_interaction":true,"input":{"questions":[{"question":"Pick?","options":[{"label":"A"},{"label":"B"}]}]}}})"));
    EXPECT_TRUE(question.has_value());
  }
};

TEST(StreamAnswers, ApprovalAnswersAreCheckedAndConsumed) {
  AnswersHeld held;
  ASSERT_EQ(held.translator.pending_approvals().size(), 1u);
  std::string const id = held.translator.pending_approvals().begin()->first;
  auto refused = adapter::plan_approval_answer(held.translator, {"nope", "accept", std::nullopt, nullptr});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "stale_approval");
  auto beyond = adapter::plan_approval_answer(held.translator, {id, "accept_and_persist", 1, nullptr});
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().code, "unknown_approval_action");
  // The refused answer consumed the approval.
  auto again = adapter::plan_approval_answer(held.translator, {id, "accept", std::nullopt, nullptr});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, "stale_approval");

  AnswersHeld fresh;
  std::string const other = fresh.translator.pending_approvals().begin()->first;
  auto persisted = adapter::plan_approval_answer(fresh.translator, {other, "accept_and_persist", 0, nullptr});
  ASSERT_TRUE(persisted.has_value());
  EXPECT_EQ(answers_line(persisted->line).at("response"),
            bj::parse(R"({"subtype":"success","request_id":"r1","response":{"behavior":"allow","toolUseID":"tu9",)"
                      R"("updatedPermissions":[{"type":"setMode","mode":"acceptEdits","destination":"session"}]}})"));
}

TEST(StreamAnswers, QuestionAnswersFitTheFieldsOrAreRefused) {
  struct Case {
    char const* label;
    char const* answers;
    bool cancelled;
    std::string expected;
  };
  for (auto const& c : std::vector<Case>{
           {"an unknown key", R"({"Other?":"A"})", false, "invalid_question_answer/question"},
           {"a dismissal with answers", R"({"Pick?":"A"})", true, "invalid_question_answer/question"},
           {"an answer", R"({"Pick?":"B"})", false,
            R"({"behavior":"allow","updatedInput":{"questions":[{"question":"Pick?","options":[{"label":"A"},{"label":"B"}]}],"answers":{"Pick?":"B"}}})"},
           {"a dismissal", "{}", true,
            R"({"behavior":"deny","message":"The user dismissed the question without answering.","interrupt":false})"},
       }) {
    SCOPED_TRACE(c.label);
    AnswersHeld held;
    std::string const id = held.translator.pending_questions().begin()->first;
    adapter::QuestionAnswerCommand command{id, bj::parse(c.answers), c.cancelled, nullptr};
    auto planned = adapter::plan_question_answer(held.translator, command);
    if (planned) {
      EXPECT_EQ(answers_line(planned->line).at("response").at("response"), bj::parse(c.expected));
    } else {
      EXPECT_EQ(planned.error().code + "/" + planned.error().phase, c.expected);
    }
    EXPECT_TRUE(held.translator.pending_questions().empty());
  }
}

}  // namespace
