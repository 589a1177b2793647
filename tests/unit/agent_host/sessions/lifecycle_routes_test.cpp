#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/host/sessions/history_routes.hpp"
#include "agent/host/sessions/lifecycle_routes.hpp"
#include "agent/host/common/routes.hpp"
#include "platform/clock.hpp"
#include "support/run_task.hpp"
#include "unit/agent_point/support.hpp"

namespace agent::host {
namespace {

namespace net = platform::net;
namespace asio = boost::asio;
using namespace agent_point_test;
using namespace std::chrono_literals;

TEST(LifecycleAnswers, ByTheFailureCode) {
  struct Case {
    std::string code;
    unsigned status;
    std::string answer;
  };
  for (auto const& c : std::vector<Case>{{"session_missing", 404, "session_missing"},
                                         {"session_busy", 409, "session_busy"},
                                         {"session_changed", 409, "session_changed"},
                                         {"session_capacity_reached", 409, "session_capacity_reached"},
                                         {"sqlite_busy", 409, "session_changed_or_unavailable"},
                                         {"owned_path_escape", 409, "session_changed_or_unavailable"}}) {
    auto const answer = map_lifecycle_error(platform::Error{c.code, 500, "details"});
    EXPECT_EQ(answer.status, c.status) << c.code;
    EXPECT_EQ(answer.code, c.answer) << c.code;
  }
}

TEST(HistoryAnswers, ByTheFailureCode) {
  struct Case {
    std::string code;
    unsigned status;
    std::string answer;
  };
  for (auto const& c : std::vector<Case>{{"session_not_found", 404, "history_not_found"},
                                         {"branch_not_found", 404, "history_not_found"},
                                         {"turn_not_found", 404, "history_not_found"},
                                         {"message_not_found", 404, "history_not_found"},
                                         {"search_changed", 409, "search_changed"},
                                         {"session_changed", 409, "session_changed"},
                                         {"host_not_idle", 409, "host_not_idle"},
                                         {"history_boundary_incomplete", 409, "history_boundary_incomplete"},
                                         {"recovery_delivery_uncertain", 409, "delivery_uncertain"},
                                         {"delivery_uncertain", 409, "delivery_uncertain"},
                                         {"invalid_search", 400, "invalid_search_scope_or_query"},
                                         {"session_required", 400, "invalid_search_scope_or_query"},
                                         {"workspace_required", 400, "invalid_search_scope_or_query"},
                                         {"content_integrity_failed", 500, "point_storage_error"}}) {
    auto const answer = history_error_to_api_error(platform::Error{c.code, 418, "details"});
    EXPECT_EQ(answer.status, c.status) << c.code;
    EXPECT_EQ(answer.code, c.answer) << c.code;
  }
}

//! A loopback listener that takes connections into its backlog and never
//! answers them.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/agent-scopes"; }
  //! Whether a connection arrived (taken off the backlog).
  bool connected() {
    int const peer = ::accept(fd_, nullptr, nullptr);
    if (peer < 0) return false;
    ::close(peer);
    return true;
  }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

struct RevokeHost {
  std::shared_ptr<AgentHostState> state = std::make_shared<AgentHostState>();
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::vector<std::string> lines;
  RevokeHost() {
    state->instance_id = "ns";
    state->clock = clock;
    state->notice = [this](std::string_view line) { lines.emplace_back(line); };
  }
};

TEST(LifecycleRevocation, TheDeadlineEndsASilentMcpDaemon) {
  SilentListener listener;
  RevokeHost host;
  host.state->config.mcp_identity_source = McpIdentitySource{listener.url(), "st"};
  asio::io_context io;
  auto const start = host.clock->now();
  bool const ended = test_support::run_void_advancing(
      io, *host.clock, revoke_identities_best_effort(host.state, std::string("s1"), std::nullopt));
  EXPECT_TRUE(ended);
  // The revocation's own deadline ended it, not the request's time limit.
  EXPECT_EQ(host.clock->now() - start, 6s);
  EXPECT_EQ(host.lines, std::vector<std::string>{"agent_scope_revoke_failed"});
  EXPECT_TRUE(listener.connected());
}

TEST(LifecycleRevocation, NoIdentitySourceMakesNoRequest) {
  SilentListener listener;
  RevokeHost host;
  asio::io_context io;
  EXPECT_TRUE(test_support::run_void_advancing(
      io, *host.clock, revoke_identities_best_effort(host.state, std::nullopt, std::string("w1"))));
  EXPECT_TRUE(host.lines.empty());
  EXPECT_FALSE(listener.connected());
}

//! The lifecycle routes on a real store behind the daemon's router.
class LifecycleRouteFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = point::open_agent_store(request_for(dir_.path(), recorder_));
    ASSERT_TRUE(opened.has_value()) << opened.error().details;
    state_->store = *opened;
    state_->config.token = std::string(40, 't');
    state_->listen_address = "127.0.0.1:5123";
    state_->endpoint = "http://127.0.0.1:5123";
    auto db = open_db(state_->store->paths.database);
    insert_session(db, "s", "w1", 1);
    handlers_.emplace("handle_archive_session", archive_session_handler(state_, pool_));
    handlers_.emplace("handle_remove_session", remove_session_handler(state_, pool_));
  }

  net::Response post(std::string const& target, std::string const& body) {
    auto router = build_agent_router(state_, handlers_);
    net::Request request("POST", target);
    request.headers().add("Host", "127.0.0.1:5123");
    request.headers().add("Authorization", "Bearer " + std::string(40, 't'));
    request.headers().add("Content-Type", "application/json");
    request.set_body(body);
    std::optional<net::Response> out;
    io_.restart();
    asio::co_spawn(io_, router.dispatch(request), [&](std::exception_ptr error, net::Response response) {
      if (!error) out = std::move(response);
    });
    io_.run();
    EXPECT_TRUE(out.has_value());
    return out ? std::move(*out) : net::Response{};
  }
  std::string text(net::Response const& response) {
    auto const* body = response.text_body();
    return body ? *body : std::string();
  }
  std::int64_t revision() {
    auto db = open_db(state_->store->paths.database);
    return value(db, "SELECT lifecycle_revision FROM sessions WHERE id='s'");
  }

  TempDir dir_;
  Recorder recorder_;
  std::shared_ptr<AgentHostState> state_ = std::make_shared<AgentHostState>();
  // Declared before the pool, so the pool is joined first: a job that has
  // just finished may still be inside its post back into the context.
  asio::io_context io_;
  platform::BlockingPool pool_{1, ""};
  HandlerTable handlers_;
};

TEST_F(LifecycleRouteFrame, StoppingHostRefusesAfterTheBodyIsRead) {
  state_->gate_state.stopping = true;
  auto malformed = post("/api/sessions/s/archive", R"({"revision":"0"})");
  EXPECT_EQ(malformed.status, 422u);
  auto refused = post("/api/sessions/s/archive", R"({"revision":0})");
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(text(refused), R"({"error":{"code":"host_stopping"}})");
  EXPECT_EQ(revision(), 0);
}

TEST_F(LifecycleRouteFrame, ChangesForgetTheSessionsQueueGate) {
  state_->queue_gates.gate_for("s");
  auto refused = post("/api/sessions/s/archive", R"({"revision":4})");
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(state_->queue_gates.size(), 1u);  // a refusal keeps it

  auto archived = post("/api/sessions/s/archive", R"({"revision":0,"other":1})");
  EXPECT_EQ(archived.status, 200u);
  EXPECT_EQ(text(archived), R"({"ok":true})");
  EXPECT_EQ(state_->queue_gates.size(), 0u);
  EXPECT_EQ(revision(), 1);

  state_->queue_gates.gate_for("s");
  auto removed = post("/api/sessions/s/remove", R"({"revision":1})");
  EXPECT_EQ(removed.status, 200u);
  EXPECT_EQ(text(removed), R"({"ok":true,"pending_file_cleanup":0})");
  EXPECT_EQ(state_->queue_gates.size(), 0u);
}

}  // namespace
}  // namespace agent::host
