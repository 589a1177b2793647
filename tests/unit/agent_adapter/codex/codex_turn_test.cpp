// The codex turn loop and its translation without a child: the loop reads a
// scripted pipe and writes into another one that the test reads back.
#include "agent/adapter/codex/codex_rpc.hpp"
#include "agent/adapter/codex/codex_session.hpp"
#include "agent/adapter/codex/codex_translate.hpp"
#include "support/run_task.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/protocol/event.hpp"
#include "platform/blocking_pool.hpp"
#include "unit/agent_adapter/fake_agents.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace {

namespace asio = boost::asio;
namespace adapter = agent::adapter;
namespace protocol = agent::protocol;
namespace bj = boost::json;

struct IgnorePipeSignalTurn {
  IgnorePipeSignalTurn() { ::signal(SIGPIPE, SIG_IGN); }
} const ignore_pipe_signal_turn;


std::string loop_code(protocol::AdapterError const& error) { return error.code + "/" + error.phase; }

// ---- the harness ---------------------------------------------------------------------------

//! One turn loop over two pipes: the test feeds codex's lines into one and
//! reads what the loop wrote from the other.
class LoopHarness {
 public:
  LoopHarness() {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    ::fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
    feed_fd_ = in[1];
    written_fd_ = out[0];
    shared = std::make_shared<adapter::CodexShared>();
    shared->run_id = "run-1";
    shared->thread_id = "th1";
    shared->event_capacity = 100000;
    shared->new_id = [this] { return "id" + std::to_string(++ids_); };
    link = std::make_shared<adapter::NativeLink>(asio::posix::stream_descriptor(io, out[1]),
                                                asio::posix::stream_descriptor(io, in[0]));
  }
  ~LoopHarness() {
    link->pump.abort();
    io.run_for(std::chrono::milliseconds(20));
    if (feed_fd_ >= 0) ::close(feed_fd_);
    ::close(written_fd_);
  }

  void feed(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    ASSERT_EQ(::write(feed_fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void end_feed() {
    ::close(feed_fd_);
    feed_fd_ = -1;
  }
  //! Writes `lines` through the io_context as the loop reads them (lines
  //! larger than a pipe holds), then ends the feed.
  void feed_while_running(std::vector<std::string> const& lines) {
    auto text = std::make_shared<std::string>();
    for (auto const& line : lines) *text += line + "\n";
    auto writer = std::make_shared<asio::posix::stream_descriptor>(io, std::exchange(feed_fd_, -1));
    asio::async_write(*writer, asio::buffer(*text),
                      [writer, text](boost::system::error_code, std::size_t) { writer->close(); });
  }

  std::shared_ptr<adapter::CommandReply> submit(std::string text, bool compact = false,
                                                std::vector<protocol::CommandSpec> skills = {}) {
    auto ack = std::make_shared<adapter::CommandReply>();
    shared->turn_taken = true;
    shared->submission = adapter::CodexSubmission{std::move(text), std::move(skills), compact, ack};
    shared->bump();
    return ack;
  }

  std::shared_ptr<adapter::CommandReply> command(adapter::CodexCommand command) {
    std::shared_ptr<adapter::CommandReply> reply;
    std::visit(
        [&](auto& c) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(c)>, adapter::CodexProbe>) {
            if (!c.reply) c.reply = std::make_shared<adapter::CommandReply>();
            reply = c.reply;
          }
        },
        command);
    shared->commands.push_back(std::move(command));
    shared->bump();
    return reply;
  }

  void start(adapter::CodexTurnSettings settings = {}) {
    asio::co_spawn(io, adapter::run_codex_session(shared, link, std::move(settings)),
                   [this](std::exception_ptr, protocol::AdapterResult<adapter::CodexTurnOutcome> result) {
                     result_ = std::move(result);
                   });
  }

  void run_until(std::function<bool()> const& done) { test_support::run_until(io, done); }
  void finish() {
    run_until([&] { return result_.has_value(); });
  }
  std::size_t events_seen() const { return shared->events.size(); }

  //! "completed", "interrupted" or "code/phase".
  std::string end() const {
    if (!result_) return "running";
    if (!*result_) return loop_code(result_->error());
    return **result_ == adapter::CodexTurnOutcome::completed ? "completed" : "interrupted";
  }
  std::vector<std::string> tags() const {
    std::vector<std::string> out;
    for (auto const& event : shared->events) out.emplace_back(event.data.tag());
    return out;
  }
  protocol::AdapterEvent const& event(std::size_t i) const { return shared->events.at(i); }

  std::vector<std::string> written() {
    char buffer[65536];
    for (;;) {
      auto const n = ::read(written_fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      written_.append(buffer, static_cast<std::size_t>(n));
    }
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < written_.size()) {
      auto const end = written_.find('\n', at);
      if (end == std::string::npos) break;
      lines.push_back(written_.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }

  asio::io_context io;
  std::shared_ptr<adapter::CodexShared> shared;
  std::shared_ptr<adapter::NativeLink> link;

 private:
  int feed_fd_ = -1;
  int written_fd_ = -1;
  int ids_ = 0;
  std::string written_;
  std::optional<protocol::AdapterResult<adapter::CodexTurnOutcome>> result_;
};

constexpr std::string_view kLoopStarted = R"({"method":"turn/started","params":{"threadId":"th1","turn":{"id":"tu1"}}})";
constexpr std::string_view kLoopCompleted =
    R"({"method":"turn/completed","params":{"threadId":"th1","turn":{"id":"tu1","status":"completed"}}})";

std::string loop_reply_text(std::shared_ptr<adapter::CommandReply> const& reply) {
  if (!reply->value) return reply->dropped ? "dropped" : "unanswered";
  return *reply->value ? "ok" : loop_code(reply->value->error());
}

// ---- the thread request ----

TEST(CodexTranslate, ThreadRequestFollowsThePermissionTable) {
  struct Case {
    std::function<void(adapter::CodexThreadOptions&)> adjust;
    std::string line;
  };
  auto mode = [](std::string value) {
    return [value](adapter::CodexThreadOptions& o) { o.permission_mode = value; };
  };
  std::vector<Case> const cases{
      {{}, R"({"id":"thread","method":"thread/start","params":{"approvalPolicy":"untrusted","approvalsReviewer":"user","cwd":"/w","sandbox":"workspace-write"}})"},
      {[](auto& o) { o.default_sandbox = false; },
       R"({"id":"thread","method":"thread/start","params":{"approvalPolicy":"untrusted","approvalsReviewer":"user","cwd":"/w","sandbox":"read-only"}})"},
      {mode("read-only"),
       R"({"id":"thread","method":"thread/start","params":{"approvalPolicy":"on-request","approvalsReviewer":"user","cwd":"/w","sandbox":"read-only"}})"},
      {mode("workspace-write"),
       R"({"id":"thread","method":"thread/start","params":{"approvalPolicy":"on-request","approvalsReviewer":"user","cwd":"/w","sandbox":"workspace-write"}})"},
      {mode("auto-review"),
       R"({"id":"thread","method":"thread/start","params":{"approvalPolicy":"on-request","approvalsReviewer":"auto_review","cwd":"/w","sandbox":"workspace-write"}})"},
      {mode("danger-full-access"),
       R"({"id":"thread","method":"thread/start","params":{"approvalPolicy":"never","approvalsReviewer":"user","cwd":"/w","sandbox":"danger-full-access"}})"},
      {[](auto& o) {
         o.ephemeral = true;
         o.permission_mode = "danger-full-access";
         o.mcp_server_name = "ide";
       },
       R"({"id":"thread","method":"thread/start","params":{"approvalPolicy":"never","approvalsReviewer":"user","config":{"features.apply_patch_freeform":false,"features.shell_tool":false,"web_search":"disabled"},"cwd":"/w","ephemeral":true,"sandbox":"read-only"}})"},
      {[](auto& o) { o.mcp_server_name = "ide"; },
       R"({"id":"thread","method":"thread/start","params":{"approvalPolicy":"untrusted","approvalsReviewer":"user","config":{"mcp_servers.ide.default_tools_approval_mode":"approve"},"cwd":"/w","sandbox":"workspace-write"}})"},
      {[](auto& o) { o.resume_thread_id = "th9"; },
       R"({"id":"thread","method":"thread/resume","params":{"approvalPolicy":"untrusted","approvalsReviewer":"user","cwd":"/w","excludeTurns":true,"sandbox":"workspace-write","threadId":"th9"}})"},
      {[](auto& o) { o.developer_instructions = "ctx"; },
       R"({"id":"thread","method":"thread/start","params":{"approvalPolicy":"untrusted","approvalsReviewer":"user","cwd":"/w","developerInstructions":"ctx","sandbox":"workspace-write"}})"},
  };
  for (auto const& c : cases) {
    adapter::CodexThreadOptions options;
    options.cwd = "/w";
    if (c.adjust) c.adjust(options);
    auto call = adapter::codex_thread_call(options);
    ASSERT_TRUE(call) << c.line;
    bj::object request{{"id", "thread"}, {"method", call->method}, {"params", call->params}};
    EXPECT_EQ(adapter::codex_line(request), c.line + "\n");
  }
  adapter::CodexThreadOptions plan;
  plan.permission_mode = "plan";
  auto refused = adapter::codex_thread_call(plan);
  ASSERT_FALSE(refused);
  EXPECT_EQ(loop_code(refused.error()), "unsupported_permission/codex");
}

// ---- the handshake ----

// The handshake over the scripted pipes: what codex answers to the thread
// request decides the error, and only a thread that binds is announced.
TEST(CodexHandshake, ThreadAnswersDecideTheError) {
  struct Case {
    char const* label;
    std::optional<std::string> resume;
    std::string thread_answer;
    std::string end;
    std::optional<protocol::AdapterError> error;
  };
  auto resume_error = [](int code, std::string const& message) {
    return R"({"id":"thread","error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("}})";
  };
  std::vector<Case> const cases{
      {"a started thread", std::nullopt, R"({"id":"thread","result":{"thread":{"id":"th1"}}})", "th1", {}},
      {"a resumed thread", "th9", R"({"id":"thread","result":{"thread":{"id":"th9"}}})", "th9", {}},
      {"the lost thread", "th9", resume_error(-32600, "no rollout found for thread id th9"), "",
       fake_agents::err("native_session_missing", "resume_unsubmitted", "-32600", "no rollout found for thread id th9",
                        "thread/resume")},
      {"another thread lost", "th9", resume_error(-32600, "no rollout found for thread id th8"), "",
       fake_agents::err("rpc_rejected", "codex", "-32600", "no rollout found for thread id th8", "thread/resume")},
      {"the lost thread as an internal error", "th9", resume_error(-32603, "no rollout found for thread id th9"), "",
       fake_agents::err("rpc_rejected", "codex", "-32603", "no rollout found for thread id th9", "thread/resume")},
      {"a thread with another writer", "th9", resume_error(-32600, "thread th9 already has an active writer"), "",
       fake_agents::err("native_session_write_locked", "resume_unsubmitted", "-32600",
                        "thread th9 already has an active writer", "thread/resume")},
      {"a thread without its id", std::nullopt, R"({"id":"thread","result":{"thread":{}}})", "",
       fake_agents::err("invalid_rpc_fields", "codex")},
      {"another thread resumed", "th9", R"({"id":"thread","result":{"thread":{"id":"th1"}}})", "",
       fake_agents::err("resume_binding_mismatch", "codex")},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    LoopHarness h;
    h.shared->thread_id.reset();
    h.feed(R"({"id":"initialize","result":{}})");
    h.feed(c.thread_answer);
    adapter::CodexThreadOptions thread;
    thread.cwd = "/w";
    thread.resume_thread_id = c.resume;
    auto got = test_support::run_on(h.io, adapter::codex_handshake(h.shared, h.link, thread));
    auto const lines = h.written();
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[1], R"({"method":"initialized"})");
    EXPECT_NE(lines[2].find(c.resume ? R"("method":"thread/resume")" : R"("method":"thread/start")"),
              std::string::npos)
        << lines[2];
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error) << loop_code(got.error());
      EXPECT_TRUE(h.tags().empty());
      EXPECT_FALSE(h.shared->thread_id);
      continue;
    }
    ASSERT_TRUE(got) << loop_code(got.error());
    EXPECT_EQ(*got, c.end);
    EXPECT_EQ(h.tags(), (std::vector<std::string>{"binding_updated"}));
    EXPECT_EQ(h.shared->thread_id, std::optional<std::string>(c.end));
  }
}

// ---- the notification pipeline ----

struct LoopPipelineCase {
  std::string name;
  bool submit = true;
  std::vector<std::string> lines;
  std::vector<std::string> tags;
  std::string end;
};

TEST(CodexTurnLoop, NotificationPipeline) {
  std::string const delta = R"({"method":"item/agentMessage/delta","params":{"threadId":"th1","turnId":"tu1","itemId":"m1","delta":"x"}})";
  std::string const usage = R"({"method":"thread/tokenUsage/updated","params":{"threadId":"th1","tokenUsage":{"total":{"inputTokens":3}}}})";
  std::vector<LoopPipelineCase> const cases{
      {"delta before submit", false, {delta}, {}, "output_before_submit/codex"},
      {"usage before submit", false, {usage}, {"usage"}, "unexpected_eof/codex"},
      {"unknown before submit", false, {R"({"method":"x/new","params":{}})"}, {"unknown_native_event"}, "unexpected_eof/codex"},
      {"status of another thread", true, {R"({"method":"thread/status/changed","params":{"threadId":"th2"}})"}, {},
       "thread_mismatch/codex"},
      {"started before the response", true,
       {std::string(kLoopStarted), R"({"id":"turn","result":{"turn":{"id":"tu1"}}})", delta, std::string(kLoopCompleted)},
       {"turn_started", "text_delta", "native_turn_finished"}, "completed"},
      {"response names another turn", true,
       {std::string(kLoopStarted), R"({"id":"turn","result":{"turn":{"id":"tu2"}}})"}, {"turn_started"}, "turn_mismatch/codex"},
      {"interrupted", true,
       {std::string(kLoopStarted),
        R"({"method":"turn/completed","params":{"threadId":"th1","turn":{"id":"tu1","status":"interrupted"}}})"},
       {"turn_started", "native_turn_finished"}, "interrupted"},
      {"failed", true,
       {std::string(kLoopStarted),
        R"({"method":"turn/completed","params":{"threadId":"th1","turn":{"id":"tu1","status":"failed","error":{"code":1,"message":"boom"}}}})"},
       {"turn_started", "native_turn_finished"}, "native_turn_failed/codex"},
      {"weird status", true,
       {std::string(kLoopStarted),
        R"({"method":"turn/completed","params":{"threadId":"th1","turn":{"id":"tu1","status":"weird"}}})"},
       {"turn_started"}, "invalid_terminal_status/codex"},
      {"turn rejected", true, {R"({"id":"turn","error":{"code":5,"message":"nope"}})"}, {"diagnostic"},
       "turn_rejected/codex"},
      {"turn response twice", true,
       {R"({"id":"turn","result":{"turn":{"id":"tu1"}}})", R"({"id":"turn","result":{"turn":{"id":"tu1"}}})"}, {},
       "unexpected_response_id/codex"},
      {"unknown probe response", true, {R"({"id":"probe:x","result":{}})", std::string(kLoopStarted), std::string(kLoopCompleted)},
       {"turn_started", "native_turn_finished"}, "completed"},
      {"numeric response id", true, {R"({"id":1,"result":{}})"}, {}, "unexpected_response_id/codex"},
      {"delta without turn id", true,
       {std::string(kLoopStarted), R"({"method":"item/agentMessage/delta","params":{"threadId":"th1","itemId":"m1","delta":"x"}})"},
       {"turn_started"}, "invalid_rpc_fields/codex"},
      {"delta of another turn", true,
       {std::string(kLoopStarted), R"({"method":"item/agentMessage/delta","params":{"threadId":"th1","turnId":"tu9","itemId":"m1","delta":"x"}})"},
       {"turn_started"}, "turn_mismatch/codex"},
      {"blank line", true, {""}, {}, "invalid_json/codex"},
      {"array line", true, {"[1]"}, {}, "invalid_rpc_frame/codex"},
  };
  for (auto const& c : cases) {
    LoopHarness h;
    if (c.submit) h.submit("hi");
    for (auto const& line : c.lines) h.feed(line);
    h.end_feed();
    h.start();
    h.finish();
    EXPECT_EQ(h.tags(), c.tags) << c.name;
    EXPECT_EQ(h.end(), c.end) << c.name;
    for (std::size_t i = 0; i < h.events_seen(); ++i) {
      EXPECT_EQ(h.event(i).sequence, i + 1) << c.name;
      EXPECT_TRUE(h.event(i).native_payload) << c.name;
    }
  }
}

TEST(CodexTurnLoop, DetailsOfTranslatedNotifications) {
  LoopHarness h;
  h.submit("hi");
  std::string const failed =
      R"({"method":"turn/completed","params":{"threadId":"th1","turn":{"id":"tu1","status":"failed","error":{"code":1,"message":"boom"}}}})";
  h.feed(R"({"method":"thread/tokenUsage/updated","params":{"threadId":"th1","tokenUsage":{"total":{"inputTokens":3,"outputTokens":2,"cache_read_tokens":7,"reasoningOutputTokens":1}}}})");
  h.feed(kLoopStarted);
  h.feed(failed);
  h.end_feed();
  h.start();
  h.finish();
  ASSERT_EQ(h.events_seen(), 3U);
  auto const* usage = h.event(0).data.get_if<protocol::Usage>();
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(usage->scope, "session");
  EXPECT_EQ(usage->native_id, "th1");
  EXPECT_EQ(usage->cached_tokens, std::optional<std::uint64_t>(7));
  EXPECT_EQ(usage->reasoning_tokens, std::optional<std::uint64_t>(1));
  auto const* finished = h.event(2).data.get_if<protocol::NativeTurnFinished>();
  ASSERT_NE(finished, nullptr);
  EXPECT_TRUE(finished->is_error);
  EXPECT_EQ(finished->subtype, "failed");
  EXPECT_EQ(*h.event(2).native_payload, bj::parse(failed));
  EXPECT_EQ(h.shared->active_turn, std::optional<std::string>("tu1"));
}

TEST(CodexTurnLoop, RejectedTurnWritesTheDiagnosticAndTheNativeDetails) {
  LoopHarness h;
  h.submit("hi");
  h.feed(R"({"id":"turn","error":{"code":5,"message":"token=abc nope"}})");
  h.end_feed();
  h.start();
  h.finish();
  ASSERT_EQ(h.events_seen(), 1U);
  auto const* diagnostic = h.event(0).data.get_if<protocol::Diagnostic>();
  ASSERT_NE(diagnostic, nullptr);
  EXPECT_EQ(diagnostic->level, "error");
  EXPECT_TRUE(diagnostic->message.starts_with("turn/start rejected (5): ")) << diagnostic->message;
  EXPECT_EQ(diagnostic->message.find("abc"), std::string::npos) << diagnostic->message;
  EXPECT_FALSE(diagnostic->recoverable);
}

// ---- thread items ----

TEST(CodexTranslate, ThreadItems) {
  auto events_of = [](std::string_view method, std::string_view item) {
    auto params = bj::parse(R"({"threadId":"th1","turnId":"tu1","item":)" + std::string(item) + "}");
    auto events = adapter::codex_stateless_events(method, params);
    if (!events) {
      auto stateful = adapter::codex_stateful_item_events(params.at("item"), method == "item/completed");
      if (!stateful) return std::vector<std::string>{loop_code(stateful.error())};
      events = std::move(*stateful);
    }
    std::vector<std::string> out;
    for (auto const& event : *events) out.push_back(platform::json::write_sorted(protocol::event_data_to_json(event)));
    return out;
  };
  struct Case {
    std::string method;
    std::string item;
    std::vector<std::string> events;
  };
  std::vector<Case> const cases{
      {"item/completed", R"({"type":"reasoning","id":"r1","summary":["a",{"text":"b"}]})",
       {R"({"native_item_id":"r1","part":"0","phase":"snapshot","text":"a","type":"reasoning"})",
        R"({"native_item_id":"r1","part":"1","phase":"snapshot","text":"b","type":"reasoning"})",
        R"({"native_item_id":"r1","part":"*","phase":"completed","text":"","type":"reasoning"})"}},
      {"item/started", R"({"type":"webSearch","id":"w1","action":{"type":"search","queries":["a"," ","b"]}})",
       {R"({"command":"Web Search a · b","kind":"webSearch","native_item_id":"w1","type":"tool_started"})"}},
      {"item/started", R"({"type":"webSearch","id":"w1","action":{"type":"open_page"}})",
       {R"({"command":"Web Open","kind":"webSearch","native_item_id":"w1","type":"tool_started"})"}},
      {"item/completed", R"({"type":"mcpToolCall","id":"t1","server":"srv","tool":"run"})",
       {R"({"command":"srv/run","exit_code":null,"kind":"mcpToolCall","native_item_id":"t1","output":"null","status":"completed","type":"tool_completed"})"}},
      {"item/completed", R"({"type":"webSearch","id":"w1"})",
       {R"({"exit_code":null,"kind":"webSearch","native_item_id":"w1","output":"null","status":"completed","type":"tool_completed"})"}},
      {"item/started", R"({"type":"commandExecution","id":"c1","command":"cat x","commandActions":[{"type":"read","path":"/a"}]})",
       {R"({"command":"Read /a","kind":"commandExecution","native_item_id":"c1","type":"tool_started"})"}},
      {"item/started", R"({"type":"commandExecution","id":"c1","command":"cat x","commandActions":[{"type":"read","path":"/a"},{"type":"read","path":"/b"}]})",
       {R"({"command":"cat x","kind":"commandExecution","native_item_id":"c1","type":"tool_started"})"}},
      {"item/completed", R"({"type":"commandExecution","id":"c1","command":"ls"})", {"invalid_rpc_fields/codex"}},
      {"item/completed", R"({"type":"commandExecution","id":"c1","command":"ls","status":"completed","exitCode":2,"aggregatedOutput":"out"})",
       {R"({"command":"ls","exit_code":2,"kind":"commandExecution","native_item_id":"c1","output":"out","status":"completed","type":"tool_completed"})"}},
      {"item/started", R"({"type":"fileChange","id":"f1","changes":[{"kind":"add"},{"path":"/a"}]})",
       {R"({"changes":[{"diff":null,"kind":"update","path":"/a"}],"native_item_id":"f1","status":"proposed","type":"file_changes"})"}},
      {"item/completed", R"({"type":"agentMessage","id":"m1","text":"hi","delivery":"async","questions":[["T",["a","b"]]]})",
       {R"({"content":[{"text":"hi","type":"text"},{"native_item_id":"m1","questions":[{"options":["a","b"],"title":"T"}],"type":"async_question"}],"native_message_id":"m1","text":"hi","type":"message_snapshot"})"}},
      {"item/completed", R"({"type":"agentMessage","id":"m1","text":"hi","delivery":"async","questions":[{"title":"T","options":[],"extra":1}]})",
       {"invalid_async_question/codex"}},
      {"item/completed", R"({"type":"agentMessage","id":"m1","text":"hi","delivery":"sync","questions":[["T",["a"]]]})",
       {R"({"native_message_id":"m1","text":"hi","type":"message_snapshot"})"}},
      {"item/completed", R"({"type":"agentMessage","id":"m1"})", {"invalid_rpc_fields/codex"}},
      {"item/started", R"({"type":"contextCompaction","id":"x"})", {R"({"state":"compacting","type":"activity"})"}},
      {"item/started", R"({"type":"novel","id":"x"})",
       {R"({"native_subtype":"novel","native_type":"item/started","type":"unknown_native_event"})"}},
  };
  for (auto const& c : cases) EXPECT_EQ(events_of(c.method, c.item), c.events) << c.item;
}

TEST(CodexTranslate, QuestionFields) {
  auto fields = adapter::codex_question_fields(bj::parse(
      R"([{"id":"q1","question":"Pick","header":"H","options":[{"label":"A","description":"first"}],"isOther":false},)"
      R"({"id":"q2","question":"Free","options":[],"isOther":false},{"id":"q3","question":"Other"}])").as_array());
  ASSERT_TRUE(fields);
  ASSERT_EQ(fields->size(), 3U);
  EXPECT_EQ((*fields)[0].options.size(), 1U);
  EXPECT_EQ((*fields)[0].options[0].description, std::optional<std::string>("first"));
  EXPECT_EQ((*fields)[0].description, std::optional<std::string>("H"));
  EXPECT_FALSE((*fields)[0].allow_custom);
  EXPECT_TRUE((*fields)[1].options.empty());
  EXPECT_FALSE((*fields)[1].allow_custom);
  EXPECT_TRUE((*fields)[2].allow_custom);
  EXPECT_EQ((*fields)[2].kind, "string");
  EXPECT_TRUE((*fields)[2].required);
  auto missing = adapter::codex_question_fields(bj::parse(R"([{"id":"q1","options":[{"label":"A"}]}])").as_array());
  ASSERT_FALSE(missing);
  EXPECT_EQ(loop_code(missing.error()), "invalid_rpc_fields/codex");
}

// ---- server requests and answers ----

std::string loop_approval_request(std::string_view id) {
  return R"({"id":)" + std::string(id) +
         R"(,"method":"item/commandExecution/requestApproval","params":{"threadId":"th1","turnId":"tu1","itemId":"i1","command":"ls","cwd":"/w"}})";
}

TEST(CodexTurnLoop, ServerRequestsThatEndTheTurn) {
  std::string const questions_base = R"("params":{"threadId":"th1","turnId":"tu1","itemId":"a1","questions":[{"id":"q1","question":"Q?"}]}})";
  auto question = [&](std::string_view id) {
    return R"({"id":)" + std::string(id) + R"(,"method":"item/tool/requestUserInput",)" + questions_base;
  };
  std::string long_id = "\"" + std::string(1025, 'a') + "\"";
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string end;
    std::size_t refusals;
  };
  std::vector<std::string> many;
  many.emplace_back(kLoopStarted);
  for (int i = 0; i < 17; ++i) many.push_back(loop_approval_request(std::to_string(100 + i)));
  std::vector<Case> const cases{
      {"seventeen approvals", many, "duplicate_or_excess_approval/codex", 0},
      {"same id twice", {std::string(kLoopStarted), loop_approval_request("5"), loop_approval_request("5")},
       "duplicate_or_excess_approval/codex", 0},
      {"fraction id", {std::string(kLoopStarted), loop_approval_request("1.5")}, "invalid_request_id/codex", 0},
      {"object id", {std::string(kLoopStarted), loop_approval_request("{}")}, "invalid_request_id/codex", 0},
      {"long string id", {std::string(kLoopStarted), loop_approval_request(long_id)}, "invalid_request_id/codex", 0},
      {"question id repeated", {std::string(kLoopStarted), question("6"), question("6")}, "invalid_question/codex", 0},
      {"question with a fraction id", {std::string(kLoopStarted), question("6.5")}, "invalid_request_id/codex", 0},
      {"secret question",
       {std::string(kLoopStarted),
        R"({"id":7,"method":"item/tool/requestUserInput","params":{"threadId":"th1","turnId":"tu1","itemId":"a1","questions":[{"id":"q1","question":"Q?"},{"id":"q2","question":"P?","isSecret":true}]}})"},
       "unsupported_secret_question/codex", 1},
      {"other approval kind",
       {std::string(kLoopStarted),
        R"({"id":8,"method":"item/commandExecution/requestApproval","params":{"threadId":"th1","turnId":"tu1","itemId":"i1","command":"ls","cwd":"/w","kind":"network"}})"},
       "unsupported_approval_kind/codex", 1},
      {"request before the submission", {loop_approval_request("5")}, "output_before_submit/codex", 0},
  };
  for (auto const& c : cases) {
    LoopHarness h;
    if (c.name != "request before the submission") h.submit("hi");
    for (auto const& line : c.lines) h.feed(line);
    h.end_feed();
    h.start();
    h.finish();
    EXPECT_EQ(h.end(), c.end) << c.name;
    std::size_t refusals = 0;
    for (auto const& line : h.written()) refusals += line.find("Unsupported by IDE adapter") != std::string::npos;
    EXPECT_EQ(refusals, c.refusals) << c.name;
    if (c.name == "secret question") {
      for (auto const& tag : h.tags()) EXPECT_NE(tag, "question_requested") << c.name;
    }
  }
}

TEST(CodexTurnLoop, ElicitationsAndUnknownRequests) {
  LoopHarness h;
  h.submit("hi");
  h.feed(kLoopStarted);
  h.feed(R"({"id":"e1","method":"mcpServer/elicitation/request","params":{"threadId":"th1","turnId":"tu1","serverName":"ide","message":"Fill","mode":"form","requestedSchema":{"type":"object","properties":{"a":{}}}}})");
  h.feed(R"({"id":"e2","method":"mcpServer/elicitation/request","params":{"threadId":"th1","turnId":"tu1","serverName":"ide","message":"Run?","mode":"form","requestedSchema":{"type":"object","properties":{}},"_meta":{"tool_name":"t","tool_params":{"x":1}}}})");
  h.feed(R"({"id":9,"method":"x/y","params":{}})");
  h.end_feed();
  h.start();
  h.finish();
  EXPECT_EQ(h.end(), "unexpected_eof/codex");
  EXPECT_EQ(h.tags(), (std::vector<std::string>{"turn_started", "diagnostic", "approval_requested", "diagnostic"}));
  auto const* approval = h.event(2).data.get_if<protocol::ApprovalRequested>();
  ASSERT_NE(approval, nullptr);
  EXPECT_EQ(approval->native_item_id, "mcp:ide");
  EXPECT_EQ(approval->command, std::optional<std::string>("Run?\nt\n{\"x\":1}"));
  EXPECT_EQ(approval->reason, std::optional<std::string>("ide"));
  EXPECT_EQ(h.event(1).data.get_if<protocol::Diagnostic>()->message,
            "Codex request requires unsupported user input: mcpServer/elicitation/request");
  auto const lines = h.written();
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[1], R"({"id":"e1","result":{"action":"decline","content":null}})");
  EXPECT_EQ(lines[2], R"({"error":{"code":-32601,"message":"Unsupported by IDE adapter"},"id":9})");
}

TEST(CodexTurnLoop, AnswersGoBackOnceWithTheNativeId) {
  LoopHarness h;
  h.submit("hi");
  h.feed(kLoopStarted);
  h.feed(loop_approval_request("5"));
  h.feed(R"({"id":"e2","method":"mcpServer/elicitation/request","params":{"threadId":"th1","turnId":"tu1","serverName":"ide","message":"Run?","mode":"form","requestedSchema":{"type":"object","properties":{}}}})");
  h.feed(R"({"id":6,"method":"item/tool/requestUserInput","params":{"threadId":"th1","turnId":"tu1","itemId":"a1","questions":[{"id":"q1","question":"Q?","options":[{"label":"A"}]},{"id":"q2","question":"R?"}]}})");
  h.feed(loop_approval_request("11"));
  h.start();
  h.run_until([&] { return h.events_seen() >= 5; });
  ASSERT_EQ(h.tags(), (std::vector<std::string>{"turn_started", "approval_requested", "approval_requested",
                                               "question_requested", "approval_requested"}));
  // ids: id1 (5), id2 (e2), id3 (question 6), id4 (11)
  auto accept = h.command(adapter::CodexAnswerApproval{"accept", "id1", nullptr});
  auto again = h.command(adapter::CodexAnswerApproval{"accept", "id1", nullptr});
  auto elicited = h.command(adapter::CodexAnswerApproval{"accept", "id2", nullptr});
  auto persist = h.command(adapter::CodexAnswerApproval{"accept_and_persist", "id4", nullptr});
  bj::object bad_answers{{"zz", "A"}};
  auto bad = h.command(adapter::CodexAnswerQuestion{"id3", bad_answers, false, nullptr});
  bj::object answers{{"q1", "A"}, {"q2", bj::array{"x", "y"}}};
  auto answered = h.command(adapter::CodexAnswerQuestion{"id3", answers, false, nullptr});
  h.run_until([&] { return answered->value.has_value(); });
  EXPECT_EQ(loop_reply_text(accept), "ok");
  EXPECT_EQ(loop_reply_text(again), "stale_approval/codex");
  EXPECT_EQ(loop_reply_text(elicited), "ok");
  EXPECT_EQ(loop_reply_text(persist), "unsupported_approval/codex");
  EXPECT_EQ(loop_reply_text(bad), "invalid_question_answer/codex");
  EXPECT_EQ(loop_reply_text(answered), "ok");
  // Codex resolves approval 11 itself: its answer is stale and it expires.
  h.feed(R"({"method":"serverRequest/resolved","params":{"threadId":"th1","requestId":11}})");
  h.run_until([&] { return h.events_seen() >= 9; });
  auto late = h.command(adapter::CodexAnswerApproval{"decline", "id4", nullptr});
  h.run_until([&] { return late->value.has_value(); });
  EXPECT_EQ(loop_reply_text(late), "stale_approval/codex");
  h.end_feed();
  h.finish();
  EXPECT_EQ(h.tags(), (std::vector<std::string>{"turn_started", "approval_requested", "approval_requested",
                                               "question_requested", "approval_requested", "approval_resolved",
                                               "approval_resolved", "question_resolved", "approval_expired"}));
  auto const lines = h.written();
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[1], R"({"id":5,"result":{"decision":"accept"}})");
  EXPECT_EQ(lines[2], R"({"id":"e2","result":{"action":"accept","content":{}}})");
  EXPECT_EQ(lines[3], R"({"id":6,"result":{"answers":{"q1":{"answers":["A"]},"q2":{"answers":["x","y"]}}}})");
}

TEST(CodexTurnLoop, SteeringAndProbes) {
  LoopHarness h;
  h.submit("hi");
  auto early = h.command(adapter::CodexSteer{"too soon", nullptr});
  h.start();
  h.run_until([&] { return early->value.has_value(); });
  EXPECT_EQ(loop_reply_text(early), "steer_not_ready/codex");
  h.feed(kLoopStarted);
  h.run_until([&] { return h.events_seen() >= 1; });
  auto same = h.command(adapter::CodexSteer{"more", nullptr});
  auto other = h.command(adapter::CodexSteer{"other", nullptr});
  auto rejected = h.command(adapter::CodexSteer{"bad", nullptr});
  h.run_until([&] { return h.written().size() >= 4; });
  auto const lines = h.written();
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[1],
            R"({"id":"steer:id1","method":"turn/steer","params":{"expectedTurnId":"tu1","input":[{"text":"more","type":"text"}],"threadId":"th1"}})");
  h.feed(R"({"id":"steer:id1","result":{"turnId":"tu1"}})");
  h.feed(R"({"id":"steer:id2","result":{"turnId":"tu2"}})");
  h.feed(R"({"id":"steer:id3","error":{"code":-32602,"message":"no"}})");
  h.run_until([&] { return rejected->value.has_value(); });
  EXPECT_EQ(loop_reply_text(same), "ok");
  EXPECT_EQ(loop_reply_text(other), "steer_outcome_unknown/codex");
  EXPECT_EQ(loop_reply_text(rejected), "steer_rejected/codex");
  EXPECT_EQ(h.tags().back(), "diagnostic");

  struct ProbeCase {
    std::string result;
    std::string expected;
  };
  std::vector<ProbeCase> const probes{
      {R"("result":{"thread":{"id":"th1","status":{"type":"active","activeFlags":["waitingOnApproval"]}}})", "waiting"},
      {R"("result":{"thread":{"id":"th1","status":{"type":"active","activeFlags":[]}}})", "active"},
      {R"("result":{"thread":{"id":"th1","status":{"type":"idle"}}})", "idle"},
      {R"("error":{"code":-32601,"message":"unknown"})", "probe_unsupported/codex"},
      {R"("error":{"code":-1,"message":"bad"})", "probe_rejected/codex"},
      {R"("result":{"thread":{"id":"th2","status":{"type":"idle"}}})", "probe_invalid_response/codex"},
      {R"("result":{"thread":{"id":"th1","status":{"type":"odd"}}})", "probe_unsupported/codex"},
  };
  int probe_id = 3;
  for (auto const& c : probes) {
    auto reply = std::make_shared<adapter::ProbeReply>();
    h.command(adapter::CodexProbe{reply});
    auto busy = std::make_shared<adapter::ProbeReply>();
    h.command(adapter::CodexProbe{busy});
    h.run_until([&] { return busy->value.has_value(); });
    ASSERT_TRUE(busy->value && !*busy->value);
    EXPECT_EQ(loop_code(busy->value->error()), "probe_busy/codex");
    ++probe_id;
    h.feed(R"({"id":"probe:id)" + std::to_string(probe_id) + R"(",)" + c.result + "}");
    h.run_until([&] { return reply->value.has_value(); });
    ASSERT_TRUE(reply->value) << c.result;
    EXPECT_EQ(*reply->value ? **reply->value : loop_code(reply->value->error()), c.expected) << c.result;
  }
  // A requester that left frees the slot: the next probe is sent.
  {
    auto gone = std::make_shared<adapter::ProbeReply>();
    h.command(adapter::CodexProbe{gone});
    h.run_until([&] { return h.written().back().find("thread/read") != std::string::npos &&
                             h.written().back().find("id" + std::to_string(probe_id + 1)) != std::string::npos; });
  }
  auto next = std::make_shared<adapter::ProbeReply>();
  h.command(adapter::CodexProbe{next});
  h.run_until([&] { return h.written().back().find("id" + std::to_string(probe_id + 2)) != std::string::npos; });
  EXPECT_NE(h.written().back().find(R"("method":"thread/read","params":{"includeTurns":false,"threadId":"th1"})"),
            std::string::npos);
  h.end_feed();
  h.finish();
  // The loop's end leaves no requester waiting.
  EXPECT_TRUE(next->dropped);
}

TEST(CodexTurnLoop, SeventeenthSteerIsRefusedWithoutAWrite) {
  LoopHarness h;
  h.submit("hi");
  h.feed(kLoopStarted);
  h.start();
  h.run_until([&] { return h.events_seen() >= 1; });
  std::vector<std::shared_ptr<adapter::CommandReply>> replies;
  for (int i = 0; i < 16; ++i) replies.push_back(h.command(adapter::CodexSteer{"s", nullptr}));
  h.run_until([&] { return h.written().size() >= 17; });
  auto extra = h.command(adapter::CodexSteer{"one more", nullptr});
  h.run_until([&] { return extra->value.has_value(); });
  EXPECT_EQ(loop_reply_text(extra), "control_unavailable/codex");
  EXPECT_EQ(h.written().size(), 17U);
  h.end_feed();
  h.finish();
  for (auto const& reply : replies) EXPECT_TRUE(reply->dropped);
}

TEST(CodexTurnLoop, CompactionTurnAnnouncesItselfAndRefusesSteering) {
  LoopHarness h;
  h.submit("hi", true);
  h.feed(R"({"id":"turn","result":{}})");
  h.feed(kLoopStarted);
  h.start();
  h.run_until([&] { return h.events_seen() >= 2; });
  auto steer = h.command(adapter::CodexSteer{"s", nullptr});
  h.run_until([&] { return steer->value.has_value(); });
  EXPECT_EQ(loop_reply_text(steer), "steer_not_ready/codex");
  h.end_feed();
  h.finish();
  EXPECT_EQ(h.tags(), (std::vector<std::string>{"activity", "turn_started"}));
  EXPECT_FALSE(h.event(0).native_payload);
  ASSERT_FALSE(h.written().empty());
  EXPECT_EQ(h.written()[0], R"({"id":"turn","method":"thread/compact/start","params":{"threadId":"th1"}})");
}

// ---- the turn line and the writer ----

TEST(CodexTranslate, TurnLineCarriesInputsInOrder) {
  std::vector<std::string> const images{"/i.png"};
  std::vector<protocol::CommandSpec> skills(1);
  skills[0].native_name = "sk";
  auto const request = adapter::codex_turn_request(std::string("th1"), "hi", images, skills, std::string("m"),
                                                   std::string("high"));
  EXPECT_EQ(adapter::codex_line(request),
            R"({"id":"turn","method":"turn/start","params":{"effort":"high","input":[{"text":"hi","type":"text"},{"path":"/i.png","type":"localImage"},{"name":"sk","path":null,"type":"skill"}],"model":"m","threadId":"th1"}})"
            "\n");
  auto const plain = adapter::codex_turn_request(std::nullopt, "hi", {}, {}, std::nullopt, std::string(""));
  EXPECT_EQ(adapter::codex_line(plain),
            R"({"id":"turn","method":"turn/start","params":{"input":[{"text":"hi","type":"text"}],"threadId":null}})"
            "\n");
}

TEST(CodexTurnLoop, WriterTakesALineOfExactlyTheLimit) {
  for (std::size_t const extra : {std::size_t{0}, std::size_t{1}}) {
    LoopHarness h;
    // {"x":"…"} plus its line feed is the payload and 9 bytes.
    bj::object message{{"x", std::string(adapter::kCodexLineLimit - 9 + extra, 'a')}};
    auto written = test_support::run_on(h.io, adapter::write_codex_message(h.link->writer, message));
    auto const lines = h.written();
    if (extra == 0) {
      EXPECT_TRUE(written);
      ASSERT_EQ(lines.size(), 1U);
      EXPECT_EQ(lines[0].size() + 1, adapter::kCodexLineLimit);
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(loop_code(written.error()), "input_too_large/codex");
      EXPECT_TRUE(lines.empty());
    }
  }
}

// A message over the bound is parsed on the pool and the loop waits for it:
// while the pool's one thread is held, the messages before it (one of
// exactly the bound included) are delivered and the one behind it waits in
// the pump; once the pool is let go, every delta arrives in the order sent.
TEST(CodexTurnLoop, LargeMessagesAreParsedOnThePoolInOrder) {
  LoopHarness h;
  platform::BlockingPool pool(1, "");
  std::promise<void> release;
  pool.post([held = release.get_future()] { held.wait(); });
  struct Release {
    std::promise<void>& promise;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~Release() { (*this)(); }
  } let_go{release};
  h.shared->pool = &pool;

  std::string const head = R"({"method":"item/agentMessage/delta","params":{"threadId":"th1","turnId":"tu1","itemId":"m1","delta":")";
  std::string const tail = R"("}})";
  auto delta = [&](std::string const& text) { return head + text + tail; };
  std::vector<std::string> const texts{"a", std::string(adapter::kPooledFrameBytes - head.size() - tail.size(), 'b'),
                                       std::string(std::size_t{2} << 20, 'C'), "d",
                                       std::string(std::size_t{3} << 20, 'E'), "f"};
  std::vector<std::string> lines{std::string(kLoopStarted), R"({"id":"turn","result":{"turn":{"id":"tu1"}}})"};
  for (auto const& text : texts) lines.push_back(delta(text));
  lines.emplace_back(kLoopCompleted);
  ASSERT_EQ(lines[3].size(), adapter::kPooledFrameBytes);

  h.submit("hi");
  h.feed_while_running(lines);
  h.start();
  auto const received = [&] {
    std::vector<std::string> out;
    for (auto const& event : h.shared->events) {
      if (auto const* text = event.data.get_if<protocol::TextDelta>()) out.push_back(text->text);
    }
    return out;
  };
  // Taken, the 2 MiB message waits for the pool, the short one after it for
  // the loop (parsed in place, the message would have been delivered in the
  // step that took it).
  auto const waits_for_the_pool = [&] {
    auto const& pending = h.link->pending_lines;
    return received().size() == 2 && !pending.empty() && pending.front() && *pending.front() &&
           **pending.front() == lines[5] + "\n";
  };
  h.run_until(waits_for_the_pool);
  ASSERT_TRUE(waits_for_the_pool()) << received().size() << " deltas delivered, " << h.link->pending_lines.size()
                                    << " lines waiting";
  let_go();
  h.finish();
  EXPECT_EQ(h.end(), "completed");
  auto const got = received();
  ASSERT_EQ(got.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_TRUE(got[i] == texts[i]) << i << ": " << got[i].size() << " bytes for " << texts[i].size();
  }
}

TEST(CodexTurnLoop, StalledConsumerEndsTheTurnAndUsesUpTheSequence) {
  LoopHarness h;
  auto clock = std::make_shared<platform::ManualClock>();
  h.shared->clock = clock;
  h.shared->event_capacity = 1;
  h.submit("hi");
  h.feed(kLoopStarted);
  h.feed(R"({"method":"warning","params":{"message":"w"}})");
  h.end_feed();
  h.start();
  // The second event waits for room until the delivery wait has passed on
  // the session's clock, and not a moment before.
  h.run_until([&] { return clock->waiting() > 0; });
  ASSERT_EQ(clock->next_deadline(), std::optional(platform::Clock::time_point{} + h.shared->delivery_timeout));
  clock->advance(h.shared->delivery_timeout - std::chrono::milliseconds(1));
  for (int i = 0; i < 20; ++i) h.io.poll();
  EXPECT_EQ(h.end(), "running");
  clock->advance(std::chrono::milliseconds(1));
  h.finish();
  EXPECT_EQ(h.end(), "consumer_stalled/codex");
  EXPECT_EQ(h.shared->sequence, 2U);
  EXPECT_EQ(h.tags(), (std::vector<std::string>{"turn_started"}));
}

}  // namespace
