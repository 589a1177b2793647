// The stream session with real children: the fake agent program in its
// turn scenarios, started through the provider session start.
#include "agent/adapter/provider_session.hpp"
#include "agent/adapter/stream_json/stream_session.hpp"
#include "platform/blocking_pool.hpp"
#include "unit/agent_adapter/fake_agents.hpp"
#include "platform/clock.hpp"
#include "support/run_task.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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

struct IgnorePipeSignal {
  IgnorePipeSignal() { ::signal(SIGPIPE, SIG_IGN); }
} const ignore_pipe_signal;

struct Turn {
  std::optional<protocol::AdapterError> start_error;
  std::optional<protocol::AdapterError> submit_error;
  std::vector<protocol::AdapterEvent> events;
  std::optional<adapter::StreamSessionReport> report;
  std::int64_t pid = 0;
  bool bypass_launched = false;
};

struct Drive {
  bool submit = true;
  std::string prompt = "hi";
  //! Read events (false: leave the channel unread).
  bool read = true;
  //! Raise the stop signal after this many events.
  std::optional<std::size_t> stop_after;
  //! Move the session's clock by this much once the prompt is written.
  std::optional<std::chrono::milliseconds> advance_after_submit;
  //! Move the clock past the delivery wait once the session waits for room.
  bool expire_delivery_wait = false;
};

Drive without_submit() {
  Drive how;
  how.submit = false;
  return how;
}
Drive stop_after(std::size_t events) {
  Drive how;
  how.stop_after = events;
  return how;
}
Drive advance_after_submit(std::chrono::milliseconds length) {
  Drive how;
  how.advance_after_submit = length;
  return how;
}
Drive unread_until_the_wait_expires() {
  Drive how;
  how.read = false;
  how.expire_delivery_wait = true;
  return how;
}

asio::awaitable<Turn> drive_turn(Provider provider, std::string program, adapter::ProviderSessionOptions options,
                                 Drive how, std::shared_ptr<platform::ManualClock> clock) {
  Turn turn;
  auto const delivery_wait = options.event_delivery_timeout;
  auto started = co_await adapter::start_provider_session(provider, std::move(options), std::move(program));
  if (!started) {
    turn.start_error = started.error();
    co_return turn;
  }
  auto session = std::move(*started);
  turn.pid = session.pid();
  turn.bypass_launched = session.bypass_launched();
  if (how.submit) {
    auto submitted = co_await session.submit(how.prompt);
    if (!submitted) turn.submit_error = submitted.error();
  }
  if (how.advance_after_submit) clock->advance(*how.advance_after_submit);
  if (how.expire_delivery_wait) {
    // The clock never moved: the wait for room ends exactly one delivery
    // wait from now.
    auto const due = clock->now() + delivery_wait;
    while (clock->next_deadline() != due) co_await clock->next_wait();
    clock->advance(delivery_wait);
  }
  if (how.read) {
    for (;;) {
      if (how.stop_after && turn.events.size() >= *how.stop_after) session.signal_stop();
      auto event = co_await session.next_event();
      if (!event) break;
      turn.events.push_back(std::move(*event));
    }
  }
  auto closed = co_await session.close();
  if (closed) turn.report = std::move(*closed);
  co_return turn;
}

//! The session counts its time limits on `clock`, which only the test moves.
adapter::ProviderSessionOptions options_for(Folder const& folder, std::shared_ptr<platform::ManualClock> clock) {
  auto options = adapter::ProviderSessionOptions::make(folder.work());
  options.run_id = "run-1";
  options.clock = clock;
  options.run_deadline = clock->now() + std::chrono::seconds(60);
  return options;
}

Turn run_turn(Folder const& folder, std::string_view name, std::string const& scenario,
              std::function<void(adapter::ProviderSessionOptions&)> adjust = {}, Drive how = {}) {
  folder.scenario(scenario);
  auto const program = folder.program(name);
  auto const provider =
      name == "claude" ? Provider::claude_code : (name == "codebuddy" ? Provider::workbuddy : Provider::agy);
  auto clock = std::make_shared<platform::ManualClock>();
  auto options = options_for(folder, clock);
  if (adjust) adjust(options);
  asio::io_context io;
  return run_on(io, drive_turn(provider, program, std::move(options), how, clock));
}

std::vector<std::string> tags(Turn const& turn) {
  std::vector<std::string> out;
  for (auto const& event : turn.events) out.emplace_back(event.data.tag());
  return out;
}

std::string error_text(std::optional<protocol::AdapterError> const& error) {
  return error ? error->code + "/" + error->phase : std::string("none");
}

std::string read_file_text(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

//! Every logged start of `name` that ran a turn (not a probe).
std::vector<bj::object> session_runs(Folder const& folder, std::string_view name) {
  std::vector<bj::object> runs;
  for (auto const& entry : std::filesystem::directory_iterator(folder.dir() / "log")) {
    auto const file = entry.path().filename().string();
    if (!file.starts_with(std::string(name) + ".") || !file.ends_with(".json")) continue;
    runs.push_back(bj::parse(read_file_text(entry.path())).as_object());
  }
  return runs;
}

//! A process that still runs (a zombie counts as gone).
bool process_runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  auto const close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool sequences_run_from_one(Turn const& turn) {
  for (std::size_t i = 0; i < turn.events.size(); ++i) {
    if (turn.events[i].sequence != i + 1) return false;
  }
  return true;
}

TEST(StreamSession, HappyClaudeTurn) {
  Folder folder;
  auto const turn = run_turn(folder, "claude", R"({"turn":"happy"})");
  ASSERT_FALSE(turn.start_error) << error_text(turn.start_error);
  EXPECT_FALSE(turn.submit_error) << error_text(turn.submit_error);
  std::vector<std::string> const expected{"permission_mode_observed", "binding_updated", "turn_started", "text_delta",
                                          "text_delta", "message_snapshot", "usage", "native_turn_finished"};
  EXPECT_EQ(tags(turn), expected);
  EXPECT_TRUE(sequences_run_from_one(turn));
  for (auto const& event : turn.events) {
    EXPECT_EQ(event.run_id, "run-1");
    EXPECT_EQ(event.provider, Provider::claude_code);
    EXPECT_TRUE(event.native_payload.has_value());
  }
  ASSERT_TRUE(turn.report);
  EXPECT_EQ(turn.report->outcome, RunStatus::completed) << error_text(turn.report->error);
  EXPECT_TRUE(turn.report->direct_child_reaped);
  EXPECT_TRUE(turn.report->process_group_signalled);
  EXPECT_EQ(turn.report->pid, turn.pid);
  EXPECT_FALSE(process_runs(static_cast<pid_t>(turn.pid)));
  // The prompt is the only input line: Claude's input stays open for the
  // control channel until the stop.
  auto const stdin_log = read_file_text(folder.dir() / "log" / ("stdin.claude." + std::to_string(turn.pid)));
  EXPECT_EQ(stdin_log, "{\"message\":{\"content\":\"hi\",\"role\":\"user\"},\"type\":\"user\"}\n");
}

TEST(StreamSession, WorkbuddyClosesInputAfterThePromptAndRunsItsNativeArguments) {
  Folder folder;
  auto const turn = run_turn(folder, "codebuddy", R"({"turn":"happy"})",
                             [](adapter::ProviderSessionOptions& o) { o.permission_mode = "native"; });
  ASSERT_FALSE(turn.start_error) << error_text(turn.start_error);
  ASSERT_TRUE(turn.report);
  EXPECT_EQ(turn.report->outcome, RunStatus::completed) << error_text(turn.report->error);
  // workbuddy starts its turn unseen: the first progress gets a synthetic start.
  auto const all = tags(turn);
  EXPECT_NE(std::find(all.begin(), all.end(), "turn_started"), all.end());
  auto const stdin_log = read_file_text(folder.dir() / "log" / ("stdin.codebuddy." + std::to_string(turn.pid)));
  EXPECT_EQ(stdin_log, "{\"message\":{\"content\":\"hi\",\"role\":\"user\"},\"type\":\"user\"}\n");
  bool found = false;
  for (auto const& run : session_runs(folder, "codebuddy")) {
    auto const& argv = run.at("argv").as_array();
    if (argv.empty() || argv[0] != "--print") continue;
    found = true;
    EXPECT_EQ(bj::value(argv), bj::parse(R"(["--print","--verbose","--input-format","stream-json","--output-format","stream-json"])"));
  }
  EXPECT_TRUE(found);
}

TEST(StreamSession, AgyStreamTurnClosesInputAndCompletes) {
  Folder folder;
  auto const turn = run_turn(folder, "agy", R"({"turn":"happy"})");
  ASSERT_FALSE(turn.start_error) << error_text(turn.start_error);
  ASSERT_TRUE(turn.report);
  EXPECT_EQ(turn.report->outcome, RunStatus::completed) << error_text(turn.report->error);
  std::vector<std::string> const expected{"binding_updated", "turn_started", "text_delta", "text_delta",
                                          "message_snapshot", "usage", "native_turn_finished"};
  EXPECT_EQ(tags(turn), expected);
  auto const stdin_log = read_file_text(folder.dir() / "log" / ("stdin.agy." + std::to_string(turn.pid)));
  EXPECT_EQ(stdin_log, "{\"event\":\"user\",\"message\":{\"content\":\"hi\",\"role\":\"user\"}}\n");
}

// The run view offers the bypass switch only to a program launched with the
// skip flag; the session reports what its own command line carried.
TEST(StreamSession, TheLaunchRecordShowsTheSkipFlagOnlyWhenItWasPassed) {
  struct Case {
    char const* program;
    std::optional<std::string> mode;
    bool launched_with_flag;
  };
  for (auto const& c : {Case{"agy", "dangerously-skip-permissions", true}, Case{"agy", "plan", false},
                        Case{"agy", std::nullopt, false}, Case{"claude", std::nullopt, false}}) {
    SCOPED_TRACE(std::string(c.program) + " " + c.mode.value_or("(none)"));
    Folder folder;
    auto const turn = run_turn(folder, c.program, R"({"turn":"happy"})",
                               [&](adapter::ProviderSessionOptions& o) { o.permission_mode = c.mode; });
    ASSERT_FALSE(turn.start_error) << error_text(turn.start_error);
    EXPECT_EQ(turn.bypass_launched, c.launched_with_flag);
    bool flag_in_argv = false;
    for (auto const& run : session_runs(folder, c.program)) {
      if (bj::serialize(run.at("argv")).find("\"--dangerously-skip-permissions\"") != std::string::npos) {
        flag_in_argv = true;
      }
    }
    EXPECT_EQ(flag_in_argv, c.launched_with_flag);
  }
}

TEST(StreamSession, FailuresEndWithTheirOutcome) {
  struct Case {
    char const* label;
    std::string scenario;
    RunStatus outcome;
    std::string error;
    Drive how;
    std::function<void(adapter::ProviderSessionOptions&)> adjust;
  };
  auto short_deadline = [](adapter::ProviderSessionOptions& o) {
    o.run_deadline = o.clock->now() + std::chrono::seconds(1);
  };
  auto short_delivery = [](adapter::ProviderSessionOptions& o) {
    o.event_delivery_timeout = std::chrono::milliseconds(300);
  };
  // The exit status is checked only when the program ended itself: its
  // SIGTERM handler exits with the code, but with the 150 ms grace a busy
  // machine lets SIGKILL take it before that handler runs. The grace ends
  // with the child, so a long one only takes the race out of the outcome.
  auto patient = [](adapter::ProviderSessionOptions& o) { o.terminate.grace = std::chrono::minutes(2); };
  std::vector<Case> const cases = {
      {"malformed", R"({"turn":"malformed"})", RunStatus::failed, "invalid_json/decode", {}, {}},
      {"blank lines are skipped", R"({"turn":"blank"})", RunStatus::completed, "none", {}, {}},
      {"text before the prompt", R"({"turn":"early_text"})", RunStatus::failed, "output_before_submit/run",
       without_submit(), {}},
      {"crash", R"({"turn":"crash"})", RunStatus::failed, "missing_result/run", {}, {}},
      {"crash with an orphan holding the output", R"({"turn":"crash_with_orphan"})", RunStatus::failed,
       "process_exited_without_result/process", {}, {}},
      {"hang past the deadline", R"({"turn":"hang"})", RunStatus::timed_out, "run_timeout/run",
       advance_after_submit(std::chrono::seconds(1)), short_deadline},
      {"stop signal", R"({"turn":"hang"})", RunStatus::cancelled, "none", stop_after(2), {}},
      {"a line over 1 MiB", R"({"turn":"long_line","length":1048577})", RunStatus::failed, "frame_too_large/stdout", {},
       {}},
      {"2 MiB of JSON object", R"({"turn":"long_line","length":2097152,"indent":true})", RunStatus::completed, "none",
       {}, {}},
      {"nobody reads the events", R"({"turn":"happy","text":"x","repeat":40})", RunStatus::failed,
       "consumer_stalled/events", unread_until_the_wait_expires(), short_delivery},
      {"exit 143 after the result", R"({"turn":"happy","exit_code":143})", RunStatus::completed, "none", {},
       patient},
      {"exit 1 after the result", R"({"turn":"happy","exit_code":1})", RunStatus::failed, "nonzero_exit/close", {},
       patient},
      {"failed native result", R"({"turn":"lines","lines":[{"type":"result","subtype":"error_max_turns","is_error":true,"errors":["too long"]}]})",
       RunStatus::provider_failed, "native_turn_failed/stream", {}, {}},
  };
  for (auto const& c : cases) {
    Folder folder;
    auto const turn = run_turn(folder, "claude", c.scenario, c.adjust, c.how);
    ASSERT_FALSE(turn.start_error) << c.label << ": " << error_text(turn.start_error);
    ASSERT_TRUE(turn.report) << c.label;
    EXPECT_EQ(turn.report->outcome, c.outcome) << c.label << ": " << error_text(turn.report->error);
    EXPECT_EQ(error_text(turn.report->error), c.error) << c.label;
    EXPECT_TRUE(turn.report->direct_child_reaped) << c.label;
    EXPECT_TRUE(turn.report->process_group_signalled) << c.label;
    EXPECT_FALSE(process_runs(static_cast<pid_t>(turn.pid))) << c.label;
  }
}

TEST(StreamSession, NativeFailureKeepsTheProgramsWords) {
  Folder folder;
  auto const turn = run_turn(
      folder, "claude",
      R"({"turn":"lines","lines":[{"type":"result","subtype":"error_max_turns","is_error":true,"errors":["too long"]}]})");
  ASSERT_TRUE(turn.report && turn.report->error);
  EXPECT_EQ(turn.report->error->native_method, std::optional<std::string>("result"));
  EXPECT_EQ(turn.report->error->native_message, std::optional<std::string>("[\"too long\"]"));
}

TEST(StreamSession, SplitLinesArriveWholeAndInOrder) {
  Folder whole_folder;
  auto const whole = run_turn(whole_folder, "claude", R"({"turn":"happy","text":"abcdef"})");
  Folder split_folder;
  auto const split = run_turn(split_folder, "claude", R"({"turn":"partial","text":"abcdef"})");
  ASSERT_TRUE(split.report);
  EXPECT_EQ(split.report->outcome, RunStatus::completed) << error_text(split.report->error);
  ASSERT_EQ(split.events.size(), whole.events.size());
  for (std::size_t i = 0; i < split.events.size(); ++i) {
    EXPECT_EQ(split.events[i].data, whole.events[i].data) << i;
    EXPECT_EQ(split.events[i].native_payload, whole.events[i].native_payload) << i;
  }
}

TEST(StreamSession, NoLineIsLostWhileTheChannelIsFull) {
  Folder folder;
  // Far more lines than the event channel holds, read while the driver waits
  // for room: every delta arrives, in order.
  auto const turn = run_turn(folder, "claude", R"({"turn":"happy","text":"0123456789","repeat":60})");
  ASSERT_TRUE(turn.report);
  EXPECT_EQ(turn.report->outcome, RunStatus::completed) << error_text(turn.report->error);
  std::string text;
  for (auto const& event : turn.events) {
    if (auto const* delta = event.data.get_if<protocol::TextDelta>()) text += delta->text;
  }
  std::string expected;
  for (int i = 0; i < 60; ++i) expected += "0123456789";
  EXPECT_EQ(text, expected);
  EXPECT_TRUE(sequences_run_from_one(turn));
}

// The pooled parse of a frame: only a frame over the bound leaves the state
// thread (the one that runs the io_context), and only when there is a pool.
TEST(PooledFrameParse, OnlyFramesOverTheBoundLeaveTheStateThread) {
  struct Case {
    char const* label;
    std::size_t size;
    bool with_pool;
    bool pooled;
  };
  std::vector<Case> const cases{
      {"a short frame", 40, true, false},
      {"a frame at the bound", adapter::kPooledFrameBytes, true, false},
      {"a frame one byte over the bound", adapter::kPooledFrameBytes + 1, true, true},
      {"a frame of 8 MiB", std::size_t{8} << 20, true, true},
      {"a frame of 8 MiB without a pool", std::size_t{8} << 20, false, false},
  };
  // The pool is joined before the context it posts its results to is gone.
  asio::io_context io;
  platform::BlockingPool pool(1, "");
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    std::thread::id parsed_on;
    auto parse = [&parsed_on](std::string_view frame) {
      parsed_on = std::this_thread::get_id();
      return frame.size();
    };
    // The hook before a long frame's parse runs where the parse does.
    std::optional<std::pair<std::size_t, std::thread::id>> hooked;
    adapter::LongFrameHook hook = [&hooked](std::size_t bytes) { hooked.emplace(bytes, std::this_thread::get_id()); };
    auto const parsed =
        run_on(io, adapter::parse_native_frame(c.with_pool ? &pool : nullptr, std::string(c.size, 'x'), parse, hook));
    EXPECT_EQ(parsed, c.size);
    EXPECT_EQ(parsed_on != std::this_thread::get_id(), c.pooled);
    EXPECT_EQ(hooked.has_value(), c.size > adapter::kPooledFrameBytes);
    if (hooked) {
      EXPECT_EQ(hooked->first, c.size);
      EXPECT_EQ(hooked->second, parsed_on);
    }
  }
}

// Frames over the bound (parsed on the pool) between short ones (parsed in
// place): the run's events keep the order of the lines.
TEST(StreamSession, LargeAndSmallFramesKeepTheirOrder) {
  auto delta = [](std::string text) {
    return bj::value{{"type", "stream_event"},
                     {"event", {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}}}};
  };
  std::vector<std::string> const texts{"a", std::string(std::size_t{2} << 20, 'B'), "c",
                                       std::string(std::size_t{3} << 20, 'D'), "e", std::string(std::size_t{1} << 20, 'F'),
                                       "g"};
  bj::array lines;
  lines.push_back(bj::value{{"type", "system"}, {"subtype", "init"}, {"session_id", "S1"}});
  lines.push_back(bj::value{{"type", "stream_event"}, {"event", {{"type", "message_start"}, {"message", {{"id", "m1"}}}}}});
  for (auto const& text : texts) lines.push_back(delta(text));
  lines.push_back(bj::value{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "done"}});
  Folder folder;
  platform::BlockingPool pool(2, "");
  auto const turn = run_turn(folder, "claude", bj::serialize(bj::value{{"turn", "lines"}, {"lines", lines}}),
                             [&pool](adapter::ProviderSessionOptions& options) { options.blocking_pool = &pool; });
  ASSERT_TRUE(turn.report);
  EXPECT_EQ(turn.report->outcome, RunStatus::completed) << error_text(turn.report->error);
  std::vector<std::string> received;
  for (auto const& event : turn.events) {
    if (auto const* text = event.data.get_if<protocol::TextDelta>()) received.push_back(text->text);
  }
  ASSERT_EQ(received.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_TRUE(received[i] == texts[i]) << i << ": " << received[i].size() << " bytes for " << texts[i].size();
  }
  EXPECT_TRUE(sequences_run_from_one(turn));
}

TEST(StreamSession, OpenRequestsExpireWhenTheProgramEnds) {
  Folder folder;
  auto const turn = run_turn(folder, "claude", R"({"turn":"approval","approvals":2,"questions":1,"after":"exit"})");
  ASSERT_TRUE(turn.report);
  EXPECT_EQ(error_text(turn.report->error), "missing_result/run");
  std::vector<std::string> const expected{"permission_mode_observed", "binding_updated", "approval_requested",
                                          "approval_requested",       "question_requested", "approval_expired",
                                          "approval_expired",         "question_expired"};
  EXPECT_EQ(tags(turn), expected);
  EXPECT_TRUE(sequences_run_from_one(turn));
  // The expiries name the requests that were shown.
  EXPECT_EQ(turn.events[5].data.get_if<protocol::ApprovalExpired>()->request_id,
            std::min(turn.events[2].data.get_if<protocol::ApprovalRequested>()->request_id,
                     turn.events[3].data.get_if<protocol::ApprovalRequested>()->request_id));
  EXPECT_EQ(turn.events[7].data.get_if<protocol::QuestionExpired>()->request_id,
            turn.events[4].data.get_if<protocol::QuestionRequested>()->request_id);
}

TEST(StreamSession, WaitingCommandsAreAnsweredWhenTheRunEnds) {
  Folder folder;
  folder.scenario(R"({"turn":"hang"})");
  auto const program = folder.program("claude");
  asio::io_context io;
  auto replies = run_on(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    auto started = co_await adapter::start_provider_session(
        Provider::claude_code, options_for(folder, std::make_shared<platform::ManualClock>()), program);
    std::vector<std::string> out;
    if (!started) co_return out;
    auto steer = std::make_shared<adapter::CommandReply>();
    auto approval = std::make_shared<adapter::CommandReply>();
    started->stream()->send_steer(adapter::SteerCommand{"more", steer});
    started->stream()->send_approval_answer(adapter::ApprovalAnswerCommand{"x", "accept", std::nullopt, approval});
    // Stopped before its prompt: the commands were never taken.
    started->signal_stop();
    co_await started->close();
    for (auto const& reply : {steer, approval}) {
      out.push_back(reply->value && !*reply->value ? error_text(reply->value->error()) : "unanswered");
    }
    // After the end nothing more is taken.
    out.push_back(started->stream()->send_steer(adapter::SteerCommand{"late", steer}) ? "taken" : "refused");
    co_return out;
  }());
  EXPECT_EQ(replies, (std::vector<std::string>{"run_not_active/steer", "run_not_active/control", "refused"}));
}

TEST(StreamSession, ProgramIgnoringSigtermLeavesNothingBehind) {
  Folder folder;
  auto const turn = run_turn(folder, "claude", R"({"turn":"ignore_sigterm"})");
  ASSERT_TRUE(turn.report);
  EXPECT_EQ(turn.report->outcome, RunStatus::completed) << error_text(turn.report->error);
  EXPECT_TRUE(turn.report->direct_child_reaped);
  EXPECT_TRUE(turn.report->process_group_signalled);
  // Killed, not exited: the report shows no exit code.
  EXPECT_FALSE(turn.report->exited_normally);
  auto const grandchild = std::stoi(read_file_text(folder.dir() / "log" / "grandchild.claude"));
  EXPECT_FALSE(process_runs(grandchild));
  EXPECT_FALSE(process_runs(static_cast<pid_t>(turn.pid)));
}

TEST(StreamSession, TokenVariablesNeverReachTheProgram) {
  Folder folder;
  std::vector<std::string> const names{"CREWLINK_TOKEN", "AGENT_HOST_PROOF_KEY", "AGENT_HOST_TOKEN",
                                       "WORKSPACE_HOST_TOKEN"};
  for (auto const& name : names) ::setenv(name.c_str(), "secret-value", 1);
  adapter::forget_cached_help(Provider::claude_code, folder.dir().string());
  auto const turn = run_turn(folder, "claude", R"({"turn":"happy"})");
  for (auto const& name : names) ::unsetenv(name.c_str());
  ASSERT_TRUE(turn.report);
  auto const runs = session_runs(folder, "claude");
  // The version probe, the help probe and the session itself.
  std::set<std::string> kinds;
  for (auto const& run : runs) {
    auto const argv = bj::serialize(run.at("argv"));
    kinds.insert(argv.find("--version") != std::string::npos  ? "version"
                 : argv.find("--help") != std::string::npos  ? "help"
                                                              : "session");
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"help", "session", "version"}));
  for (auto const& run : runs) {
    auto const& env = run.at("env").as_object();
    for (auto const& name : names) EXPECT_FALSE(env.contains(name)) << name;
  }
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

TEST(StreamSession, EndlessLineIsRefusedWithoutBeingHeld) {
  Folder folder;
  auto const before = resident_kib();
  auto const turn = run_turn(folder, "claude", R"({"turn":"long_line","length":104857600,"newline":false})");
  auto const after = resident_kib();
  ASSERT_TRUE(turn.report);
  EXPECT_EQ(error_text(turn.report->error), "frame_too_large/stdout");
  EXPECT_LT(after - before, 64 * 1024);
}

// ---- command lines and start checks ---------------------------------------------------

TEST(ProviderSessionStart, CommandLines) {
  struct Case {
    char const* label;
    Provider provider;
    std::function<void(adapter::ProviderSessionOptions&)> adjust;
    std::vector<std::string> expected;
  };
  std::vector<Case> const cases = {
      {"workbuddy by default", Provider::workbuddy, {},
       {"--print", "--verbose", "--input-format", "stream-json", "--output-format", "stream-json", "--permission-mode",
        "dontAsk"}},
      {"workbuddy with its own setting", Provider::workbuddy, [](auto& o) { o.permission_mode = "native"; },
       {"--print", "--verbose", "--input-format", "stream-json", "--output-format", "stream-json"}},
      {"workbuddy with everything", Provider::workbuddy,
       [](auto& o) {
         o.permission_mode = "plan";
         o.resume_session_id = "S";
         o.model = "m";
         o.mcp_server = adapter::McpServerRef{"ide", "http://127.0.0.1:1/mcp"};
         o.skill_context = "ctx";
       },
       {"--print", "--verbose", "--input-format", "stream-json", "--output-format", "stream-json", "--permission-mode",
        "plan", "--resume", "S", "--model", "m", "--mcp-config",
        R"({"mcpServers":{"ide":{"type":"http","url":"http://127.0.0.1:1/mcp"}}})", "--allowedTools", "mcp__ide__*",
        "--append-system-prompt", "ctx"}},
      {"agy by default", Provider::agy, {},
       {"--input-format", "stream-json", "--output-format", "stream-json", "--sandbox", "--disable-slash-commands"}},
      {"agy skipping permissions with its own commands", Provider::agy,
       [](auto& o) {
         o.permission_mode = "dangerously-skip-permissions";
         o.native_slash_commands = true;
         o.resume_session_id = "C";
       },
       {"--input-format", "stream-json", "--output-format", "stream-json", "--sandbox",
        "--dangerously-skip-permissions", "--conversation", "C"}},
      {"agy in plan mode", Provider::agy, [](auto& o) { o.permission_mode = "plan"; o.model = "x"; },
       {"--input-format", "stream-json", "--output-format", "stream-json", "--sandbox", "--disable-slash-commands",
        "--mode", "plan", "--model", "x"}},
  };
  for (auto const& c : cases) {
    auto options = adapter::ProviderSessionOptions::make("/w");
    if (c.adjust) c.adjust(options);
    auto const args = c.provider == Provider::workbuddy ? adapter::workbuddy_command_line(options)
                                                         : *adapter::agy_stream_command_line(options);
    EXPECT_EQ(args, c.expected) << c.label;
  }
  auto options = adapter::ProviderSessionOptions::make("/w");
  options.permission_mode = "yolo";
  EXPECT_EQ(adapter::agy_stream_command_line(options).error().code, "unsupported_permission");
}

TEST(ProviderSessionStart, RefusalsLeaveNothingRunning) {
  struct Case {
    char const* label;
    Provider provider;
    std::function<void(adapter::ProviderSessionOptions&)> adjust;
    std::string expected;
  };
  std::vector<Case> const cases = {
      {"blank skill context", Provider::claude_code, [](auto& o) { o.skill_context = std::string(20000, ' '); },
       "skill_context_invalid/prepare"},
      {"skill context over its limit", Provider::workbuddy, [](auto& o) { o.skill_context = std::string(16385, 'c'); },
       "skill_context_too_large/prepare"},
      {"zero short limit", Provider::claude_code, [](auto& o) { o.short_timeout = std::chrono::nanoseconds(0); },
       "invalid_deadline/prepare"},
      {"zero start-up limit", Provider::agy, [](auto& o) { o.startup_timeout = std::chrono::nanoseconds(0); },
       "invalid_deadline/prepare"},
      {"agy mode it does not know", Provider::agy, [](auto& o) { o.permission_mode = "yolo"; },
       "unsupported_permission/prepare"},
      {"an option-like model", Provider::claude_code, [](auto& o) { o.model = "--dangerously-skip-permissions"; },
       "option_like_argument/prepare"},
  };
  for (auto const& c : cases) {
    Folder folder;
    folder.scenario(R"({"turn":"happy"})");
    std::string const name = c.provider == Provider::claude_code ? "claude"
                             : c.provider == Provider::workbuddy  ? "codebuddy"
                                                                  : "agy";
    auto const program = folder.program(name);
    auto clock = std::make_shared<platform::ManualClock>();
    auto options = options_for(folder, clock);
    c.adjust(options);
    asio::io_context io;
    auto const turn = run_on(io, drive_turn(c.provider, program, std::move(options), Drive{}, clock));
    EXPECT_EQ(error_text(turn.start_error), c.expected) << c.label;
    for (auto const& run : session_runs(folder, name)) {
      auto const argv = bj::serialize(run.at("argv"));
      EXPECT_TRUE(argv.find("--version") != std::string::npos || argv.find("--help") != std::string::npos)
          << c.label << ": " << argv;
    }
  }
}

// ---- submission ------------------------------------------------------------------------

TEST(StreamSubmit, UserLines) {
  struct Case {
    char const* label;
    Provider provider;
    std::string prompt;
    std::vector<std::string> images;
    std::optional<std::string> context;
    std::string expected;
  };
  auto const load = [](std::string const& path) -> protocol::AdapterResult<adapter::ImageInput> {
    if (path == "missing") return protocol::adapter_failure("image_unavailable", "prepare");
    return adapter::ImageInput{"image/png", "QUJD"};
  };
  std::vector<Case> const cases = {
      {"claude text", Provider::claude_code, "hi", {}, std::nullopt,
       "{\"message\":{\"content\":\"hi\",\"role\":\"user\"},\"type\":\"user\"}\n"},
      {"claude with an image", Provider::claude_code, "hi", {"a.png"}, std::nullopt,
       "{\"message\":{\"content\":[{\"text\":\"hi\",\"type\":\"text\"},{\"source\":{\"data\":\"QUJD\",\"media_type\":"
       "\"image/png\",\"type\":\"base64\"},\"type\":\"image\"}],\"role\":\"user\"},\"type\":\"user\"}\n"},
      {"agy", Provider::agy, "hi", {}, std::nullopt, "{\"event\":\"user\",\"message\":{\"content\":\"hi\",\"role\":\"user\"}}\n"},
      {"workbuddy takes context at launch", Provider::workbuddy, "hi", {}, std::string("ctx"),
       "{\"message\":{\"content\":\"hi\",\"role\":\"user\"},\"type\":\"user\"}\n"},
      {"trae prompt travels on the command line", Provider::trae, "hi", {}, std::nullopt, "\n"},
      {"largest prompt", Provider::claude_code, std::string(524288, 'a'), {}, std::nullopt, "ok"},
      {"prompt one byte over", Provider::claude_code, std::string(524289, 'a'), {}, std::nullopt, "invalid_prompt/prepare"},
      {"blank prompt", Provider::claude_code, " \t\n ", {}, std::nullopt, "invalid_prompt/prepare"},
      {"agy with an image", Provider::agy, "hi", {"a.png"}, std::nullopt, "image_input_not_supported/prepare"},
      {"unreadable image", Provider::claude_code, "hi", {"missing"}, std::nullopt, "image_unavailable/prepare"},
      {"line over its limit", Provider::claude_code, std::string(524288, '"'), {}, std::nullopt,
       "input_too_large/prepare"},
  };
  for (auto const& c : cases) {
    auto line = adapter::build_stream_user_line(c.provider, c.prompt, c.images, c.context, false, load);
    std::string got = line ? *line : line.error().code + "/" + line.error().phase;
    if (line && c.expected == "ok") got = "ok";
    EXPECT_EQ(got, c.expected) << c.label;
  }
  // agy wraps its context into the message; a slash command skips it when asked.
  auto wrapped = adapter::build_stream_user_line(Provider::agy, "/run", {}, std::string("ctx"), false, load);
  EXPECT_NE(wrapped->find("<ide_context>"), std::string::npos);
  auto plain = adapter::build_stream_user_line(Provider::agy, "/run", {}, std::string("ctx"), true, load);
  EXPECT_EQ(*plain, "{\"event\":\"user\",\"message\":{\"content\":\"/run\",\"role\":\"user\"}}\n");
}

TEST(StreamSubmit, OneTurnPerSession) {
  Folder folder;
  folder.scenario(R"({"turn":"hang"})");
  auto const program = folder.program("claude");
  asio::io_context io;
  auto results = run_on(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto text = [](protocol::AdapterResult<void> const& r) { return r ? std::string("ok") : r.error().code + "/" + r.error().phase; };
    auto executor = co_await asio::this_coro::executor;
    // A stopped session refuses before reading any image.
    {
      auto child = adapter::spawn_plain_child(executor, program, folder.work(), {"--input-format", "stream-json"});
      adapter::StreamLaunch launch;
      launch.run_id = "r";
      launch.images = {"/does/not/exist.png"};
      auto session = adapter::StreamJsonSession::launch(executor, std::move(*child), launch);
      session.signal_stop();
      out.push_back(text(co_await session.submit("hi")));
      co_await session.close();
    }
    // A second submit is refused, also once the session is closed.
    {
      auto child = adapter::spawn_plain_child(executor, program, folder.work(), {"--input-format", "stream-json"});
      adapter::StreamLaunch launch;
      launch.run_id = "r";
      auto session = adapter::StreamJsonSession::launch(executor, std::move(*child), launch);
      out.push_back(text(co_await session.submit("hi")));
      out.push_back(text(co_await session.submit("again")));
      session.signal_stop();
      co_await session.close();
      out.push_back(text(co_await session.submit("after")));
    }
    co_return out;
  }());
  EXPECT_EQ(results, (std::vector<std::string>{"cancelled/submit", "ok", "already_submitted/submit",
                                               "cancelled/submit"}));
}

TEST(StreamSubmit, SubmitAfterTheTaskEndedIsClosed) {
  Folder folder;
  asio::io_context io;
  auto result = run_on(io, [&]() -> asio::awaitable<std::string> {
    auto executor = co_await asio::this_coro::executor;
    // The program writes before reading: its "hello" ends the run first.
    auto child = adapter::spawn_plain_child(executor, "/bin/sh", folder.work(), {"-c", "echo hello; sleep 5"});
    adapter::StreamLaunch launch;
    launch.run_id = "r";
    auto session = adapter::StreamJsonSession::launch(executor, std::move(*child), launch);
    while (co_await session.next_event()) {
    }
    auto submitted = co_await session.submit("hi");
    co_await session.close();
    co_return submitted ? std::string("ok") : submitted.error().code + "/" + submitted.error().phase;
  }());
  EXPECT_EQ(result, "closed/submit");
}

}  // namespace
