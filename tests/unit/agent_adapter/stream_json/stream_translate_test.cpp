#include "agent/adapter/stream_json/stream_translate.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace adapter = agent::adapter;
namespace protocol = agent::protocol;
namespace bj = boost::json;
using protocol::Provider;

adapter::StreamTranslator make_translator(Provider provider, bool tools = true,
                                          std::optional<std::string> server = std::nullopt) {
  adapter::StreamTranslatorOptions options;
  options.provider = provider;
  options.run_id = "run-1";
  options.tools_enabled = tools;
  options.ide_mcp_server = std::move(server);
  options.cwd = "/work/proj";
  options.settings = adapter::SettingsEnvironment{std::nullopt, std::string("/home/u"), std::nullopt};
  auto counter = std::make_shared<int>(0);
  options.new_request_id = [counter] { return "ide-" + std::to_string(++*counter); };
  return adapter::StreamTranslator(std::move(options));
}

//! Tags of every event the lines give, in order; an error as "!code/phase".
std::vector<std::string> tags_of(adapter::StreamTranslator& translator, std::vector<std::string> const& lines,
                                 bool submitted = true) {
  std::vector<std::string> out;
  for (auto const& line : lines) {
    auto parsed = adapter::parse_native_json_line(line);
    if (!parsed) {
      out.push_back("!" + parsed.error().code + "/" + parsed.error().phase);
      return out;
    }
    auto translated = translator.translate(*parsed);
    if (!translated) {
      out.push_back("!" + translated.error().code + "/" + translated.error().phase);
      return out;
    }
    translator.apply_turn_start(translated->events, submitted);
    for (auto const& data : translated->events) out.emplace_back(data.tag());
  }
  return out;
}

std::vector<protocol::EventData> events_of(adapter::StreamTranslator& translator, std::string const& line) {
  auto translated = translator.translate(bj::parse(line));
  EXPECT_TRUE(translated.has_value()) << line;
  if (!translated) return {};
  translator.apply_turn_start(translated->events, true);
  return translated->events;
}

using Tags = std::vector<std::string>;

struct LineCase {
  char const* label;
  Provider provider;
  std::vector<std::string> lines;
  Tags expected;
};

TEST(StreamTranslator, LinesBecomeEventsInOrder) {
  std::vector<LineCase> const cases = {
      {"init binds the session", Provider::claude_code,
       {R"({"type":"system","subtype":"init","session_id":"S1"})"},
       {"binding_updated"}},
      {"failed result: diagnostic before the turn end", Provider::claude_code,
       {R"({"type":"result","subtype":"error_during_execution","is_error":true,"errors":["x"]})"},
       {"diagnostic", "native_turn_finished"}},
      {"result text stands in when no text came", Provider::claude_code,
       {R"({"type":"result","subtype":"success","is_error":false,"result":"done"})"},
       {"message_snapshot", "native_turn_finished"}},
      {"no fallback after streamed text", Provider::claude_code,
       {R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}}})",
        R"({"type":"result","subtype":"success","is_error":false,"result":"done"})"},
       {"text_delta", "native_turn_finished"}},
      {"task notification result is dropped whole", Provider::claude_code,
       {R"({"type":"result","subtype":"success","is_error":false,"result":"x","origin":{"kind":"task-notification"}})"},
       {}},
      {"edit tool: proposed change, start, completed change, end", Provider::claude_code,
       {R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Edit","input":{"file_path":"/a.txt","old_string":"a","new_string":"b"}}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})"},
       {"file_changes", "tool_started", "file_changes", "tool_completed"}},
      {"a tool reported twice starts once", Provider::claude_code,
       {R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})",
        R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})"},
       {"tool_started"}},
      {"unknown kind dropped when the rich pass spoke", Provider::claude_code,
       {R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}})"},
       {"turn_started"}},
      {"unknown kind kept when alone", Provider::claude_code, {R"({"type":"novel","subtype":"x"})"},
       {"unknown_native_event"}},
      {"thinking block: started, delta, completed", Provider::claude_code,
       {R"({"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"thinking","thinking":""}}})",
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"thinking_delta","thinking":"hm"}}})",
        R"({"type":"stream_event","event":{"type":"content_block_stop","index":1}})"},
       {"reasoning", "ignored_native_event", "reasoning", "reasoning", "ignored_native_event"}},
      {"result with usage", Provider::claude_code,
       {R"({"type":"result","subtype":"success","is_error":false,"usage":{"input_tokens":2}})"},
       {"usage", "native_turn_finished"}},
      {"rate limit is a warning", Provider::claude_code, {R"({"type":"rate_limit_event"})"}, {"diagnostic"}},
      {"status line is activity", Provider::claude_code, {R"({"type":"system","subtype":"status","status":"compacting"})"},
       {"activity"}},
      // agy
      {"agy turn", Provider::agy,
       {R"({"event":"init","conversation_id":"C1"})",
        R"({"event":"step_update","step_update":{"conversation_id":"C1","step_index":0,"step_type":"user_input"}})",
        R"({"event":"step_update","step_update":{"conversation_id":"C1","step_index":1,"step_type":"agent_response","state":"RUNNING","text_delta":"O"}})",
        R"({"event":"step_update","step_update":{"conversation_id":"C1","step_index":1,"step_type":"agent_response","state":"DONE"}})",
        R"({"event":"result","result":{"conversation_id":"C1","status":"SUCCESS"}})"},
       {"binding_updated", "turn_started", "text_delta", "message_snapshot", "native_turn_finished"}},
      {"agy failed result", Provider::agy,
       {R"({"event":"init","conversation_id":"C1"})", R"({"event":"result","result":{"conversation_id":"C1","status":"FAILED"}})"},
       {"binding_updated", "diagnostic", "native_turn_finished"}},
      {"agy tool reported twice starts once", Provider::agy,
       {R"({"event":"init","conversation_id":"C1"})",
        R"({"event":"step_update","step_update":{"conversation_id":"C1","step_index":2,"step_type":"tool","tool_name":"read","state":"RUNNING"}})",
        R"({"event":"step_update","step_update":{"conversation_id":"C1","step_index":2,"step_type":"tool","tool_name":"read","state":"DONE","error":null,"tool_info":{"output":"x"}}})"},
       {"binding_updated", "tool_started", "tool_completed"}},
      {"agy step without conversation before init", Provider::agy,
       {R"({"event":"step_update","step_update":{"step_index":0,"step_type":"user_input"}})"}, {"turn_started"}},
  };
  for (auto const& c : cases) {
    auto translator = make_translator(c.provider);
    EXPECT_EQ(tags_of(translator, c.lines), c.expected) << c.label;
  }
}

TEST(StreamTranslator, ErrorsEndTheRun) {
  auto const huge = std::string(1'048'577, 'a');
  std::vector<LineCase> const cases = {
      {"not JSON", Provider::claude_code, {"hello"}, {"!invalid_json/decode"}},
      {"no type", Provider::claude_code, {R"({"x":1})"}, {"!missing_event_type/decode"}},
      {"is_error not a boolean", Provider::claude_code, {R"({"type":"result","subtype":"success","is_error":"no"})"},
       {"!invalid_result/decode"}},
      {"result without subtype", Provider::claude_code, {R"({"type":"result","is_error":false})"},
       {"!missing_event_field/decode"}},
      {"assistant content not a list", Provider::claude_code,
       {R"({"type":"assistant","message":{"id":"m","content":"hi"}})"}, {"!invalid_message/decode"}},
      {"init without session id", Provider::claude_code, {R"({"type":"system","subtype":"init"})"},
       {"!missing_event_field/decode"}},
      {"control request in the workbuddy dialect", Provider::workbuddy,
       {R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool"}})"},
       {"!control_not_supported/decode"}},
      {"agy without event", Provider::agy, {R"({"type":"x"})"}, {"!missing_event_type/agy"}},
      {"agy init without conversation", Provider::agy, {R"({"event":"init"})"}, {"!missing_conversation_id/agy"}},
      {"agy step naming a conversation before init", Provider::agy,
       {R"({"event":"step_update","step_update":{"conversation_id":"C9","step_index":0,"step_type":"user_input"}})"},
       {"!session_mismatch/agy"}},
      {"agy step naming another conversation", Provider::agy,
       {R"({"event":"init","conversation_id":"C1"})",
        R"({"event":"result","result":{"conversation_id":"C2","status":"SUCCESS"}})"},
       {"binding_updated", "!session_mismatch/agy"}},
      {"agy permission request", Provider::agy, {R"({"event":"permission_request"})"}, {"!control_not_supported/agy"}},
      {"agy step text over its limit", Provider::agy,
       {R"({"event":"init","conversation_id":"C1"})",
        R"({"event":"step_update","step_update":{"conversation_id":"C1","step_index":1,"step_type":"agent_response","state":"RUNNING","text_delta":")" +
            huge + R"("}})"},
       {"binding_updated", "!message_too_large/agy"}},
      {"tool use in a session without tools", Provider::claude_code,
       {R"({"type":"assistant","message":{"id":"m","content":[{"type":"tool_use","id":"t","name":"Bash","input":{}}]}})"},
       {"!tools_not_supported/decode"}},
  };
  for (auto const& c : cases) {
    bool const tools = std::string(c.label) != "tool use in a session without tools";
    auto translator = make_translator(c.provider, tools);
    EXPECT_EQ(tags_of(translator, c.lines), c.expected) << c.label;
  }
}

TEST(StreamTranslator, TraeNormalisationAndSyntheticTurnStart) {
  auto trae = make_translator(Provider::trae);
  // A failed subtype is a failure whatever "is_error" says.
  auto failed = events_of(trae, R"({"type":"result","subtype":"error","is_error":false})");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].tag(), "diagnostic");
  EXPECT_TRUE(failed[1].get_if<protocol::NativeTurnFinished>()->is_error);

  auto turn = make_translator(Provider::trae);
  auto first = events_of(turn, R"({"type":"assistant","uuid":"u-1","message":{"content":[{"type":"text","text":"hi"}]}})");
  ASSERT_EQ(first.size(), 2u);
  auto const* snapshot = first[0].get_if<protocol::MessageSnapshot>();
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->native_message_id, std::optional<std::string>("u-1"));
  EXPECT_EQ(first[1].get_if<protocol::TurnStarted>()->native_turn_id, "run-1:turn");
  auto later = events_of(turn, R"({"type":"assistant","uuid":"u-2","message":{"content":[{"type":"text","text":"more"}]}})");
  EXPECT_EQ(later.size(), 1u);

  // Nothing synthetic before submission, nor ever for Claude and agy.
  for (auto provider : {Provider::claude_code, Provider::agy, Provider::workbuddy}) {
    auto translator = make_translator(provider);
    std::string const line = provider == Provider::agy
                                 ? R"({"event":"step_update","step_update":{"step_index":1,"step_type":"agent_response","state":"RUNNING","text_delta":"x"}})"
                                 : R"({"type":"assistant","message":{"id":"m","content":[{"type":"text","text":"x"}]}})";
    auto const before = tags_of(translator, {line}, false);
    EXPECT_EQ(before.back(), provider == Provider::agy ? "text_delta" : "message_snapshot");
    auto const after = tags_of(translator, {line}, true);
    bool const synthetic = after.back() == "turn_started";
    EXPECT_EQ(synthetic, provider == Provider::workbuddy) << protocol::provider_id(provider);
  }
}

TEST(StreamTranslator, TextDeltaCarriesCurrentMessageAndPart) {
  auto translator = make_translator(Provider::claude_code);
  events_of(translator, R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m7"}}})");
  auto deltas =
      events_of(translator, R"({"type":"stream_event","event":{"type":"content_block_delta","index":3,"delta":{"type":"text_delta","text":"a"}}})");
  ASSERT_EQ(deltas.size(), 1u);
  auto const* delta = deltas[0].get_if<protocol::TextDelta>();
  EXPECT_EQ(delta->native_message_id, std::optional<std::string>("m7"));
  EXPECT_EQ(delta->native_part_id, std::optional<std::string>("3"));
  auto edits = events_of(translator,
                         R"({"type":"assistant","message":{"id":"m7","content":[{"type":"tool_use","id":"w","name":"Write","input":{"file_path":"/f","content":"x"}}]}})");
  auto failed = events_of(translator, R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"w","is_error":true,"content":[{"type":"text","text":"no"}]}]}})");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].get_if<protocol::FileChanges>()->status, "failed");
  auto const* completed = failed[1].get_if<protocol::ToolCompleted>();
  EXPECT_EQ(completed->kind, "Write");
  EXPECT_EQ(completed->status, "failed");
  EXPECT_EQ(completed->output, std::optional<std::string>(R"([{"type":"text","text":"no"}])"));
}

// ---- the control channel, inbound ------------------------------------------------------

std::string can_use_tool(std::string const& id, std::string const& tool = "Bash",
                         std::string const& input = R"({"command":"ls"})", std::string const& extra = "") {
  return R"({"type":"control_request","request_id":")" + id + R"(","request":{"subtype":"can_use_tool","tool_name":")" +
         tool + R"(","input":)" + input + extra + "}}";
}

TEST(StreamControl, RequestsAreRegisteredOrRefused) {
  struct Case {
    char const* label;
    std::vector<std::string> lines;
    Tags tags;
    std::vector<std::string> refusals;
  };
  std::string const question =
      R"({"type":"control_request","request_id":"q1","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","requires_user_interaction":true,"input":{"questions":[{"question":"Pick?","options":[{"label":"A"},{"label":"B"}]}]}}})";
  std::string const five_questions =
      R"({"type":"control_request","request_id":"q5","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","requires_user_interaction":true,"input":{"questions":[{"question":"1"},{"question":"2"},{"question":"3"},{"question":"4"},{"question":"5"}]}}})";
  std::string const foreign_field =
      R"({"type":"control_request","request_id":"q6","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","requires_user_interaction":true,"input":{"questions":[{"question":"1","kind":"text","foo":1}]}}})";
  std::vector<Case> const cases = {
      {"an approval", {can_use_tool("r1")}, {"approval_requested"}, {}},
      {"a duplicate id is refused even after expiry",
       {can_use_tool("r1"), R"({"type":"control_cancel_request","request_id":"r1"})", can_use_tool("r1")},
       {"approval_requested", "approval_expired", "diagnostic"},
       {R"({"response":{"error":"approval_unavailable","request_id":"r1","subtype":"error"},"type":"control_response"})"}},
      {"an unsupported subtype",
       {R"({"type":"control_request","request_id":"r2","request":{"subtype":"hook_callback"}})"},
       {"unknown_native_event", "diagnostic"},
       {R"({"response":{"error":"unsupported_by_ide","request_id":"r2","subtype":"error"},"type":"control_response"})"}},
      {"a pre-authorised IDE tool",
       {can_use_tool("r3", "mcp__zolt_ide__ide.miniapp.getQuestions", "{}", R"(,"tool_use_id":"tu3")")},
       {"ignored_native_event", "diagnostic"},
       {std::string(R"({"response":{"request_id":"r3","response":{"behavior":"deny","interrupt":false,"message":")") +
        std::string(adapter::kPreauthorizedRefusal) + R"(","toolUseID":"tu3"},"subtype":"success"},"type":"control_response"})"}},
      {"a question", {question}, {"question_requested"}, {}},
      {"five questions", {five_questions}, {"diagnostic"},
       {R"({"response":{"error":"invalid_question","request_id":"q5","subtype":"error"},"type":"control_response"})"}},
      {"an unknown question member", {foreign_field}, {"diagnostic"},
       {R"({"response":{"error":"invalid_question","request_id":"q6","subtype":"error"},"type":"control_response"})"}},
      {"a cancel for nothing", {R"({"type":"control_cancel_request","request_id":"zz"})"}, {"ignored_native_event"}, {}},
      {"a control response", {R"({"type":"control_response","response":{"subtype":"success"}})"}, {"ignored_native_event"},
       {}},
      {"a request id that is not a text", {R"({"type":"control_request","request_id":5,"request":{}})"},
       {"!invalid_control_request_id/control"}, {}},
      {"a blank tool name", {can_use_tool("r4", "  ")}, {"!invalid_tool_name/control"}, {}},
      {"an input that is not an object", {can_use_tool("r5", "Bash", "[1]")}, {"!invalid_tool_input/control"}, {}},
  };
  for (auto const& c : cases) {
    auto translator = make_translator(Provider::claude_code, true, std::string("zolt_ide"));
    Tags tags;
    std::vector<std::string> writes;
    for (auto const& line : c.lines) {
      auto translated = translator.translate(bj::parse(line));
      if (!translated) {
        tags.push_back("!" + translated.error().code + "/" + translated.error().phase);
        break;
      }
      for (auto const& data : translated->events) tags.emplace_back(data.tag());
      for (auto& write : translated->writes) {
        ASSERT_TRUE(write.ends_with('\n'));
        writes.push_back(write.substr(0, write.size() - 1));
      }
    }
    EXPECT_EQ(tags, c.tags) << c.label;
    EXPECT_EQ(writes, c.refusals) << c.label;
  }
}

TEST(StreamControl, SeventeenthApprovalIsRefusedAndLaterExpiryIsOrdered) {
  auto translator = make_translator(Provider::claude_code);
  for (int i = 1; i <= 16; ++i) {
    auto out = translator.translate(bj::parse(can_use_tool("r" + std::to_string(i))));
    ASSERT_TRUE(out && out->events.size() == 1u && out->events[0].tag() == "approval_requested");
  }
  auto refused = translator.translate(bj::parse(can_use_tool("r17")));
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->events.size(), 1u);
  EXPECT_EQ(refused->events[0].get_if<protocol::Diagnostic>()->message, "原生审批请求无法挂起：approval_capacity_exceeded");
  EXPECT_EQ(translator.pending_approvals().size(), 16u);
  auto again = translator.translate(bj::parse(can_use_tool("r17")));
  EXPECT_EQ(again->events[0].get_if<protocol::Diagnostic>()->message, "原生审批请求无法挂起：duplicate_approval_request");

  auto question = translator.translate(bj::parse(
      R"({"type":"control_request","request_id":"q","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","requires_user_interaction":true,"input":{"questions":[{"question":"x","kind":"text"}]}}})"));
  ASSERT_TRUE(question);
  auto const expired = translator.expire_open_requests();
  ASSERT_EQ(expired.size(), 17u);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < 16; ++i) ids.push_back(expired[i].get_if<protocol::ApprovalExpired>()->request_id);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(expired[16].tag(), "question_expired");
  EXPECT_TRUE(translator.expire_open_requests().empty());
}

TEST(StreamControl, ApprovalEventCarriesDisplayReasonAndObservedMode) {
  auto translator = make_translator(Provider::claude_code);
  auto init = events_of(translator, R"({"type":"system","subtype":"init","session_id":"S","permissionMode":"default","capabilities":["msg_lifecycle_v1"]})");
  ASSERT_EQ(init.size(), 2u);
  EXPECT_EQ(init[0].get_if<protocol::PermissionModeObserved>()->mode, "default");
  EXPECT_EQ(init[1].tag(), "binding_updated");
  EXPECT_TRUE(translator.capabilities().contains("msg_lifecycle_v1"));
  // Only the first init reports the mode.
  EXPECT_EQ(events_of(translator, R"({"type":"system","subtype":"init","session_id":"S","permissionMode":"plan"})").size(), 1u);

  auto approval = events_of(
      translator, can_use_tool("r1", "Bash", R"({"command":"rm -rf build","cwd":"/w"})",
                               R"(,"tool_use_id":"tu","decision_reason":"risky","permission_suggestions":{"a":1})"));
  ASSERT_EQ(approval.size(), 2u);
  auto const* requested = approval[0].get_if<protocol::ApprovalRequested>();
  ASSERT_NE(requested, nullptr);
  EXPECT_EQ(requested->request_id, "ide-1");
  EXPECT_EQ(requested->native_item_id, "tu");
  EXPECT_EQ(requested->native_request_id, std::optional<std::string>("r1"));
  EXPECT_EQ(requested->command, std::optional<std::string>("rm -rf build"));
  EXPECT_EQ(requested->cwd, std::optional<std::string>("/w"));
  EXPECT_EQ(requested->reason, std::optional<std::string>("risky"));
  EXPECT_EQ(approval[1].get_if<protocol::Diagnostic>()->message,
            "原生审批请求的 permission_suggestions 不是数组，未展示可复用的授权动作");
}

// ---- display and suggestions ------------------------------------------------------------

TEST(ApprovalDisplay, OneRowPerToolClass) {
  struct Case {
    char const* tool;
    char const* input;
    char const* category;
    std::optional<std::string> target;
    std::optional<std::string> detail;
    bool truncated;
  };
  std::string thirteen = "{";
  for (int i = 0; i < 13; ++i) thirteen += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + std::to_string(i);
  thirteen += "}";
  std::vector<Case> const cases = {
      {"bash", R"({"command":"ls","cwd":"/w"})", "command", "ls", "/w", false},
      {"Bash", R"({"command":"  "})", "command", std::nullopt, std::nullopt, true},
      {"run_command", R"({"command":"a\u0000b"})", "command", "a b", std::nullopt, false},
      {"Edit", R"({"file_path":"/a","new_string":"x\ny","old_string":"z"})", "file", "/a", "+2 / -1 lines", false},
      {"Edit", R"({"new_string":"x"})", "file", std::nullopt, "+1 / -0 lines", true},
      {"Write", R"({"file_path":"/a","content":"0123456789"})", "file", "/a", "10 bytes", false},
      {"MultiEdit", R"({"path":"/m","edits":[{"new_string":"a\nb","old_string":"c"},{"new_string":"d"}]})", "file", "/m",
       "2 edits, +3 / -1 lines", false},
      {"MultiEdit", R"({"path":"/m"})", "file", "/m", "edit count unavailable", true},
      {"NotebookEdit", R"({"notebook_path":"/n.ipynb","new_source":"abc"})", "file", "/n.ipynb", "3 bytes", false},
      {"mcp__s__t", R"({"q":"x","n":1,"b":true,"z":null,"l":[1,2],"o":{"a":1}})", "mcp", "s/t",
       "q=x, n=1, b=true, z=null, l=[2 items], o={1 keys}", false},
      {"Read", R"({"file_path":"/x"})", "tool", std::nullopt, std::nullopt, true},
      {"Read", "{}", "tool", std::nullopt, std::nullopt, false},
  };
  for (auto const& c : cases) {
    auto const display = adapter::approval_display(c.tool, bj::parse(c.input), false);
    EXPECT_EQ(display.category, c.category) << c.tool << " " << c.input;
    EXPECT_EQ(display.target, c.target) << c.tool << " " << c.input;
    EXPECT_EQ(display.detail, c.detail) << c.tool << " " << c.input;
    EXPECT_EQ(display.truncated, c.truncated) << c.tool << " " << c.input;
  }
  auto const many = adapter::approval_display("mcp__s__t", bj::parse(thirteen), false);
  EXPECT_TRUE(many.truncated);
  EXPECT_EQ(many.detail->find("k12"), std::string::npos);

  auto const long_command = adapter::approval_display("bash", bj::value{{"command", std::string(5000, 'c')}}, false);
  EXPECT_EQ(*long_command.target, std::string(4096, 'c') + "…");
  EXPECT_TRUE(long_command.truncated);

  auto const asking = adapter::approval_display("AskUserQuestion", bj::parse(R"({"questions":[1,2]})"), true);
  EXPECT_EQ(asking.category, "question");
  EXPECT_EQ(asking.detail, std::optional<std::string>("2 question(s)"));
  EXPECT_FALSE(asking.truncated);
}

TEST(ApprovalSuggestions, DestinationsAndActions) {
  struct Case {
    char const* entry;
    char const* action;
    char const* destination;
    bool persisted;
    std::optional<std::string> location;
    std::optional<std::string> summary;
    std::optional<std::string> unsupported;
  };
  std::vector<Case> const cases = {
      {R"({"type":"addRules","destination":"projectSettings","behavior":"allow","rules":[{"toolName":"Bash"}]})", "addRules",
       "projectSettings", true, "/work/proj/.claude/settings.json", "Bash: 全部调用", std::nullopt},
      {R"({"type":"addRules","destination":"localSettings","behavior":"deny","rules":[{"toolName":"Bash","ruleContent":"ls:*"},{"toolName":"Read"}]})",
       "addRules", "localSettings", true, "/work/proj/.claude/settings.local.json", "Bash: ls:*\nRead: 全部调用", std::nullopt},
      {R"({"type":"addRules","destination":"userSettings","behavior":"maybe","rules":[{"toolName":"B"}]})", "addRules",
       "userSettings", true, "/home/u/.claude/settings.json", std::nullopt,
       "原生规则授权的 behavior 无法识别；IDE 不会提交该更新"},
      {R"({"type":"addRules","destination":"session","behavior":"allow","rules":[]})", "addRules", "session", false,
       std::nullopt, std::nullopt, "原生规则授权缺少 rules；IDE 不会提交该更新"},
      {R"({"type":"addDirectories","destination":"session","directories":["/a","/b"]})", "addDirectories", "session",
       false, std::nullopt, "/a\n/b", std::nullopt},
      {R"({"type":"setMode","destination":"cliArg","mode":"plan"})", "setMode", "cliArg", false, std::nullopt, "plan",
       "该范围由启动参数或特性开关提供，CLI 会忽略此更新且不写入规则文件"},
      {R"({"type":"setMode","destination":"elsewhere","mode":"plan"})", "setMode", "elsewhere", false, std::nullopt,
       "plan", "未知授权范围 elsewhere，CLI 不会写入规则文件"},
      {R"({"type":"grant"})", "grant", "unknown", false, std::nullopt, std::nullopt, "未知授权动作 grant；IDE 不会提交该更新"},
      {R"({"destination":"session"})", "unknown", "session", false, std::nullopt, std::nullopt,
       "原生授权动作缺少类型；IDE 不会提交该更新"},
      {R"({"type":"setMode","mode":"plan"})", "setMode", "unknown", false, std::nullopt, "plan",
       "原生授权动作缺少作用范围；IDE 不会提交该更新"},
  };
  adapter::SettingsEnvironment const env{std::nullopt, std::string("/home/u"), std::nullopt};
  for (auto const& c : cases) {
    bj::value const list = bj::array{bj::parse(c.entry)};
    auto const set = adapter::approval_suggestions(&list, "/work/proj", env);
    ASSERT_EQ(set.suggestions.size(), 1u) << c.entry;
    auto const& s = set.suggestions[0];
    EXPECT_EQ(s.action, c.action) << c.entry;
    EXPECT_EQ(s.destination, c.destination) << c.entry;
    EXPECT_EQ(s.persisted, c.persisted) << c.entry;
    EXPECT_EQ(s.location, c.location) << c.entry;
    EXPECT_EQ(s.summary, c.summary) << c.entry;
    EXPECT_EQ(s.unsupported, c.unsupported) << c.entry;
    EXPECT_EQ(set.native[0], bj::parse(c.entry));
  }

  // A configured settings folder wins for the user's settings.
  bj::value const user = bj::parse(R"([{"type":"setMode","destination":"userSettings","mode":"plan"}])");
  auto const configured = adapter::approval_suggestions(
      &user, "/w", adapter::SettingsEnvironment{std::string("/cfg"), std::string("/home/u"), std::nullopt});
  EXPECT_EQ(configured.suggestions[0].location, std::optional<std::string>("/cfg/settings.json"));

  // A long summary is cut at a character boundary with an ellipsis.
  std::string const dir = "/" + std::string(2100, 'd');
  std::string const cjk = "/" + std::string("目") + std::string(2046, 'e') + "录录";
  for (auto const& directory : {dir, cjk}) {
    bj::value const entry = bj::array{bj::object{
        {"type", "addDirectories"}, {"destination", "session"}, {"directories", bj::array{bj::string(directory)}}}};
    auto const set = adapter::approval_suggestions(&entry, "/w", env);
    auto const& summary = *set.suggestions[0].summary;
    EXPECT_TRUE(summary.ends_with("…"));
    EXPECT_LE(summary.size(), 2048u + std::string("…").size());
    auto const body = summary.substr(0, summary.size() - std::string("…").size());
    EXPECT_EQ(directory.substr(0, body.size()), body);
    // The cut never leaves half a character.
    EXPECT_NE(static_cast<unsigned char>(body.back()) & 0xC0, 0x80u);
  }
}

}  // namespace
