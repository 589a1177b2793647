// agy runs in the run engine, in-process: with the daemon's MCP server and a
// granted scope, a run of an agy session takes the Agent Client Protocol
// path against the fake agent; the next run loads the native session the
// first one bound, and a cancelled run asks the agent to stop its prompt.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <expected>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/host/common/api_error.hpp"
#include "agent/host/runs/run_engine.hpp"
#include "agent/point/records/event_reads.hpp"
#include "agent/point/records/run_events.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "support/run_task.hpp"
#include "unit/agent_adapter/fake_agents.hpp"
#include "unit/agent_point/run_store_support.hpp"
#include "unit/agent_point/support.hpp"

namespace agent::host {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr char const* kAcpRunSession = "22222222-2222-4222-8222-222222222222";

struct IgnorePipeSignalAcpRuns {
  IgnorePipeSignalAcpRuns() { ::signal(SIGPIPE, SIG_IGN); }
} const ignore_pipe_signal_acp_runs;

//! The scope source: grants every lease with a scope URL of the configured
//! server, and takes renewals and releases.
class GrantingScopeServer {
 public:
  GrantingScopeServer(asio::io_context& io, std::string mcp_url)
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), mcp_url_(std::move(mcp_url)) {
    asio::co_spawn(io, accept(this), asio::detached);
  }
  ~GrantingScopeServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/scopes"; }
  int grants = 0;

 private:
  static asio::awaitable<void> accept(GrantingScopeServer* self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await answer(self, std::move(socket));
    }
  }
  static asio::awaitable<void> answer(GrantingScopeServer* self, asio::ip::tcp::socket socket) {
    std::string raw;
    auto [ec, head] = co_await asio::async_read_until(socket, asio::dynamic_buffer(raw), "\r\n\r\n",
                                                      asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string lower = raw.substr(0, head);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t length = 0;
    if (auto at = lower.find("content-length:"); at != std::string::npos) {
      length = std::stoul(lower.substr(at + 15, lower.find("\r\n", at) - at - 15));
    }
    if (raw.size() < head + length) {
      auto [body_ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(raw),
                                                    asio::transfer_exactly(head + length - raw.size()),
                                                    asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (body_ec) co_return;
    }
    std::string const target = raw.substr(raw.find(' ') + 1, raw.find(' ', raw.find(' ') + 1) - raw.find(' ') - 1);
    std::string body = "{}";
    if (target == "/scopes") {
      auto parsed = platform::json::parse(raw.substr(head, length));
      std::string lease;
      if (parsed && parsed->is_object()) {
        if (auto const* id = parsed->as_object().if_contains("leaseId"); id != nullptr && id->is_string()) {
          lease = std::string(id->get_string());
        }
      }
      bj::object granted;
      granted["leaseId"] = lease;
      granted["url"] = self->mcp_url_ + "?agent_scope=" + platform::crypto::uuid_v4();
      body = platform::json::write(granted);
      ++self->grants;
    }
    std::string reply = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                        std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
    auto [write_ec, n] = co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    (void)write_ec;
    (void)n;
  }

  asio::ip::tcp::acceptor acceptor_;
  std::string mcp_url_;
};

class AcpRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = point::open_agent_store(agent_point_test::request_for(dir_.path(), recorder_));
    ASSERT_TRUE(opened.has_value()) << opened.error().details;
    store_ = *opened;
    state_ = std::make_shared<AgentHostState>();
    state_->store = store_;
    state_->instance_id = "instance-1";
    program_ = fakes_.program("agy");
    state_->config.enabled_providers = {protocol::Provider::agy};
    state_->config.provider_paths["agy"] = program_;
    state_->config.cwd = fakes_.work();
    state_->config.mcp_server = McpServerConfig{"ide", kMcpUrl};
    state_->config.mcp_identity_source = McpIdentitySource{scopes_.url(), "st"};
    adapter::CliDetection detected;
    detected.provider = protocol::Provider::agy;
    detected.version = "1.5.8";
    state_->provider_detection.entries.push_back(detected);
    state_->clock = clock_;
    auto d = agent_point_test::open_db(store_->paths.database);
    auto done = d.run(
        "INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at,permission_mode) "
        "VALUES(?,'p1','agy','新会话',?,1,1,1,'native')",
        kAcpRunSession, fakes_.work());
    ASSERT_TRUE(done.has_value()) << done.error().details;
  }
  void TearDown() override {
    state_.reset();
    store_.reset();
  }

  //! Starts a run and waits for its task to end; gives its id.
  std::string run_to_end(std::function<void(std::shared_ptr<LiveRunState> const&)> const& meanwhile = {}) {
    Submission submission;
    submission.prompt = "hi";
    submission.request_id = platform::crypto::uuid_v4();
    RunServices services{state_, &pool_};
    std::optional<std::expected<RunAccepted, HostApiError>> accepted;
    auto starting = [&]() -> asio::awaitable<void> { accepted.emplace(co_await start_run(services, kAcpRunSession, submission)); };
    asio::co_spawn(io_, starting(), asio::detached);
    test_support::run_until(io_, [&] { return accepted.has_value(); });
    EXPECT_TRUE(accepted.has_value() && accepted->has_value());
    if (!accepted || !accepted->has_value()) return {};
    std::shared_ptr<LiveRunState> run;
    for (auto const& entry : state_->gate_state.live_runs) {
      if (entry.live->run_id == (*accepted)->run_id) run = entry.live;
    }
    EXPECT_NE(run, nullptr);
    if (!run) return {};
    if (meanwhile) meanwhile(run);
    test_support::run_until(io_, [&] { return run->task_done->is_set(); });
    EXPECT_TRUE(run->task_done->is_set());
    return (*accepted)->run_id;
  }

  std::vector<std::string> stored_types(std::string const& run_id) {
    auto events = point::read_run_events_after(*store_, run_id, 0);
    std::vector<std::string> out;
    if (!events) return out;
    for (auto const& entry : *events) out.push_back(entry.event.point_type);
    return out;
  }

  //! The lines of the fake's log `prefix` + the pid of its `index`-th ACP
  //! child.
  std::vector<std::string> acp_log(std::string const& prefix, std::size_t index) {
    std::ifstream starts(fakes_.dir() / "log" / "starts.agy");
    std::vector<std::string> pids;
    for (std::string line; std::getline(starts, line);) {
      if (line.find(R"("acp","--stdio")") != std::string::npos) pids.push_back(line.substr(7, line.find(',') - 7));
    }
    std::vector<std::string> lines;
    if (index >= pids.size()) return lines;
    std::ifstream in(fakes_.dir() / "log" / (prefix + pids[index]));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  //! The lines the fake's `index`-th ACP child was sent.
  std::vector<std::string> acp_stdin(std::size_t index) { return acp_log("stdin.agy.", index); }
  //! The answers the fake's `index`-th ACP child logged.
  std::vector<std::string> acp_answers(std::size_t index) { return acp_log("acp.", index); }

  static constexpr char const* kMcpUrl = "http://127.0.0.1:9/mcp";
  agent_point_test::TempDir dir_;
  agent_point_test::Recorder recorder_;
  std::shared_ptr<point::PointStore> store_;
  std::shared_ptr<AgentHostState> state_;
  asio::io_context io_;
  platform::BlockingPool pool_{2, ""};
  fake_agents::Folder fakes_;
  std::string program_;
  GrantingScopeServer scopes_{io_, kMcpUrl};
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
};

TEST_F(AcpRuns, ARunTakesTheAcpPathAndTheNextRunLoadsItsSession) {
  auto const first = run_to_end();
  ASSERT_FALSE(first.empty());
  auto record = point::read_run_record(*store_, first);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->status, "completed");
  EXPECT_EQ(record->cleanup_status, "cleaned");
  auto const types = stored_types(first);
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "run_completed");
  EXPECT_NE(std::find(types.begin(), types.end(), "binding_updated"), types.end());
  auto d = agent_point_test::open_db(store_->paths.database);
  auto native = d.query_value<std::string>("SELECT native_session_id FROM provider_bindings WHERE session_id=? AND status='active'",
                                           kAcpRunSession);
  ASSERT_TRUE(native.has_value());
  EXPECT_EQ(*native, "A1");
  auto const sent = acp_stdin(0);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_NE(sent[1].find(R"("method":"session/new")"), std::string::npos);
  EXPECT_NE(sent[1].find(R"("mcpServers":[{"headers":[],"name":"ide","type":"http","url":"http://127.0.0.1:9/mcp?agent_scope=)"),
            std::string::npos)
      << sent[1];

  auto const second = run_to_end();
  ASSERT_FALSE(second.empty());
  auto const resumed = acp_stdin(1);
  ASSERT_GE(resumed.size(), 2u);
  EXPECT_NE(resumed[1].find(R"("method":"session/load")"), std::string::npos) << resumed[1];
  EXPECT_NE(resumed[1].find(R"("sessionId":"A1")"), std::string::npos) << resumed[1];
  EXPECT_EQ(point::read_run_record(*store_, second)->status, "completed");
}

TEST_F(AcpRuns, ACancelledRunAsksTheAgentToStopAndRecordsTheConfirmation) {
  fakes_.scenario(R"({"agy":{"acp":{"hang":"cancel"}}})");
  auto const run_id = run_to_end([&](std::shared_ptr<LiveRunState> const& run) {
    auto prompted = [&] {
      auto const sent = acp_stdin(0);
      return std::any_of(sent.begin(), sent.end(), [](auto const& l) { return l.find(R"("id":"prompt")") != std::string::npos; });
    };
    test_support::run_until(io_, prompted);
    ASSERT_TRUE(prompted());
    run->cancel->set();
  });
  ASSERT_FALSE(run_id.empty());
  auto record = point::read_run_record(*store_, run_id);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->status, "cancelled");
  auto const sent = acp_stdin(0);
  EXPECT_NE(std::find(sent.begin(), sent.end(), R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"A1"}})"),
            sent.end());
  auto events = point::read_run_events_after(*store_, run_id, 0);
  ASSERT_TRUE(events.has_value());
  auto const& last = events->back().event;
  EXPECT_EQ(last.point_type, "run_canceled");
  auto const* outcome = last.data.is_object() ? last.data.as_object().if_contains("outcome") : nullptr;
  ASSERT_NE(outcome, nullptr) << platform::json::write(last.data);
  EXPECT_EQ(outcome->at("native_interrupt_confirmed"), true) << platform::json::write(last.data);
}

// The run's commands reach the ACP session through the drive loop: a
// question is refused (the protocol has none), a steer the driver cannot
// take is refused with its code, an approval answer goes to the agent as
// the permission outcome, and a steer once the agent is free is delivered.
// None of them ends the run, which completes once the agent's turn does.
TEST_F(AcpRuns, ControlCommandsReachTheAcpSessionWithoutEndingTheRun) {
  fakes_.scenario(R"({"agy":{"acp":{"permission":{},"hold_for_steer":true}}})");
  using Answer = std::shared_ptr<adapter::CommandReply>;
  auto answered = [](Answer const& reply) { return reply->value.has_value() || reply->dropped; };
  auto refusal = [](Answer const& reply) -> std::string {
    if (!reply->value) return reply->dropped ? "dropped" : "unanswered";
    if (reply->value->has_value()) return "accepted";
    return reply->value->error().code + "/" + reply->value->error().phase;
  };
  auto const run_id = run_to_end([&](std::shared_ptr<LiveRunState> const& run) {
    // A run that ended meanwhile answers nothing more: the waits stop there.
    auto wait_answer = [&](Answer const& reply) {
      test_support::run_until(io_, [&] { return answered(reply) || run->task_done->is_set(); });
    };
    auto approval_open = [&] { return !run->log.pending_approvals.empty() || run->task_done->is_set(); };
    test_support::run_until(io_, approval_open);
    ASSERT_FALSE(run->log.pending_approvals.empty());
    std::string const approval_id = run->log.pending_approvals.begin()->first;

    // An open question as the log would hold one: the loop checks it before
    // it hands the answer to the session.
    run->log.pending_questions.insert_or_assign(
        "q1", bj::value(bj::object{{"type", "question_requested"}, {"request_id", "q1"}, {"fields", bj::array{}}}));
    run->publish_log_view();
    auto question = std::make_shared<adapter::CommandReply>();
    ASSERT_TRUE(run->send_control(run->question_channel, RunQuestionCommand{"q1", {}, false, question}));
    wait_answer(question);
    EXPECT_EQ(refusal(question), "question_not_supported/control");

    struct SteerCase {
      char const* label;
      std::string prompt;
      char const* expect;
    };
    // While the permission request is open the agent takes no steer.
    for (auto const& c : {SteerCase{"blank", "  ", "invalid_prompt/agy_acp"},
                          SteerCase{"over the limit", std::string(adapter::kPromptByteLimit + 1, 'x'),
                                    "invalid_prompt/agy_acp"},
                          SteerCase{"while a permission is asked", "not now", "steer_not_ready/agy_acp"}}) {
      SCOPED_TRACE(c.label);
      auto steer = std::make_shared<adapter::CommandReply>();
      ASSERT_TRUE(run->send_control(run->steer_channel, RunSteerCommand{c.label, c.prompt, steer}));
      wait_answer(steer);
      EXPECT_EQ(refusal(steer), c.expect);
    }

    auto approval = std::make_shared<adapter::CommandReply>();
    ASSERT_TRUE(run->send_control(run->approval_channel, RunApprovalCommand{approval_id, "accept", std::nullopt, approval}));
    wait_answer(approval);
    EXPECT_EQ(refusal(approval), "accepted");
    auto permission_answered = [&] {
      auto const logged = acp_answers(0);
      return std::any_of(logged.begin(), logged.end(),
                         [](auto const& l) { return l.find("permission_answer") != std::string::npos; });
    };
    test_support::run_until(io_, [&] { return permission_answered() || run->task_done->is_set(); });
    ASSERT_TRUE(permission_answered());

    auto steer = std::make_shared<adapter::CommandReply>();
    ASSERT_TRUE(run->send_control(run->steer_channel, RunSteerCommand{"s-go", "go on", steer}));
    wait_answer(steer);
    EXPECT_EQ(refusal(steer), "accepted");
  });
  ASSERT_FALSE(run_id.empty());
  auto record = point::read_run_record(*store_, run_id);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->status, "completed");
  EXPECT_EQ(record->cleanup_status, "cleaned");
  auto const logged = acp_answers(0);
  std::string joined;
  for (auto const& line : logged) joined += line + "\n";
  EXPECT_NE(joined.find(R"({"permission_answer":{"outcome":{"optionId":"a","outcome":"selected"}}})"), std::string::npos)
      << joined;
  auto const sent = acp_stdin(0);
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](auto const& l) {
    return l.find(R"("id":"steer-1")") != std::string::npos && l.find(R"("text":"go on")") != std::string::npos;
  }));
  // Every steer is recorded with its outcome.
  auto events = point::read_run_events_after(*store_, run_id, 0);
  ASSERT_TRUE(events.has_value());
  std::vector<std::string> steering;
  for (auto const& entry : *events) {
    auto const& data = entry.event.data;
    if (!data.is_object() || data.as_object().if_contains("type") == nullptr || data.at("type") != "steering") continue;
    steering.push_back(std::string(data.at("status").as_string()));
  }
  EXPECT_EQ(steering, (std::vector<std::string>{"invalid_prompt", "invalid_prompt", "steer_not_ready", "accepted"}));
}

}  // namespace
}  // namespace agent::host
