// The codex session with a real child: the fake agent program's app-server
// mode, started through the provider session start.
#include "agent/adapter/provider_session.hpp"
#include "unit/agent_adapter/fake_agents.hpp"
#include "platform/clock.hpp"
#include "platform/race.hpp"
#include "support/run_task.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace adapter = agent::adapter;
namespace protocol = agent::protocol;
namespace bj = boost::json;
using fake_agents::Folder;
using protocol::Provider;
using protocol::RunStatus;
using test_support::run_on;

struct IgnorePipeSignalCodex {
  IgnorePipeSignalCodex() { ::signal(SIGPIPE, SIG_IGN); }
} const ignore_pipe_signal_codex;

struct CodexTurn {
  std::optional<protocol::AdapterError> start_error;
  std::optional<protocol::AdapterError> submit_error;
  std::optional<std::string> native_session_id;
  std::vector<protocol::AdapterEvent> events;
  std::optional<adapter::StreamSessionReport> report;
  std::vector<std::string> replies;
  std::int64_t pid = 0;
};

//! What the driving side does while the turn runs.
struct CodexDrive {
  bool submit = true;
  //! The run's resolved command handed over with the prompt.
  adapter::TurnCommand command;
  //! Raise the stop signal after this many events.
  std::optional<std::size_t> stop_after;
  //! Move the session's clock by this much once the prompt is written.
  std::optional<platform::Clock::duration> advance_after_submit;
  //! Whenever the session waits exactly this long from now, move its clock
  //! past the wait.
  std::optional<platform::Clock::duration> expire_waits_of;
  //! Called for every event; may answer approvals and questions.
  std::function<asio::awaitable<void>(adapter::ProviderSession&, protocol::AdapterEvent const&, CodexTurn&)> on_event;
};

//! Never ends by itself: moves `clock` past every wait of `length` that is
//! the next one due.
asio::awaitable<void> expire_waits(std::shared_ptr<platform::ManualClock> clock, platform::Clock::duration length) {
  for (;;) {
    if (clock->next_deadline() == std::optional(clock->now() + length)) clock->advance(length);
    co_await clock->next_wait();
  }
}

asio::awaitable<CodexTurn> drive_codex_turn(std::string program, adapter::ProviderSessionOptions options,
                                            CodexDrive how, std::shared_ptr<platform::ManualClock> clock) {
  CodexTurn turn;
  auto started = co_await adapter::start_provider_session(Provider::codex, std::move(options), std::move(program));
  if (!started) {
    turn.start_error = started.error();
    co_return turn;
  }
  auto session = std::move(*started);
  turn.pid = session.pid();
  turn.native_session_id = session.native_session_id();
  if (how.submit) {
    std::string prompt = "hi";
    adapter::TurnCommand command = how.command;
    auto submitted = co_await session.submit(std::move(prompt), std::move(command));
    if (!submitted) turn.submit_error = submitted.error();
  }
  if (how.advance_after_submit) clock->advance(*how.advance_after_submit);
  for (;;) {
    if (how.stop_after && turn.events.size() >= *how.stop_after) session.signal_stop();
    auto event = co_await session.next_event();
    if (!event) break;
    turn.events.push_back(*event);
    if (how.on_event) co_await how.on_event(session, turn.events.back(), turn);
  }
  session.signal_stop();
  auto closed = co_await session.close();
  if (closed) turn.report = std::move(*closed);
  co_return turn;
}

asio::awaitable<CodexTurn> drive_codex(std::string program, adapter::ProviderSessionOptions options, CodexDrive how,
                                       std::shared_ptr<platform::ManualClock> clock) {
  auto const expiring = how.expire_waits_of;
  auto turn = drive_codex_turn(std::move(program), std::move(options), std::move(how), clock);
  if (!expiring) co_return co_await std::move(turn);
  std::optional<decltype(turn)::value_type> driven;
  auto driving = platform::result_into(std::move(turn), driven);
  auto expiry = expire_waits(clock, *expiring);
  (void)co_await platform::race(std::move(driving), std::move(expiry));
  co_return std::move(*driven);
}

//! The session's time limits count on `clock`, which only the test moves:
//! the run deadline is a minute of it away.
adapter::ProviderSessionOptions codex_options(Folder const& folder, std::shared_ptr<platform::ManualClock> clock) {
  auto options = adapter::ProviderSessionOptions::make(folder.work());
  options.run_id = "run-1";
  options.clock = clock;
  options.run_deadline = clock->now() + std::chrono::seconds(60);
  options.terminate.grace = std::chrono::milliseconds(150);
  return options;
}

CodexTurn run_codex(Folder const& folder, std::string const& scenario,
                    std::function<void(adapter::ProviderSessionOptions&)> adjust = {}, CodexDrive how = {}) {
  folder.scenario(scenario);
  auto const program = folder.program("codex");
  auto clock = std::make_shared<platform::ManualClock>();
  auto options = codex_options(folder, clock);
  if (adjust) adjust(options);
  asio::io_context io;
  return run_on(io, drive_codex(program, std::move(options), std::move(how), clock));
}

std::vector<std::string> codex_tags(CodexTurn const& turn) {
  std::vector<std::string> out;
  for (auto const& event : turn.events) out.emplace_back(event.data.tag());
  return out;
}

std::string codex_code(std::optional<protocol::AdapterError> const& error) {
  return error ? error->code + "/" + error->phase : std::string("none");
}

//! Every stdin line the fake logged, over all of its starts.
std::vector<std::string> codex_stdin_lines(Folder const& folder) {
  std::vector<std::string> lines;
  for (auto const& entry : std::filesystem::directory_iterator(folder.dir() / "log")) {
    if (!entry.path().filename().string().starts_with("stdin.codex.")) continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
  }
  return lines;
}

//! The logged starts of the fake: argv and environment names.
std::vector<bj::object> codex_logged_runs(Folder const& folder) {
  std::vector<bj::object> runs;
  for (auto const& entry : std::filesystem::directory_iterator(folder.dir() / "log")) {
    auto const name = entry.path().filename().string();
    if (!name.starts_with("codex.") || !name.ends_with(".json")) continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) runs.push_back(bj::parse(line).as_object());
  }
  return runs;
}

bool codex_process_gone(std::int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto const close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(CodexSession, HappyTurnWritesTheHandshakeAndReportsTheTurn) {
  Folder folder;
  auto turn = run_codex(folder, R"({"codex":{}})");
  ASSERT_FALSE(turn.start_error) << codex_code(turn.start_error);
  EXPECT_FALSE(turn.submit_error) << codex_code(turn.submit_error);
  EXPECT_EQ(turn.native_session_id, std::optional<std::string>("th1"));
  EXPECT_EQ(codex_tags(turn), (std::vector<std::string>{"binding_updated", "turn_started", "text_delta", "text_delta",
                                                 "message_snapshot", "usage", "native_turn_finished"}));
  ASSERT_FALSE(turn.events.empty());
  EXPECT_EQ(turn.events[0].data.get_if<protocol::BindingUpdated>()->native_session_id, "th1");
  EXPECT_FALSE(turn.events[0].native_payload);
  for (std::size_t i = 0; i < turn.events.size(); ++i) EXPECT_EQ(turn.events[i].sequence, i + 1);
  auto const* snapshot = turn.events[4].data.get_if<protocol::MessageSnapshot>();
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->text, "OK");

  auto const lines = codex_stdin_lines(folder);
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[0],
            R"({"id":"initialize","method":"initialize","params":{"clientInfo":{"name":"crewlink_adapter","title":"Crewlink Adapter","version":"0.1.0"}}})");
  EXPECT_EQ(lines[1], R"({"method":"initialized"})");
  EXPECT_EQ(lines[2], R"({"id":"thread","method":"thread/start","params":{"approvalPolicy":"untrusted","approvalsReviewer":"user","cwd":")" +
                          folder.work() + R"(","sandbox":"workspace-write"}})");
  EXPECT_EQ(lines[3], R"({"id":"turn","method":"turn/start","params":{"input":[{"text":"hi","type":"text"}],"threadId":"th1"}})");

  ASSERT_TRUE(turn.report);
  EXPECT_EQ(turn.report->outcome, RunStatus::completed);
  EXPECT_FALSE(turn.report->error);
  EXPECT_FALSE(turn.report->native_interrupt_confirmed);
  EXPECT_TRUE(turn.report->direct_child_reaped);
  EXPECT_TRUE(turn.report->process_group_signalled);
  EXPECT_TRUE(codex_process_gone(turn.pid));
}

TEST(CodexSession, FailuresEndWithTheirOutcomeCodeAndPhase) {
  struct Case {
    std::string scenario;
    RunStatus outcome;
    std::vector<std::string> codes;
  };
  std::vector<Case> const cases{
      {R"({"codex":{"malformed":{"at":"turn","line":""}}})", RunStatus::failed, {"invalid_json/codex"}},
      {R"({"codex":{"malformed":{"at":"turn","line":"[1]"}}})", RunStatus::failed, {"invalid_rpc_frame/codex"}},
      {R"({"codex":{"malformed":{"at":"turn","line":"hello"}}})", RunStatus::failed, {"invalid_json/codex"}},
      {R"({"codex":{"crash":true}})", RunStatus::failed,
       {"unexpected_eof/codex", "process_exited_without_result/process"}},
      {R"({"codex":{"exit_after":1}})", RunStatus::failed, {"unexpected_exit/codex"}},
      {R"({"codex":{"exit_after":143}})", RunStatus::completed, {"none"}},
      {R"({"codex":{"exit_after":137}})", RunStatus::completed, {"none"}},
      {R"({"codex":{"failed":true}})", RunStatus::provider_failed, {"native_turn_failed/codex"}},
  };
  // The driver winds down the moment it reads "turn/completed", while the
  // program may still be inside its own exit: with the 150 ms grace a busy
  // machine lets SIGKILL take it first, and a signalled child's status is
  // not checked. Every program here ends itself on SIGTERM and the grace
  // ends with it, so a long one only takes the race out of the outcome.
  auto const patient = [](adapter::ProviderSessionOptions& options) { options.terminate.grace = std::chrono::minutes(2); };
  for (auto const& c : cases) {
    Folder folder;
    auto turn = run_codex(folder, c.scenario, patient);
    ASSERT_FALSE(turn.start_error) << c.scenario << " " << codex_code(turn.start_error);
    ASSERT_TRUE(turn.report) << c.scenario;
    EXPECT_EQ(turn.report->outcome, c.outcome) << c.scenario;
    auto const code = codex_code(turn.report->error);
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), code), c.codes.end()) << c.scenario << " gave " << code;
    EXPECT_TRUE(codex_process_gone(turn.pid)) << c.scenario;
  }
}

TEST(CodexSession, CrashKeepsTheEventsBeforeIt) {
  Folder folder;
  auto turn = run_codex(folder, R"({"codex":{"crash":true}})");
  ASSERT_TRUE(turn.report);
  EXPECT_EQ(codex_tags(turn), (std::vector<std::string>{"binding_updated", "turn_started", "text_delta", "text_delta"}));
}

TEST(CodexSession, FailedTurnCarriesTheNativeError) {
  Folder folder;
  auto turn = run_codex(folder, R"({"codex":{"failed":true}})");
  ASSERT_TRUE(turn.report && turn.report->error);
  EXPECT_EQ(*turn.report->error,
            fake_agents::err("native_turn_failed", "codex", "1", "boom", "turn/completed"));
  // A failed turn is still interrupted natively (codex already ended it).
  auto const lines = codex_stdin_lines(folder);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"id":"interrupt","method":"turn/interrupt","params":{"threadId":"th1","turnId":"tu1"}})");
}

TEST(CodexSession, StopDuringTheTurnInterruptsIt) {
  struct Case {
    std::string answer;
    bool confirmed;
  };
  for (auto const& c : {Case{"interrupted", true}, Case{"completed", false}, Case{"silent", false}}) {
    Folder folder;
    CodexDrive how;
    how.stop_after = 3;
    auto turn = run_codex(folder, R"({"codex":{"interrupt":")" + c.answer + R"("}})", {}, how);
    ASSERT_TRUE(turn.report) << c.answer;
    EXPECT_EQ(turn.report->outcome, RunStatus::cancelled) << c.answer;
    EXPECT_EQ(codex_code(turn.report->error), "cancelled/codex") << c.answer;
    EXPECT_EQ(turn.report->native_interrupt_confirmed, c.confirmed) << c.answer;
    auto const lines = codex_stdin_lines(folder);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"({"id":"interrupt","method":"turn/interrupt","params":{"threadId":"th1","turnId":"tu1"}})");
    EXPECT_TRUE(codex_process_gone(turn.pid));
  }
}

TEST(CodexSession, HangingProgramMeetsTheRunDeadlineAndItsGroupIsGone) {
  Folder folder;
  // The program has its prompt and hangs; only the deadline can end the
  // turn, and the clock reaches it once the prompt is written.
  CodexDrive how;
  how.advance_after_submit = std::chrono::seconds(60);
  auto turn = run_codex(folder, R"({"codex":{"hang":true}})", {}, how);
  ASSERT_FALSE(turn.start_error) << codex_code(turn.start_error);
  ASSERT_TRUE(turn.report);
  EXPECT_EQ(turn.report->outcome, RunStatus::timed_out);
  EXPECT_EQ(codex_code(turn.report->error), "run_timeout/codex");
  EXPECT_TRUE(turn.report->direct_child_reaped);
  EXPECT_TRUE(turn.report->process_group_signalled);
  EXPECT_TRUE(codex_process_gone(turn.pid));
  std::ifstream grandchildren(folder.dir() / "log" / "grandchild.codex");
  std::string pid;
  while (std::getline(grandchildren, pid)) EXPECT_TRUE(codex_process_gone(std::stoll(pid))) << pid;
}

TEST(CodexSession, ShortStartupTimeoutBoundsASilentHandshake) {
  struct Case {
    std::chrono::seconds startup_timeout;
    std::chrono::seconds bound;
  };
  // The earlier of the session's own start-up limit and 30 s.
  for (auto const& c : {Case{std::chrono::seconds(1), std::chrono::seconds(1)},
                        Case{std::chrono::seconds(120), std::chrono::seconds(30)}}) {
    Folder folder;
    CodexDrive how;
    how.expire_waits_of = c.bound;
    auto turn = run_codex(
        folder, R"({"codex":{"silent":true}})",
        [&](adapter::ProviderSessionOptions& options) { options.startup_timeout = c.startup_timeout; }, how);
    EXPECT_EQ(codex_code(turn.start_error), "startup_timeout/codex") << c.startup_timeout.count();
    EXPECT_FALSE(codex_logged_runs(folder).empty());
  }
}

TEST(CodexSession, StartFailuresAnswerTheStarter) {
  struct Case {
    std::string scenario;
    std::function<void(adapter::ProviderSessionOptions&)> adjust;
    protocol::AdapterError error;
  };
  std::vector<Case> const cases{
      {R"({"codex":{"init_request":{"id":7,"method":"item/tool/requestUserInput","params":{}}}})", {},
       fake_agents::err("unsupported_server_request", "codex")},
      {R"({"codex":{"resume":"missing"}})",
       [](adapter::ProviderSessionOptions& options) { options.resume_session_id = "th9"; },
       fake_agents::err("native_session_missing", "resume_unsubmitted", "-32600",
                        "no rollout found for thread id th9", "thread/resume")},
      {R"({"codex":{"resume":"other"}})",
       [](adapter::ProviderSessionOptions& options) { options.resume_session_id = "th9"; },
       fake_agents::err("resume_binding_mismatch", "codex")},
      {R"({"codex":{"malformed":{"at":"thread","line":""}}})", {}, fake_agents::err("invalid_json", "codex")},
      {R"({"codex":{}})", [](adapter::ProviderSessionOptions& options) { options.permission_mode = "plan"; },
       fake_agents::err("unsupported_permission", "codex")},
  };
  for (auto const& c : cases) {
    Folder folder;
    auto turn = run_codex(folder, c.scenario, c.adjust);
    ASSERT_TRUE(turn.start_error) << c.scenario;
    auto error = *turn.start_error;
    error.startup_stderr.reset();
    EXPECT_EQ(error, c.error) << c.scenario << " gave " << codex_code(turn.start_error);
  }
}

TEST(CodexSession, ServerRequestDuringInitializeIsRefused) {
  Folder folder;
  auto turn = run_codex(folder, R"({"codex":{"init_request":{"id":7,"method":"x/y","params":{}}}})");
  ASSERT_TRUE(turn.start_error);
  auto const lines = codex_stdin_lines(folder);
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines[1], R"({"error":{"code":-32601,"message":"Unsupported by IDE adapter"},"id":7})");
}

TEST(CodexSession, ResumeSendsTheThreadId) {
  Folder folder;
  auto turn = run_codex(folder, R"({"codex":{"resume":"same"}})", [](adapter::ProviderSessionOptions& options) {
    options.resume_session_id = "th1";
  });
  ASSERT_FALSE(turn.start_error) << codex_code(turn.start_error);
  auto const lines = codex_stdin_lines(folder);
  ASSERT_GE(lines.size(), 3U);
  EXPECT_EQ(lines[2], R"({"id":"thread","method":"thread/resume","params":{"approvalPolicy":"untrusted","approvalsReviewer":"user","cwd":")" +
                          folder.work() + R"(","excludeTurns":true,"sandbox":"workspace-write","threadId":"th1"}})");
  ASSERT_TRUE(turn.report);
  EXPECT_EQ(turn.report->outcome, RunStatus::completed);
}

TEST(CodexSession, ApprovalAndQuestionRoundTrips) {
  Folder folder;
  CodexDrive how;
  how.on_event = [](adapter::ProviderSession& session, protocol::AdapterEvent const& event,
                    CodexTurn& turn) -> asio::awaitable<void> {
    if (auto const* approval = event.data.get_if<protocol::ApprovalRequested>()) {
      auto answered = co_await session.answer_approval(approval->request_id, "accept");
      turn.replies.push_back(answered ? "ok" : codex_code(answered.error()));
      // The same approval a second time is stale.
      auto again = co_await session.answer_approval(approval->request_id, "accept");
      turn.replies.push_back(again ? "ok" : codex_code(again.error()));
    }
    if (auto const* question = event.data.get_if<protocol::QuestionRequested>()) {
      bj::object answers;
      answers["q1"] = "A";
      answers["q2"] = bj::array{"x", "y"};
      auto answered = co_await session.answer_question(question->request_id, std::move(answers), false);
      turn.replies.push_back(answered ? "ok" : codex_code(answered.error()));
    }
  };
  auto turn = run_codex(folder, R"({"codex":{"approval":"command","question":true}})", {}, how);
  ASSERT_TRUE(turn.report);
  EXPECT_EQ(turn.report->outcome, RunStatus::completed) << codex_code(turn.report->error);
  EXPECT_EQ(turn.replies, (std::vector<std::string>{"ok", "stale_approval/codex", "ok"}));
  auto const all = codex_tags(turn);
  for (auto const* tag : {"approval_requested", "approval_resolved", "question_requested", "question_resolved",
                          "native_turn_finished"}) {
    EXPECT_NE(std::find(all.begin(), all.end(), tag), all.end()) << tag;
  }
  for (auto const& event : turn.events) {
    if (auto const* approval = event.data.get_if<protocol::ApprovalRequested>()) {
      EXPECT_EQ(approval->kind, "item/commandExecution/requestApproval");
      EXPECT_EQ(approval->command, std::optional<std::string>("ls -la"));
      EXPECT_EQ(approval->cwd, std::optional<std::string>("/tmp"));
      EXPECT_EQ(approval->reason, std::optional<std::string>("look around"));
    }
    if (auto const* resolved = event.data.get_if<protocol::ApprovalResolved>()) {
      EXPECT_TRUE(resolved->accepted);
    }
  }
  auto const lines = codex_stdin_lines(folder);
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"id":5,"result":{"decision":"accept"}})"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"({"id":6,"result":{"answers":{"q1":{"answers":["A"]},"q2":{"answers":["x","y"]}}}})"),
            lines.end());
}

TEST(CodexSession, UnknownServerRequestIsRefusedAndTheTurnGoesOn) {
  Folder folder;
  auto turn = run_codex(folder, R"({"codex":{"unknown_method":true}})");
  ASSERT_TRUE(turn.report);
  EXPECT_EQ(turn.report->outcome, RunStatus::completed) << codex_code(turn.report->error);
  bool warned = false;
  for (auto const& event : turn.events) {
    if (auto const* diagnostic = event.data.get_if<protocol::Diagnostic>()) {
      warned = diagnostic->level == "warning" && diagnostic->message == "Unsupported Codex server request: x/y";
    }
  }
  EXPECT_TRUE(warned);
  auto const lines = codex_stdin_lines(folder);
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"error":{"code":-32601,"message":"Unsupported by IDE adapter"},"id":9})"),
            lines.end());
}

TEST(CodexSession, TokensNeverReachTheChildAndTheCommandLineIsExact) {
  Folder folder;
  for (auto const* name : {"CREWLINK_TOKEN", "AGENT_HOST_PROOF_KEY", "AGENT_HOST_TOKEN", "SITEWARD_HOST_TOKEN"}) {
    ::setenv(name, "secret-value", 1);
  }
  auto turn = run_codex(folder, R"({"codex":{}})", [](adapter::ProviderSessionOptions& options) {
    options.mcp_server = adapter::McpServerRef{"ide", "http://127.0.0.1:9/mcp?agent_scope=a\"b"};
  });
  for (auto const* name : {"CREWLINK_TOKEN", "AGENT_HOST_PROOF_KEY", "AGENT_HOST_TOKEN", "SITEWARD_HOST_TOKEN"}) {
    ::unsetenv(name);
  }
  ASSERT_FALSE(turn.start_error) << codex_code(turn.start_error);
  auto const runs = codex_logged_runs(folder);
  ASSERT_EQ(runs.size(), 3U);  // two help probes and the app-server
  for (auto const& run : runs) {
    for (auto const* name : {"CREWLINK_TOKEN", "AGENT_HOST_PROOF_KEY", "AGENT_HOST_TOKEN", "SITEWARD_HOST_TOKEN"}) {
      EXPECT_FALSE(run.at("env").as_object().contains(name)) << name;
    }
    auto const& argv = run.at("argv").as_array();
    if (argv.size() > 1 && argv[argv.size() - 2] == "--listen") {
      EXPECT_EQ(bj::serialize(argv),
                R"(["-c","mcp_servers.ide.url=\"http://127.0.0.1:9/mcp?agent_scope=a\\\"b\"","-c","mcp_servers.ide.default_tools_approval_mode=\"approve\"","app-server","--listen","stdio://"])");
    }
  }
}

TEST(CodexSession, BadNamesAndPathsAreRefusedBeforeAnythingStarts) {
  Folder folder;
  struct Case {
    std::optional<std::string> server;
    std::string cwd_suffix;
    std::string code;
  };
  std::vector<Case> const cases{
      {"", "", "invalid_mcp_config/prepare"},
      {"a b", "", "invalid_mcp_config/prepare"},
      {"x;y", "", "invalid_mcp_config/prepare"},
      {"ide.url", "", "invalid_mcp_config/prepare"},
      {std::string(65, 'a'), "", "invalid_mcp_config/prepare"},
      {std::nullopt, "/\xff", "invalid_cwd/codex"},
  };
  for (auto const& c : cases) {
    auto turn = run_codex(folder, R"({"codex":{}})", [&](adapter::ProviderSessionOptions& options) {
      if (c.server) options.mcp_server = adapter::McpServerRef{*c.server, "http://127.0.0.1:9/mcp"};
      options.cwd += c.cwd_suffix;
    });
    ASSERT_TRUE(turn.start_error) << c.code;
    EXPECT_EQ(codex_code(*turn.start_error), c.code);
  }
  EXPECT_EQ(folder.runs("codex"), 0);
}

TEST(CodexSession, StopDuringTheThreadStartAnswersTheStarterWithoutAnInterrupt) {
  Folder folder;
  folder.scenario(R"({"codex":{"malformed":{"at":"thread","line":"{\"method\":\"thread/started\"}"},"stderr_text":"stuck here\ntoken=hunter2\n"}})");
  auto const program = folder.program("codex");
  auto clock = std::make_shared<platform::ManualClock>();
  auto options = codex_options(folder, clock);
  auto cancel = std::make_shared<adapter::CancelWatch>();
  options.cancel_signal = cancel;
  asio::io_context io;
  // The stop comes once the thread request has reached the program.
  asio::steady_timer timer(io);
  std::function<void(boost::system::error_code)> watch = [&](boost::system::error_code ec) {
    if (ec) return;
    for (auto const& line : codex_stdin_lines(folder)) {
      if (line.find("thread/start") != std::string::npos) {
        cancel->cancel();
        return;
      }
    }
    timer.expires_after(std::chrono::milliseconds(20));
    timer.async_wait(watch);
  };
  timer.expires_after(std::chrono::milliseconds(20));
  timer.async_wait(watch);
  auto turn = run_on(io, drive_codex(program, std::move(options), CodexDrive{}, clock));
  ASSERT_TRUE(turn.start_error);
  EXPECT_EQ(codex_code(*turn.start_error), "cancelled/codex");
  ASSERT_TRUE(turn.start_error->startup_stderr);
  EXPECT_NE(turn.start_error->startup_stderr->find("stuck here"), std::string::npos) << *turn.start_error->startup_stderr;
  EXPECT_EQ(turn.start_error->startup_stderr->find("hunter2"), std::string::npos);
  for (auto const& line : codex_stdin_lines(folder)) EXPECT_EQ(line.find("turn/interrupt"), std::string::npos);
}

TEST(CodexSession, SubmitChecksItsPromptAndTakesOneTurn) {
  Folder folder;
  folder.scenario(R"({"codex":{"interrupt":"interrupted"}})");
  auto const program = folder.program("codex");
  asio::io_context io;
  auto replies = run_on(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto options = codex_options(folder, std::make_shared<platform::ManualClock>());
    auto started = co_await adapter::start_provider_session(Provider::codex, std::move(options), program);
    if (!started) co_return out;
    auto text = [](protocol::AdapterResult<void> const& r) { return r ? std::string("ok") : codex_code(r.error()); };
    out.push_back(text(co_await started->submit(" \n\t ")));
    out.push_back(text(co_await started->submit(std::string(524289, 'a'))));
    out.push_back(text(co_await started->submit("hi")));
    out.push_back(text(co_await started->submit("again")));
    started->signal_stop();
    out.push_back(text(co_await started->submit("after stop")));
    co_await started->close();
    co_return out;
  }());
  EXPECT_EQ(replies, (std::vector<std::string>{"invalid_prompt/codex", "invalid_prompt/codex", "ok",
                                               "already_submitted/codex", "cancelled/codex"}));
}

protocol::CommandSpec codex_command(std::string name, std::string kind, std::optional<std::string> path) {
  protocol::CommandSpec spec;
  spec.native_name = name;
  spec.name = std::move(name);
  spec.kind = std::move(kind);
  spec.source = path ? "native_skills_list" : "native_rpc";
  spec.path = std::move(path);
  return spec;
}

// The command a run resolved decides the request that starts the turn: a
// compaction is its own request without the prompt, a skill command and
// the skills the prompt selected travel as inputs after the text, and a
// help command never reaches the program.
TEST(CodexSession, TheRunCommandShapesTheStartingRequest) {
  auto const deploy = codex_command("deploy", "skill", "/s/deploy/SKILL.md");
  auto const lint = codex_command("lint", "skill", std::nullopt);
  struct Case {
    std::string name;
    adapter::TurnCommand command;
    std::string submit_code;
    //! The last line the program read.
    std::string last_line;
  };
  std::vector<Case> const cases{
      {"no command", {}, "none", R"({"id":"turn","method":"turn/start","params":{"input":[{"text":"hi","type":"text"}],"threadId":"th1"}})"},
      {"compaction", {codex_command("compact", "compact", std::nullopt), {deploy}}, "none",
       R"({"id":"turn","method":"thread/compact/start","params":{"threadId":"th1"}})"},
      {"skill command with selected skills", {deploy, {lint}}, "none",
       R"({"id":"turn","method":"turn/start","params":{"input":[{"text":"hi","type":"text"},{"name":"deploy","path":"/s/deploy/SKILL.md","type":"skill"},{"name":"lint","path":null,"type":"skill"}],"threadId":"th1"}})"},
      {"help", {codex_command("help", "help", std::nullopt), {}}, "command_not_supported/command",
       R"({"id":"thread","method":"thread/start","params":{"approvalPolicy":"untrusted","approvalsReviewer":"user","cwd":")"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    CodexDrive how;
    how.command = c.command;
    // A refused submit leaves a turn that never starts: stop at once.
    if (c.submit_code != "none") how.stop_after = 0;
    auto turn = run_codex(folder, R"({"codex":{}})", {}, std::move(how));
    ASSERT_FALSE(turn.start_error) << codex_code(turn.start_error);
    EXPECT_EQ(codex_code(turn.submit_error), c.submit_code);
    auto const lines = codex_stdin_lines(folder);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with(c.last_line)) << lines.back();
    ASSERT_TRUE(turn.report);
    if (c.submit_code == "none") {
      EXPECT_EQ(turn.report->outcome, RunStatus::completed) << codex_code(turn.report->error);
    }
  }
}

TEST(CodexSession, HugeLineIsRefusedWithoutHoldingIt) {
  Folder folder;
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  // 100 MiB that start with "x": the 1 MiB bound refuses the frame early.
  auto turn = run_codex(folder, R"({"codex":{"long_line":104857600}})");
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(turn.report);
  EXPECT_EQ(codex_code(turn.report->error), "frame_too_large/stdout");
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // kilobytes
}

}  // namespace
