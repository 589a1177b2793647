// The agy ACP driver without a child: the handshake and the turn loop read a
// scripted pipe and write into another one that the test reads back.
#include "agent/adapter/acp/acp_session.hpp"
#include "support/run_task.hpp"
#include "support/text.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value_from.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/protocol/event.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace {

namespace asio = boost::asio;
namespace adapter = agent::adapter;
namespace protocol = agent::protocol;
namespace bj = boost::json;

struct IgnorePipeSignalAcp {
  IgnorePipeSignalAcp() { ::signal(SIGPIPE, SIG_IGN); }
} const ignore_pipe_signal_acp;

std::string acp_code(protocol::AdapterError const& error) { return error.code + "/" + error.phase; }

//! The driver over two pipes: the test feeds the agent's lines into one and
//! reads what the driver wrote from the other.
class AcpHarness {
 public:
  AcpHarness() {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    ::fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
    ::fcntl(in[1], F_SETPIPE_SZ, 1 << 20);
    feed_fd_ = in[1];
    written_fd_ = out[0];
    shared = std::make_shared<adapter::AcpShared>();
    shared->run_id = "run-1";
    shared->event_capacity = 100000;
    shared->new_id = [this] { return "u" + std::to_string(++ids_); };
    link = std::make_shared<adapter::NativeLink>(asio::posix::stream_descriptor(io, out[1]),
                                                 asio::posix::stream_descriptor(io, in[0]));
  }
  ~AcpHarness() {
    turn.reset();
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
  void feed_raw(std::string_view bytes) {
    ASSERT_EQ(::write(feed_fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void end_feed() {
    ::close(feed_fd_);
    feed_fd_ = -1;
  }
  //! The agent stops reading: every later write fails.
  void close_written() {
    ::close(written_fd_);
    written_fd_ = ::open("/dev/null", O_RDONLY | O_NONBLOCK);
  }

  //! "ok:<session id>" or "code/phase".
  std::string handshake(adapter::AcpHandshakeInput input) {
    std::optional<protocol::AdapterResult<std::string>> result;
    asio::co_spawn(io, adapter::acp_handshake(shared, link, std::move(input)),
                   [&](std::exception_ptr, protocol::AdapterResult<std::string> r) { result = std::move(r); });
    test_support::run_until(io, [&] { return result.has_value(); });
    if (!result) return "running";
    return *result ? "ok:" + **result : acp_code(result->error());
  }

  void start_turn(std::vector<std::string> images = {}) {
    turn = std::make_shared<adapter::AcpTurn>();
    turn->shared = shared;
    turn->link = link;
    turn->session_id = "A1";
    turn->turn_id = "T:turn";
    turn->images = std::move(images);
    asio::co_spawn(io, adapter::run_acp_turn(turn),
                   [this](std::exception_ptr, protocol::AdapterResult<int> r) { result_ = std::move(r); });
  }

  std::shared_ptr<adapter::CommandReply> command(adapter::AcpCommand command) {
    std::shared_ptr<adapter::CommandReply> reply = std::make_shared<adapter::CommandReply>();
    std::visit([&](auto& c) { c.reply = reply; }, command);
    shared->commands.push_back(std::move(command));
    shared->bump();
    return reply;
  }
  std::shared_ptr<adapter::CommandReply> submit(std::string text = "hi") { return command(adapter::AcpSubmit{std::move(text), nullptr}); }
  std::shared_ptr<adapter::CommandReply> steer(std::string text) { return command(adapter::AcpSteer{std::move(text), nullptr}); }
  std::shared_ptr<adapter::CommandReply> answer(std::string key, std::string decision) {
    return command(adapter::AcpAnswerApproval{std::move(decision), std::move(key), nullptr});
  }

  //! Runs every handler that is ready until nothing is left to do (lines
  //! already in the pipes are ready at once).
  void settle() {
    io.restart();
    for (int idle = 0; idle < 3;) {
      if (io.poll() == 0) {
        ++idle;
      } else {
        idle = 0;
      }
    }
  }
  void run_for(int ms) {
    io.restart();
    io.run_for(std::chrono::milliseconds(ms));
  }
  void run_until(std::function<bool()> const& done) { test_support::run_until(io, done); }
  void finish() {
    run_until([&] { return result_.has_value(); });
  }
  //! "0", "1", "2" (stop kinds), "code/phase" or "running".
  std::string end() const {
    if (!result_) return "running";
    if (!*result_) return acp_code(result_->error());
    return std::to_string(**result_);
  }
  protocol::AdapterResult<int> const& result() const { return *result_; }

  std::vector<std::string> tags() const {
    std::vector<std::string> out;
    for (auto const& event : shared->events) out.emplace_back(event.data.tag());
    return out;
  }
  protocol::AdapterEvent const& event(std::size_t i) const { return shared->events.at(i); }
  bj::value event_json(std::size_t i) const { return bj::value_from(event(i).data); }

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
  std::shared_ptr<adapter::AcpShared> shared;
  std::shared_ptr<adapter::NativeLink> link;
  std::shared_ptr<adapter::AcpTurn> turn;

 private:
  int feed_fd_ = -1;
  int written_fd_ = -1;
  int ids_ = 0;
  std::string written_;
  std::optional<protocol::AdapterResult<int>> result_;
};

std::string reply_text(std::shared_ptr<adapter::CommandReply> const& reply) {
  if (!reply->value) return reply->dropped ? "dropped" : "unanswered";
  return *reply->value ? "ok" : acp_code(reply->value->error());
}

constexpr std::string_view kInitLine =
    R"({"id":"initialize","jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{},"clientInfo":{"name":"crewlink-adapter","version":"0.1.0"},"protocolVersion":1}})";
constexpr std::string_view kInitOk =
    R"({"jsonrpc":"2.0","id":"initialize","result":{"protocolVersion":1,"agentCapabilities":{"loadSession":true,"promptCapabilities":{"image":true},"mcpCapabilities":{"http":true}}}})";
constexpr std::string_view kSessionOk =
    R"({"jsonrpc":"2.0","id":"session","result":{"sessionId":"A1","modes":{"availableModes":[{"id":"plan"}]},"models":{"availableModels":[{"modelId":"m1"}]}}})";

std::string update_line(std::string_view update, std::string_view session = "A1") {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":")" + std::string(session) +
         R"(","update":)" + std::string(update) + "}}";
}

// ---- the connection layer ----------------------------------------------------------------

TEST(AcpWire, DecodingTakesOneJsonValueAndSkipsBlankLines) {
  struct Row {
    std::string line;
    std::string expected;  // "skip", "value" or the error
  };
  std::string deep(129, '[');
  deep += std::string(129, ']');
  std::string just_deep_enough(128, '[');
  just_deep_enough += std::string(128, ']');
  std::vector<Row> const rows{
      {"\n", "skip"},
      {" \t\r \n", "skip"},
      {"{\"a\":1}\n", "value"},
      {"{\"a\":", "invalid_json/agy_acp"},
      {deep, "invalid_json/agy_acp"},
      {just_deep_enough, "value"},
      {"1 x", "invalid_json/agy_acp"},
      {"{\"a\":1,\"a\":2}", "invalid_json/agy_acp"},
      // Half a UTF-16 pair reads as U+FFFD; bytes that are not UTF-8 do not.
      {"{\"t\":\"smile \\ud83d\"}\n", "value"},
      {"{\"t\":\"\xff\\ud83d\"}\n", "invalid_json/agy_acp"},
  };
  for (auto const& row : rows) {
    auto decoded = adapter::decode_acp_line(row.line);
    std::string got = !decoded ? acp_code(decoded.error()) : (*decoded ? "value" : "skip");
    EXPECT_EQ(got, row.expected) << row.line.substr(0, 40);
  }
  auto const cut = adapter::decode_acp_line("{\"t\":\"smile \\ud83d\"}\n");
  ASSERT_TRUE(cut.has_value() && cut->has_value());
  EXPECT_EQ((**cut).at("t").as_string(), "smile \xEF\xBF\xBD");
}

TEST(AcpWire, TheWriterTakesALineOfExactlyTheLimitAndRefusesOneByteMore) {
  for (std::size_t const extra : {0u, 1u}) {
    asio::io_context io;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A 1 MiB pipe and reads cut the hand-overs between the two threads
    // from about 770 to 48; the size check is what is tested here, so the
    // write gets a bound no busy machine reaches (the 5 s one has its own test).
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    std::size_t received = 0;
    std::thread reader([&] {
      std::vector<char> buffer(1 << 20);
      for (;;) {
        auto const n = ::read(fds[0], buffer.data(), buffer.size());
        if (n <= 0) break;
        received += static_cast<std::size_t>(n);
      }
    });
    asio::posix::stream_descriptor writer(io, fds[1]);
    // {"a":"…"} and its line feed: 9 bytes around the text.
    bj::object message{{"a", std::string(adapter::kAcpLineLimit - 9 + extra, 'x')}};
    auto written = test_support::run_on(io, adapter::write_acp_message(writer, message, std::chrono::minutes(10)));
    writer.close();
    reader.join();
    ::close(fds[0]);
    if (extra == 0) {
      EXPECT_TRUE(written.has_value());
      EXPECT_EQ(received, adapter::kAcpLineLimit);
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(acp_code(written.error()), "input_too_large/agy_acp");
      EXPECT_EQ(received, 0u);
    }
  }
}

TEST(AcpWire, AWriteThatCannotFinishInFiveSecondsTimesOut) {
  asio::io_context io;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  asio::posix::stream_descriptor writer(io, fds[1]);
  bj::object message{{"a", std::string(1 << 20, 'x')}};
  auto const began = std::chrono::steady_clock::now();
  auto written = test_support::run_on(io, adapter::write_acp_message(writer, message));
  auto const took = std::chrono::steady_clock::now() - began;
  ::close(fds[0]);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(acp_code(written.error()), "write_timeout/agy_acp");
  EXPECT_GE(took, std::chrono::milliseconds(4900));
}

TEST(AcpWire, ReadingEndsAtTheEndOfOutputAndAtAnOversizedNonObjectLine) {
  {
    AcpHarness h;
    h.end_feed();
    EXPECT_EQ(h.handshake({}), "unexpected_eof/agy_acp");
  }
  {
    AcpHarness h;
    std::thread feeder([&] { h.feed_raw(std::string(1'048'577, 'x') + "\n"); });
    EXPECT_EQ(h.handshake({}), "frame_too_large/stdout");
    h.end_feed();
    feeder.join();
  }
}

TEST(AcpWire, NativeErrorsTakeTheirCodeFromTheMessageOrTheNumberAndThePhaseFromTheMethod) {
  struct Row {
    std::string error;
    std::string method;
    std::string expected;
  };
  std::string long_message = R"({"code":-32601,"message":"AUTHENTICATION REQUIRED )" + std::string(4097, 'x') + "\"}";
  std::vector<Row> const rows{
      {R"({"code":-32601,"message":"AUTHENTICATION REQUIRED"})", "session/new", "authentication_required/agy_acp_mcp_session"},
      {long_message, "session/load", "native_method_not_supported/agy_acp_mcp_session"},
      {R"({"code":-32602,"message":"bad"})", "session/set_mode", "native_invalid_params/agy_acp_permission"},
      {R"({"code":-32603,"message":"boom"})", "initialize", "native_internal_error/agy_acp_initialize"},
      {R"({"code":7,"message":"no"})", "session/prompt", "native_request_failed/agy_acp_prompt"},
      {R"({"code":"x","message":"no"})", "session/set_model", "native_request_failed/agy_acp_model"},
      {R"({"code":-32603,"message":"gone"})", "session/close", "native_internal_error/agy_acp"},
  };
  for (auto const& row : rows) {
    auto const error = adapter::acp_native_error(bj::parse(row.error), row.method);
    EXPECT_EQ(acp_code(error), row.expected) << row.error.substr(0, 60);
    EXPECT_EQ(error.native_method, row.method);
    EXPECT_TRUE(error.native_code.has_value());
    EXPECT_TRUE(error.native_message.has_value());
  }
  auto const error = adapter::acp_native_error(bj::parse(R"({"code":7,"message":"no"})"), "session/prompt");
  EXPECT_EQ(*error.native_code, "7");
  EXPECT_EQ(*error.native_message, "no");
}

// ---- the handshake -----------------------------------------------------------------------

TEST(AcpHandshake, AnswersDecideTheLinesWrittenAndTheResult) {
  struct Row {
    std::string label;
    adapter::AcpHandshakeInput input;
    std::vector<std::string> answers;
    std::string expected;
    //! Methods written, in order.
    std::vector<std::string> methods;
  };
  adapter::McpServerRef const ide{"ide", "http://127.0.0.1:9/mcp"};
  auto with = [](auto change) {
    adapter::AcpHandshakeInput input;
    input.cwd = "/w";
    change(input);
    return input;
  };
  std::string const init_v2 = R"({"jsonrpc":"2.0","id":"initialize","result":{"protocolVersion":2}})";
  std::string const init_none = R"({"jsonrpc":"2.0","id":"initialize","result":{}})";
  std::string const init_no_caps = R"({"jsonrpc":"2.0","id":"initialize","result":{"protocolVersion":1}})";
  std::string const init_http_text =
      R"({"jsonrpc":"2.0","id":"initialize","result":{"protocolVersion":1,"agentCapabilities":{"mcpCapabilities":{"http":"true"}}}})";
  std::string const init_http_false =
      R"({"jsonrpc":"2.0","id":"initialize","result":{"protocolVersion":1,"agentCapabilities":{"mcpCapabilities":{"http":false}}}})";
  std::string const init_caps_list = R"({"jsonrpc":"2.0","id":"initialize","result":{"protocolVersion":1,"agentCapabilities":[]}})";
  std::string const load_same = R"({"jsonrpc":"2.0","id":"session","result":{}})";
  std::string const load_other = R"({"jsonrpc":"2.0","id":"session","result":{"sessionId":"B2"}})";
  std::string const new_empty = R"({"jsonrpc":"2.0","id":"session","result":{"sessionId":""}})";
  std::string const mode_ok = R"({"jsonrpc":"2.0","id":"mode","result":{}})";
  std::string const model_ok = R"({"jsonrpc":"2.0","id":"model","result":null})";
  std::string const no_result = R"({"jsonrpc":"2.0","id":"session"})";
  std::string const auth = R"({"jsonrpc":"2.0","id":"session","error":{"code":-32601,"message":"Authentication required"}})";
  std::string const early_note = update_line(R"({"sessionUpdate":"available_commands_update"})", "early");
  std::string const early_request = R"({"jsonrpc":"2.0","id":9,"method":"fs/read_text_file","params":{}})";
  std::vector<Row> const rows{
      {"plain", with([](auto&) {}), {std::string(kInitOk), std::string(kSessionOk)}, "ok:A1", {"initialize", "session/new"}},
      {"protocol 2", with([](auto&) {}), {init_v2}, "unsupported_acp_protocol/agy_acp", {"initialize"}},
      {"protocol missing", with([](auto&) {}), {init_none}, "unsupported_acp_protocol/agy_acp", {"initialize"}},
      {"images without the capability", with([](auto& i) { i.has_images = true; }), {init_no_caps},
       "image_input_not_supported/agy_acp", {"initialize"}},
      {"http as text", with([&](auto& i) { i.mcp_server = ide; }), {init_http_text}, "invalid_mcp_capabilities/agy_acp", {"initialize"}},
      {"capabilities a list", with([&](auto& i) { i.mcp_server = ide; }), {init_caps_list}, "invalid_mcp_capabilities/agy_acp", {"initialize"}},
      {"http false", with([&](auto& i) { i.mcp_server = ide; }), {init_http_false}, "mcp_http_not_supported/agy_acp", {"initialize"}},
      {"no capabilities with a server", with([&](auto& i) { i.mcp_server = ide; }), {init_no_caps, std::string(kSessionOk)},
       "ok:A1", {"initialize", "session/new"}},
      {"broken capabilities without a server", with([](auto&) {}), {init_http_text, std::string(kSessionOk)}, "ok:A1",
       {"initialize", "session/new"}},
      {"resume without loadSession", with([](auto& i) { i.resume_session_id = "R1"; }), {init_no_caps},
       "resume_not_supported/agy_acp", {"initialize"}},
      {"resume bound to the asked id", with([](auto& i) { i.resume_session_id = "R1"; }), {std::string(kInitOk), load_same},
       "ok:R1", {"initialize", "session/load"}},
      {"resume answered with another id", with([](auto& i) { i.resume_session_id = "R1"; }), {std::string(kInitOk), load_other},
       "resume_binding_mismatch/agy_acp", {"initialize", "session/load"}},
      {"an empty session id", with([](auto&) {}), {std::string(kInitOk), new_empty}, "missing_session_id/agy_acp",
       {"initialize", "session/new"}},
      {"mode offered", with([](auto& i) { i.mode = "plan"; }), {std::string(kInitOk), std::string(kSessionOk), mode_ok}, "ok:A1",
       {"initialize", "session/new", "session/set_mode"}},
      {"mode not offered", with([](auto& i) { i.mode = "auto"; }), {std::string(kInitOk), std::string(kSessionOk)},
       "unsupported_permission/agy_acp", {"initialize", "session/new"}},
      {"model offered", with([](auto& i) { i.model = "m1"; }), {std::string(kInitOk), std::string(kSessionOk), model_ok}, "ok:A1",
       {"initialize", "session/new", "session/set_model"}},
      {"model not offered", with([](auto& i) { i.model = "m9"; }), {std::string(kInitOk), std::string(kSessionOk)},
       "unknown_model/agy_acp", {"initialize", "session/new"}},
      {"a notification first", with([](auto&) {}), {early_note, std::string(kInitOk), std::string(kSessionOk)}, "ok:A1",
       {"initialize", "session/new"}},
      {"a request first", with([](auto&) {}), {early_request, std::string(kInitOk)}, "unsupported_setup_request/agy_acp",
       {"initialize", ""}},
      {"neither result nor error", with([](auto&) {}), {std::string(kInitOk), no_result}, "missing_result/agy_acp",
       {"initialize", "session/new"}},
      {"an error on session/new", with([](auto&) {}), {std::string(kInitOk), auth},
       "authentication_required/agy_acp_mcp_session", {"initialize", "session/new"}},
  };
  for (auto const& row : rows) {
    AcpHarness h;
    for (auto const& answer : row.answers) h.feed(answer);
    EXPECT_EQ(h.handshake(row.input), row.expected) << row.label;
    std::vector<std::string> methods;
    for (auto const& line : h.written()) {
      auto const parsed = bj::parse(line);
      auto const* method = parsed.as_object().if_contains("method");
      methods.push_back(method != nullptr ? std::string(method->as_string()) : std::string());
    }
    EXPECT_EQ(methods, row.methods) << row.label;
  }
}

TEST(AcpHandshake, TheLinesAreExact) {
  AcpHarness h;
  h.feed(kInitOk);
  h.feed(kSessionOk);
  h.feed(R"({"jsonrpc":"2.0","id":"mode","result":{}})");
  h.feed(R"({"jsonrpc":"2.0","id":"model","result":{}})");
  adapter::AcpHandshakeInput input;
  input.cwd = "/w";
  input.mcp_server = adapter::McpServerRef{"ide", "http://127.0.0.1:9/mcp"};
  input.mode = "plan";
  input.model = "m1";
  EXPECT_EQ(h.handshake(input), "ok:A1");
  EXPECT_EQ(h.written(), (std::vector<std::string>{
                             std::string(kInitLine),
                             R"({"id":"session","jsonrpc":"2.0","method":"session/new","params":{"cwd":"/w","mcpServers":[{"headers":[],"name":"ide","type":"http","url":"http://127.0.0.1:9/mcp"}]}})",
                             R"({"id":"mode","jsonrpc":"2.0","method":"session/set_mode","params":{"modeId":"plan","sessionId":"A1"}})",
                             R"({"id":"model","jsonrpc":"2.0","method":"session/set_model","params":{"modelId":"m1","sessionId":"A1"}})",
                         }));

  AcpHarness resumed;
  resumed.feed(kInitOk);
  resumed.feed(R"({"jsonrpc":"2.0","id":"session","result":{"sessionId":"R1"}})");
  adapter::AcpHandshakeInput load;
  load.cwd = "/w";
  load.resume_session_id = "R1";
  EXPECT_EQ(resumed.handshake(load), "ok:R1");
  EXPECT_EQ(resumed.written().at(1),
            R"({"id":"session","jsonrpc":"2.0","method":"session/load","params":{"cwd":"/w","mcpServers":[],"sessionId":"R1"}})");

  AcpHarness refusing;
  refusing.feed(R"({"jsonrpc":"2.0","id":"x-9","method":"fs/read_text_file","params":{}})");
  EXPECT_EQ(refusing.handshake({}), "unsupported_setup_request/agy_acp");
  EXPECT_EQ(refusing.written().at(1),
            R"({"error":{"code":-32601,"message":"Unsupported client method during initialization"},"id":"x-9","jsonrpc":"2.0"})");
}

// ---- session updates ---------------------------------------------------------------------

TEST(AcpTurn, SessionUpdatesBecomeEventsInOrder) {
  AcpHarness h;
  h.start_turn();
  h.feed(update_line(R"({"sessionUpdate":"available_commands_update","availableCommands":[]})"));
  h.settle();
  h.submit();
  h.settle();
  std::vector<std::string> const updates{
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"O"}})",
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"K"}})",
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","mimeType":"image/png","data":"iVBORw0KGgo="}})",
      R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hm"}})",
      R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"ls","kind":"execute","status":"pending","content":[{"type":"content","content":{"type":"text","text":"a"}},{"type":"content","content":{"type":"text","text":"b"}}]})",
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"in_progress","content":[{"type":"diff","path":"/w/x","newText":"y"}]})",
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","content":[{"type":"content","content":{"type":"text","text":"done"}}]})",
      R"({"sessionUpdate":"plan","entries":[]})",
      R"({"sessionUpdate":"current_mode_update","currentModeId":"plan"})",
  };
  for (auto const& update : updates) h.feed(update_line(update));
  h.run_until([&] { return h.shared->events.size() >= 12; });
  EXPECT_EQ(h.tags(), (std::vector<std::string>{"binding_updated", "ignored_native_event", "turn_started", "text_delta",
                                                "text_delta", "media", "reasoning", "tool_started", "tool_output_delta",
                                                "tool_completed", "tool_completed", "unknown_native_event",
                                                "ignored_native_event"}));
  EXPECT_EQ(h.end(), "running");
  for (std::size_t i = 0; i < h.shared->events.size(); ++i) EXPECT_EQ(h.event(i).sequence, i + 1);
  EXPECT_FALSE(h.event(0).native_payload.has_value());
  EXPECT_EQ(h.event_json(0).at("native_session_id"), "A1");
  for (std::size_t i = 1; i < h.shared->events.size(); ++i) {
    ASSERT_TRUE(h.event(i).native_payload.has_value()) << i;
    EXPECT_EQ(h.event(i).native_payload->at("method"), "session/update");
  }
  EXPECT_EQ(h.event_json(2).at("native_turn_id"), "T:turn");
  EXPECT_EQ(h.event_json(3).at("text"), "O");
  EXPECT_EQ(h.event_json(5).at("native_item_id"), "u1");
  EXPECT_EQ(h.event_json(6).at("native_item_id"), "agy_thought");
  EXPECT_EQ(h.event_json(6).at("part"), "0");
  EXPECT_EQ(h.event_json(6).at("phase"), "delta");
  EXPECT_EQ(h.event_json(7).at("kind"), "execute");
  EXPECT_EQ(h.event_json(7).at("command"), "ls");
  EXPECT_EQ(h.event_json(8).at("text"), "ab");
  EXPECT_EQ(h.event_json(9).at("status"), "running");
  EXPECT_EQ(h.event_json(10).at("status"), "completed");
  EXPECT_EQ(h.event_json(10).at("kind"), "execute");
  EXPECT_EQ(h.event_json(10).at("output"), "done");
  EXPECT_EQ(h.event_json(11).at("native_type"), "plan");
}

TEST(AcpTurn, UpdatesThatEndTheRun) {
  struct Row {
    std::string label;
    bool submit_first;
    std::string line;
    std::string expected;
  };
  std::vector<Row> const rows{
      {"text before the submit", false,
       update_line(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}})"),
       "output_before_submit/agy_acp"},
      {"a permission request before the submit", false,
       R"({"jsonrpc":"2.0","id":7,"method":"session/request_permission","params":{"sessionId":"A1","options":[]}})",
       "output_before_submit/agy_acp"},
      {"another session", true,
       update_line(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}})", "B2"),
       "session_binding_mismatch/agy_acp"},
      {"no session id", true, R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"plan"}}})",
       "session_binding_mismatch/agy_acp"},
      {"no sessionUpdate", true, update_line(R"({"content":{}})"), "invalid_session_update/agy_acp"},
      {"an empty tool id", true, update_line(R"({"sessionUpdate":"tool_call_update","toolCallId":""})"),
       "missing_tool_id/agy_acp"},
      {"an unsupported agent request", true, R"({"jsonrpc":"2.0","id":{"k":1},"method":"fs/read_text_file","params":{}})",
       "unsupported_client_request/agy_acp"},
      {"a prompt without a stop reason", true, R"({"jsonrpc":"2.0","id":"prompt","result":{}})",
       "missing_stop_reason/agy_acp"},
      {"a prompt error", true, R"({"jsonrpc":"2.0","id":"prompt","error":{"code":7,"message":"no"}})",
       "native_request_failed/agy_acp_prompt"},
      {"not JSON", true, "{\"a\":", "invalid_json/agy_acp"},
  };
  for (auto const& row : rows) {
    AcpHarness h;
    h.start_turn();
    if (row.submit_first) {
      h.submit();
      h.settle();
    }
    h.feed(row.line);
    h.finish();
    EXPECT_EQ(h.end(), row.expected) << row.label;
  }
  AcpHarness h;
  h.start_turn();
  h.submit();
  h.feed(R"({"jsonrpc":"2.0","id":{"k":1},"method":"fs/read_text_file","params":{}})");
  h.finish();
  EXPECT_EQ(h.written().back(), R"({"error":{"code":-32601,"message":"Unsupported client method"},"id":{"k":1},"jsonrpc":"2.0"})");
}

TEST(AcpTurn, AToolOutputCutInsideAnEmojiKeepsTheTurn) {
  // The agent cuts by UTF-16 units and escapes the half pair it leaves.
  AcpHarness h;
  h.start_turn();
  h.submit();
  h.settle();
  h.feed(update_line(R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"cat log","kind":"execute","status":"pending"})"));
  h.feed(update_line(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","content":[{"type":"content","content":{"type":"text","text":"smile \ud83d\ude00\ud83d"}}]})"));
  h.feed(update_line(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"\udc00 then the answer"}})"));
  h.feed(R"({"jsonrpc":"2.0","id":"prompt","result":{"stopReason":"end_turn"}})");
  h.finish();
  EXPECT_EQ(h.end(), "0");
  ASSERT_EQ(h.tags(), (std::vector<std::string>{"binding_updated", "turn_started", "tool_started", "tool_completed",
                                                "text_delta", "native_turn_finished"}));
  EXPECT_EQ(h.event_json(3).at("output"), "smile \xF0\x9F\x98\x80\xEF\xBF\xBD");
  EXPECT_EQ(h.event_json(4).at("text"), "\xEF\xBF\xBD then the answer");
}

TEST(AcpTurn, OtherNotificationsAndUnknownResponsesAreDropped) {
  AcpHarness h;
  h.start_turn();
  h.submit();
  h.feed(R"({"jsonrpc":"2.0","method":"x/y","params":{}})");
  h.feed(R"({"jsonrpc":"2.0","id":"other","result":{"stopReason":"end_turn"}})");
  h.feed(R"({"jsonrpc":"2.0","id":5,"result":{}})");
  h.feed("[1]");
  h.feed("  ");
  h.feed(R"({"jsonrpc":"2.0","id":"prompt","result":{"stopReason":"end_turn"}})");
  h.finish();
  EXPECT_EQ(h.end(), "0");
  EXPECT_EQ(h.tags(), (std::vector<std::string>{"binding_updated", "native_turn_finished"}));
}

// ---- permission requests -----------------------------------------------------------------

std::string permission_line(std::string_view id, std::string_view options =
                                                     R"([{"optionId":"a","kind":"allow_once","name":"A"},{"optionId":"r","kind":"reject_once","name":"R"}])") {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"session/request_permission","params":{"sessionId":"A1","options":)" + std::string(options) +
         R"(,"toolCall":{"toolCallId":"call1","title":"ls -la","kind":"execute"}}})";
}

TEST(AcpTurn, PermissionRequestsWaitForTheirAnswerAndAreAnsweredOnce) {
  AcpHarness h;
  h.start_turn();
  h.submit();
  h.settle();
  h.feed(permission_line("7"));
  h.feed(permission_line(R"("p1")"));
  h.feed(permission_line("8", R"([{"optionId":"r","kind":"reject_once","name":"R"}])"));
  h.run_until([&] { return h.shared->events.size() >= 4; });
  ASSERT_EQ(h.tags(), (std::vector<std::string>{"binding_updated", "approval_requested", "approval_requested",
                                                "approval_requested"}));
  auto const requested = h.event_json(1);
  EXPECT_EQ(requested.at("request_id"), "7");
  EXPECT_EQ(requested.at("native_item_id"), "call1");
  EXPECT_EQ(requested.at("kind"), "execute");
  EXPECT_EQ(requested.at("command"), "ls -la");
  EXPECT_FALSE(requested.as_object().contains("requires_user_interaction"));
  EXPECT_FALSE(requested.as_object().contains("suggestions"));
  EXPECT_TRUE(requested.at("cwd").is_null());
  EXPECT_EQ(h.event_json(2).at("request_id"), "\"p1\"");

  // A steer waits while an approval is pending.
  auto const early_steer = h.steer("more");
  auto const persisted = h.answer("7", "accept_and_persist");
  auto const accepted = h.answer("7", "accept");
  auto const again = h.answer("7", "accept");
  auto const declined = h.answer("\"p1\"", "decline");
  auto const cancelled = h.answer("8", "accept");
  h.run_until([&] { return cancelled->value.has_value(); });
  EXPECT_EQ(reply_text(early_steer), "steer_not_ready/agy_acp");
  EXPECT_EQ(reply_text(persisted), "unsupported_approval/agy_acp");
  EXPECT_EQ(reply_text(accepted), "ok");
  EXPECT_EQ(reply_text(again), "unknown_approval/agy_acp");
  EXPECT_EQ(reply_text(declined), "ok");
  EXPECT_EQ(reply_text(cancelled), "ok");
  auto written = h.written();
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[1], R"({"id":7,"jsonrpc":"2.0","result":{"outcome":{"optionId":"a","outcome":"selected"}}})");
  EXPECT_EQ(written[2], R"({"id":"p1","jsonrpc":"2.0","result":{"outcome":{"optionId":"r","outcome":"selected"}}})");
  EXPECT_EQ(written[3], R"({"id":8,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})");
  ASSERT_EQ(h.tags().size(), 7u);
  EXPECT_EQ(h.event_json(4).at("request_id"), "7");
  EXPECT_EQ(h.event_json(4).at("accepted"), true);
  EXPECT_FALSE(h.event(4).native_payload.has_value());
  EXPECT_EQ(h.event_json(5).at("accepted"), false);
  EXPECT_EQ(h.event_json(6).at("accepted"), false);
  EXPECT_EQ(h.end(), "running");
}

TEST(AcpTurn, PermissionRequestsWithUnusableIdsOrOptionsEndTheRun) {
  std::vector<std::pair<std::string, std::string>> const rows{
      {permission_line("7", "{}"), "options not a list"},
      {permission_line("1.5"), "a fraction"},
      {permission_line("18446744073709551615"), "past the signed range"},
      {permission_line("null"), "null"},
      {permission_line("true"), "a boolean"},
      {permission_line("{}"), "an object"},
      {permission_line(R"("")"), "an empty string"},
      {permission_line("\"" + std::string(1025, 'k') + "\""), "an over-long string"},
  };
  for (auto const& [line, label] : rows) {
    AcpHarness h;
    h.start_turn();
    h.submit();
    h.feed(line);
    h.finish();
    EXPECT_EQ(h.end(), "invalid_permission/agy_acp") << label;
  }
  AcpHarness repeated;
  repeated.start_turn();
  repeated.submit();
  repeated.feed(permission_line("7"));
  repeated.feed(permission_line("7"));
  repeated.finish();
  EXPECT_EQ(repeated.end(), "invalid_permission/agy_acp");
}

TEST(AcpTurn, TheSeventeenthPendingPermissionIsCancelledAtOnceAndTheRunGoesOn) {
  AcpHarness h;
  h.start_turn();
  h.submit();
  for (int i = 1; i <= 17; ++i) h.feed(permission_line(std::to_string(i)));
  h.run_until([&] { return h.shared->events.size() >= 18; });
  auto const tags = h.tags();
  ASSERT_EQ(tags.size(), 18u);
  EXPECT_EQ(tags.back(), "diagnostic");
  EXPECT_EQ(h.event_json(17).at("message"), "approval_capacity_exceeded");
  EXPECT_EQ(h.event_json(17).at("level"), "warning");
  EXPECT_EQ(h.written().back(), R"({"id":17,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})");
  EXPECT_EQ(h.end(), "running");
}

// ---- turn end and steering ---------------------------------------------------------------

TEST(AcpTurn, StopReasonsDecideTheStopKindAndTheFinishedEvent) {
  struct Row {
    std::string reason;
    std::string end;
    bool is_error;
    std::string subtype;
  };
  for (auto const& row : std::vector<Row>{{"end_turn", "0", false, "success"},
                                          {"cancelled", "2", false, "cancelled"},
                                          {"max_tokens", "1", true, "max_tokens"}}) {
    AcpHarness h;
    h.start_turn();
    h.submit();
    auto const response = R"({"jsonrpc":"2.0","id":"prompt","result":{"stopReason":")" + row.reason + "\"}}";
    h.feed(response);
    h.finish();
    EXPECT_EQ(h.end(), row.end) << row.reason;
    ASSERT_EQ(h.tags().back(), "native_turn_finished");
    auto const finished = h.event_json(h.tags().size() - 1);
    EXPECT_EQ(finished.at("is_error"), row.is_error);
    EXPECT_EQ(finished.at("subtype"), bj::value(row.subtype));
    EXPECT_EQ(*h.event(h.tags().size() - 1).native_payload, bj::parse(response));
  }
}

TEST(AcpTurn, SteersGoOutNumberedAndAreAnsweredByTheirEchoOrTheirResponse) {
  AcpHarness h;
  h.start_turn();
  auto const before_submit = h.steer("early");
  h.settle();
  EXPECT_EQ(reply_text(before_submit), "steer_not_ready/agy_acp");
  h.submit();
  h.settle();
  auto const before_output = h.steer("early");
  h.settle();
  EXPECT_EQ(reply_text(before_output), "steer_not_ready/agy_acp");
  h.feed(update_line(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"O"}})"));
  h.run_until([&] { return h.shared->events.size() >= 3; });
  auto const first = h.steer("more");
  auto const second = h.steer("again");
  h.settle();
  auto written = h.written();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[1], R"({"id":"steer-1","jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":"more","type":"text"}],"sessionId":"A1"}})");
  EXPECT_EQ(written[2], R"({"id":"steer-2","jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":"again","type":"text"}],"sessionId":"A1"}})");
  EXPECT_EQ(reply_text(first), "unanswered");
  // The echo answers the steer; its request stays outstanding.
  h.feed(update_line(R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"more"}})"));
  h.feed(R"({"jsonrpc":"2.0","id":"steer-2","error":{"code":-32603,"message":"no"}})");
  h.run_until([&] { return second->value.has_value(); });
  EXPECT_EQ(reply_text(first), "ok");
  EXPECT_EQ(reply_text(second), "steer_rejected/agy_acp");
  // The prompt finishes first; the turn ends with the last outstanding answer
  // and the prompt's stop reason.
  h.feed(R"({"jsonrpc":"2.0","id":"prompt","result":{"stopReason":"max_tokens"}})");
  h.settle();
  EXPECT_EQ(h.end(), "running");
  h.feed(R"({"jsonrpc":"2.0","id":"steer-1","error":{"code":1,"message":"late"}})");
  h.finish();
  EXPECT_EQ(h.end(), "1");
  EXPECT_EQ(h.event_json(h.tags().size() - 1).at("subtype"), "max_tokens");
  auto const after = h.steer("late");
  h.settle();
  EXPECT_EQ(reply_text(after), "unanswered");
}

TEST(AcpTurn, ASteerThatCannotBeWrittenEndsTheRunWithAnUnknownOutcome) {
  AcpHarness h;
  h.start_turn();
  h.submit();
  h.feed(update_line(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"O"}})"));
  h.run_until([&] { return h.shared->events.size() >= 3; });
  h.close_written();
  auto const steer = h.steer("more");
  h.finish();
  EXPECT_EQ(reply_text(steer), "steer_outcome_unknown/agy_acp");
  EXPECT_EQ(h.end(), "steer_outcome_unknown/agy_acp");
}

TEST(AcpTurn, SteersPastTheBoundAreRefusedWithoutAWrite) {
  AcpHarness h;
  h.start_turn();
  h.submit();
  h.feed(update_line(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"O"}})"));
  h.run_until([&] { return h.shared->events.size() >= 3; });
  std::vector<std::shared_ptr<adapter::CommandReply>> replies;
  for (int i = 0; i < 17; ++i) replies.push_back(h.steer(test_support::cat("s", std::to_string(i))));
  h.settle();
  EXPECT_EQ(reply_text(replies.back()), "control_unavailable/agy_acp");
  EXPECT_EQ(h.written().size(), 17u);
  // Steers still waiting when the loop ends learn that no answer will come.
  h.shared->stop = true;
  h.shared->bump();
  h.finish();
  EXPECT_EQ(h.end(), "2");
  h.turn.reset();
  EXPECT_EQ(reply_text(replies.front()), "dropped");
}

TEST(AcpTurn, TheStopSignalAndTheRunDeadlineEndTheLoop) {
  {
    AcpHarness h;
    h.start_turn();
    h.submit();
    h.settle();
    h.shared->stop = true;
    h.shared->bump();
    h.finish();
    EXPECT_EQ(h.end(), "2");
  }
  {
    AcpHarness h;
    auto clock = std::make_shared<platform::ManualClock>();
    h.shared->clock = clock;
    h.start_turn();
    h.turn->deadline = clock->now() + std::chrono::seconds(10);
    h.submit();
    h.settle();
    clock->advance(std::chrono::seconds(9));
    h.settle();
    EXPECT_EQ(h.end(), "running");
    clock->advance(std::chrono::seconds(1));
    h.finish();
    EXPECT_EQ(h.end(), "run_timeout/agy_acp");
  }
  {
    // A stalled consumer ends the run when the delivery time runs out.
    AcpHarness h;
    auto clock = std::make_shared<platform::ManualClock>();
    h.shared->clock = clock;
    h.shared->event_capacity = 1;
    h.start_turn();
    h.submit();
    h.feed(update_line(R"({"sessionUpdate":"plan"})"));
    h.settle();
    clock->advance(adapter::kEventDeliveryTimeout);
    h.finish();
    EXPECT_EQ(h.end(), "consumer_stalled/agy_acp");
  }
}

// ---- the submit --------------------------------------------------------------------------

TEST(AcpSubmit, PromptChecksAndTheIdeContext) {
  EXPECT_TRUE(adapter::acp_submit_text(std::string(adapter::kPromptByteLimit, 'a'), std::nullopt, false).has_value());
  auto const long_blank = adapter::acp_submit_text(std::string(adapter::kPromptByteLimit, ' ') + " ", std::nullopt, false);
  ASSERT_FALSE(long_blank.has_value());
  EXPECT_EQ(acp_code(long_blank.error()), "invalid_prompt/agy_acp");
  auto const blank = adapter::acp_submit_text(" \t\n\r ", std::nullopt, false);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(acp_code(blank.error()), "invalid_prompt/agy_acp");

  std::optional<std::string> const context = "ctx";
  auto const wrapped = adapter::acp_submit_text("hello", context, true);
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_NE(wrapped->find("<ide_context>"), std::string::npos);
  EXPECT_TRUE(wrapped->ends_with("hello"));
  EXPECT_EQ(*adapter::acp_submit_text("/compact", context, true), "/compact");
  EXPECT_NE(adapter::acp_submit_text("/compact", context, false)->find("<ide_context>"), std::string::npos);
  EXPECT_EQ(*adapter::acp_submit_text("hello", std::nullopt, false), "hello");
}

class ImageFolder {
 public:
  ImageFolder() {
    dir_ = std::filesystem::temp_directory_path() / ("acp_images_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  ~ImageFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string file(std::string const& name, std::string const& bytes) const {
    auto const path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  std::filesystem::path const& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

std::string const kPngHead("\x89PNG\r\n\x1a\n", 8);

TEST(AcpSubmit, ThePromptLineCarriesTheImagesAndABadImageAnswersTheSubmit) {
  ImageFolder folder;
  auto const png = folder.file("a.png", kPngHead + "1");
  auto const webp = folder.file("b.webp", std::string("RIFF\0\0\0\0WEBPxx", 14));
  auto const gif = folder.file("c.gif", "GIF89a....");
  {
    AcpHarness h;
    h.start_turn({png, webp});
    auto const reply = h.submit("look");
    h.run_until([&] { return reply->value.has_value(); });
    EXPECT_EQ(reply_text(reply), "ok");
    auto const line = h.written().at(0);
    EXPECT_EQ(line, std::string(R"({"id":"prompt","jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":"look","type":"text"},{"data":")") +
                        platform::crypto::base64_encode(kPngHead + "1") + R"(","mimeType":"image/png","type":"image"},{"data":")" +
                        platform::crypto::base64_encode(std::string("RIFF\0\0\0\0WEBPxx", 14)) +
                        R"(","mimeType":"image/webp","type":"image"}],"sessionId":"A1"}})");
  }
  {
    AcpHarness h;
    h.start_turn({png, gif});
    auto const reply = h.submit("look");
    h.finish();
    EXPECT_EQ(reply_text(reply), "unsupported_image_type/prepare");
    EXPECT_EQ(h.end(), "unsupported_image_type/prepare");
    EXPECT_TRUE(h.written().empty());
  }
}

TEST(AcpImages, TheReaderTakesRegularFilesUpToTheLimitAndNeverBlocks) {
  ImageFolder folder;
  auto const exact = folder.file("exact.png", kPngHead + std::string(adapter::kMaxImageInputBytes - 8, 'x'));
  auto const over = folder.file("over.png", kPngHead + std::string(adapter::kMaxImageInputBytes - 7, 'x'));
  auto const gif = folder.file("g.gif", "GIF89a....");
  auto const fifo = (folder.dir() / "pipe.png").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    std::string path;
    std::string expected;
  };
  for (auto const& row : std::vector<Row>{{exact, "image/png"},
                                          {over, "image_too_large/prepare"},
                                          {gif, "unsupported_image_type/prepare"},
                                          {fifo, "image_unavailable/prepare"},
                                          {folder.dir().string(), "image_unavailable/prepare"},
                                          {(folder.dir() / "missing.png").string(), "image_unavailable/prepare"}}) {
    // A reader that blocked on the FIFO (no writer ever comes) would never
    // return: the entry's own time limit fails it. No bound on the time
    // here: a sanitizer build under load reads the largest file for seconds.
    auto const image = adapter::load_image_input(row.path);
    EXPECT_EQ(image ? image->mime_type : acp_code(image.error()), row.expected) << row.path;
  }
}

}  // namespace
