// DevTools leases, their socket and both bridges, in process: lease
// creation and its refusals, the ends of leases, the socket's checks in
// their order, the remote bridge against a session driven by the test,
// and the local bridge against the Node child's fake road. Sockets are
// in-memory stand-ins of the WebSocket layer; time is a hand-driven clock.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "support/memory_websocket.hpp"
#include "support/run_task.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/devtools/devtools_bridges.hpp"
#include "workspace/host/devtools/devtools_leases.hpp"
#include "workspace/host/devtools/devtools_socket.hpp"
#include "workspace/host/common/guard.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/protocol/errors.hpp"

namespace workspace::host {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace net = platform::net;
namespace rd = remote_debug;
using protocol::ResourceKind;
using protocol::ResourcePhase;
using protocol::RuntimeIdentity;

using MemorySocket = test_support::MemoryWebSocket;

// ---- the host with one project and its compiler runtime ------------------------------

class DevToolsHost : public ::testing::Test {
 public:
  void SetUp() override {
    root = fs::temp_directory_path() / ("devtools-" + platform::crypto::uuid_v4());
    fs::create_directories(root / "p1");
    fs::create_directories(root / "p2");
    canonical = fs::canonical(root / "p1").string();
    HostStandIns stand_ins;
    stand_ins.operations.node_command = [this](core::NodeStopRequest command,
                                               std::chrono::seconds) -> asio::awaitable<ApiValue> {
      sent.push_back(command);
      host->workspaces->registered_state(command.identity.project_id)->engine.release_node_execution(
          command.request_id);
      if (on_command) on_command(command);
      co_return json::parse(command.kind == "channel.open" ? open_answer : std::string(R"({"result":null})"));
    };
    host = std::make_shared<HostState>(HostDescription{
        .identity = std::make_shared<GuardIdentity>(GuardIdentity{.host_authority = "127.0.0.1:4321"}),
        .instance_id = "instance"}, std::move(stand_ins));
    host->clock = clock;
    host->channels.configure(ChannelLimits{}, clock);
    host->workspaces = core::WorkspaceRegistry::create(*core::Engine::create(
        "instance", {core::Project{"p1", "P1", canonical}, core::Project{"p2", "P2", fs::canonical(root / "p2").string()}}));
    test_support::run_void(io, open_projects());
    record(1, ResourcePhase::ready, "succeeded");
  }
  void TearDown() override {
    host->channels.close_all();
    settle();
    fs::remove_all(root);
  }
  void settle() {
    io.restart();
    io.poll();
  }

  asio::awaitable<void> open_projects() {
    {
      auto scope = co_await host->workspaces->exclusive_scope();
      scope.engine().node_available = true;
    }
    for (auto const* id : {"p1", "p2"}) {
      auto access = co_await host->workspaces->workspace_for_project(id);
      EXPECT_TRUE(core::ensure_project_workspace(access, [] { return std::string("c1"); }).has_value());
    }
  }
  asio::awaitable<bool> node_flag(bool available) {
    auto scope = co_await host->workspaces->exclusive_scope();
    scope.engine().node_available = available;
    co_return true;
  }

  RuntimeIdentity who(std::uint64_t epoch = 1) { return {"p1", "c1", ResourceKind::compiler, epoch, canonical}; }
  std::string key(std::uint64_t epoch = 1) { return protocol::execution_scope_key(who(epoch)); }
  std::shared_ptr<core::WorkspaceState> state(std::string const& id = "p1") {
    return host->workspaces->registered_state(id);
  }
  core::RuntimeRecord& record(std::uint64_t epoch, ResourcePhase phase, std::string compile_status) {
    auto& runtime = state()->engine.runtimes[key(epoch)];
    runtime.project_id = "p1";
    runtime.identity = who(epoch);
    runtime.phase = phase;
    runtime.compile_status = std::move(compile_status);
    return runtime;
  }

  CreateRequest request(std::string route = "/devtools", std::string view = "v1", std::uint32_t owner = 1) {
    return CreateRequest{who(), owner, std::move(view), std::move(route)};
  }
  ApiResult<CreatedLease> create(CreateRequest given, std::optional<std::string> scope = std::nullopt) {
    auto const scope_key = scope.value_or(protocol::execution_scope_key(given.identity));
    return test_support::run_stepped(io, DevToolsLeases::create(host, std::move(given), scope_key));
  }
  static std::string code_of(ApiResult<CreatedLease> const& created) {
    return created ? std::string("ok") : created.error().code;
  }
  core::DevToolsLeasePtr lease_of(std::string const& lease_id, std::string const& project = "p1") {
    return state(project)->devtools_leases->find(lease_id);
  }
  std::vector<std::string> commands_of(std::string_view kind) const {
    std::vector<std::string> out;
    for (auto const& command : sent) {
      if (command.kind == kind) out.push_back(json::serialize(command.payload));
    }
    return out;
  }

  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<HostState> host;
  std::vector<core::NodeStopRequest> sent;
  std::function<void(core::NodeStopRequest const&)> on_command;
  std::string open_answer = R"({"result":{}})";
  fs::path root;
  std::string canonical;
};

// ---- creation ---------------------------------------------------------------------

TEST_F(DevToolsHost, ACreatedLeaseAnswersFreshValuesAndItsSocketUrl) {
  auto first = create(request());
  auto second = create(request("/devtools", "v2"));
  ASSERT_TRUE(first && second);
  std::regex const uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::regex const secret("^[0-9a-f]{64}$");
  for (auto const* created : {&*first, &*second}) {
    EXPECT_TRUE(std::regex_match(created->lease_id, uuid));
    EXPECT_TRUE(std::regex_match(created->diagnostic_id, uuid));
    EXPECT_TRUE(std::regex_match(created->secret, secret));
    EXPECT_EQ(created->web_socket_url, "ws://127.0.0.1:4321/projects/p1/devtools/cdp/" + created->lease_id);
  }
  EXPECT_NE(first->lease_id, second->lease_id);
  EXPECT_NE(first->secret, second->secret);
  EXPECT_NE(first->diagnostic_id, second->diagnostic_id);
  EXPECT_EQ(json::serialize(json::value_from(*first)),
            R"({"leaseId":")" + first->lease_id + R"(","secret":")" + first->secret + R"(","webSocketUrl":")" +
                first->web_socket_url + R"(","diagnosticId":")" + first->diagnostic_id + R"("})");
  auto lease = lease_of(first->lease_id);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->secret, first->secret);
  EXPECT_FALSE(lease->is_cancelled() || lease->peer_attached);
}

TEST_F(DevToolsHost, CreationRefusesInItsOrder) {
  struct Case {
    char const* name;
    std::function<void()> arrange;
    CreateRequest given;
    std::optional<std::string> scope;
    char const* code;
  };
  auto const other_scope = key(2);
  std::vector<Case> const cases = {
      {"scope key of another identity", {}, request(), other_scope, "invalid_devtools_lease"},
      {"unknown route", {}, request("/devtools-x"), {}, "invalid_devtools_lease"},
      {"empty view", {}, request("/devtools", ""), {}, "invalid_devtools_lease"},
      {"257-byte view", {}, request("/devtools", std::string(257, 'v')), {}, "invalid_devtools_lease"},
      {"owner 0", {}, request("/devtools", "v1", 0), {}, "invalid_devtools_lease"},
      {"256-byte view", {}, request("/devtools", std::string(256, 'v')), {}, "ok"},
      {"no runtime of the scope", {}, CreateRequest{who(2), 1, "v1", "/devtools"}, {}, "runtime_not_found"},
      {"runtime of another root", {}, CreateRequest{RuntimeIdentity{"p1", "c1", ResourceKind::compiler, 1, "/else"},
                                                    1, "v1", "/devtools"}, {}, "runtime_busy"},
      {"compile failed", [this] { record(1, ResourcePhase::ready, "failed"); }, request(), {}, "runtime_busy"},
      {"runtime starting (local)", [this] { record(1, ResourcePhase::starting, "succeeded"); }, request(), {},
       "runtime_busy"},
      {"node unavailable (local)", [this] { (void)test_support::run_stepped(io, node_flag(false)); }, request(), {},
       "runtime_busy"},
      {"remote, runtime stopping", [this] { record(1, ResourcePhase::stopping, "succeeded"); },
       request("/remote-debug"), {}, "runtime_busy"},
      {"remote, starting, no session", [this] { record(1, ResourcePhase::starting, "building"); },
       request("/remote-debug"), {}, "remote_debug_not_started"},
      {"project mutating", [this] { state()->operations.mutating = true; }, request(), {}, "project_mutating"},
  };
  for (auto const& c : cases) {
    record(1, ResourcePhase::ready, "succeeded");
    (void)test_support::run_stepped(io, node_flag(true));
    state()->operations.mutating = false;
    if (c.arrange) c.arrange();
    auto const before = state()->devtools_leases->leases.size();
    auto created = create(c.given, c.scope);
    EXPECT_EQ(code_of(created), c.code) << c.name;
    // A refusal leaves the registry as it was.
    if (!created) {
      EXPECT_EQ(state()->devtools_leases->leases.size(), before) << c.name;
    }
  }
  EXPECT_EQ(protocol::error_for_code("invalid_devtools_lease").status, 400u);
  EXPECT_EQ(protocol::error_for_code("remote_debug_not_started").status, 400u);
}

TEST_F(DevToolsHost, ASecondLeaseOfTheSameViewOwnerAndRouteReplacesTheFirst) {
  auto first = create(request());
  ASSERT_TRUE(first);
  auto first_lease = lease_of(first->lease_id);
  auto other_route = create(request("/devtools-page"));
  auto other_owner = create(request("/devtools", "v1", 2));
  auto replacement = create(request());
  ASSERT_TRUE(other_route && other_owner && replacement);
  EXPECT_TRUE(first_lease->is_cancelled());
  EXPECT_EQ(lease_of(first->lease_id), nullptr);
  for (auto const* kept : {&*other_route, &*other_owner, &*replacement}) {
    auto lease = lease_of(kept->lease_id);
    ASSERT_TRUE(lease);
    EXPECT_FALSE(lease->is_cancelled());
  }
}

// ---- ends -------------------------------------------------------------------------

TEST_F(DevToolsHost, EachEndTakesItsLeasesOutAndCancelsThem) {
  auto const plant = [this](std::string const& project, std::string id, RuntimeIdentity identity) {
    auto lease = std::make_shared<core::DevToolsLease>();
    lease->identity = std::move(identity);
    lease->view_id = "v";
    lease->route = "/devtools";
    state(project)->devtools_leases->leases[{protocol::execution_scope_key(lease->identity), id}] = lease;
    return lease;
  };
  RuntimeIdentity const in_p2{"p2", "c1", ResourceKind::compiler, 1, "/r/p2"};
  auto a = plant("p1", "a", who(1));
  auto b = plant("p1", "b", who(2));
  auto c = plant("p2", "c", in_p2);
  EXPECT_EQ(DevToolsLeases::take_bound_to_runtime(*host, who(2)), 1u);
  EXPECT_TRUE(b->is_cancelled());
  EXPECT_FALSE(a->is_cancelled());
  EXPECT_EQ(DevToolsLeases::take_all(*host, "p2"), 1u);
  EXPECT_TRUE(c->is_cancelled());
  auto d = plant("p2", "d", in_p2);
  EXPECT_EQ(DevToolsLeases::cancel_all(*host), 2u);
  EXPECT_TRUE(a->is_cancelled() && d->is_cancelled());
  EXPECT_TRUE(state("p1")->devtools_leases->leases.empty());
  EXPECT_TRUE(state("p2")->devtools_leases->leases.empty());
}

TEST_F(DevToolsHost, RevocationAlwaysAnswersReleasedAndTakesOnlyAnExactMatch) {
  auto created = create(request());
  ASSERT_TRUE(created);
  auto lease = lease_of(created->lease_id);
  json::value const released = json::parse(R"({"released":true})");
  EXPECT_EQ(revoke_devtools_lease(*host, "p2", ResourceKind::devToolsLocal, created->lease_id), released);
  EXPECT_EQ(revoke_devtools_lease(*host, "p1", ResourceKind::devToolsRemote, created->lease_id), released);
  EXPECT_EQ(revoke_devtools_lease(*host, "p1", ResourceKind::devToolsLocal, "unknown"), released);
  EXPECT_FALSE(lease->is_cancelled());
  EXPECT_EQ(revoke_devtools_lease(*host, "p1", ResourceKind::devToolsLocal, created->lease_id), released);
  EXPECT_TRUE(lease->is_cancelled());
  EXPECT_EQ(lease_of(created->lease_id), nullptr);
  EXPECT_EQ(revoke_devtools_lease(*host, "p1", ResourceKind::devToolsLocal, created->lease_id), released);
}

// ---- the socket's checks ------------------------------------------------------------

TEST(DevToolsSecret, OnlyTheExactBearerTextMatches) {
  std::string const secret(64, 'a');
  EXPECT_TRUE(lease_secret_matches("Bearer " + secret, secret));
  EXPECT_FALSE(lease_secret_matches("bearer " + secret, secret));
  EXPECT_FALSE(lease_secret_matches("Bearer " + secret + " ", secret));
  EXPECT_FALSE(lease_secret_matches("Bearer " + std::string(63, 'a') + "b", secret));
  EXPECT_FALSE(lease_secret_matches("", secret));
  EXPECT_FALSE(lease_secret_matches(secret, secret));
}

class DevToolsSocket : public DevToolsHost {
 public:
  struct Answer {
    unsigned status = 0;
    std::string code;
  };
  Answer open(std::string const& project, std::string const& module, std::string const& lease_id,
              std::optional<std::string> authorization) {
    net::Request req("GET", "/projects/x/devtools/cdp/y");
    req.headers().add("Connection", "Upgrade");
    req.headers().add("Upgrade", "websocket");
    req.headers().add("Sec-WebSocket-Version", "13");
    req.headers().add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    if (authorization) req.headers().add("authorization", *authorization);
    auto response = test_support::run_stepped(io, devtools_cdp_socket(host, project, module, lease_id, req));
    Answer answer{response.status, {}};
    if (auto const* body = response.text_body(); body && !body->empty()) {
      answer.code = std::string(json::parse(*body).at("error").as_string());
    }
    if (response.is_websocket()) accepted.push_back(std::move(response));
    return answer;
  }
  std::vector<net::Response> accepted;
};

TEST_F(DevToolsSocket, RefusalsComeInTheirOrderAndNeverKeepTheClaim) {
  auto created = create(request());
  auto other = create(request("/devtools", "v2"));
  ASSERT_TRUE(created && other);
  auto const bearer = "Bearer " + created->secret;
  auto lease = lease_of(created->lease_id);
  struct Case {
    char const* name;
    std::string project;
    std::string module;
    std::optional<std::string> authorization;
    unsigned status;
    char const* code;
  };
  Case const cases[] = {
      {"module of the remote route", "p1", "remote-debug", bearer, 400, "devtools_lease_not_found"},
      {"another project", "p2", "devtools", bearer, 400, "devtools_lease_not_found"},
      {"another module word", "p1", "other", bearer, 400, "devtools_lease_not_found"},
      {"lower-case bearer", "p1", "devtools", "bearer " + created->secret, 401, "unauthorized"},
      {"trailing space", "p1", "devtools", bearer + " ", 401, "unauthorized"},
      {"another lease's secret", "p1", "devtools", "Bearer " + other->secret, 401, "unauthorized"},
      {"no header", "p1", "devtools", std::nullopt, 401, "unauthorized"},
  };
  for (auto const& c : cases) {
    auto answer = open(c.project, c.module, created->lease_id, c.authorization);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.code, c.code) << c.name;
    EXPECT_FALSE(lease->peer_attached) << c.name;
  }
  // A stopped runtime: busy, and the lease stays claimable.
  record(1, ResourcePhase::stopped, "succeeded");
  auto busy = open("p1", "devtools", created->lease_id, bearer);
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(busy.code, "runtime_busy");
  EXPECT_FALSE(lease->peer_attached);
  record(1, ResourcePhase::ready, "succeeded");
  // The one connection; a second while it holds the lease.
  EXPECT_EQ(open("p1", "devtools", created->lease_id, bearer).status, 101u);
  EXPECT_TRUE(lease->peer_attached);
  auto second = open("p1", "devtools", created->lease_id, bearer);
  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(second.code, "devtools_peer_exists");
  // A 101 that is never written gives the claim back.
  accepted.clear();
  EXPECT_FALSE(lease->peer_attached);
  // Ended but still found (taken out later): cancelled.
  lease->cancel();
  auto cancelled = open("p1", "devtools", created->lease_id, bearer);
  EXPECT_EQ(cancelled.code, "devtools_lease_cancelled");
  // Revoked: gone.
  revoke_devtools_lease(*host, "p1", ResourceKind::devToolsLocal, created->lease_id);
  EXPECT_EQ(open("p1", "devtools", created->lease_id, bearer).code, "devtools_lease_not_found");
}

TEST_F(DevToolsSocket, ARemoteLeaseWithoutASessionRuntimeIsRefusedAndUnclaimed) {
  // Planted: creation itself refuses a remote lease without a session.
  auto lease = std::make_shared<core::DevToolsLease>();
  lease->identity = who();
  lease->view_id = "v";
  lease->route = "/remote-debug";
  lease->secret = std::string(64, 'f');
  lease->owner_id = 1;
  state()->devtools_leases->leases[{key(), "R"}] = lease;
  auto answer = open("p1", "remote-debug", "R", "Bearer " + lease->secret);
  EXPECT_EQ(answer.status, 400u);
  EXPECT_EQ(answer.code, "remote_debug_not_started");
  EXPECT_FALSE(lease->peer_attached);
}

// ---- the remote bridge against a session the test drives ------------------------------

class RemoteBridge : public ::testing::Test {
 public:
  RemoteBridge() {
    inbox->capacity = 8;
    entry.commands = rd::FrontendInboxSender(inbox);
    entry.second = rd::FrontendInboxSender(std::make_shared<rd::FrontendInboxCore>());
  }
  core::DevToolsLeasePtr claimed_lease() {
    auto lease = std::make_shared<core::DevToolsLease>();
    lease->route = "/remote-debug";
    EXPECT_TRUE(lease->claim_peer());
    return lease;
  }
  struct Run {
    std::shared_ptr<MemorySocket> socket = std::make_shared<MemorySocket>();
    core::DevToolsLeasePtr lease;
    std::shared_ptr<bool> done = std::make_shared<bool>(false);
  };
  static asio::awaitable<void> bridge(std::shared_ptr<MemorySocket> socket, core::DevToolsLeasePtr lease,
                                      rd::SessionRuntimeEntry entry, RemoteBridgeOptions options,
                                      std::shared_ptr<bool> done) {
    co_await run_remote_devtools_bridge(*socket, std::move(lease), std::move(entry), std::move(options));
    *done = true;
  }
  Run start() {
    Run run;
    run.lease = claimed_lease();
    RemoteBridgeOptions options;
    options.clock = clock;
    options.ids = &ids;
    asio::co_spawn(io, bridge(run.socket, run.lease, entry, options, run.done), asio::detached);
    settle();
    return run;
  }
  void settle() {
    io.restart();
    io.poll();
  }
  //! Takes the next command out of the inbox, as the session does.
  std::optional<rd::FrontendCommand> next() {
    if (inbox->items.empty()) return std::nullopt;
    auto command = std::move(inbox->items.front());
    inbox->items.pop_front();
    inbox->room.notify_all();
    return command;
  }
  //! Accepts the pending attach and keeps its queue and signal.
  struct Attached {
    std::uint64_t id = 0;
    rd::TransportQueueSender outbound;
    std::stop_source cancel;
  };
  Attached accept() {
    auto command = next();
    EXPECT_TRUE(command && std::holds_alternative<rd::AttachFrontend>(*command));
    auto& attach = std::get<rd::AttachFrontend>(*command);
    Attached attached{attach.frontend_id, attach.outbound, attach.cancel};
    attach.ack.accept();
    settle();
    return attached;
  }
  std::vector<std::string> detaches() {
    std::vector<std::string> out;
    while (auto command = next()) {
      if (auto* detach = std::get_if<rd::DetachFrontend>(&*command)) out.push_back(detach->reason);
    }
    return out;
  }

  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::atomic<std::uint64_t> ids{1};
  std::shared_ptr<rd::FrontendInboxCore> inbox = std::make_shared<rd::FrontendInboxCore>();
  rd::SessionRuntimeEntry entry;
};

TEST_F(RemoteBridge, AnAttachThatFailsEndsWithoutADetach) {
  struct Case {
    char const* name;
    bool inbox_closed;
    std::function<void(RemoteBridge&)> session;
  };
  Case const cases[] = {
      {"refused", false,
       [](RemoteBridge& t) { std::get<rd::AttachFrontend>(*t.next()).ack.refuse("front_end_limit"); }},
      {"acknowledgement dropped", false, [](RemoteBridge& t) { (void)t.next(); }},
      {"inbox closed", true, {}},
  };
  for (auto const& c : cases) {
    inbox->items.clear();
    inbox->closed = c.inbox_closed;
    auto run = start();
    if (c.session) c.session(*this);
    settle();
    EXPECT_TRUE(*run.done) << c.name;
    EXPECT_FALSE(run.lease->peer_attached) << c.name;
    EXPECT_TRUE(inbox->items.empty()) << c.name;
    EXPECT_TRUE(run.socket->written.empty()) << c.name;
  }
}

TEST_F(RemoteBridge, TextsGoBothWaysUntouchedWithTheirPermits) {
  auto run = start();
  auto attached = accept();
  std::string const odd = "{ \"id\":1 ,\"method\":\"Echo.raw\",\"params\":{\"s\":\"\\ud800\",\"n\":1.0E+2}}";
  run.socket->feed(odd);
  run.socket->feed(std::string(kFrontendTextMax, 'x'));
  settle();
  auto first = next();
  ASSERT_TRUE(first && std::holds_alternative<rd::FrontendMessage>(*first));
  EXPECT_EQ(std::get<rd::FrontendMessage>(*first).frontend_id, attached.id);
  EXPECT_EQ(std::get<rd::FrontendMessage>(*first).text, odd);
  EXPECT_EQ(std::get<rd::FrontendMessage>(*first).permits.count(), odd.size());
  auto second = next();
  ASSERT_TRUE(second && std::holds_alternative<rd::FrontendMessage>(*second));
  EXPECT_EQ(std::get<rd::FrontendMessage>(*second).text.size(), kFrontendTextMax);
  // Towards the front end: one packet, one text message, acknowledged.
  auto ack = std::make_shared<rd::TransportSendAck>();
  auto trace = std::make_shared<rd::TransportTrace>();
  ASSERT_EQ(attached.outbound.try_send(rd::TransportPacket{odd, trace, ack}), rd::TransportSend::sent);
  settle();
  ASSERT_EQ(run.socket->written, std::vector<std::string>{odd});
  EXPECT_EQ(ack->result, rd::SendAckResult::success());
  EXPECT_TRUE(trace->dequeue_recorded);
  EXPECT_FALSE(*run.done);
}

TEST_F(RemoteBridge, WhatTheFrontEndSendsWrongEndsTheBridgeWithSocketClosed) {
  struct Case {
    char const* name;
    std::function<void(MemorySocket&)> send;
  };
  Case const cases[] = {
      {"one byte over 2 MiB", [](MemorySocket& s) { s.feed(std::string(kFrontendTextMax + 1, 'x')); }},
      {"binary", [](MemorySocket& s) { s.feed("b", net::MessageKind::binary); }},
      {"closed", [](MemorySocket& s) { s.hang_up(); }},
  };
  for (auto const& c : cases) {
    auto run = start();
    (void)accept();
    c.send(*run.socket);
    settle();
    EXPECT_TRUE(*run.done) << c.name;
    EXPECT_EQ(detaches(), std::vector<std::string>{"socket_closed"}) << c.name;
    EXPECT_FALSE(run.lease->peer_attached) << c.name;
  }
}

TEST_F(RemoteBridge, AFrontEndTheSessionDropsHasItsSocketEnded) {
  // The session drops a front end by letting its queue go and raising its
  // signal; either alone ends the socket, so none stays open and unfed.
  for (bool const by_signal : {false, true}) {
    auto run = start();
    std::optional<Attached> attached = accept();
    settle();
    ASSERT_FALSE(*run.done) << by_signal;
    if (by_signal) {
      attached->cancel.request_stop();
    } else {
      attached.reset();
    }
    settle();
    EXPECT_TRUE(*run.done) << (by_signal ? "the signal" : "the queue");
    EXPECT_FALSE(run.lease->peer_attached) << by_signal;
    (void)detaches();
  }
}

TEST_F(RemoteBridge, TheInboundBudgetEndsTheBridgeOnceTheSessionHolds64MiB) {
  inbox->capacity = 64;
  auto run = start();
  // Held as the session holds it: a queue whose sender is gone ends the bridge.
  auto const attached = accept();
  // 32 texts of 2 MiB fill the budget exactly; the session keeps them all.
  for (int i = 0; i < 32; ++i) run.socket->feed(std::string(kFrontendTextMax, 'x'));
  settle();
  EXPECT_FALSE(*run.done);
  EXPECT_EQ(inbox->items.size(), 32u);
  // Dealing with one gives its permits back: a small text fits again.
  (void)next();
  run.socket->feed("{}");
  settle();
  EXPECT_FALSE(*run.done);
  run.socket->feed(std::string(kFrontendTextMax, 'y'));
  settle();
  EXPECT_TRUE(*run.done);
  std::vector<std::string> reasons;
  for (auto& command : inbox->items) {
    if (auto* detach = std::get_if<rd::DetachFrontend>(&command)) reasons.push_back(detach->reason);
  }
  EXPECT_EQ(reasons, std::vector<std::string>{"socket_closed"});
}

TEST_F(RemoteBridge, AFullInboxEndsTheBridgeAndARefusedDetachCancelsTheEntry) {
  inbox->capacity = 1;
  auto run = start();
  (void)accept();
  inbox->items.push_back(rd::DetachFrontend{999, "filler"});
  run.socket->feed("{}");
  settle();
  EXPECT_TRUE(*run.done);
  // The detach did not fit either, and the session still receives.
  EXPECT_EQ(inbox->items.size(), 1u);
  EXPECT_TRUE(entry.cancel.stop_requested());
}

TEST_F(RemoteBridge, AWriteThatFailsStallsOrIsOvertakenNamesItsReason) {
  struct Case {
    char const* name;
    MemorySocket::WriteMode mode;
    std::function<void(RemoteBridge&, Attached&)> then;
    char const* reason;
  };
  Case const cases[] = {
      {"failed", MemorySocket::WriteMode::fail, {}, "write_failed"},
      {"5 s passed", MemorySocket::WriteMode::hang,
       [](RemoteBridge& t, Attached&) { t.clock->advance(kFrontendWriteLimit); }, "write_timeout"},
      {"4.9 s then the front end cancelled", MemorySocket::WriteMode::hang,
       [](RemoteBridge& t, Attached& a) {
         t.clock->advance(std::chrono::milliseconds(4900));
         t.settle();
         EXPECT_TRUE(t.inbox->items.empty());
         a.cancel.request_stop();
       },
       "peer_cancelled"},
  };
  for (auto const& c : cases) {
    auto run = start();
    auto attached = accept();
    run.socket->mode = c.mode;
    auto ack = std::make_shared<rd::TransportSendAck>();
    ASSERT_EQ(attached.outbound.try_send(rd::TransportPacket{"{}", nullptr, ack}), rd::TransportSend::sent);
    settle();
    if (c.then) c.then(*this, attached);
    settle();
    EXPECT_TRUE(*run.done) << c.name;
    EXPECT_EQ(ack->result, rd::SendAckResult::closed()) << c.name;
    EXPECT_EQ(detaches(), std::vector<std::string>{c.reason}) << c.name;
  }
}

// A write stalled when the bridge is ended from outside (the lease revoked,
// the server stopping) is not the write's fault: the detach keeps
// "socket_closed", and the stalled write is given up, never counted written.
TEST_F(RemoteBridge, ALeaseEndOrAServerStopDuringAStalledWriteKeepsSocketClosed) {
  for (bool const server_stop : {false, true}) {
    SCOPED_TRACE(server_stop ? "server stop" : "lease revoked");
    auto lease = claimed_lease();
    auto socket = std::make_shared<MemorySocket>();
    RemoteBridgeOptions options;
    options.clock = clock;
    options.ids = &ids;
    asio::cancellation_signal stop;
    bool ended = false;
    asio::co_spawn(io, run_remote_devtools_bridge(*socket, lease, entry, options),
                   asio::bind_cancellation_slot(stop.slot(), [&ended](std::exception_ptr) { ended = true; }));
    settle();
    auto attached = accept();
    socket->mode = MemorySocket::WriteMode::hang;
    auto ack = std::make_shared<rd::TransportSendAck>();
    ASSERT_EQ(attached.outbound.try_send(rd::TransportPacket{"{}", nullptr, ack}), rd::TransportSend::sent);
    settle();
    EXPECT_FALSE(ended) << "the write hangs";
    if (server_stop) {
      stop.emit(asio::cancellation_type::terminal);
    } else {
      lease->cancel();
    }
    settle();
    EXPECT_TRUE(ended);
    EXPECT_NE(ack->result, rd::SendAckResult::success());
    EXPECT_TRUE(socket->written.empty());
    EXPECT_EQ(detaches(), std::vector<std::string>{"socket_closed"});
    EXPECT_FALSE(lease->peer_attached);
    EXPECT_EQ(clock->waiting(), 0u) << "the write limit left the clock";
  }
}

TEST_F(RemoteBridge, ARevokedLeaseOrAClosedSessionEndsEveryFrontEnd) {
  auto revoked = start();
  (void)accept();
  revoked.lease->cancel();
  settle();
  EXPECT_TRUE(*revoked.done);
  EXPECT_EQ(detaches(), std::vector<std::string>{"socket_closed"});
  EXPECT_FALSE(revoked.lease->peer_attached);

  auto a = start();
  (void)accept();
  auto b = start();
  (void)accept();
  entry.cancel.request_stop();
  settle();
  EXPECT_TRUE(*a.done && *b.done);
  EXPECT_EQ(detaches(), (std::vector<std::string>{"socket_closed", "socket_closed"}));
}

TEST_F(RemoteBridge, AServerStopEndsTheSocketReaderBeforeTheBridge) {
  auto lease = claimed_lease();
  auto socket = std::make_shared<MemorySocket>();
  RemoteBridgeOptions options;
  options.clock = clock;
  options.ids = &ids;
  // The server's force step: terminal cancellation of the connection.
  asio::cancellation_signal server_stop;
  std::optional<std::size_t> readers_at_end;
  asio::co_spawn(io, run_remote_devtools_bridge(*socket, lease, entry, options),
                 asio::bind_cancellation_slot(server_stop.slot(), [&readers_at_end, socket](std::exception_ptr) {
                   readers_at_end = socket->arrived.waiting();
                 }));
  settle();
  (void)accept();
  ASSERT_EQ(socket->arrived.waiting(), 1u);
  server_stop.emit(asio::cancellation_type::terminal);
  settle();
  // The reader borrows the socket and its stop signal from the bridge: it
  // must be gone before the bridge is.
  ASSERT_TRUE(readers_at_end.has_value());
  EXPECT_EQ(*readers_at_end, 0u);
  EXPECT_EQ(detaches(), std::vector<std::string>{"socket_closed"});
  EXPECT_FALSE(lease->peer_attached);
}

TEST_F(RemoteBridge, FrontEndIdsStrictlyIncreaseAndAnExhaustedCounterAttachesNothing) {
  auto first = start();
  auto one = accept();
  first.socket->hang_up();
  auto second = start();
  auto two = accept();
  EXPECT_LT(one.id, two.id);
  second.socket->hang_up();
  settle();
  (void)detaches();
  ids = std::numeric_limits<std::uint64_t>::max();
  auto last = start();
  EXPECT_TRUE(*last.done);
  EXPECT_TRUE(inbox->items.empty());
  EXPECT_FALSE(last.lease->peer_attached);
  std::atomic<std::uint64_t> fresh{std::numeric_limits<std::uint64_t>::max() - 1};
  EXPECT_EQ(take_frontend_id(fresh), std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(take_frontend_id(fresh), std::nullopt);
}

// ---- the local bridge against the Node child's fake road ------------------------------

TEST(DevToolsChannelId, OnlyATextOf1To128BytesUnderResultCounts) {
  struct Case {
    std::string answer;
    std::optional<std::string> id;
  };
  std::string const longest(128, 'c');
  Case const cases[] = {
      {R"({"result":{"channelId":")" + longest + R"("}})", longest},
      {R"({"result":{"channelId":")" + longest + R"(c"}})", std::nullopt},
      {R"({"result":{"channelId":""}})", std::nullopt},
      {R"({"result":{"channelId":7}})", std::nullopt},
      {R"({"channelId":"c"})", std::nullopt},
      {R"({"error":"x","result":{"channelId":"c"}})", std::string("c")},
  };
  for (auto const& c : cases) EXPECT_EQ(devtools_channel_id(json::parse(c.answer)), c.id) << c.answer;
}

class LocalBridge : public DevToolsHost {
 public:
  struct Run {
    std::shared_ptr<MemorySocket> socket = std::make_shared<MemorySocket>();
    core::DevToolsLeasePtr lease;
    std::shared_ptr<bool> done = std::make_shared<bool>(false);
  };
  static asio::awaitable<void> bridge(std::shared_ptr<MemorySocket> socket, core::DevToolsLeasePtr lease,
                                      std::string scope_key, std::shared_ptr<HostState> host,
                                      std::shared_ptr<bool> done) {
    co_await run_local_devtools_bridge(*socket, std::move(lease), std::move(scope_key), std::move(host));
    *done = true;
  }
  Run start(std::string route = "/devtools-widget") {
    Run run;
    run.lease = std::make_shared<core::DevToolsLease>();
    run.lease->identity = who();
    run.lease->route = std::move(route);
    EXPECT_TRUE(run.lease->claim_peer());
    asio::co_spawn(io, bridge(run.socket, run.lease, key(), host, run.done), asio::detached);
    settle();
    return run;
  }
  std::string opened_id() const {
    for (auto const& command : sent) {
      if (command.kind == "channel.open") return std::string(command.payload.at("channelId").as_string());
    }
    return {};
  }
};

TEST_F(LocalBridge, TheChannelIsOpenedForTheRouteRelayedAndClosedOnceWhenTheSocketEnds) {
  auto run = start();
  auto const id = opened_id();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(commands_of("channel.open"),
            std::vector<std::string>{R"({"kind":"devtools","origin":"widget","route":"/devtools-widget","channelId":")" +
                                     id + R"("})"});
  auto channel = host->channels.find(id);
  ASSERT_TRUE(channel);
  EXPECT_TRUE(channel->desktop_attached);
  run.socket->feed(R"({"id":1,"method":"Runtime.evaluate"})");
  settle();
  ASSERT_EQ(channel->to_runtime->size(), 1u);
  EXPECT_EQ(channel->to_runtime->pop()->text, R"({"id":1,"method":"Runtime.evaluate"})");
  ASSERT_TRUE(Channels::queue_text(*channel, ChannelSide::runtime, R"({"id":1,"result":{}})"));
  settle();
  EXPECT_EQ(run.socket->written, std::vector<std::string>{R"({"id":1,"result":{}})"});
  EXPECT_TRUE(run.lease->peer_attached);
  run.socket->hang_up();
  settle();
  EXPECT_TRUE(*run.done);
  EXPECT_EQ(commands_of("channel.close"), std::vector<std::string>{R"({"channelId":")" + id + R"("})"});
  EXPECT_EQ(host->channels.find(id), nullptr);
  EXPECT_FALSE(run.lease->peer_attached);
}

TEST_F(LocalBridge, EveryFailureAfterTheOpenClosesTheChannelOnceAndUnclaims) {
  struct Case {
    char const* name;
    std::string answer;
    std::function<void(LocalBridge&, core::NodeStopRequest const&)> during_open;
    //! Closes that reach the runtime: a stopping runtime is not asked,
    //! it has closed its channels already.
    std::size_t runtime_closes;
  };
  auto const own_channel = [](LocalBridge& t, core::NodeStopRequest const& open) {
    return t.host->channels.find(std::string(open.payload.at("channelId").as_string()));
  };
  std::vector<Case> const cases = {
      {"runtime error with a channel id", R"({"error":"x","result":{"channelId":"c"}})", {}, 1},
      {"runtime error without one", R"({"error":"x"})", {}, 0},
      {"runtime no longer ready", R"({"result":{}})",
       [](LocalBridge& t, core::NodeStopRequest const&) { t.record(1, ResourcePhase::stopping, "succeeded"); }, 0},
      {"compile no longer succeeded", R"({"result":{}})",
       [](LocalBridge& t, core::NodeStopRequest const&) { t.record(1, ResourcePhase::ready, "building"); }, 1},
      {"channel of another identity", R"({"result":{}})",
       [own_channel](LocalBridge& t, core::NodeStopRequest const& open) {
         own_channel(t, open)->identity.canonical_root = "/elsewhere";
       },
       1},
      {"channel claimed already", R"({"result":{}})",
       [own_channel](LocalBridge& t, core::NodeStopRequest const& open) {
         own_channel(t, open)->desktop_attached = true;
       },
       1},
  };
  for (auto const& c : cases) {
    sent.clear();
    record(1, ResourcePhase::ready, "succeeded");
    open_answer = c.answer;
    on_command = [this, &c](core::NodeStopRequest const& command) {
      if (command.kind == "channel.open" && c.during_open) c.during_open(*this, command);
    };
    auto run = start();
    settle();
    EXPECT_TRUE(*run.done) << c.name;
    EXPECT_FALSE(run.lease->peer_attached) << c.name;
    EXPECT_EQ(commands_of("channel.close").size(), c.runtime_closes) << c.name;
    EXPECT_TRUE(run.socket->written.empty()) << c.name;
    EXPECT_EQ(host->channels.size(), 0u) << c.name;
  }
}

TEST_F(LocalBridge, ALeaseCancelledWhileTheOpenIsInFlightStillClosesTheChannel) {
  core::DevToolsLeasePtr lease;
  on_command = [&lease](core::NodeStopRequest const& command) {
    if (command.kind == "channel.open") lease->cancel();
  };
  Run run;
  run.lease = lease = std::make_shared<core::DevToolsLease>();
  run.lease->identity = who();
  run.lease->route = "/devtools";
  ASSERT_TRUE(run.lease->claim_peer());
  asio::co_spawn(io, bridge(run.socket, run.lease, key(), host, run.done), asio::detached);
  settle();
  EXPECT_TRUE(*run.done);
  auto const id = opened_id();
  EXPECT_EQ(commands_of("channel.close"), std::vector<std::string>{R"({"channelId":")" + id + R"("})"});
  EXPECT_EQ(host->channels.find(id), nullptr);
  EXPECT_FALSE(run.lease->peer_attached);
}

TEST_F(LocalBridge, RevokingWhileRelayingRemovesTheChannelAndClosesItAtTheRuntime) {
  auto run = start("/devtools");
  auto const id = opened_id();
  auto channel = host->channels.find(id);
  ASSERT_TRUE(channel);
  EXPECT_FALSE(*run.done);
  run.lease->cancel();
  settle();
  EXPECT_TRUE(*run.done);
  EXPECT_TRUE(channel->closed);
  EXPECT_EQ(host->channels.find(id), nullptr);
  EXPECT_EQ(commands_of("channel.close").size(), 1u);
  EXPECT_FALSE(run.lease->peer_attached);
}

TEST_F(LocalBridge, AServerStopEndsTheChannelSocketReaderBeforeTheBridge) {
  auto lease = std::make_shared<core::DevToolsLease>();
  lease->identity = who();
  lease->route = "/devtools-widget";
  ASSERT_TRUE(lease->claim_peer());
  auto socket = std::make_shared<MemorySocket>();
  // The server's force step: terminal cancellation of the connection.
  asio::cancellation_signal server_stop;
  std::optional<std::size_t> readers_at_end;
  asio::co_spawn(io, run_local_devtools_bridge(*socket, lease, key(), host),
                 asio::bind_cancellation_slot(server_stop.slot(), [&readers_at_end, socket](std::exception_ptr) {
                   readers_at_end = socket->arrived.waiting();
                 }));
  settle();
  auto channel = host->channels.find(opened_id());
  ASSERT_TRUE(channel);
  ASSERT_EQ(socket->arrived.waiting(), 1u);
  server_stop.emit(asio::cancellation_type::terminal);
  settle();
  ASSERT_TRUE(readers_at_end.has_value());
  EXPECT_EQ(*readers_at_end, 0u);
  EXPECT_TRUE(channel->closed);
  EXPECT_FALSE(lease->peer_attached);
}

}  // namespace
}  // namespace workspace::host
