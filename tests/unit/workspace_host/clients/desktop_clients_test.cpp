// The desktop client registry in process: registrations, revocations and
// guests; the client event queue read through its event stream (this test is
// the stream's writer); the view table's checks and bootstrap commits; view
// requests to a scripted Main over an in-memory main connection; and the
// release procedures, observed through their effects and through a fake
// runtime that records each build cancel.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "module_transport/main_bridge.hpp"
#include "module_transport/transport_session.hpp"
#include "platform/crypto.hpp"
#include "platform/net/router.hpp"
#include "platform/net/sse.hpp"
#include "unit/module_transport/test_support.hpp"
#include "support/run_task.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/retirement/project_retirement.hpp"
#include "workspace/host/clients/releases.hpp"
#include "workspace/host/clients/views.hpp"

namespace workspace::host {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace net = platform::net;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
namespace mt = module_transport;
using protocol::ResourceKind;
using protocol::RuntimeIdentity;

// ---------------------------------------------------------------------------
// Running tasks


// ---------------------------------------------------------------------------
// A registry and its records

constexpr char kInstance[] = "instance";

ClientRegistration owner(std::string token, std::uint32_t sender, std::uint64_t generation,
                         std::uint32_t owner_id = 1) {
  return ClientRegistration{std::move(token), kInstance, sender, owner_id, ClientRole::owner, generation, {}, {}};
}

ClientRegistration guest(std::string token, std::uint32_t sender, std::string owner_token, std::string view_id,
                         std::uint32_t owner_id = 1) {
  return ClientRegistration{std::move(token), kInstance,           sender, owner_id, ClientRole::guest, 1,
                            std::move(owner_token), std::move(view_id)};
}

std::string tok(char c) { return std::string(16, c); }

RuntimeIdentity identity(std::string const& project, std::string root = "/p1",
                         ResourceKind kind = ResourceKind::simulator) {
  return RuntimeIdentity{project, "c1", kind, 1, std::move(root)};
}

ViewRecord view(std::string token, std::string id, RuntimeIdentity who, ViewKind kind = ViewKind::simulator) {
  ViewRecord record;
  record.client_token = std::move(token);
  record.view_id = std::move(id);
  record.kind = kind;
  record.identity = std::move(who);
  return record;
}

std::string code_of(platform::Result<RegisterOutcome> const& r) { return r ? "ok" : r.error().code; }

// ---------------------------------------------------------------------------
// Registration, revocation, guests

TEST(DesktopClients, RegistrationRulesInTheirOrder) {
  asio::io_context io;
  DesktopClients clients;
  auto reg = [&](ClientRegistration r) { return code_of(test_support::run_stepped(io, clients.register_client(std::move(r)))); };
  ASSERT_EQ(reg(owner(tok('A'), 1, 1)), "ok");
  auto with_owner_token = owner(tok('Z'), 9, 1);
  with_owner_token.owner_client_token = tok('A');
  auto owner_with_view = owner(tok('Y'), 8, 1);
  owner_with_view.view_id = "v";
  struct Case {
    char const* name;
    ClientRegistration r;
    char const* code;
  };
  std::vector<Case> const cases = {
      {"15 bytes", owner(std::string(15, 'a'), 2, 1), "invalid_client_registration"},
      {"257 bytes", owner(std::string(257, 'a'), 2, 1), "invalid_client_registration"},
      {"space", owner(std::string(15, 'a') + " ", 2, 1), "invalid_client_registration"},
      {"0x7f", owner(std::string(15, 'a') + "\x7f", 2, 1), "invalid_client_registration"},
      {"sender 0", owner(tok('b'), 0, 1), "invalid_client_registration"},
      {"owner 0", owner(tok('b'), 2, 1, 0), "invalid_client_registration"},
      {"generation 0", owner(tok('b'), 2, 0), "invalid_client_registration"},
      {"owner naming an owner", with_owner_token, "invalid_client_registration"},
      {"guest without owner", ClientRegistration{tok('g'), kInstance, 3, 1, ClientRole::guest, 1, {}, "v"},
       "guest_owner_required"},
      {"guest without view", ClientRegistration{tok('g'), kInstance, 3, 1, ClientRole::guest, 1, tok('A'), {}},
       "guest_view_required"},
      {"unknown owner", guest(tok('g'), 3, tok('Q'), "v"), "guest_owner_not_found"},
      {"other owner id", guest(tok('g'), 3, tok('A'), "v", 2), "guest_owner_not_found"},
      {"view not held", guest(tok('g'), 3, tok('A'), "v"), "guest_view_not_owned"},
      {"same sender and generation, new token", owner(tok('B'), 1, 1), "client_generation_conflict"},
      {"16 bytes", owner(tok('c'), 4, 1), "ok"},
      {"256 bytes", owner(std::string(256, '~'), 5, 1), "ok"},
      {"owner with a view id", owner_with_view, "ok"},
  };
  for (auto const& c : cases) EXPECT_EQ(reg(c.r), c.code) << c.name;
  // A failed registration changed nothing.
  EXPECT_EQ(clients.client_count(), 4u);
  ASSERT_EQ(reg(owner(tok('C'), 6, 5)), "ok");
  EXPECT_EQ(reg(owner(tok('D'), 6, 4)), "stale_client_generation");
}

TEST(DesktopClients, GenerationsReplaceRevokeAndRepeat) {
  asio::io_context io;
  DesktopClients clients;
  ASSERT_TRUE(test_support::run_stepped(io, clients.register_client(owner(tok('A'), 1, 1))));
  auto first = clients.resolve_client(tok('A'));
  ASSERT_TRUE(first);
  // Identical again: unchanged, same client object.
  auto again = test_support::run_stepped(io, clients.register_client(owner(tok('A'), 1, 1)));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(clients.resolve_client(tok('A')), first);
  // A greater generation replaces it and hands over what it held.
  auto replaced = test_support::run_stepped(io, clients.register_client(owner(tok('B'), 1, 2)));
  ASSERT_TRUE(replaced);
  ASSERT_TRUE(replaced->replaced);
  EXPECT_EQ(replaced->replaced->tokens, std::vector<std::string>{tok('A')});
  EXPECT_TRUE(first->closed);
  EXPECT_TRUE(first->cancel.is_set());
  EXPECT_FALSE(clients.resolve_client(tok('A')));
  // Revocation: stale generation, then twice with the right one, then unknown.
  struct Step {
    std::string token;
    std::optional<std::uint64_t> generation;
    char const* code;
  };
  for (auto const& step : {Step{tok('B'), 3, "stale_client_generation"}, Step{tok('B'), 2, "ok"},
                           Step{tok('B'), 2, "ok"}, Step{tok('B'), 3, "stale_client_generation"},
                           Step{"nobody", 1, "client_not_found"}}) {
    auto revoked = test_support::run_stepped(io, clients.revoke(step.token, step.generation));
    EXPECT_EQ(revoked ? "ok" : revoked.error().code, step.code) << step.token << " " << *step.generation;
  }
  EXPECT_EQ(code_of(test_support::run_stepped(io, clients.register_client(owner(tok('B'), 1, 2)))), "client_registration_revoked");
  ASSERT_NE(clients.sender(1), nullptr);
  EXPECT_TRUE(clients.sender(1)->revoked);
}

TEST(DesktopClients, ATokenTakenOverByAnotherSenderClosesTheDisplacedClient) {
  asio::io_context io;
  DesktopClients clients;
  ASSERT_TRUE(test_support::run_stepped(io, clients.register_client(owner(tok('A'), 1, 1))));
  auto displaced = clients.resolve_client(tok('A'));
  ASSERT_TRUE(test_support::run_stepped(io, clients.register_client(owner(tok('A'), 2, 1))));
  EXPECT_TRUE(displaced->closed);
  auto now = clients.resolve_client(tok('A'));
  ASSERT_TRUE(now);
  EXPECT_NE(now, displaced);
  EXPECT_EQ(now->registration.sender_id, 2u);
  // The old sender's record is left as it was.
  EXPECT_FALSE(clients.sender(1)->revoked);
}

TEST(DesktopClients, GuestsFollowTheirOwnerAndTheirView) {
  asio::io_context io;
  DesktopClients clients;
  ASSERT_TRUE(test_support::run_stepped(io, clients.register_client(owner(tok('O'), 1, 1))));
  clients.views().insert(view(tok('O'), "v1", identity("p1")));
  clients.views().insert(view(tok('O'), "v2", identity("p1")));
  ASSERT_TRUE(test_support::run_stepped(io, clients.register_client(guest(tok('g'), 2, tok('O'), "v1"))));
  ASSERT_TRUE(test_support::run_stepped(io, clients.register_client(guest(tok('h'), 3, tok('O'), "v2"))));
  clients.channels()["c1"] = ChannelBinding{tok('g'), "v1", identity("p1"), "c1"};
  clients.channels()["c2"] = ChannelBinding{tok('x'), "v2", identity("p1"), "c2"};
  clients.channels()["c3"] = ChannelBinding{tok('x'), "v9", identity("p1"), "c3"};
  ASSERT_TRUE(clients.resolve_client(tok('g')));

  // Owner first, its guests after; the views of all of them; the channels
  // bound to those tokens or views.
  auto resources = clients.collect_resources(tok('O'));
  ASSERT_EQ(resources.tokens.size(), 3u);
  EXPECT_EQ(resources.tokens[0], tok('O'));
  EXPECT_EQ(resources.views.size(), 2u);
  EXPECT_EQ(resources.channel_ids, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(clients.view_channels(tok('O'), "v1"), std::vector<std::string>{"c1"});
  EXPECT_EQ(clients.guests_of_view(tok('O'), "v2"),
            (std::vector<std::pair<std::string, std::uint64_t>>{{tok('h'), 1}}));

  // A detached view takes its guest with it, though the guest stays registered.
  auto detached = test_support::run_stepped(io, clients.detach_view(tok('O'), "v2"));
  ASSERT_TRUE(detached);
  EXPECT_TRUE(detached->cancel->is_set());
  EXPECT_FALSE(test_support::run_stepped(io, clients.detach_view(tok('g'), "v1")));  // not the guest's to detach
  EXPECT_FALSE(clients.resolve_client(tok('h')));
  EXPECT_EQ(clients.client_count(), 3u);

  // Revoking the owner closes its guests, marks their senders revoked and
  // drops the owner's views and the guests' channel bindings.
  auto guest_client = clients.resolve_client(tok('g'));
  ASSERT_TRUE(test_support::run_stepped(io, clients.revoke(tok('O'), 1)));
  EXPECT_TRUE(guest_client->closed);
  EXPECT_FALSE(clients.resolve_client(tok('g')));
  EXPECT_TRUE(clients.sender(2)->revoked);
  EXPECT_EQ(clients.views().size(), 0u);
  EXPECT_FALSE(clients.channels().contains("c1"));
}

TEST(DesktopClients, AGuestWhoseOwnerReregisteredUnderAnotherOwnerIdNoLongerResolves) {
  asio::io_context io;
  DesktopClients clients;
  ASSERT_TRUE(test_support::run_stepped(io, clients.register_client(owner(tok('O'), 1, 1))));
  clients.views().insert(view(tok('O'), "v1", identity("p1")));
  ASSERT_TRUE(test_support::run_stepped(io, clients.register_client(guest(tok('g'), 2, tok('O'), "v1"))));
  // The same token comes back from another sender under owner id 2.
  ASSERT_TRUE(test_support::run_stepped(io, clients.register_client(owner(tok('O'), 7, 1, 2))));
  clients.views().insert(view(tok('O'), "v1", identity("p1")));
  EXPECT_FALSE(clients.resolve_client(tok('g')));
}

// The lookups toolbar handlers stand on: who may act, and which views watch a
// runtime.
TEST(DesktopClients, OwnerChecksAndRuntimeViewLookups) {
  asio::io_context io;
  DesktopClients clients;
  ASSERT_TRUE(test_support::run_stepped(io, clients.register_client(owner(tok('O'), 1, 1))));
  ASSERT_TRUE(test_support::run_stepped(io, clients.register_client(owner(tok('P'), 2, 1))));
  clients.views().insert(view(tok('O'), "v1", identity("p1")));
  ASSERT_TRUE(test_support::run_stepped(io, clients.register_client(guest(tok('g'), 3, tok('O'), "v1"))));
  ASSERT_TRUE(clients.resolve_client(tok('g')));
  // A guest whose "owner" is itself a guest never resolves, whether or not
  // the registry lets it in.
  (void)test_support::run_stepped(io, clients.register_client(guest(tok('h'), 4, tok('g'), "v1")));
  EXPECT_FALSE(clients.resolve_client(tok('h')));

  auto const owner_check = [&](std::string const& token) {
    auto checked = clients.require_workspace_owner(token);
    return checked ? std::string("ok") : std::to_string(checked.error().status) + " " + checked.error().code;
  };
  EXPECT_EQ(owner_check(tok('O')), "ok");
  EXPECT_EQ(owner_check(tok('g')), "403 workspace_owner_required");
  EXPECT_EQ(owner_check(tok('u')), "400 workspace_client_not_registered");
  EXPECT_EQ(owner_check(tok('h')), "400 workspace_client_not_registered");

  // The guest's view id now names a view of another owner: the guest is gone.
  clients.views().insert(view(tok('P'), "v1", identity("p1")));
  EXPECT_FALSE(clients.resolve_client(tok('g')));
  EXPECT_EQ(owner_check(tok('g')), "400 workspace_client_not_registered");

  // A revoked owner is closed: no owner any more.
  ASSERT_TRUE(test_support::run_stepped(io, clients.revoke(tok('P'), 1)));
  EXPECT_EQ(owner_check(tok('P')), "400 workspace_client_not_registered");

  // Views of one runtime: all five members must match.
  auto const now = identity("p1", "/p1", ResourceKind::compiler);
  auto older = now;
  older.epoch = 0;
  clients.views().insert(view(tok('O'), "t1", now, ViewKind::toolbar));
  clients.views().insert(view(tok('O'), "s1", now, ViewKind::simulator));
  clients.views().insert(view(tok('O'), "s0", older, ViewKind::simulator));
  clients.views().insert(view(tok('O'), "d1", now, ViewKind::devtools));
  std::vector<std::string> ids;
  for (auto const& found : clients.views_of_runtime(now)) ids.push_back(found.view_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"d1", "s1", "t1"}));
  auto moved = now;
  moved.canonical_root = "/elsewhere";
  EXPECT_TRUE(clients.views_of_runtime(moved).empty());
  auto const of_older = clients.views_of_runtime(older);
  ASSERT_EQ(of_older.size(), 1u);
  EXPECT_EQ(of_older[0].view_id, "s0");
  EXPECT_EQ(clients.views().simulator_clients_of_runtime(now), std::vector<std::string>{tok('O')});
}

// ---------------------------------------------------------------------------
// The event queue, read as the stream's writer

struct StreamReader {
  std::shared_ptr<net::EventStreamChannel> channel;
  //! Everything written so far.
  std::string take(asio::io_context& io) {
    std::string out;
    for (int i = 0; i < 50; ++i) {
      io.restart();
      io.poll();
      auto frame = channel->pop();
      if (!frame) continue;
      out += *frame;
      channel->frame_written();
      i = 0;
    }
    return out;
  }
};

StreamReader open_stream(asio::io_context& io, DesktopClients& clients, std::string const& token) {
  auto opened = clients.open_event_stream(io.get_executor(), token, {});
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().code);
  if (!opened) return {};
  return StreamReader{std::get<net::EventStreamBody>(opened->body).channel};
}

std::string frame_of(std::string const& json) { return "event: view\ndata: " + json + "\n\n"; }

TEST(ClientEvents, PushLimitsAndCodes) {
  asio::io_context io;
  DesktopClients clients;
  ASSERT_TRUE(test_support::run_stepped(io, clients.register_client(owner(tok('A'), 1, 1))));
  auto const base = serialize_client_event(ClientEvent{"t", "i", "e", json::string("")}).size();
  struct Case {
    char const* name;
    std::string target, id, event;
    std::size_t data_bytes;
    char const* code;
  };
  std::vector<Case> const cases = {
      {"target 64", std::string(64, 't'), "i", "e", 0, "ok"},
      {"target 65", std::string(65, 't'), "i", "e", 0, "invalid_view_event"},
      {"id 256", "t", std::string(256, 'i'), "e", 0, "ok"},
      {"id 257", "t", std::string(257, 'i'), "e", 0, "invalid_view_event"},
      {"event 128", "t", "i", std::string(128, 'e'), 0, "ok"},
      {"event 129", "t", "i", std::string(129, 'e'), 0, "invalid_view_event"},
      {"record 8 MiB", "t", "i", "e", kMaxEventBytes - base, "ok"},
      {"record 8 MiB + 1", "t", "i", "e", kMaxEventBytes - base + 1, "view_event_too_large"},
  };
  for (auto const& c : cases) {
    auto pushed = clients.push_client_event(tok('A'), c.target, c.id, c.event, json::string(std::string(c.data_bytes, 'x')));
    EXPECT_EQ(pushed ? "ok" : pushed.error().code, c.code) << c.name;
  }
  auto unknown = clients.push_client_event("nobody-nobody-nobody", "t", "i", "e", nullptr);
  EXPECT_EQ(unknown.error().code, "workspace_client_not_registered");
  ASSERT_TRUE(test_support::run_stepped(io, clients.revoke(tok('A'), 1)));
  auto closed = clients.push_client_event(tok('A'), "t", "i", "e", nullptr);
  EXPECT_EQ(closed.error().code, "workspace_client_not_registered");
}

TEST(ClientEvents, StreamDeliversQueuedEventsThenLagNoticeThenNewOnes) {
  asio::io_context io;
  DesktopClients clients;
  ASSERT_TRUE(test_support::run_stepped(io, clients.register_client(owner(tok('A'), 1, 1))));
  // Pushed before the stream attaches: delivered when it does.
  ASSERT_TRUE(clients.push_client_event(tok('A'), "view", "v1", "E", json::parse(R"({"a":1})")));
  auto reader = open_stream(io, clients, tok('A'));
  EXPECT_EQ(reader.take(io), frame_of(R"({"target":"view","id":"v1","event":"E","data":{"a":1}})"));
  // A second stream for the same client is refused while this one is open.
  auto second = clients.open_event_stream(io.get_executor(), tok('A'), {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "view_event_stream_exists");
  EXPECT_EQ(second.error().status, 409u);

  // Fill the queue while the stream is busy writing a frame it never finishes.
  ASSERT_TRUE(clients.push_client_event(tok('A'), "view", "v1", "held", nullptr));
  io.restart();
  io.poll();
  auto held = reader.channel->pop();
  ASSERT_TRUE(held);
  auto client = clients.resolve_client(tok('A'));
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(clients.push_client_event(tok('A'), "view", "v1", "q", i));
  EXPECT_EQ(client->queue.size(), 256u);
  EXPECT_FALSE(client->lagged);
  ASSERT_TRUE(clients.push_client_event(tok('A'), "view", "v1", "overflow", nullptr));
  EXPECT_TRUE(client->lagged);
  EXPECT_TRUE(client->queue.empty());
  EXPECT_EQ(client->queued_bytes, 0u);
  ASSERT_TRUE(clients.push_client_event(tok('A'), "view", "v1", "dropped", nullptr));
  EXPECT_TRUE(client->queue.empty());
  // The frame goes out; the stream reports the loss, then new events follow.
  reader.channel->frame_written();
  io.restart();
  io.poll();
  ASSERT_TRUE(clients.push_client_event(tok('A'), "view", "v1", "after", nullptr));
  EXPECT_EQ(reader.take(io), std::string(kLagNoticeFrame) +
                                 frame_of(R"({"target":"view","id":"v1","event":"after","data":null})"));
  EXPECT_EQ(std::string(kLagNoticeFrame),
            "data: {\"message\":\"state_unknown\",\"reason\":\"event_lagged\",\"type\":\"connection.error\"}\n\n");

  // Closing the client ends the stream without what is still queued.
  reader.channel->writer_gone();  // (a writer that stalls is dropped too; here: a fresh stream)
  io.restart();
  io.poll();
  EXPECT_FALSE(client->stream_attached);
  auto reader2 = open_stream(io, clients, tok('A'));
  ASSERT_TRUE(reader2.channel);
  ASSERT_TRUE(clients.push_client_event(tok('A'), "view", "v1", "x", nullptr));
  ASSERT_TRUE(clients.push_client_event(tok('A'), "view", "v1", "y", nullptr));
  clients.close_all();
  io.restart();
  io.poll();
  EXPECT_EQ(reader2.take(io), "");
  EXPECT_TRUE(reader2.channel->finished());
}

// ---------------------------------------------------------------------------
// A scripted Main behind the host's bridge

using Respond = std::function<std::optional<std::pair<unsigned, std::string>>(http::request<http::string_body> const&)>;

struct SeenRequest {
  std::string target;
  std::string body;
};

asio::awaitable<void> serve_main(std::shared_ptr<mt::yamux::Session> mux, Respond respond,
                                 std::shared_ptr<std::vector<SeenRequest>> seen) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    auto stream = co_await mux->accept();
    if (!stream) co_return;
    auto s = std::make_shared<mt::yamux::Stream>(std::move(*stream));
    asio::co_spawn(
        s->get_executor(),
        [s, respond, seen]() -> asio::awaitable<void> {
          constexpr auto t = asio::as_tuple(asio::use_awaitable);
          boost::beast::flat_buffer buffer;
          http::request_parser<http::string_body> parser;
          auto [ec, n] = co_await http::async_read(*s, buffer, parser, t);
          if (ec) co_return;
          auto const& request = parser.get();
          seen->push_back({std::string(request.target()), request.body()});
          auto answer = respond(request);
          if (!answer) {
            std::array<char, 16> scratch{};
            co_await s->async_read_some(asio::buffer(scratch), t);
            co_return;
          }
          http::response<http::string_body> response{static_cast<http::status>(answer->first), 11};
          response.body() = answer->second;
          response.prepare_payload();
          co_await http::async_write(*s, response, t);
          s->shutdown_send();
        },
        asio::detached);
    (void)tuple;
  }
}

class Views : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("views-" + platform::crypto::uuid_v4());
    fs::create_directories(root);
    canonical = fs::canonical(root).string();
    make_host({});
  }
  //! The host over p1, open with its runtime live, made with a case's
  //! stand-ins.
  void make_host(HostStandIns stand_ins) {
    host = std::make_shared<HostState>(HostDescription{.instance_id = kInstance}, std::move(stand_ins));
    host->workspaces =
        core::WorkspaceRegistry::create(*core::Engine::create(kInstance, {core::Project{"p1", "P1", canonical}}));
    host->view_timings.release_timeout = std::chrono::milliseconds(300);
    // The project is open, the runtime is live.
    test_support::run_void_stepped(io, open_project());
    who = identity("p1", canonical);
    checkout = who.checkout_id;
    test_support::run_void_stepped(io, put_runtime(who, protocol::ResourcePhase::ready));
  }
  //! The host made again with a runtime that answers through `runtime`,
  //! which the case sets before anything calls it.
  void make_host_with_runtime() {
    HostStandIns stand_ins;
    stand_ins.runtime_method = [this](std::string scope_key, std::string method, json::array params,
                                      std::chrono::seconds limit) {
      return runtime(std::move(scope_key), std::move(method), std::move(params), limit);
    };
    make_host(std::move(stand_ins));
  }

  //! Files a compiler runtime in the project's engine, as the runtime start does.
  asio::awaitable<void> put_runtime(protocol::RuntimeIdentity identity, protocol::ResourcePhase phase) {
    auto access = co_await host->workspaces->workspace_for_project(identity.project_id);
    core::RuntimeRecord record;
    record.project_id = identity.project_id;
    record.identity = identity;
    record.phase = phase;
    access.engine().runtimes[protocol::execution_scope_key(identity)] = record;
  }

  std::optional<protocol::WorkspaceApiError> check_target(std::string token, protocol::RuntimeIdentity identity) {
    return test_support::run_stepped(io, check_view_command_target(*host, std::move(token), "v1", std::move(identity)));
  }

  void TearDown() override {
    stop.request_stop();
    if (peer) {
      io.restart();
      for (int i = 0; i < 200 && !session_done; ++i) io.run_one_for(std::chrono::milliseconds(10));
    }
    fs::remove_all(root);
  }

  asio::awaitable<void> open_project() {
    {
      auto scope = co_await host->workspaces->exclusive_scope();
      scope.engine().node_available = true;
    }
    auto access = co_await host->workspaces->workspace_for_project("p1");
    auto opened = core::ensure_project_workspace(access, [] { return std::string("c1"); });
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().code);
  }

  //! Main answers with `respond`; nullopt: never answers.
  void start_main(Respond respond) {
    peer.emplace(io, ws);
    auto [client, end] = mt::MainClient::create(io.get_executor());
    ASSERT_TRUE(host->main_bridge->install(client).has_value());
    auto router = std::make_shared<net::Router const>();
    asio::co_spawn(io, mt::run_transport_session(ws, router, stop.get_token(), std::move(end)),
                   [this](std::exception_ptr) { session_done = true; });
    asio::co_spawn(io, serve_main(peer->mux, std::move(respond), seen), asio::detached);
  }

  ViewRecord attach(std::string const& token, std::string const& id) {
    auto record = view(token, id, who);
    host->desktop_clients.views().insert(record);
    return record;
  }

  void register_owner(std::string const& token, std::uint32_t sender) {
    ASSERT_TRUE(test_support::run_stepped(io, host->desktop_clients.register_client(owner(token, sender, 1))));
  }

  asio::io_context io;
  fs::path root;
  std::string canonical;
  std::string checkout;
  RuntimeIdentity who;
  //! The runtime of a host made with `make_host_with_runtime`.
  RuntimeMethodService runtime;
  std::shared_ptr<HostState> host;
  transport_test::MemoryWebSocket ws{io.get_executor()};
  std::optional<transport_test::MemoryPeer> peer;
  std::stop_source stop;
  bool session_done = false;
  std::shared_ptr<std::vector<SeenRequest>> seen = std::make_shared<std::vector<SeenRequest>>();
};

std::pair<unsigned, std::string> answer(unsigned status, std::string body) { return {status, std::move(body)}; }

TEST_F(Views, MainViewRequestsChooseTheirPathAndMapAnswers) {
  start_main([](auto const& request) -> std::optional<std::pair<unsigned, std::string>> {
    auto const body = json::parse(request.body()).as_object();
    auto const op = std::string(body.at("op").as_string());
    if (op == "owned") return answer(409, R"({"error":"view_not_owned"})");
    if (op == "broken") return answer(500, "not json");
    // 16,385 bytes: one over the release limit.
    if (op == "tool.auth.release") return answer(200, "\"" + std::string(16'383, 'x') + "\"");
    return answer(200, R"({"ok":true})");
  });
  struct Case {
    char const* op;
    char const* path;
    char const* code;
  };
  for (auto const& c : {Case{"desktop.release", "/view/releases", "ok"}, Case{"Desktop.release", "/view/commands", "ok"},
                        Case{"desktop.update", "/view/commands", "ok"},
                        Case{"owned", "/view/commands", "view_not_owned"},
                        Case{"broken", "/view/commands", "main_view_request_failed"},
                        Case{"tool.auth.release", "/view/releases", "main_view_request_failed"}}) {
    seen->clear();
    auto got = test_support::run_stepped(io, request_main_view(*host, json::array{1, "a"}, "tok", c.op));
    EXPECT_EQ(got ? "ok" : got.error().code, c.code) << c.op;
    if (!got) {
      EXPECT_EQ(got.error().status, 400u) << c.op;
    }
    ASSERT_EQ(seen->size(), 1u) << c.op;
    EXPECT_EQ((*seen)[0].target, c.path) << c.op;
    EXPECT_EQ((*seen)[0].body, std::string(R"({"args":[1,"a"],"clientToken":"tok","op":")") + c.op + "\"}");
  }
}

TEST_F(Views, WithoutMainEveryViewRequestFails) {
  auto got = test_support::run_stepped(io, request_main_view(*host, {}, "tok", "desktop.release"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "main_view_request_failed");
}

TEST_F(Views, BootstrapCommitsCheckBeforeAndAfterMain) {
  register_owner(tok('O'), 1);
  auto record = attach(tok('O'), "v1");
  std::function<void()> during;
  start_main([&](auto const&) -> std::optional<std::pair<unsigned, std::string>> {
    if (during) during();
    return answer(200, "{}");
  });
  // A commit at the current revision stores the bootstrap.
  auto committed = test_support::run_stepped(io, commit_view_bootstrap(*host, record, json::parse(R"({"n":1})")));
  ASSERT_TRUE(committed);
  EXPECT_EQ(*committed, 1u);
  EXPECT_EQ(json::serialize(host->desktop_clients.view_by_id("v1")->bootstrap), R"({"n":1})");
  // A stale revision: refused, and Main is told what the table holds.
  seen->clear();
  auto stale = test_support::run_stepped(io, commit_view_bootstrap(*host, record, json::parse(R"({"n":2})")));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, "view_state_changed");
  EXPECT_EQ(stale.error().status, 409u);
  EXPECT_TRUE(seen->empty());  // refused before Main: the first check failed
  // Moved on while Main was told: Main gets the table's bootstrap again.
  auto current = *host->desktop_clients.view_by_id("v1");
  during = [&] { (void)view_set_bootstrap(*host, "v1", json::parse(R"({"n":"other"})")); };
  auto raced = test_support::run_stepped(io, commit_view_bootstrap(*host, current, json::parse(R"({"n":3})")));
  during = nullptr;
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().code, "view_state_changed");
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ(seen->back().body, R"({"args":["v1",{"n":"other"}],"clientToken":")" + tok('O') +
                                   R"(","op":"desktop.update"})");
  // Detached while Main was told.
  current = *host->desktop_clients.view_by_id("v1");
  during = [&] { host->desktop_clients.views().remove("v1"); };
  auto detached = test_support::run_stepped(io, commit_view_bootstrap(*host, current, json::object{}));
  during = nullptr;
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().code, "view_state_changed");
}

TEST_F(Views, RevisionsSaturateAndUnknownViewsAreNotFound) {
  register_owner(tok('O'), 1);
  auto record = attach(tok('O'), "v1");
  host->desktop_clients.views().find("v1")->revision = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(view_set_bootstrap(*host, "v1", json::object{{"a", 1}}));
  EXPECT_EQ(host->desktop_clients.view_by_id("v1")->revision, std::numeric_limits<std::uint64_t>::max());
  auto missing = view_set_bootstrap(*host, "nope", json::object{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "view_not_found");
  EXPECT_EQ(host->desktop_clients.views().size(), 1u);
  // A record whose token was cancelled is not attached, though still stored.
  auto copy = *host->desktop_clients.view_by_id("v1");
  EXPECT_TRUE(test_support::run_stepped(io, view_is_attached(*host, copy)));
  copy.cancel->set();
  EXPECT_FALSE(test_support::run_stepped(io, view_is_attached(*host, copy)));
  EXPECT_TRUE(host->desktop_clients.view_by_id("v1"));
}

TEST_F(Views, CommandTargetChecksInOrder) {
  register_owner(tok('O'), 1);
  attach(tok('O'), "v1");
  EXPECT_FALSE(check_target(tok('O'), who));
  auto other = who;
  other.project_id = "p9";
  EXPECT_EQ(check_target(tok('O'), other)->code, "project_not_found");
  auto epoch = who;
  epoch.epoch = 2;
  EXPECT_EQ(check_target(tok('O'), epoch)->code, "runtime_identity_mismatch");
  EXPECT_EQ(check_target(tok('X'), who)->code, "view_not_owned");
  // The runtime of the scope must be starting or ready in the engine.
  using protocol::ResourcePhase;
  for (auto phase : {ResourcePhase::stopping, ResourcePhase::stopped, ResourcePhase::failed, ResourcePhase::unknown}) {
    test_support::run_void_stepped(io, put_runtime(who, phase));
    EXPECT_EQ(check_target(tok('O'), who)->code, "runtime_identity_mismatch") << protocol::to_string(phase);
  }
  test_support::run_void_stepped(io, put_runtime(who, ResourcePhase::starting));
  EXPECT_FALSE(check_target(tok('O'), who));
  // Once the daemon stops, no runtime is a target any more.
  test_support::run_void_stepped(io, [](std::shared_ptr<HostState> h) -> asio::awaitable<void> {
    auto scope = co_await h->workspaces->exclusive_scope();
    scope.engine().stopping = true;
  }(host));
  EXPECT_EQ(check_target(tok('O'), who)->code, "runtime_identity_mismatch");
  test_support::run_void_stepped(io, [](std::shared_ptr<HostState> h) -> asio::awaitable<void> {
    auto scope = co_await h->workspaces->exclusive_scope();
    scope.engine().stopping = false;
  }(host));
  EXPECT_FALSE(check_target(tok('O'), who));
  host->workspaces->registered_state("p1")->operations.mutating = true;
  auto mutating = check_target(tok('O'), who);
  EXPECT_EQ(mutating->code, "project_mutating");
  EXPECT_EQ(mutating->status, 409u);
}

TEST_F(Views, NoticesPushTwoEventsToTheViewsClient) {
  register_owner(tok('O'), 1);
  auto record = attach(tok('O'), "v1");
  notify_view_closed(host->desktop_clients, record);
  notify_view_disconnected(host->desktop_clients, record);
  auto client = host->desktop_clients.resolve_client(tok('O'));
  // A built object, the identity inside it too: members in byte order.
  auto const data = R"({"identity":{"canonicalRoot":")" + canonical +
                    R"(","checkoutId":"c1","epoch":1,"projectId":"p1","resourceId":"simulator"},"viewId":"v1"})";
  std::vector<std::string> expected = {
      R"({"target":"view","id":"v1","event":"WorkspaceViewsClosed","data":)" + data + "}",
      R"({"target":"toolbar","id":"v1","event":"WorkspaceViewsClosed","data":)" + data + "}",
      R"({"target":"view","id":"v1","event":"WorkspaceViewsDisconnected","data":)" + data + "}",
      R"({"target":"toolbar","id":"v1","event":"WorkspaceViewsClosed","data":)" + data + "}",
  };
  EXPECT_EQ(std::vector<std::string>(client->queue.begin(), client->queue.end()), expected);
}

// ---------------------------------------------------------------------------
// Releases

//! A fake runtime that records each build cancel and what was already
//! released when it came.
struct CancelLog {
  std::vector<std::string> builds;
};

RuntimeMethodService fake_runtime(std::shared_ptr<CancelLog> log, std::function<void()> on_call = {}) {
  return [log, on_call](std::string, std::string method, json::array params,
                        std::chrono::seconds limit) -> asio::awaitable<ApiResult<json::value>> {
    EXPECT_EQ(method, "production.cancel");
    EXPECT_EQ(limit, std::chrono::seconds(120));
    log->builds.push_back(std::string(params.at(0).at("buildId").as_string()));
    if (on_call) on_call();
    co_return json::value(json::object{{"result", true}});
  };
}

std::shared_ptr<core::ToolbarJob> add_job(core::Toolbars& record, std::string id, std::string owner_token,
                                          std::string view_id, RuntimeIdentity who) {
  auto job = std::make_shared<core::ToolbarJob>();
  job->client_token = std::move(owner_token);
  job->view_id = std::move(view_id);
  job->identity = std::move(who);
  job->build_id = "build-" + id;
  record.jobs[id] = job;
  return job;
}

TEST_F(Views, ReplacedClientReleasesViewStateThenEachTokenInOrder) {
  make_host_with_runtime();
  register_owner(tok('O'), 1);
  attach(tok('O'), "v1");
  ASSERT_TRUE(test_support::run_stepped(io, host->desktop_clients.register_client(guest(tok('g'), 2, tok('O'), "v1"))));
  host->desktop_clients.channels()["c1"] = ChannelBinding{tok('g'), "v1", who, "c1"};
  host->desktop_clients.channels()["c2"] = ChannelBinding{tok('g'), "v1", who, "c2"};
  auto toolbars_record = toolbars::for_project(*host, "p1");
  auto leases = host->workspaces->get_or_create("p1")->devtools_leases;
  auto lease = std::make_shared<core::DevToolsLease>();
  lease->identity = who;
  lease->view_id = "v1";
  leases->leases[{protocol::execution_scope_key(who), "L1"}] = lease;
  toolbars_record->auth_sessions["s-owner"] = core::AuthSession{"p1", tok('O'), canonical};
  toolbars_record->auth_sessions["s-guest"] = core::AuthSession{"p1", tok('g'), canonical};
  toolbars_record->auth_sessions["s-view"] = core::AuthSession{"p1", tok('O'), canonical};
  auto view_binding = std::make_shared<core::ToolbarAuthBinding>();
  view_binding->session_id = "s-view";
  view_binding->auth_bound = true;
  toolbars_record->auth_bindings[{tok('O'), "v1"}] = view_binding;
  add_job(*toolbars_record, "guest", tok('g'), "v0", who);
  add_job(*toolbars_record, "owner", tok('O'), "v0", who);
  add_job(*toolbars_record, "view", tok('O'), "v1", who);
  auto log = std::make_shared<CancelLog>();
  std::vector<bool> lease_closed_at_call;
  runtime = fake_runtime(log, [&] { lease_closed_at_call.push_back(lease->is_cancelled()); });
  start_main([](auto const&) { return std::optional(answer(200, R"({"released":true})")); });

  auto replaced = test_support::run_stepped(io, host->desktop_clients.register_client(owner(tok('N'), 1, 2)));
  ASSERT_TRUE(replaced && replaced->replaced);
  EXPECT_EQ(replaced->replaced->channel_ids, (std::vector<std::string>{"c1", "c2"}));
  test_support::run_void_stepped(io, release_detached_resources(host, std::move(*replaced->replaced)));

  // The view's job first, then the owner's, then the guest's.
  EXPECT_EQ(log->builds, (std::vector<std::string>{"build-view", "build-owner", "build-guest"}));
  EXPECT_EQ(lease_closed_at_call, (std::vector<bool>{false, true, true}));
  EXPECT_TRUE(leases->leases.empty());
  EXPECT_TRUE(toolbars_record->jobs.empty());
  EXPECT_TRUE(toolbars_record->auth_sessions.empty());
  EXPECT_TRUE(toolbars_record->auth_bindings.empty());
  // The view's bound session is released at Main with the view; the
  // account sessions of the client and its guest are only forgotten: a
  // reloaded window keeps its login at Main. A flush of the project, which
  // runs after any flush the release began, sends nothing more.
  test_support::run_void_stepped(io, toolbars::flush_releases(host, toolbars_record));
  EXPECT_TRUE(toolbars_record->pending_releases.empty());
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ(seen->at(0).target, "/view/releases");
  auto const body = json::parse(seen->at(0).body);
  EXPECT_EQ(body.at("op"), "tool.auth.release");
  EXPECT_EQ(body.at("args"), json::parse(R"(["s-view"])"));
}

TEST_F(Views, SweepDrainsQueuedToolbarCallsUntilMainConfirmsThem) {
  host->operations = std::make_shared<core::Operations>(io.get_executor(), host->workspaces);
  auto answers = std::make_shared<int>(0);
  start_main([answers](auto const&) {
    ++*answers;
    return std::optional(answer(200, *answers == 1 ? R"({"released":false})" : R"({"released":true})"));
  });
  auto state = host->workspaces->registered_state("p1");
  queue_toolbar_call(*state->toolbars, "desktop.release", tok('O'), "v1");
  auto drained = [&](int expected) {
    return [&, expected] { return *answers == expected && state->retirement->permit.try_acquire().has_value(); };
  };
  // Refused: it stays queued for the next sweep.
  ProjectRetirement::sweep(host, io.get_executor());
  test_support::run_until(io, drained(1));
  ASSERT_EQ(*answers, 1);
  EXPECT_TRUE(has_queued_toolbar_calls(*state->toolbars));
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ(seen->at(0).target, "/view/releases");
  EXPECT_EQ(json::parse(seen->at(0).body), json::parse(R"({"args":["v1"],"clientToken":")" + tok('O') +
                                                       R"(","op":"desktop.release"})"));
  // Confirmed: gone, and the project was drained, not retired.
  ProjectRetirement::sweep(host, io.get_executor());
  test_support::run_until(io, drained(2));
  EXPECT_EQ(*answers, 2);
  EXPECT_FALSE(has_queued_toolbar_calls(*state->toolbars));
  EXPECT_EQ(host->workspaces->registered_state("p1"), state);
  EXPECT_FALSE(state->operations.closed);
}

TEST_F(Views, ReleaseViewAsksMainOnlyWhenItShould) {
  register_owner(tok('O'), 1);
  struct Case {
    char const* name;
    bool skip;
    std::optional<std::pair<unsigned, std::string>> main_answer;
    bool moved_root;
    bool released;
    std::size_t to_main;
  };
  std::vector<Case> const cases = {
      {"skipped", true, answer(200, R"({"released":true})"), false, true, 0},
      {"project moved", false, answer(200, R"({"released":true})"), true, false, 0},
      {"refused", false, answer(200, R"({"released":false})"), false, false, 1},
      {"silent", false, std::nullopt, false, false, 1},
      {"confirmed", false, answer(200, R"({"released":true})"), false, true, 1},
  };
  std::optional<std::pair<unsigned, std::string>> reply;
  start_main([&](auto const&) { return reply; });
  auto record = toolbars::for_project(*host, "p1");
  for (auto const& c : cases) {
    reply = c.main_answer;
    seen->clear();
    record->pending_releases.clear();
    auto v = attach(tok('O'), "v1");
    if (c.moved_root) v.identity.canonical_root = "/elsewhere";
    bool const released = test_support::run_stepped(io, release_view(host, v, c.skip));
    EXPECT_EQ(released, c.released) << c.name;
    EXPECT_EQ(seen->size(), c.to_main) << c.name;
    EXPECT_FALSE(host->desktop_clients.view_by_id("v1")) << c.name;
    bool const pending = record->is_release_pending({tok('O'), "desktop.release", "v1"});
    EXPECT_EQ(pending, c.to_main == 1 && !c.released) << c.name;
    if (c.to_main == 1) {
      EXPECT_EQ(seen->back().target, "/view/releases") << c.name;
    }
  }
  // What stayed pending goes out again with the next flush.
  record->queue_release({tok('O'), "desktop.release", "v1"});
  reply = answer(200, R"({"released":true})");
  seen->clear();
  test_support::run_void_stepped(io, toolbars::flush_releases(host, record));
  EXPECT_EQ(seen->size(), 1u);
  EXPECT_TRUE(record->pending_releases.empty());
}

TEST_F(Views, ReleasingAViewCancelsAJobOnceAndRevokesItsGuests) {
  make_host_with_runtime();
  register_owner(tok('O'), 1);
  auto v = attach(tok('O'), "v1");
  ASSERT_TRUE(test_support::run_stepped(io, host->desktop_clients.register_client(guest(tok('g'), 2, tok('O'), "v1"))));
  auto guest_stream = open_stream(io, host->desktop_clients, tok('g'));
  auto record = toolbars::for_project(*host, "p1");
  auto job = add_job(*record, "j", tok('O'), "v1", who);
  auto log = std::make_shared<CancelLog>();
  runtime = fake_runtime(log);
  // Two releases of the same job's build: one cancel is sent.
  auto first = test_support::run_stepped(io, toolbars::cancel_toolbar_build(host, job, "build-j"));
  auto second = test_support::run_stepped(io, toolbars::cancel_toolbar_build(host, job, "build-j"));
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(log->builds, std::vector<std::string>{"build-j"});
  // A channel of the guest: its revocation takes the binding, the release
  // still removes the channel.
  auto channel_id = host->channels.create(who, io.get_executor());
  ASSERT_TRUE(channel_id.has_value());
  host->desktop_clients.channels()[*channel_id] = ChannelBinding{tok('g'), "v1", who, *channel_id};
  test_support::run_stepped(io, release_view(host, v, true));
  EXPECT_EQ(host->channels.find(*channel_id), nullptr);
  EXPECT_TRUE(host->desktop_clients.channels().empty());
  EXPECT_EQ(log->builds, std::vector<std::string>{"build-j"});
  EXPECT_TRUE(job->cancel.is_cancelled());
  EXPECT_FALSE(host->desktop_clients.resolve_client(tok('g')));
  EXPECT_TRUE(host->desktop_clients.sender(2)->revoked);
  guest_stream.take(io);
  EXPECT_TRUE(guest_stream.channel->finished());
}

}  // namespace
}  // namespace workspace::host

namespace workspace::host {
namespace {

// A runtime that ends takes with it what the toolbars held for it, in every
// project, and nothing else; with nothing held it calls nobody.
TEST_F(Views, AnEndedRuntimeReleasesItsToolbarStateAndClosesItsViews) {
  make_host_with_runtime();
  // A second project, whose record may hold a job of p1's runtime.
  fs::create_directories(root / "p2");
  host->workspaces = core::WorkspaceRegistry::create(*core::Engine::create(
      kInstance, {core::Project{"p1", "P1", canonical}, core::Project{"p2", "P2", fs::canonical(root / "p2").string()}}));
  test_support::run_void_stepped(io, open_project());
  test_support::run_void_stepped(io, put_runtime(who, protocol::ResourcePhase::ready));
  ASSERT_EQ(toolbars::list_all(*host).size(), 1u);
  ASSERT_TRUE(host->workspaces->get_or_create("p2"));
  ASSERT_EQ(toolbars::list_all(*host).size(), 2u);
  auto log = std::make_shared<CancelLog>();
  runtime = fake_runtime(log);
  start_main([](auto const&) { return std::optional(answer(200, R"({"released":true})")); });
  register_owner(tok('O'), 1);
  auto const key = protocol::execution_scope_key(who);

  // Nothing held: nobody is called, nothing is told.
  test_support::run_void_stepped(io, toolbars::release_runtime_sessions(host, who));
  EXPECT_TRUE(log->builds.empty());
  EXPECT_TRUE(seen->empty());
  EXPECT_TRUE(host->desktop_clients.resolve_client(tok('O'))->queue.empty());

  attach(tok('O'), "v1");
  auto record = toolbars::for_project(*host, "p1");
  auto unbound = std::make_shared<core::ToolbarAuthBinding>();
  record->auth_bindings[{tok('O'), "v1"}] = unbound;
  auto with_build = add_job(*record, "j1", tok('O'), "v1", who);
  auto without_build = add_job(*record, "j2", tok('O'), "v1", who);
  without_build->build_id.reset();
  auto other = who;
  other.epoch = 2;
  // Another runtime's job of another view stays.
  auto kept = add_job(*record, "j3", tok('O'), "v2", other);
  // The identity's job held in another project's record.
  auto elsewhere = add_job(*toolbars::for_project(*host, "p2"), "j4", tok('O'), "v1", who);
  record->fingerprint_stops[key] = core::FingerprintStop{tok('O'), "v1"};
  auto const stop = record->fingerprint_stops[key].stop;
  record->previews["preview:" + key] = core::PreviewRecord{tok('O'), "f"};
  record->previews["preview:" + protocol::execution_scope_key(other)] = core::PreviewRecord{tok('O'), "g"};

  test_support::run_void_stepped(io, toolbars::release_runtime_sessions(host, who));

  std::sort(log->builds.begin(), log->builds.end());
  EXPECT_EQ(log->builds, (std::vector<std::string>{"build-j1", "build-j4"}));
  EXPECT_TRUE(with_build->cancel.is_cancelled());
  EXPECT_TRUE(without_build->cancel.is_cancelled());
  EXPECT_TRUE(elsewhere->cancel.is_cancelled());
  EXPECT_FALSE(kept->cancel.is_cancelled());
  EXPECT_EQ(record->jobs.size(), 1u);
  EXPECT_TRUE(record->jobs.contains("j3"));
  EXPECT_TRUE(toolbars::for_project(*host, "p2")->jobs.empty());
  // The fingerprint is told to stop; its entry stays for its own task.
  EXPECT_TRUE(stop->load());
  EXPECT_TRUE(record->fingerprint_stops.contains(key));
  EXPECT_FALSE(record->previews.contains("preview:" + key));
  EXPECT_TRUE(record->previews.contains("preview:" + protocol::execution_scope_key(other)));
  EXPECT_TRUE(record->auth_bindings.empty());
  // The view is closed and released at Main; no session was bound, so no
  // "tool.auth.release".
  EXPECT_FALSE(host->desktop_clients.view_by_id("v1"));
  std::vector<std::string> ops;
  for (auto const& request : *seen) ops.push_back(std::string(json::parse(request.body).at("op").as_string()));
  EXPECT_EQ(ops, std::vector<std::string>{"desktop.release"});
  auto const& queue = host->desktop_clients.resolve_client(tok('O'))->queue;
  ASSERT_FALSE(queue.empty());
  EXPECT_NE(queue.front().find(R"("event":"WorkspaceViewsClosed")"), std::string::npos) << queue.front();
  // A second cancel of the same job's build is not sent again.
  auto again = test_support::run_stepped(io, toolbars::cancel_toolbar_build(host, with_build, "build-j1"));
  EXPECT_FALSE(again.has_value());
  EXPECT_EQ(log->builds.size(), 2u);
}

}  // namespace
}  // namespace workspace::host
