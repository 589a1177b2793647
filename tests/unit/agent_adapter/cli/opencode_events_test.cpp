// The opencode server's side without a server: the event stream's oc_cut, the
// translation of scripted events with its filters, forms and permissions,
// the reconciliation of an execution end, the run's outcome, and the
// client's pure parts (authorisation, readiness, models, ids, receipts).
#include "agent/adapter/cli/opencode_client.hpp"
#include "agent/adapter/cli/opencode_events.hpp"
#include "agent/adapter/cli/opencode_server.hpp"
#include "support/text.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace adapter = agent::adapter;
namespace protocol = agent::protocol;
namespace bj = boost::json;
using Tags = std::vector<std::string>;

std::string oc_code(protocol::AdapterError const& error) { return error.code + "/" + error.phase; }

//! What the cutter gives for the pieces: each value's JSON, an error as "!code".
std::vector<std::string> oc_cut(std::vector<std::string> const& pieces) {
  adapter::OpencodeEventCutter cutter;
  std::vector<protocol::AdapterResult<bj::value>> items;
  for (auto const& piece : pieces) {
    if (cutter.feed(piece, items)) break;
  }
  std::vector<std::string> out;
  for (auto const& item : items) out.push_back(item ? bj::serialize(*item) : "!" + item.error().code);
  return out;
}

TEST(OpencodeEventStream, BlocksBecomeEventsInOrder) {
  using Out = std::vector<std::string>;
  EXPECT_EQ(oc_cut({"data: {\"a\":1}\n\ndata: {\"b\":2}\n\n"}), (Out{R"({"a":1})", R"({"b":2})"}));
  EXPECT_EQ(oc_cut({"data: {\"a\"", ":1", "}\n\n"}), (Out{R"({"a":1})"})) << "one event in three pieces, once";
  EXPECT_EQ(oc_cut({"data: {\"a\":1}\r\n\r\ndata:{\"b\":2}\r\n", "\r\n"}), (Out{R"({"a":1})", R"({"b":2})"}));
  EXPECT_EQ(oc_cut({"event: x\nid: 7\n\n: comment\n\ndata: 3\n\n"}), (Out{"3"}));
  EXPECT_EQ(oc_cut({"data: [1,\ndata: 2]\n\n"}), (Out{"[1,2]"})) << "two data lines joined with a line oc_feed";
  EXPECT_EQ(oc_cut({"data:1\n\ndata: \t1\n\n"}), (Out{"1", "1"}));
  EXPECT_EQ(oc_cut({"data: nope\n\ndata: 1\n\n"}), (Out{"!invalid_opencode_event"}));
  EXPECT_EQ(oc_cut({"data: {\"t\":\"cut \\ud83d, pair \\ud83d\\ude00\"}\n\n"}),
            (Out{"{\"t\":\"cut \xEF\xBF\xBD, pair \xF0\x9F\x98\x80\"}"}))
      << "half a pair reads as U+FFFD";
  EXPECT_EQ(oc_cut({"data: \"" + std::string(2 * 1024 * 1024, 'x')}), (Out{"!frame_too_large"}));
  std::vector<std::string> pieces(40, std::string(65536, ' '));
  pieces.insert(pieces.begin(), "data: ");
  EXPECT_EQ(oc_cut(pieces), (Out{"!frame_too_large"})) << "the bound holds across pieces";
  adapter::OpencodeEventCutter ended;
  EXPECT_EQ(oc_code(ended.end()), "opencode_event_stream_closed/steer");
}

//! A server event of the session.
std::string oc_event(std::string id, std::string type, std::string data) {
  std::string text = "{";
  if (!id.empty()) text += "\"id\":\"" + id + "\",";
  text += "\"type\":\"" + type + "\",\"data\":" + data + "}";
  return text;
}

struct OcFed {
  Tags tags;
  std::vector<adapter::OpencodeAction> actions;
};

OcFed oc_feed(adapter::OpencodeTurn& turn, std::vector<std::string> const& events) {
  OcFed out;
  for (auto const& event : events) {
    for (auto& action : adapter::process_opencode_event(turn, bj::parse(event))) out.actions.push_back(action);
  }
  while (!turn.pending.empty()) {
    out.tags.emplace_back(turn.pending.front().tag());
    turn.pending.pop_front();
  }
  return out;
}

std::string const kOcSession = R"("sessionID":"ses_1")";

TEST(OpencodeTranslation, FiltersTurnStartAndRunLines) {
  adapter::OpencodeTurn turn("ses_1");
  auto fed = oc_feed(turn, {oc_event("e1", "session.step.started", "{" + kOcSession + R"(,"assistantMessageID":"m1"})"),
                         oc_event("e1", "session.step.started", "{" + kOcSession + R"(,"assistantMessageID":"m1"})"),
                         oc_event("e2", "session.step.started", "{" + kOcSession + R"(,"assistantMessageID":"m1"})"),
                         oc_event("e3", "session.text.ended", R"({"sessionID":"ses_2","text":"other"})"),
                         oc_event("", "session.text.ended", "{" + kOcSession + R"(,"assistantMessageID":"m1","ordinal":0,"text":"A","created":5})"),
                         oc_event("", "session.text.ended", "{" + kOcSession + R"(,"assistantMessageID":"m1","ordinal":0,"text":"A","created":5})")});
  EXPECT_EQ(fed.tags, (Tags{"turn_started", "activity", "activity", "message_snapshot", "message_snapshot"}))
      << "a duplicate id once, the second step no second start, another session nothing, no id never dropped";
  EXPECT_EQ(bj::serialize(*turn.native_payload).find("ses_2"), std::string::npos);

  adapter::OpencodeTurn inbox("ses_1");
  (void)oc_feed(inbox, {oc_event("e1", "session.inbox.delivered", "{" + kOcSession + R"(,"inboxID":"msg_1"})")});
  adapter::OpencodeTurn text("ses_1");
  auto texted = adapter::process_opencode_event(
      text, bj::parse(oc_event("e9", "session.text.ended", "{" + kOcSession + R"(,"assistantMessageID":"m1","ordinal":3,"text":"OK","created":5})")));
  EXPECT_TRUE(texted.empty());
  auto const* snapshot = text.pending.front().get_if<protocol::MessageSnapshot>();
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->native_part_id, "m1_3_text");
  EXPECT_EQ(snapshot->text, "OK");
  EXPECT_TRUE(text.run_state.text_complete);

  adapter::OpencodeTurn tools("ses_1");
  fed = oc_feed(tools, {oc_event("t1", "session.tool.input.started", "{" + kOcSession + R"(,"id":"c1","name":"bash"})"),
                     oc_event("t2", "session.tool.called", "{" + kOcSession + R"(,"id":"c1","input":{"command":"ls"}})"),
                     oc_event("t3", "session.tool.success", "{" + kOcSession + R"(,"id":"c1","content":"a.txt"})")});
  EXPECT_EQ(fed.tags, (Tags{"tool_started", "tool_started", "tool_completed"}));
  (void)oc_feed(tools, {oc_event("t4", "session.tool.called", "{" + kOcSession + R"(,"id":"c2","input":{"command":"pwd"}})")});
  adapter::OpencodeTurn remembered("ses_1");
  (void)adapter::process_opencode_event(remembered, bj::parse(oc_event("t1", "session.tool.input.started", "{" + kOcSession + R"(,"id":"c1","name":"bash"})")));
  (void)adapter::process_opencode_event(remembered, bj::parse(oc_event("t2", "session.tool.called", "{" + kOcSession + R"(,"id":"c1","input":{"command":"ls"}})")));
  remembered.pending.clear();
  (void)adapter::process_opencode_event(remembered, bj::parse(oc_event("t3", "session.tool.failed", "{" + kOcSession + R"(,"id":"c1","error":{"message":"boom"}})")));
  ASSERT_EQ(remembered.pending.size(), 2u);
  auto const* completed = remembered.pending[1].get_if<protocol::ToolCompleted>();
  ASSERT_NE(completed, nullptr);
  EXPECT_EQ(completed->kind, "bash");
  EXPECT_EQ(completed->command, "ls") << "the input remembered from the call";
  EXPECT_EQ(completed->status, "failed");
  EXPECT_EQ(completed->output, "boom");
}

TEST(OpencodeTranslation, TheOldestSeenIdIsForgotten) {
  adapter::OpencodeTurn turn("ses_1");
  for (std::size_t i = 0; i <= adapter::kOpencodeSeenIds; ++i) {
    (void)adapter::process_opencode_event(turn, bj::parse(oc_event(test_support::cat("x", std::to_string(i)), "session.tool.progress", "{" + kOcSession + "}")));
  }
  turn.pending.clear();
  (void)adapter::process_opencode_event(turn, bj::parse(oc_event("x0", "session.tool.progress", "{" + kOcSession + "}")));
  auto const newest = test_support::cat("x", std::to_string(adapter::kOpencodeSeenIds));
  (void)adapter::process_opencode_event(turn, bj::parse(oc_event(newest, "session.tool.progress", "{" + kOcSession + "}")));
  EXPECT_EQ(turn.pending.size(), 1u) << "the 8193rd id pushed out the first, the newest is still known";
}

adapter::OpencodeReads oc_reads(std::string active, std::string inbox, std::string session) {
  return adapter::OpencodeReads{bj::parse(active), bj::parse(inbox), bj::parse(session)};
}

TEST(OpencodeTranslation, AnEndCountsOnlyOnceTheServerIsQuiet) {
  adapter::OpencodeTurn turn("ses_1");
  (void)oc_feed(turn, {oc_event("a", "session.execution.succeeded", "{" + kOcSession + R"(,"created":10})"),
                    oc_event("b", "session.execution.started", "{" + kOcSession + "}")});
  EXPECT_FALSE(turn.recorded_end.has_value()) << "a new execution forgets the end";
  (void)oc_feed(turn, {oc_event("c", "session.execution.succeeded", "{" + kOcSession + R"(,"created":20})")});
  auto const quiet = oc_reads(R"({"data":{}})", R"({"data":[]})", R"({"data":{"time":{"idle":20}}})");
  adapter::reconcile_opencode_turn(turn, oc_reads(R"({"data":{"ses_1":{}}})", R"({"data":[]})", R"({"data":{}})"), false);
  EXPECT_FALSE(turn.decided()) << "still active";
  adapter::reconcile_opencode_turn(turn, oc_reads(R"({"data":{}})", R"({"data":[{"id":"x"}]})", R"({"data":{}})"), false);
  EXPECT_FALSE(turn.decided()) << "input still waits";
  adapter::reconcile_opencode_turn(turn, oc_reads(R"({"data":{}})", R"({"data":[]})", R"({"data":{"time":{"idle":25}}})"), false);
  EXPECT_FALSE(turn.decided()) << "idle after the end: the end was an earlier execution's";
  adapter::reconcile_opencode_turn(turn, quiet, true);
  EXPECT_FALSE(turn.decided()) << "frames still wait";
  adapter::reconcile_opencode_turn(turn, quiet, false);
  EXPECT_EQ(turn.outcome, adapter::OpencodeOutcome::completed);

  adapter::OpencodeTurn unknown("ses_1");
  (void)oc_feed(unknown, {oc_event("c", "session.execution.failed", "{" + kOcSession + R"(,"created":3,"error":{"message":"bad"}})")});
  adapter::OpencodeReads broken{protocol::adapter_failure("opencode_transport_failed", "steer"), bj::parse(R"({"data":[]})"),
                                bj::parse("{}")};
  adapter::reconcile_opencode_turn(unknown, broken, false);
  EXPECT_EQ(unknown.outcome, adapter::OpencodeOutcome::error);
  EXPECT_EQ(oc_code(*unknown.outcome_error), "opencode_terminal_unknown/steer");
}

TEST(OpencodeTranslation, AFailedExecutionHandsOutItsDiagnosticFirst) {
  adapter::OpencodeTurn turn("ses_1");
  auto fed = oc_feed(turn, {oc_event("f", "session.execution.failed", "{" + kOcSession + R"(,"created":3,"error":{"message":"bad"}})")});
  EXPECT_EQ(fed.tags, (Tags{"diagnostic"}));
  adapter::reconcile_opencode_turn(turn, oc_reads(R"({"data":{}})", R"({"data":[]})", R"({"data":{}})"), false);
  auto const end = adapter::opencode_run_end(turn, false);
  EXPECT_EQ(end.status, protocol::RunStatus::provider_failed);
  ASSERT_TRUE(end.error.has_value());
  EXPECT_EQ(oc_code(*end.error), "opencode_execution_failed/steer");
}

TEST(OpencodeTranslation, OutcomeMapping) {
  struct Row {
    adapter::OpencodeOutcome outcome;
    std::optional<std::string> stored;
    bool stopped;
    protocol::RunStatus status;
    std::string error;
  };
  using O = adapter::OpencodeOutcome;
  using S = protocol::RunStatus;
  std::vector<Row> const rows{
      {O::completed, std::nullopt, false, S::completed, ""},
      {O::failed, "opencode_execution_failed", false, S::provider_failed, "opencode_execution_failed/steer"},
      {O::interrupted, std::nullopt, true, S::cancelled, ""},
      {O::interrupted, "opencode_execution_interrupted", true, S::cancelled, ""},
      {O::interrupted, "opencode_execution_interrupted", false, S::failed, "opencode_execution_interrupted/steer"},
      {O::deadline_passed, "opencode_event_deadline", false, S::timed_out, "opencode_event_deadline/steer"},
      {O::error, "invalid_question_id", false, S::failed, "invalid_question_id/steer"},
  };
  for (auto const& row : rows) {
    adapter::OpencodeTurn turn("ses_1");
    std::optional<protocol::AdapterError> stored;
    if (row.stored) stored = protocol::make_adapter_error(*row.stored, "steer");
    turn.decide(row.outcome, stored);
    auto const end = adapter::opencode_run_end(turn, row.stopped);
    EXPECT_EQ(end.status, row.status) << static_cast<int>(row.outcome);
    EXPECT_EQ(end.error ? oc_code(*end.error) : "", row.error) << static_cast<int>(row.outcome);
  }
}

TEST(OpencodeForms, FormsBecomeQuestionsAndPermissionsAreAnswered) {
  auto permission = [](bool allow, std::string session) {
    adapter::OpencodeTurn turn("ses_1");
    turn.allow_permissions = allow;
    return oc_feed(turn, {oc_event("p", "permission.asked", R"({"sessionID":")" + session + R"(","id":"a/b"})")}).actions;
  };
  auto const allowed = permission(true, "ses_1");
  ASSERT_EQ(allowed.size(), 1u);
  EXPECT_EQ(allowed[0], (adapter::OpencodeAction{
                            "POST", "/api/session/ses_1/permission/a%2Fb/reply",
                            R"({"decision":"once","message":"This non-interactive run cannot ask the user for permission."})"}));
  auto const refused = permission(false, "ses_1");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(*refused[0].body,
            R"({"decision":"reject","message":"This non-interactive run cannot ask the user for permission."})");
  EXPECT_TRUE(permission(true, "ses_2").empty()) << "another session's permission is not answered";

  adapter::OpencodeTurn turn("ses_1");
  std::string const form = R"({"form":{"sessionID":"ses_1","id":"frm_1","title":"Pick","fields":[{"key":"k","type":"string","title":"K"}]}})";
  auto fed = oc_feed(turn, {oc_event("f1", "form.created", form), oc_event("f1", "form.created", form)});
  ASSERT_EQ(fed.tags, (Tags{"question_requested"})) << "a duplicate creation, one question";
  EXPECT_TRUE(turn.pending_forms.contains("frm_1"));
  (void)adapter::process_opencode_event(turn, bj::parse(oc_event("f2", "form.created", form)));
  auto const* question = turn.pending.front().get_if<protocol::QuestionRequested>();
  ASSERT_NE(question, nullptr);
  EXPECT_EQ(question->request_id, "frm_1");
  EXPECT_EQ(question->native_item_id, "frm_1");
  EXPECT_EQ(question->title, "Pick");
  turn.pending.clear();
  fed = oc_feed(turn, {oc_event("c1", "form.cancelled", R"({"sessionID":"ses_1","id":"frm_1"})"),
                    oc_event("c2", "form.cancelled", R"({"sessionID":"ses_1","id":"frm_1"})")});
  EXPECT_EQ(fed.tags, (Tags{"question_resolved", "question_resolved"}));
  EXPECT_FALSE(turn.pending_forms.contains("frm_1"));

  adapter::OpencodeTurn untitled("ses_1");
  (void)adapter::process_opencode_event(untitled, bj::parse(oc_event("f", "form.created", R"({"form":{"sessionID":"ses_1","id":"frm_2","fields":[]}})")));
  EXPECT_EQ(untitled.pending.front().get_if<protocol::QuestionRequested>()->title, "");

  adapter::OpencodeTurn listless("ses_1");
  auto dismissed = oc_feed(listless, {oc_event("f", "form.created", R"({"form":{"sessionID":"ses_1","id":"frm_3"}})")});
  EXPECT_TRUE(dismissed.tags.empty());
  EXPECT_EQ(dismissed.actions,
            (std::vector<adapter::OpencodeAction>{{"DELETE", "/api/session/ses_1/form/frm_3", std::nullopt},
                                                  {"POST", "/api/session/ses_1/interrupt", std::nullopt}}));
  EXPECT_FALSE(listless.decided()) << "the turn goes on";

  adapter::OpencodeTurn bad("ses_1");
  (void)adapter::process_opencode_event(bad, bj::parse(oc_event("f", "form.created", R"({"form":{"sessionID":"ses_1","id":"frm-1","fields":[]}})")));
  EXPECT_EQ(bad.outcome, adapter::OpencodeOutcome::error);
  EXPECT_EQ(oc_code(*bad.outcome_error), "invalid_question_id/steer");
}

TEST(OpencodeClient, AuthorisationReadinessIdsAndModels) {
  EXPECT_EQ(adapter::opencode_authorization("pw"), "Basic b3BlbmNvZGU6cHc=");

  struct Ready {
    std::string line;
    std::string expected;
  };
  std::vector<Ready> const lines{
      {"server listening on http://127.0.0.1:4096  \r", "http://127.0.0.1:4096"},
      {"server listening on http://127.0.0.1:4096/", "http://127.0.0.1:4096"},
      {"server listening on http://127.0.0.1:4096//", "http://127.0.0.1:4096"},
      {"server listening on http://127.0.0.1oting//", "!invalid_opencode_endpoint/steer"},
      {"INFO starting", "skip"},
      {std::string("\xff server listening on x"), "skip"},
      {"server listening on http://localhost:4096", "!invalid_opencode_endpoint/steer"},
      {"server listening on https://127.0.0.1:4096", "!invalid_opencode_endpoint/steer"},
      {"server listening on http://u:p@127.0.0.1:4096", "!invalid_opencode_endpoint/steer"},
      {"server listening on http://127.0.0.1:4096/?a", "!invalid_opencode_endpoint/steer"},
  };
  for (auto const& row : lines) {
    auto got = adapter::opencode_readiness_of_line(row.line);
    std::string text = !got ? test_support::cat("!", oc_code(got.error())) : (*got ? **got : "skip");
    EXPECT_EQ(text, row.expected) << row.line;
  }

  EXPECT_TRUE(adapter::valid_opencode_session_id("ses_abc_123"));
  for (auto const* id : {"ses_a-b", "sx_1", "ses_", "ses_a/b"}) EXPECT_FALSE(adapter::valid_opencode_session_id(id)) << id;
  EXPECT_TRUE(adapter::valid_opencode_form_id("frm_1"));
  EXPECT_FALSE(adapter::valid_opencode_form_id("frm-1"));
  auto const message = adapter::opencode_message_id();
  EXPECT_EQ(message.size(), 36u);
  EXPECT_EQ(message.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_NE(message, adapter::opencode_message_id());
  EXPECT_EQ(adapter::opencode_session_path("a/b?c", "/prompt"), "/api/session/a%2Fb%3Fc/prompt");

  struct Model {
    std::string text;
    std::string body;
  };
  std::vector<Model> const models{
      {"p/m", R"({"model":{"providerID":"p","id":"m"}})"},
      {"p/m#v", R"({"model":{"providerID":"p","id":"m","variant":"v"}})"},
      {"p/a/b", R"({"model":{"providerID":"p","id":"a/b"}})"},
      {"/m", "!"}, {"p/", "!"}, {"pm", "!"}, {"p/#v", "!"}, {"p/m#", "!"}, {"p/m#v#w", "!"}, {"p#x/m", "!"},
  };
  for (auto const& row : models) {
    auto parsed = adapter::parse_opencode_model(row.text);
    if (row.body == "!") {
      ASSERT_FALSE(parsed.has_value()) << row.text;
      EXPECT_EQ(oc_code(parsed.error()), "invalid_model/submit");
    } else {
      ASSERT_TRUE(parsed.has_value()) << row.text;
      EXPECT_EQ(adapter::opencode_model_body(*parsed), row.body);
    }
  }

  EXPECT_EQ(adapter::opencode_prompt_body("msg_1", "hi", std::vector<adapter::OpencodeFilePart>{}),
            R"({"id":"msg_1","text":"hi","files":[],"delivery":"steer"})");
  EXPECT_EQ(adapter::opencode_prompt_body("msg_1", "more", std::nullopt), R"({"id":"msg_1","text":"more","delivery":"steer"})");
  std::string const receipt =
      R"({"data":{"id":"msg_1","sessionID":"ses_1","type":"user","delivery":"steer","payload":{"text":"hi"}}})";
  EXPECT_TRUE(adapter::opencode_receipt_matches(receipt, "msg_1", "ses_1", "hi"));
  EXPECT_FALSE(adapter::opencode_receipt_matches(receipt, "msg_1", "ses_1", "other"));
  EXPECT_FALSE(adapter::opencode_receipt_matches(receipt, "msg_2", "ses_1", "hi"));
  EXPECT_FALSE(adapter::opencode_receipt_matches(R"({"data":{"id":"msg_1","sessionID":"ses_1","type":"user","delivery":"queue","payload":{"text":"hi"}}})",
                                                 "msg_1", "ses_1", "hi"));
  EXPECT_FALSE(adapter::opencode_receipt_matches("not json", "msg_1", "ses_1", "hi"));

  auto const error = adapter::opencode_response_error(protocol::make_adapter_error("submit_rejected", "submit"), 409,
                                                      std::string(100000, 'e'), "POST prompt");
  EXPECT_EQ(error.native_code, "409");
  EXPECT_EQ(error.native_method, "POST prompt");
  EXPECT_EQ(error.native_message->size(), 32768u);
}

TEST(OpencodeLaunch, InlineConfiguration) {
  adapter::McpServerRef const ide{"ide", "http://127.0.0.1:9/mcp"};
  auto merged = adapter::opencode_inline_config(
      std::string_view(R"({"theme":"dark","mcp":{"servers":{"other":{"type":"remote","url":"http://x"}}}})"), ide);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(*merged,
            R"({"mcp":{"servers":{"ide":{"codemode":false,"oauth":false,"type":"remote","url":"http://127.0.0.1:9/mcp"},"other":{"type":"remote","url":"http://x"}}},"theme":"dark"})");
  EXPECT_EQ(*adapter::opencode_inline_config(std::nullopt, ide),
            R"({"mcp":{"servers":{"ide":{"codemode":false,"oauth":false,"type":"remote","url":"http://127.0.0.1:9/mcp"}}}})");
  for (std::string const own : {R"({"mcp":[]})", R"({"mcp":{"servers":1}})", "[1]", "nope", "\xff"}) {
    auto refused = adapter::opencode_inline_config(std::string_view(own), ide);
    ASSERT_FALSE(refused.has_value()) << own;
    EXPECT_EQ(oc_code(refused.error()), "invalid_opencode_inline_config/prepare");
  }
}

}  // namespace
