// Workspace gates: the gate id, one gate request against a lease source on
// 127.0.0.1 that answers from a script (status and body as given), and the
// background gate work of executed plans, with the retry interval on a clock
// that moves only when the test moves it.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <functional>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "workspace/core/engine.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/operations/operation_runners.hpp"
#include "workspace/host/operations/stop_plan_execution.hpp"
#include "workspace/host/operations/workspace_gates.hpp"
#include "support/captured_stderr.hpp"

namespace workspace::host {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using protocol::BusyUser;
using protocol::Resource;
using protocol::ResourcePhase;

constexpr char const* kGateP1 = "6bc9f246-8b5a-5fcc-9d95-4375b790f4aa";
constexpr char const* kGateP1P2 = "6e6e2b78-7d4c-5af2-a7db-23d40c4c0acf";

TEST(GateId, IsTheVersionFiveUuidOfTheSortedUniqueProjects) {
  struct Case {
    std::vector<std::string> projects;
    std::string id;
  };
  Case const cases[] = {
      {{"p1"}, kGateP1},
      {{"p1", "p2"}, kGateP1P2},
      {{"p2", "p1"}, kGateP1P2},
      {{"p2", "p1", "p2"}, kGateP1P2},
  };
  for (auto const& c : cases) EXPECT_EQ(gate_id(c.projects), c.id) << c.projects.size();
  EXPECT_EQ(gate_projects({"p2", "p1", "p2"}), (std::vector<std::string>{"p1", "p2"}));
}

// ---- A lease source on 127.0.0.1 ---------------------------------------------

struct GateSeenRequest {
  std::string request_line;
  std::string authorization;
  std::string content_type;
  std::string body;
  platform::Clock::time_point at;
};

struct Reply {
  unsigned status = 200;
  std::string body;
};

std::string header_value(std::string const& head, std::string const& name) {
  std::string lower;
  for (char ch : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  auto start = at + 2 + name.size() + 1;
  auto end = head.find("\r\n", start);
  auto value = head.substr(start, end - start);
  value.erase(0, value.find_first_not_of(' '));
  return value;
}

//! Records each request and answers it from `answer`; one request per connection.
class LeaseServer {
 public:
  explicit LeaseServer(asio::io_context& io, std::shared_ptr<platform::Clock> clock = nullptr)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), clock_(std::move(clock)) {
    asio::co_spawn(io, accept_loop(this), asio::detached);
  }
  std::string url(std::string const& path = "/gates") const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void stop() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

  std::vector<GateSeenRequest> requests;
  std::function<Reply(GateSeenRequest const&)> answer;

 private:
  static asio::awaitable<void> accept_loop(LeaseServer* self) {
    for (;;) {
      tcp::socket socket(self->acceptor_.get_executor());
      boost::system::error_code ec;
      co_await self->acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      co_await serve(self, std::move(socket));
    }
  }
  static asio::awaitable<void> serve(LeaseServer* self, tcp::socket socket) {
    boost::system::error_code ec;
    std::string data;
    auto n = co_await asio::async_read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n",
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string head = data.substr(0, n);
    std::string body = data.substr(n);
    auto length = std::stoul("0" + header_value(head, "content-length"));
    if (body.size() < length) {
      std::string rest(length - body.size(), '\0');
      co_await asio::async_read(socket, asio::buffer(rest), asio::redirect_error(asio::use_awaitable, ec));
      body += rest;
    }
    GateSeenRequest seen{head.substr(0, head.find("\r\n")), header_value(head, "authorization"),
                     header_value(head, "content-type"), body,
                     self->clock_ ? self->clock_->now() : platform::Clock::time_point{}};
    self->requests.push_back(seen);
    Reply reply = self->answer ? self->answer(seen) : Reply{};
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\ncontent-type: application/json\r\n" +
                      "content-length: " + std::to_string(reply.body.size()) + "\r\nconnection: close\r\n\r\n" +
                      reply.body;
    co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  }

  tcp::acceptor acceptor_;
  std::shared_ptr<platform::Clock> clock_;
};

template <class T>
T run_all(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    out = std::move(value);
  });
  // The server's accept loop keeps the context busy: run until the task is done.
  io.restart();
  while (!out && !error && io.run_one() > 0) {
  }
  io.poll();
  if (error) std::rethrow_exception(error);
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

asio::awaitable<ApiResult<void>> send_then_stop(HostState& host, LeaseServer& server, LeaseSource source,
                                                GateAction action, std::vector<std::string> projects) {
  auto id = gate_id(projects);
  auto result = co_await send_gate_request(host, source, action, id, projects);
  server.stop();
  co_return result;
}

LeaseSource http_source(std::string url) { return LeaseSource{Source{Source::Kind::http, std::move(url), "lease_tok"}}; }

std::string padded(std::size_t total) {
  std::string const head = R"({"acquired":true,"pad":")";
  return head + std::string(total - head.size() - 2, 'x') + "\"}";
}

TEST(SendGateRequest, AnswersOfTheLeaseSource) {
  struct Case {
    char const* name;
    GateAction action;
    unsigned status;
    std::string body;
    //! Empty: success.
    std::string code;
    unsigned error_status = 0;
    std::optional<std::vector<BusyUser>> users = std::nullopt;
  };
  std::vector<Case> const cases = {
      {"acquired", GateAction::acquire, 200, R"({"acquired":true})", ""},
      {"released", GateAction::release, 200, R"({"released":true,"x":1})", ""},
      {"2xx other than 200", GateAction::acquire, 201, R"({"acquired":true})", ""},
      {"acquired false", GateAction::acquire, 200, R"({"acquired":false})", "agent_lease_unavailable", 503},
      {"member missing", GateAction::acquire, 200, R"({})", "agent_lease_unavailable", 503},
      {"true as text", GateAction::acquire, 200, R"({"acquired":"true"})", "agent_lease_unavailable", 503},
      {"other action's member", GateAction::release, 200, R"({"acquired":true})", "agent_lease_unavailable", 503},
      {"not JSON", GateAction::acquire, 200, "acquired", "agent_lease_unavailable", 503},
      {"not JSON with 409", GateAction::acquire, 409, "busy", "agent_lease_unavailable", 503},
      {"redirect", GateAction::acquire, 302, R"({"acquired":true})", "agent_lease_unavailable", 503},
      {"server error", GateAction::acquire, 500, R"({"acquired":true})", "agent_lease_unavailable", 503},
      {"65,536 bytes", GateAction::acquire, 200, padded(65536), ""},
      {"65,537 bytes", GateAction::acquire, 200, padded(65537), "agent_lease_unavailable", 503},
      {"agent busy",
       GateAction::acquire,
       409,
       R"({"error":"agent_busy","users":[{"session_id":"s1","run_id":null,"workspace_id":"p1"}]})",
       "agent_busy",
       409,
       std::vector<BusyUser>{{"s1", std::nullopt, "p1"}}},
      {"list form",
       GateAction::acquire,
       409,
       R"(["agent_busy",[["s2","r2","p2"],{"session_id":"s3","run_id":"r3","workspace_id":"p3"}]])",
       "agent_busy",
       409,
       std::vector<BusyUser>{{"s2", "r2", "p2"}, {"s3", "r3", "p3"}}},
      {"gate limit drops its users", GateAction::acquire, 409,
       R"({"error":"gate_limit","users":[{"session_id":"s1","run_id":"r1","workspace_id":"p1"}]})", "gate_limit", 409},
      {"invalid gate", GateAction::release, 409, R"({"error":"invalid_gate"})", "invalid_gate", 400},
      {"cleanup unconfirmed", GateAction::acquire, 409, R"({"error":"agent_cleanup_unconfirmed","users":null})",
       "agent_cleanup_unconfirmed", 409},
      {"unknown code", GateAction::acquire, 409, R"({"error":"busy_elsewhere"})", "agent_lease_conflict", 409},
      {"error missing", GateAction::acquire, 409, R"({"users":[]})", "agent_lease_conflict", 409},
      {"user without workspace", GateAction::acquire, 409, R"({"error":"agent_busy","users":[{"session_id":"s1"}]})",
       "agent_lease_conflict", 409},
      {"another shape", GateAction::acquire, 409, R"([1,2,3])", "agent_lease_conflict", 409},
  };
  for (auto const& c : cases) {
    asio::io_context io;
    HostState host;
    LeaseServer server(io);
    server.answer = [&c](GateSeenRequest const&) { return Reply{c.status, c.body}; };
    auto result = run_all(io, send_then_stop(host, server, http_source(server.url()), c.action, {"p1"}));
    ASSERT_EQ(server.requests.size(), 1u) << c.name;
    if (c.code.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().code;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
    EXPECT_EQ(result.error().status, c.error_status) << c.name;
    EXPECT_EQ(result.error().users, c.users) << c.name;
  }
}

TEST(SendGateRequest, PostsTheBodyWithTheTokenToExactlyTheGivenPath) {
  asio::io_context io;
  HostState host;
  LeaseServer server(io);
  server.answer = [](GateSeenRequest const&) { return Reply{200, R"({"acquired":true})"}; };
  auto result = run_all(io, send_then_stop(host, server, http_source(server.url("/lease/v1/gates")),
                                           GateAction::acquire, {"p1", "p2"}));
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(server.requests.size(), 1u);
  auto const& seen = server.requests[0];
  EXPECT_EQ(seen.request_line, "POST /lease/v1/gates HTTP/1.1");
  EXPECT_EQ(seen.authorization, "Bearer lease_tok");
  EXPECT_EQ(seen.content_type, "application/json");
  EXPECT_EQ(seen.body, std::string(R"({"action":"acquire","gateId":")") + kGateP1P2 + R"(","projectIds":["p1","p2"]})");
}

TEST(SendGateRequest, RefusedLeaseUrlsSendNothing) {
  asio::io_context io;
  HostState host;
  LeaseServer server(io);
  auto const port = std::to_string(server.port());
  std::string const urls[] = {
      "http://localhost:" + port + "/gates",
      "https://127.0.0.1:" + port + "/gates",
      "http://user@127.0.0.1:" + port + "/gates",
      "http://user:pw@127.0.0.1:" + port + "/gates",
      "http://127.0.0.1:" + port + "/gates?x=1",
      "http://127.0.0.1:" + port + "/gates?",
      "http://127.0.0.1:" + port + "/gates#f",
      "http://127.0.0.2:" + port + "/gates",
      "ftp://127.0.0.1:" + port + "/gates",
      "127.0.0.1:" + port,
      "",
  };
  for (auto const& url : urls) {
    auto result = run_all(io, send_gate_request(host, http_source(url), GateAction::acquire, kGateP1, {"p1"}));
    ASSERT_FALSE(result.has_value()) << url;
    EXPECT_EQ(result.error().code, "invalid_lease_source") << url;
    EXPECT_EQ(result.error().status, 400u) << url;
  }
  server.stop();
  io.restart();
  io.poll();
  EXPECT_TRUE(server.requests.empty());
}

TEST(SendGateRequest, MainSourceWithoutAConnectionIsUnavailable) {
  asio::io_context io;
  HostState host;
  auto result = run_all(io, send_gate_request(host, LeaseSource{Source{}}, GateAction::acquire, kGateP1, {"p1"}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "agent_lease_unavailable");
  EXPECT_EQ(result.error().status, 503u);
}

// ---- Gate work of executed plans ----------------------------------------------

std::string gate_checkout() { return "checkout-1"; }

class GateWork : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("gate-work-" + std::to_string(::getpid()));
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    host = std::make_shared<HostState>(HostDescription{.lease_source = http_source(server.url())});
    host->clock = clock;
    host->runtime_notify = std::make_shared<platform::WakeAllNotifier>();
    auto engine = core::Engine::create("instance", {core::Project{"a", "A", (dir / "a").string()},
                                                    core::Project{"b", "B", (dir / "b").string()}});
    engine->clock = clock;
    host->workspaces = core::WorkspaceRegistry::create(std::move(*engine));
    open("a", {Resource{"t1", "terminal", 1, ResourcePhase::ready, "rust-pty"}});
    open("b", {});
  }
  void TearDown() override { fs::remove_all(dir); }

  void open(std::string const& project, std::vector<Resource> resources) {
    auto access = run_all(io, host->workspaces->workspace_for_project(project));
    access.engine().clock = clock;
    ASSERT_TRUE(core::ensure_project_workspace(access, gate_checkout).has_value());
    for (auto const& r : resources) ASSERT_TRUE(access.engine().upsert_resource(project, r).has_value());
  }

  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (auto const& r : server.requests) out.push_back(r.body);
    return out;
  }

  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  LeaseServer server{io, clock};
  fs::path dir;
  std::shared_ptr<HostState> host;
};

std::string gate_body(char const* action, std::string const& id, std::string const& projects) {
  return std::string(R"({"action":")") + action + R"(","gateId":")" + id + R"(","projectIds":)" + projects + "}";
}

// Waits by yielding to the other tasks (the server, the gate work) until a
// condition holds; plain functions, as a lambda inside a `co_await` trips g++ 12.
asio::awaitable<void> yield_turns(int turns) {
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < turns; ++i) co_await asio::post(executor, asio::use_awaitable);
}
asio::awaitable<void> until_requests(LeaseServer* server, std::size_t count) {
  while (server->requests.size() < count) co_await yield_turns(1);
}
//! A wait that the clock has passed stays listed until its task resumes;
//! this waits for a wait that is still ahead.
asio::awaitable<void> until_clock_waited_on(std::shared_ptr<platform::ManualClock> clock) {
  while (clock->waiting() == 0 || *clock->next_deadline() <= clock->now()) co_await yield_turns(1);
}
asio::awaitable<void> until_clock_idle(std::shared_ptr<platform::ManualClock> clock) {
  while (clock->waiting() > 0) co_await yield_turns(1);
}
asio::awaitable<void> until_gates_unlocked(std::shared_ptr<HostState> host) {
  auto locked = [&host] {
    if (host->gates.entries.empty()) return true;
    for (auto const& [id, entry] : host->gates.entries) {
      if (entry->lock.locked()) return true;
    }
    return false;
  };
  while (locked()) co_await yield_turns(1);
}

asio::awaitable<std::string> make_batch(std::shared_ptr<HostState> host, std::vector<std::string> projects) {
  auto scope = co_await host->workspaces->exclusive_scope();
  auto batch = scope.engine().create_batch_stop_plan(projects);
  co_return batch ? batch->plan_id : std::string();
}

asio::awaitable<void> stop_terminal_now(std::shared_ptr<HostState> host) {
  auto access = co_await host->workspaces->workspace_for_project("a");
  (void)access.engine().upsert_resource("a", Resource{"t1", "terminal", 1, ResourcePhase::stopped, "rust-pty"});
}

asio::awaitable<std::uint64_t> holds_of(std::shared_ptr<HostState> host, std::string id) {
  auto access = co_await host->workspaces->access_for_plan(id);
  auto& engine = plan_engine(access);
  auto found = engine.plan_holds.find(id);
  co_return found == engine.plan_holds.end() ? 0 : found->second;
}

//! Moves the clock by one retry interval once something waits on it.
asio::awaitable<void> one_interval(std::shared_ptr<platform::ManualClock> clock) {
  co_await until_clock_waited_on(clock);
  EXPECT_EQ(clock->next_deadline(), clock->now() + kGateRetryInterval);
  clock->advance(kGateRetryInterval);
}

//! Moves the clock one retry interval at a time, whenever something waits
//! on it, until the lease source has seen `count` requests.
asio::awaitable<void> pump_until_requests(std::shared_ptr<platform::ManualClock> clock, LeaseServer* server,
                                          std::size_t count) {
  while (server->requests.size() < count) {
    if (clock->waiting() > 0 && *clock->next_deadline() > clock->now()) {
      EXPECT_EQ(clock->next_deadline(), clock->now() + kGateRetryInterval);
      clock->advance(kGateRetryInterval);
    }
    co_await yield_turns(1);
  }
}

struct Flow {
  std::string batch;
  unsigned status = 0;
  std::size_t requests_before_stop = 0;
  std::uint64_t holds_while_stopping = 0;
  std::uint64_t holds_after = 0;
};

asio::awaitable<Flow> acquire_stop_release(std::shared_ptr<HostState> host, std::shared_ptr<platform::ManualClock> clock,
                                           LeaseServer* server) {
  Flow flow;
  std::vector<std::string> const projects = {"b", "a"};
  flow.batch = co_await make_batch(host, projects);
  auto executed = co_await execute_stop_plan(host, flow.batch);
  flow.status = executed ? executed->status : 0;
  co_await until_requests(server, 1);
  // The terminal is still stopping: the release task only looks again.
  for (int i = 0; i < 3; ++i) co_await one_interval(clock);
  flow.holds_while_stopping = co_await holds_of(host, flow.batch);
  flow.requests_before_stop = server->requests.size();
  co_await stop_terminal_now(host);
  // Three releases refused, the fourth taken.
  co_await pump_until_requests(clock, server, 5);
  co_await until_gates_unlocked(host);
  co_await yield_turns(50);
  flow.holds_after = co_await holds_of(host, flow.batch);
  server->stop();
  co_return flow;
}

TEST_F(GateWork, ABatchAcquiresItsGateAndReleasesItOnceFinishedRetryingEveryInterval) {
  int releases = 0;
  server.answer = [&releases](GateSeenRequest const& seen) {
    if (seen.body.find("\"release\"") == std::string::npos) return Reply{200, R"({"acquired":true})"};
    return ++releases <= 3 ? Reply{503, R"({"error":"unavailable"})"} : Reply{200, R"({"released":true})"};
  };
  auto flow = run_all(io, acquire_stop_release(host, clock, &server));
  EXPECT_EQ(flow.status, 202u);
  EXPECT_EQ(flow.requests_before_stop, 1u);
  EXPECT_EQ(flow.holds_while_stopping, 1u);
  EXPECT_EQ(flow.holds_after, 0u);
  auto const id = gate_id({"a", "b"});
  auto const release = gate_body("release", id, R"(["a","b"])");
  EXPECT_EQ(bodies(), (std::vector<std::string>{gate_body("acquire", id, R"(["a","b"])"), release, release, release,
                                                release}));
  // The release attempts lie exactly one interval apart.
  for (std::size_t i = 2; i < server.requests.size(); ++i) {
    EXPECT_EQ(server.requests[i].at - server.requests[i - 1].at, kGateRetryInterval) << i;
  }
  EXPECT_TRUE(host->gates.entries.at(id)->holders.empty());
}

asio::awaitable<std::vector<unsigned>> two_batches_one_gate(std::shared_ptr<HostState> host,
                                                            std::shared_ptr<platform::ManualClock> clock,
                                                            LeaseServer* server) {
  std::vector<unsigned> statuses;
  std::vector<std::string> const first_projects = {"b", "a"};
  std::vector<std::string> const second_projects = {"a", "b"};
  auto first = co_await make_batch(host, first_projects);
  auto second = co_await make_batch(host, second_projects);
  std::vector<std::string> const ids = {first, second};
  for (auto const& id : ids) {
    auto executed = co_await execute_stop_plan(host, id);
    statuses.push_back(executed ? executed->status : 0);
  }
  co_await until_requests(server, 2);
  co_await stop_terminal_now(host);
  co_await pump_until_requests(clock, server, 3);
  // Nothing else waits: both tasks have ended once the release is answered.
  co_await until_clock_idle(clock);
  co_await until_gates_unlocked(host);
  co_await yield_turns(50);
  statuses.push_back(static_cast<unsigned>(co_await holds_of(host, first)));
  statuses.push_back(static_cast<unsigned>(co_await holds_of(host, second)));
  server->stop();
  co_return statuses;
}

TEST_F(GateWork, TwoPlansOfTheSameProjectsShareTheGateAndOnlyTheLastReleasesIt) {
  server.answer = [](GateSeenRequest const& seen) {
    bool const release = seen.body.find("\"release\"") != std::string::npos;
    return Reply{200, release ? R"({"released":true})" : R"({"acquired":true})"};
  };
  auto statuses = run_all(io, two_batches_one_gate(host, clock, &server));
  // The second batch found the terminal already stopping: its begin is 202 too.
  EXPECT_EQ(statuses, (std::vector<unsigned>{202, 202, 0, 0}));
  auto const id = gate_id({"a", "b"});
  EXPECT_EQ(bodies(), (std::vector<std::string>{gate_body("acquire", id, R"(["a","b"])"),
                                                gate_body("acquire", id, R"(["a","b"])"),
                                                gate_body("release", id, R"(["a","b"])")}));
}

asio::awaitable<std::uint64_t> refused_acquire(std::shared_ptr<HostState> host, LeaseServer* server) {
  std::vector<std::string> const projects = {"a"};
  auto batch = co_await make_batch(host, projects);
  auto executed = co_await execute_stop_plan(host, batch);
  EXPECT_TRUE(executed.has_value());
  co_await until_requests(server, 1);
  co_await stop_terminal_now(host);
  // The refused task gives its hold back without waiting on the clock.
  co_await until_gates_unlocked(host);
  co_await yield_turns(10);
  server->stop();
  co_return co_await holds_of(host, batch);
}

TEST_F(GateWork, ARefusedAcquisitionIsLoggedAndNothingIsReleased) {
  server.answer = [](GateSeenRequest const&) {
    return Reply{409, R"({"error":"agent_busy","users":[{"session_id":"s1","run_id":null,"workspace_id":"a"}]})"};
  };
  ::testing::internal::CaptureStderr();
  auto holds = run_all(io, refused_acquire(host, &server));
  auto const log = test_support::captured_stderr();
  EXPECT_EQ(holds, 0u);
  EXPECT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(clock->waiting(), 0u);
  EXPECT_NE(log.find("[WorkspaceGate] acquire failed gate=" + gate_id({"a"}) + " projects=a code=agent_busy\n"),
            std::string::npos)
      << log;
}

asio::awaitable<std::pair<std::string, std::uint64_t>> shutdown_while_releasing(
    std::shared_ptr<HostState> host, std::shared_ptr<platform::ManualClock> clock, LeaseServer* server) {
  std::vector<std::string> const projects = {"a"};
  auto batch = co_await make_batch(host, projects);
  (void)co_await execute_stop_plan(host, batch);
  co_await until_requests(server, 1);
  co_await stop_terminal_now(host);
  co_await pump_until_requests(clock, server, 2);
  // The failed release waits for the next interval; the shutdown ends it.
  co_await until_clock_waited_on(clock);
  host->shutting_down = true;
  host->runtime_notify->notify_all();
  co_await until_clock_idle(clock);
  co_await yield_turns(10);
  server->stop();
  auto holds = co_await holds_of(host, batch);
  co_return std::pair{batch, holds};
}

TEST_F(GateWork, AReleaseStillFailingAtShutdownLeavesTheGateHeldAndSaysSo) {
  server.answer = [](GateSeenRequest const& seen) {
    bool const release = seen.body.find("\"release\"") != std::string::npos;
    return release ? Reply{503, "{}"} : Reply{200, R"({"acquired":true})"};
  };
  ::testing::internal::CaptureStderr();
  auto [batch, holds] = run_all(io, shutdown_while_releasing(host, clock, &server));
  auto const log = test_support::captured_stderr();
  EXPECT_EQ(server.requests.size(), 2u);
  EXPECT_EQ(holds, 1u);
  auto const id = gate_id({"a"});
  EXPECT_NE(log.find("[WorkspaceGate] gate left held at shutdown gate=" + id + " projects=a plan=" + batch + "\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(host->gates.entries.at(id)->holders, std::set<std::string>{batch});
}

}  // namespace
}  // namespace workspace::host
