// The phone's routes in process: the resource file route's checks in their
// order (name, lease, liveness, file, grant, permits, size) and its body,
// the LAN upgrade routes' choice of a session, and the app link's
// connection task against a session inbox the test reads itself. Sockets
// are in-memory stand-ins of the WebSocket layer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "support/memory_websocket.hpp"
#include "support/run_task.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/common/guard.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/debug_road/phone_routes.hpp"
#include "workspace/host/remote_debug/packages/packages.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"
#include "workspace/host/remote_debug/runtime/runtime.hpp"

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

using PhoneSocket = test_support::MemoryWebSocket;

// ---- pure checks -------------------------------------------------------------------

TEST(PhoneResourceName, NamesAndTheirLimits) {
  struct Row {
    std::string file;
    std::optional<std::string> name;
  };
  std::vector<Row> const rows = {
      {"code", "code"},
      {"functional", "functional"},
      {"lang.json", "lang.json"},
      {"remotedebug/app.js", "app.js"},
      {"remotedebug/" + std::string(256, 'a'), std::string(256, 'a')},
      {"remotedebug/" + std::string(257, 'a'), std::nullopt},
      {"remotedebug/.x", std::nullopt},
      {"remotedebug/", std::nullopt},
      {"remotedebug/a/b", std::nullopt},
      {"remotedebug/a\\b", std::nullopt},
      {"remotedebug/a b", std::nullopt},
      {"other", std::nullopt},
      {"Code", std::nullopt},
      {"", std::nullopt},
      {std::string(513, 'c'), std::nullopt},
  };
  for (auto const& row : rows) EXPECT_EQ(phone_resource_name(row.file), row.name) << row.file.substr(0, 40);
}

TEST(PhoneResourceGrant, WhereEachNameTakesItsGrantFrom) {
  std::string const grant(43, 'G');
  std::string const wrong(43, 'H');
  std::string const q = "grant=" + grant;
  using Q = std::optional<std::string_view>;
  struct Row {
    char const* name;
    std::optional<std::string> resource_grant;
    Q query;
    Q header;
    bool accepted;
  };
  std::string const with_other = q + "&x=1";
  std::string const wrong_q = "grant=" + wrong;
  std::string const control = std::string(42, 'G') + "\x01";
  // Rows hold views: what they view is named here, so that it outlives them.
  std::string const short_grant = grant.substr(1);
  std::vector<Row> const rows = {
      {"code", grant, std::nullopt, grant, true},
      {"code", grant, q, grant, false},
      {"code", grant, q, std::nullopt, false},
      {"code", grant, std::nullopt, wrong, false},
      {"code", grant, std::nullopt, short_grant, false},
      {"code", grant, std::nullopt, control, false},
      {"functional", grant, q, wrong, false},
      {"functional", grant, q, std::nullopt, true},
      {"functional", grant, wrong_q, grant, true},
      {"functional", grant, std::nullopt, control, false},
      {"lang.json", grant, std::nullopt, grant, false},
      {"lang.json", grant, q, std::nullopt, true},
      {"lang.json", grant, with_other, std::nullopt, false},
      {"lang.json", grant, Q("x=1"), std::nullopt, false},
      {"app.js", grant, q, grant, false},
      {"app.js", std::nullopt, std::nullopt, std::nullopt, true},
      {"app.js", std::nullopt, Q("grant=x"), std::nullopt, false},
      {"app.js", std::nullopt, Q(""), std::nullopt, false},
      {"lang.json", std::string("a+b"), Q("grant=a%2Bb"), std::nullopt, false},
  };
  for (auto const& row : rows) {
    EXPECT_EQ(resource_grant_presented(row.name, row.resource_grant, row.query, row.header), row.accepted)
        << row.name << " query=" << std::string(row.query.value_or("<none>")).substr(0, 60)
        << " header=" << (row.header ? "yes" : "no");
  }
}

TEST(PhoneLanToken, QueryRules) {
  struct Row {
    std::optional<std::string_view> query;
    std::optional<std::string> token;
  };
  std::string const long_token(128, 'a');
  std::string const too_long = "token=" + std::string(129, 'a');
  std::string const exact = "token=" + long_token;
  std::vector<Row> const rows = {
      {"token=abc_123", "abc_123"},
      {"x=1&token=abc", "abc"},
      {"token=abc&x=1", "abc"},
      {exact, long_token},
      {too_long, std::nullopt},
      {"token=a-b", std::nullopt},
      {"token=", std::nullopt},
      {"x=1", std::nullopt},
      {"token=A&token=A", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"token=%zz", std::nullopt},
  };
  for (auto const& row : rows) {
    EXPECT_EQ(lan_query_token(row.query), row.token) << std::string(row.query.value_or("<none>")).substr(0, 40);
  }
}

TEST(PhoneAppConnection, IdsGrowAndSkipZeroAfterTheWrap) {
  rd::DebugSession session;
  EXPECT_EQ(next_app_connection_id(session), 1u);
  EXPECT_EQ(next_app_connection_id(session), 2u);
  session.app_connections = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(next_app_connection_id(session), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(next_app_connection_id(session), 1u);
}

// ---- the host with one project, its runtime, a lease and a LAN session ---------------

class PhoneRoutes : public ::testing::Test {
 public:
  void SetUp() override {
    project = platform::crypto::uuid_v4();
    root = fs::temp_directory_path() / ("phone-routes-" + platform::crypto::uuid_v4());
    fs::create_directories(root / "p");
    canonical = fs::canonical(root / "p").string();
    host = std::make_shared<HostState>(HostDescription{
        .identity = std::make_shared<GuardIdentity>(GuardIdentity{.host_authority = "127.0.0.1:4321"}),
        .instance_id = "instance"});
    host->workspaces =
        core::WorkspaceRegistry::create(*core::Engine::create("instance", {core::Project{project, "P", canonical}}));
    test_support::run_void(io, open_project());
    set_phase(ResourcePhase::ready);
    record = *host->remote_debug.debug_entry(who());
    auto registration = std::make_shared<rd::RuntimeRegistration>();
    lease = std::make_shared<rd::ResourceLease>();
    lease->lease_id = platform::crypto::uuid_v4();
    lease->directory = root / "lease";
    fs::create_directories(lease->directory);
    auto described = std::make_shared<rd::DebugProjectRecord>();
    described->identity = who();
    lease->project = described;
    registration->lease = lease;
    record->runtime_handle = registration;
    add_file("code", "code-bytes", grant);
    add_file("functional", "functional-bytes", grant);
    add_file("lang.json", R"({"a":1})", grant3);
    add_file("remotedebug/app.js", "app", std::nullopt);
  }
  void TearDown() override {
    io.restart();
    io.poll();
    fs::remove_all(root);
  }

  asio::awaitable<void> open_project() {
    {
      auto scope = co_await host->workspaces->exclusive_scope();
      scope.engine().node_available = true;
    }
    auto access = co_await host->workspaces->workspace_for_project(project);
    EXPECT_TRUE(core::ensure_project_workspace(access, [] { return std::string("c1"); }).has_value());
  }
  RuntimeIdentity who() { return {project, "c1", ResourceKind::compiler, 1, canonical}; }
  void set_phase(ResourcePhase phase) {
    auto& runtime = host->workspaces->registered_state(project)->engine.runtimes[protocol::execution_scope_key(who())];
    runtime.project_id = project;
    runtime.identity = who();
    runtime.phase = phase;
  }
  std::shared_ptr<rd::PackageResource const> add_file(std::string const& name, std::string const& content,
                                                      std::optional<std::string> resource_grant) {
    auto path = lease->directory / ("f-" + platform::crypto::uuid_v4());
    std::ofstream(path, std::ios::binary) << content;
    auto resource = std::make_shared<rd::PackageResource>();
    resource->name = name.starts_with("remotedebug/") ? name.substr(12) : name;
    resource->path = path.string();
    resource->file = rd::PackageFile{platform::crypto::sha256_hex(content), static_cast<std::uint32_t>(content.size())};
    resource->grant = std::move(resource_grant);
    resource->content_type = "application/octet-stream";
    std::shared_ptr<rd::PackageResource const> shared = resource;
    test_support::run_void(io, rd::register_package_resource(lease, shared));
    return shared;
  }

  net::Request resource_request(std::string const& file, std::string const& query = "",
                                std::optional<std::string> header = std::nullopt, std::string method = "GET",
                                std::optional<std::string> project_text = std::nullopt,
                                std::optional<std::string> lease_text = std::nullopt) {
    auto const p = project_text.value_or(project);
    auto const l = lease_text.value_or(lease->lease_id);
    net::Request request(method, "/" + p + "/remote-debug/resources/" + l + "/" + file + query);
    request.set_path_params({{"project_id", p}, {"lease_id", l}, {"file", file}});
    if (header) request.headers().add("X-RemoteDWEM-Capability", *header);
    return request;
  }
  net::Response serve(net::Request request) {
    return test_support::run_stepped(io, serve_remote_debug_resource(host, request));
  }
  //! The whole body, or none when it ended with an error.
  std::optional<std::string> body_of(net::Response& response) {
    auto* stream = std::get_if<net::StreamBody>(&response.body);
    if (stream == nullptr) return std::nullopt;
    std::string out;
    for (;;) {
      auto piece = test_support::run_stepped(io, stream->next());
      if (!piece) return std::nullopt;
      if (piece->empty()) return out;
      out += *piece;
    }
  }
  static std::string error_of(net::Response const& response) {
    auto const* text = response.text_body();
    if (!text) return "";
    return std::string(json::parse(*text).as_object().at("error").as_string());
  }

  std::shared_ptr<rd::DebugSession> add_lan_session(std::string lan_token) {
    auto session = std::make_shared<rd::DebugSession>();
    session->status = std::make_shared<rd::PublishedStatusCell>();
    session->status->value.transport = "lan";
    session->lan_token = std::move(lan_token);
    record->session = session;
    return session;
  }
  static net::Request upgrade(std::string target, std::optional<std::string> project_text = std::nullopt) {
    net::Request request("GET", std::move(target));
    if (project_text) request.set_path_params({{"project_id", *project_text}});
    request.headers().add("Connection", "Upgrade");
    request.headers().add("Upgrade", "websocket");
    request.headers().add("Sec-WebSocket-Version", "13");
    request.headers().add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    return request;
  }
  net::Response project_upgrade(std::string const& project_text) {
    auto request = upgrade("/" + project_text + "/lan", project_text);
    return test_support::run_stepped(io, handle_lan_project_upgrade(host, request));
  }
  net::Response token_upgrade(std::string const& query) {
    auto request = upgrade("/?" + query);
    return test_support::run_stepped(io, handle_lan_token_upgrade(host, request));
  }

  asio::io_context io;
  std::string project;
  fs::path root;
  std::string canonical;
  std::shared_ptr<HostState> host;
  std::shared_ptr<rd::RuntimeRecord> record;
  std::shared_ptr<rd::ResourceLease> lease;
  std::string const grant = std::string(22, 'g') + std::string(21, '_');
  std::string const grant3 = "lang-grant_3";
};

TEST_F(PhoneRoutes, ServesAGrantedFileWithItsHeadInOrder) {
  for (std::string const method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    auto response = serve(resource_request("code", "", grant, method));
    ASSERT_EQ(response.status, 200u) << error_of(response);
    std::vector<std::string> names;
    for (auto const& field : response.headers) names.push_back(field.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Content-Length", "X-Content-SHA256", "Cache-Control"}));
    EXPECT_EQ(response.headers.find("Content-Length").value_or(""), "10");
    EXPECT_EQ(response.headers.find("X-Content-SHA256").value_or(""), platform::crypto::sha256_hex("code-bytes"));
    EXPECT_EQ(response.headers.find("Cache-Control").value_or(""), "no-store");
    auto* stream = std::get_if<net::StreamBody>(&response.body);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->length, 10u);
    EXPECT_EQ(lease->downloads.taken(), 1u) << "the answer holds its permit";
    if (std::string(method) == "GET") {
      EXPECT_EQ(body_of(response), "code-bytes");
    }
    response.body = std::string();
    EXPECT_EQ(lease->downloads.taken(), 0u) << "given back once the body is gone";
  }
}

TEST_F(PhoneRoutes, RefusalsNeverTellWhichCheckFailed) {
  auto const other_uuid = platform::crypto::uuid_v4();
  std::string hex32 = project;
  std::erase(hex32, '-');
  struct Row {
    char const* name;
    net::Request request;
    unsigned status;
    char const* code;
  };
  std::vector<Row> rows;
  rows.push_back({"POST", resource_request("code", "", grant, "POST"), 404, "not_found"});
  rows.push_back({"project not a UUID", resource_request("code", "", grant, "GET", "p1"), 404, "not_found"});
  rows.push_back({"lease not a UUID", resource_request("code", "", grant, "GET", std::nullopt, "x"), 404, "not_found"});
  rows.push_back({"unknown lease", resource_request("code", "", grant, "GET", std::nullopt, other_uuid), 404,
                  "not_found"});
  rows.push_back({"project in another spelling", resource_request("code", "", grant, "GET", hex32), 404, "not_found"});
  rows.push_back({"unknown name", resource_request("other", "", grant), 404, "not_found"});
  rows.push_back({"unregistered name", resource_request("remotedebug/none.js"), 404, "not_found"});
  rows.push_back({"wrong grant", resource_request("code", "", std::string(43, 'x')), 404, "not_found"});
  rows.push_back({"code by query", resource_request("code", "?grant=" + grant), 404, "not_found"});
  rows.push_back({"functional by query", resource_request("functional", "?grant=" + grant), 200, ""});
  rows.push_back({"lang.json by query", resource_request("lang.json", "?grant=" + grant3), 200, ""});
  rows.push_back({"no grant, a query", resource_request("remotedebug/app.js", "?a=1"), 404, "not_found"});
  rows.push_back({"no grant, no query", resource_request("remotedebug/app.js"), 200, ""});
  for (auto& row : rows) {
    auto response = serve(std::move(row.request));
    EXPECT_EQ(response.status, row.status) << row.name;
    if (row.status != 200) {
      EXPECT_EQ(error_of(response), row.code) << row.name;
    }
    // No refusal names a check.
    if (auto const* text = response.text_body()) {
      EXPECT_EQ(json::parse(*text).as_object().size(), 1u) << row.name;
    }
  }
}

TEST_F(PhoneRoutes, RevocationAndLivenessAnswerGone) {
  auto code = lease->files.at("code");
  {
    auto response = serve(resource_request("code", "", grant));
    ASSERT_EQ(response.status, 200u);
    code->token.request_stop();
    EXPECT_EQ(body_of(response), std::nullopt) << "a running body ends at its next piece";
  }
  EXPECT_EQ(error_of(serve(resource_request("code", "", grant))), "resource_revoked");
  EXPECT_EQ(serve(resource_request("code", "", grant)).status, 410u);
  // The runtime going away: 410 although the lease is still registered.
  set_phase(ResourcePhase::stopping);
  EXPECT_EQ(error_of(serve(resource_request("functional", "?grant=" + grant))), "resource_revoked");
  set_phase(ResourcePhase::ready);
  EXPECT_EQ(serve(resource_request("functional", "?grant=" + grant)).status, 200u);
  // A file whose size changed on disk.
  std::ofstream(lease->files.at("functional")->path, std::ios::binary | std::ios::app) << "more";
  EXPECT_EQ(error_of(serve(resource_request("functional", "?grant=" + grant))), "not_found");
  EXPECT_EQ(lease->downloads.taken(), 0u) << "the permit went back with the refusal";
  // The lease revoked: it is no longer found.
  lease->token.request_stop();
  EXPECT_EQ(error_of(serve(resource_request("lang.json", "?grant=" + grant3))), "not_found");
}

TEST_F(PhoneRoutes, SixteenDownloadsAtOnceThenBusy) {
  std::vector<net::Response> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(serve(resource_request("remotedebug/app.js")));
    ASSERT_EQ(held.back().status, 200u);
  }
  auto busy = serve(resource_request("remotedebug/app.js"));
  EXPECT_EQ(busy.status, 429u);
  EXPECT_EQ(error_of(busy), "resource_busy");
  // One body read to its end gives its permit back.
  EXPECT_EQ(body_of(held.front()), "app");
  EXPECT_EQ(serve(resource_request("remotedebug/app.js", "", std::nullopt, "HEAD")).status, 200u);
}

TEST_F(PhoneRoutes, LanUpgradeFindsExactlyOneLiveSession) {
  auto const token = std::string("cloud_session_1");
  std::string braced = "{" + project + "}";
  EXPECT_EQ(project_upgrade(project).status, 410u) << "no session yet";
  EXPECT_EQ(project_upgrade(braced).status, 410u) << "a UUID, but no session under that text";
  EXPECT_EQ(project_upgrade("p1").status, 404u);
  auto session = add_lan_session(token);
  EXPECT_TRUE(project_upgrade(project).is_websocket());
  EXPECT_EQ(project_upgrade(braced).status, 410u) << "the slot table is keyed by the text as given";
  EXPECT_TRUE(token_upgrade("x=1&token=" + token).is_websocket());
  EXPECT_EQ(token_upgrade("token=cloud_session_2").status, 404u);
  EXPECT_EQ(token_upgrade("token=" + token + "&token=" + token).status, 404u);
  // Liveness: the runtime stopping answers 410 on both routes.
  set_phase(ResourcePhase::stopping);
  EXPECT_EQ(error_of(project_upgrade(project)), "runtime_unavailable");
  EXPECT_EQ(error_of(token_upgrade("token=" + token)), "runtime_unavailable");
  set_phase(ResourcePhase::ready);
  // A session of another transport does not count.
  session->status->value.transport = "mqtt";
  EXPECT_EQ(error_of(project_upgrade(project)), "runtime_unavailable");
  EXPECT_EQ(error_of(token_upgrade("token=" + token)), "not_found");
  session->status->value.transport = "lan";
  session->token.request_stop();
  EXPECT_EQ(project_upgrade(project).status, 410u) << "a closed session takes no link";
  // Not a WebSocket upgrade: the socket layer's own refusal.
  net::Request plain("GET", "/" + project + "/lan");
  plain.set_path_params({{"project_id", project}});
  EXPECT_EQ(test_support::run_stepped(io, handle_lan_project_upgrade(host, plain)).status, 400u);
}

// ---- the app link's connection task --------------------------------------------------

class PhoneAppLink : public ::testing::Test {
 public:
  void SetUp() override {
    session = std::make_shared<rd::DebugSession>();
    session->status = std::make_shared<rd::PublishedStatusCell>();
    session->status->value.transport = "lan";
  }
  //! Starts the link on `socket`; `ended` is set when it returns.
  void start(PhoneSocket& socket, bool& ended) {
    asio::co_spawn(
        io,
        [](std::shared_ptr<rd::DebugSession> s, PhoneSocket* ws, bool* done) -> asio::awaitable<void> {
          co_await accept_lan_app_websocket(std::move(s), *ws);
          *done = true;
        }(session, &socket, &ended),
        asio::detached);
    settle();
  }
  //! Starts the link on `socket` and accepts its attach.
  rd::AppLinkAttach start_attached(PhoneSocket& socket, bool& ended) {
    start(socket, ended);
    auto commands = drain();
    auto attach = std::move(std::get<rd::AppLinkAttach>(commands.at(0)));
    attach.ack.accept();
    settle();
    return attach;
  }
  void settle() {
    io.restart();
    for (int i = 0; i < 50; ++i) io.poll();
  }
  std::vector<rd::SessionCommand> drain() {
    std::vector<rd::SessionCommand> out;
    while (auto command = session->inbox->pop()) out.push_back(std::move(*command));
    return out;
  }

  asio::io_context io;
  std::shared_ptr<rd::DebugSession> session;
};

TEST_F(PhoneAppLink, RefusedAttachEndsWithoutAClose) {
  PhoneSocket socket;
  bool ended = false;
  start(socket, ended);
  auto commands = drain();
  ASSERT_EQ(commands.size(), 1u);
  auto& attach = std::get<rd::AppLinkAttach>(commands[0]);
  EXPECT_EQ(attach.link_id, 1u);
  attach.ack.refuse(std::string(rd::kPeerBusy));
  settle();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(drain().empty()) << "no AppLinkClosed for a link never attached";
}

TEST_F(PhoneAppLink, RelaysBothWaysAndClosesOnceAttached) {
  struct Row {
    char const* name;
    std::function<void(PhoneSocket&)> end;
    std::size_t frames;
  };
  std::vector<Row> const rows = {
      {"frame at the limit, then a binary frame",
       [](PhoneSocket& s) {
         s.feed(std::string(kLanFrameLimitBytes, 'a'));
         s.feed("bin", net::MessageKind::binary);
       },
       1},
      {"frame one byte over the limit", [](PhoneSocket& s) { s.feed(std::string(kLanFrameLimitBytes + 1, 'a')); }, 0},
      {"peer gone", [](PhoneSocket& s) { s.hang_up(); }, 0},
  };
  std::uint64_t previous_id = 0;
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    PhoneSocket socket;
    bool ended = false;
    start(socket, ended);
    auto commands = drain();
    ASSERT_EQ(commands.size(), 1u);
    auto attach = std::move(std::get<rd::AppLinkAttach>(commands[0]));
    EXPECT_GT(attach.link_id, previous_id) << "a later link of the session gets a larger id";
    previous_id = attach.link_id;
    attach.ack.accept();
    settle();
    // The session's packet reaches the socket; a socket write confirms no
    // delivery to the app, so its reply closes without a value.
    auto ack = std::make_shared<rd::TransportSendAck>();
    EXPECT_EQ(attach.outbound.send_text("to-app", nullptr, ack), std::nullopt);
    settle();
    ASSERT_EQ(socket.written, (std::vector<std::string>{"to-app"}));
    EXPECT_EQ(ack->result, rd::SendAckResult::closed());
    row.end(socket);
    settle();
    EXPECT_TRUE(ended);
    commands = drain();
    ASSERT_EQ(commands.size(), row.frames + 1);
    for (std::size_t i = 0; i < row.frames; ++i) {
      auto& frame = std::get<rd::AppFrame>(commands[i]);
      EXPECT_EQ(frame.link_id, attach.link_id);
      EXPECT_EQ(frame.permits.count(), frame.text.size()) << "each frame carries its bytes' permits";
    }
    EXPECT_EQ(std::get<rd::AppLinkClosed>(commands.back()).link_id, attach.link_id);
  }
}

TEST_F(PhoneAppLink, AFrameBeyondTheBudgetEndsTheLinkInsteadOfWaiting) {
  PhoneSocket socket;
  bool ended = false;
  auto attach = start_attached(socket, ended);
  // The stub session holds every frame's permits: 32 frames of 2 MiB fill
  // the 64 MiB budget; one byte more does not fit.
  std::vector<rd::SessionCommand> held;
  for (int i = 0; i < 32; ++i) {
    socket.feed(std::string(kLanFrameLimitBytes, 'b'));
    settle();
    for (auto& command : drain()) held.push_back(std::move(command));
  }
  EXPECT_EQ(held.size(), 32u);
  EXPECT_FALSE(ended);
  socket.feed("x");
  settle();
  EXPECT_TRUE(ended);
  auto commands = drain();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<rd::AppLinkClosed>(commands[0]));
}

TEST_F(PhoneAppLink, SessionStopAndFailedWriteEndTheLink) {
  for (bool const stop : {true, false}) {
    SCOPED_TRACE(stop ? "session stopped" : "write failed");
    SetUp();
    PhoneSocket socket;
    bool ended = false;
    start(socket, ended);
    auto commands = drain();
    auto attach = std::move(std::get<rd::AppLinkAttach>(commands[0]));
    attach.ack.accept();
    settle();
    if (stop) {
      session->token.request_stop();
    } else {
      socket.mode = PhoneSocket::WriteMode::fail;
      auto ack = std::make_shared<rd::TransportSendAck>();
      (void)attach.outbound.send_text("lost", nullptr, ack);
      settle();
      EXPECT_EQ(ack->result, rd::SendAckResult::closed());
    }
    settle();
    EXPECT_TRUE(ended);
    commands = drain();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<rd::AppLinkClosed>(commands[0]));
  }
}

TEST_F(PhoneAppLink, AWriteToAPhoneThatStoppedReadingEndsWithTheSession) {
  PhoneSocket socket;
  bool ended = false;
  auto attach = start_attached(socket, ended);
  // The phone reads nothing more: the write never finishes on its own.
  socket.mode = PhoneSocket::WriteMode::hang;
  auto ack = std::make_shared<rd::TransportSendAck>();
  EXPECT_EQ(attach.outbound.send_text("stuck", nullptr, ack), std::nullopt);
  settle();
  EXPECT_FALSE(ended);
  EXPECT_FALSE(ack->result.has_value());
  // The packet being written still holds its bytes: the queue takes no
  // more than the rest of its budget.
  EXPECT_EQ(attach.outbound.send_text(std::string(rd::kTransportQueueBytes - 4, 'x')), std::string(rd::kBackpressure));
  EXPECT_EQ(attach.outbound.send_text(std::string(rd::kTransportQueueBytes - 5, 'x')), std::nullopt);
  session->token.request_stop();
  settle();
  EXPECT_TRUE(ended);
  EXPECT_EQ(ack->result, rd::SendAckResult::closed()) << "the packet was never written";
  auto commands = drain();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<rd::AppLinkClosed>(commands[0]));
}

TEST(PhoneLanSocket, WritesHaveALimit) {
  // A phone that stops reading cannot hold its connection past the limit.
  auto const settings = lan_websocket_settings();
  ASSERT_TRUE(settings.write_timeout.has_value());
  EXPECT_EQ(*settings.write_timeout, std::chrono::duration_cast<std::chrono::milliseconds>(kLanWriteLimit));
}

}  // namespace
}  // namespace workspace::host
