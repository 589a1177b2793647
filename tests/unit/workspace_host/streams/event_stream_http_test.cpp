// The workspace event stream and the compiler-log page over loopback HTTP:
// a host state built by hand, a router of the two routes, and a client that
// reads the raw response bytes. Time moves only through a `ManualClock`.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <array>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/net/router.hpp"
#include "platform/net/server.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/compiler_routes/compiler_log_route.hpp"
#include "workspace/host/streams/compiler_sse.hpp"
#include "workspace/host/streams/event_stream_route.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/daemon/host_start.hpp"
#include "support/captured_stderr.hpp"

namespace {

namespace asio = boost::asio;
namespace core = workspace::core;
namespace host = workspace::host;
namespace net = platform::net;
namespace fs = std::filesystem;
namespace json = boost::json;
using asio::ip::tcp;

std::string tok(char c) { return std::string(16, c); }

class EventsHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::temp_directory_path() / ("wt_evhttp_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "p1");
    fs::create_directories(dir / "data");
    dir_ = fs::canonical(dir);
    auto sse_log = std::make_shared<host::CompilerSseLog>(platform::fs::UniqueFd(
        ::open((dir_ / "data" / "compiler-sse.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)));
    state_ = std::make_shared<host::HostState>(
        host::HostDescription{.instance_id = "inst",
                              .compiler_sse_log = std::move(sse_log),
                              .compiler_log = core::CompilerLogSettings{dir_ / "data", 4096}});
    state_->workspaces = core::WorkspaceRegistry::create(
        *core::Engine::create("inst", {{"p1", "P1", (dir_ / "p1").string()}, {"p2", "P2", (dir_ / "p1").string()}}));
    state_->event_stream_clock = clock_;
    auto handlers = host::event_stream_route_handlers(state_);
    for (auto& handler : host::compiler_log_route_handlers(state_, pool_)) handlers.push_back(std::move(handler));
    auto router = std::make_shared<net::Router>();
    for (auto const& h : handlers) router->route(h.method, h.pattern, h.handler);
    server_ = std::move(*net::HttpServer::start(io_.get_executor(), std::shared_ptr<net::Router const>(router)));
    run([this]() -> asio::awaitable<void> {
      auto access = co_await state_->workspaces->workspace_for_project("p1");
      auto opened = core::ensure_project_workspace(access, [] { return std::string("c1"); });
      EXPECT_TRUE(opened);
      if (opened) snapshot_ = *opened;
      host::ClientRegistration first{tok('O'), "inst", 1, 1, host::ClientRole::owner, 1, {}, {}};
      auto registered = co_await state_->desktop_clients.register_client(std::move(first));
      EXPECT_TRUE(registered);
      host::ClientRegistration second{tok('P'), "inst", 2, 1, host::ClientRole::owner, 1, {}, {}};
      registered = co_await state_->desktop_clients.register_client(std::move(second));
      EXPECT_TRUE(registered);
    });
  }
  void TearDown() override {
    state_->shutting_down = true;
    host::wake_event_followers(*state_);
    server_.reset();
    settle();
    fs::remove_all(dir_);
  }

  // Runs `body` to its end; the listener keeps the io_context busy, so the
  // loop stops at the task's end rather than when nothing is left.
  template <class F>
  void run(F body) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io_, body(), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    io_.restart();
    while (!done) io_.run_one();
    if (failure) std::rethrow_exception(failure);
  }
  // Loopback I/O completes at once; a few rounds let every step of it run.
  void settle() {
    for (int i = 0; i < 10; ++i) {
      io_.restart();
      io_.poll();
    }
  }

  // One connection with a request sent; its bytes are read as they come.
  struct Client {
    explicit Client(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    std::string bytes;
    bool closed = false;
  };
  std::shared_ptr<Client> get(std::string const& target, std::optional<std::string> client_token) {
    auto client = send(target, std::move(client_token));
    settle();
    return client;
  }
  //! The request on its way; nothing of it has run yet.
  std::shared_ptr<Client> send(std::string const& target, std::optional<std::string> client_token) {
    auto client = std::make_shared<Client>(io_);
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (client_token) request += "x-workspace-client: " + *client_token + "\r\n";
    request += "\r\n";
    asio::co_spawn(io_, pump(client, request, server_->local_endpoint()), asio::detached);
    return client;
  }
  static asio::awaitable<void> pump(std::shared_ptr<Client> client, std::string request, tcp::endpoint to) {
    co_await client->socket.async_connect(to, asio::use_awaitable);
    co_await asio::async_write(client->socket, asio::buffer(request), asio::use_awaitable);
    std::array<char, 4096> buffer{};
    for (;;) {
      auto [ec, n] = co_await client->socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      client->bytes.append(buffer.data(), n);
      if (ec) break;
    }
    client->closed = true;
  }
  // The body of a chunked stream read so far: the chunks' payloads joined.
  static std::string chunks(std::string const& bytes) {
    auto at = bytes.find("\r\n\r\n");
    if (at == std::string::npos) return {};
    std::string out;
    std::size_t pos = at + 4;
    while (pos < bytes.size()) {
      auto line_end = bytes.find("\r\n", pos);
      if (line_end == std::string::npos) break;
      auto const size = std::stoul(bytes.substr(pos, line_end - pos), nullptr, 16);
      if (line_end + 2 + size > bytes.size()) break;
      out += bytes.substr(line_end + 2, size);
      pos = line_end + 2 + size + 2;
    }
    return out;
  }
  static std::string status_line(std::string const& bytes) { return bytes.substr(0, bytes.find("\r\n")); }
  static std::string plain_body(std::string const& bytes) {
    auto at = bytes.find("\r\n\r\n");
    return at == std::string::npos ? "" : bytes.substr(at + 4);
  }
  void publish(std::string kind, std::string body) {
    run([&]() -> asio::awaitable<void> {
      auto access = co_await state_->workspaces->workspace_for_project("p1");
      EXPECT_TRUE(access.engine().publish_runtime_event("p1", kind, body));
    });
    settle();
  }

  asio::io_context io_;
  platform::BlockingPool pool_{1, "test-pool"};
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  fs::path dir_;
  std::shared_ptr<host::HostState> state_;
  std::unique_ptr<net::HttpServer> server_;
  core::Snapshot snapshot_;
};

TEST_F(EventsHttp, KeepAlivesFollowTenQuietSeconds) {
  auto const start = clock_->now();
  auto stream = get("/api/v1/workspaces/p1/events?afterSeq=" + std::to_string(snapshot_.seq), tok('O'));
  settle();
  ASSERT_EQ(status_line(stream->bytes), "HTTP/1.1 200 OK") << stream->bytes;
  EXPECT_EQ(chunks(stream->bytes), "") << "nothing was missed";
  ASSERT_EQ(clock_->next_deadline(), start + std::chrono::seconds(10));
  clock_->advance(std::chrono::milliseconds(9'999));
  settle();
  EXPECT_EQ(chunks(stream->bytes), "");
  clock_->advance(std::chrono::milliseconds(1));
  settle();
  EXPECT_EQ(chunks(stream->bytes), ":\n\n");
  // The next one is due ten seconds after the last frame, event or keep-alive.
  EXPECT_EQ(clock_->next_deadline(), start + std::chrono::seconds(20));
  clock_->advance(std::chrono::seconds(4));
  publish("custom", "{}");
  settle();
  EXPECT_TRUE(chunks(stream->bytes).ends_with("\n\n"));
  EXPECT_NE(chunks(stream->bytes).find("event: custom\n"), std::string::npos);
  EXPECT_EQ(clock_->next_deadline(), start + std::chrono::seconds(24));
}

TEST_F(EventsHttp, RefusalsComeInTheirOrder) {
  // A guest of a registered owner is refused like an unknown token.
  workspace::protocol::RuntimeIdentity who{"p1", "c1", workspace::protocol::ResourceKind::simulator, 1, snapshot_.canonical_root};
  host::ViewRecord view;
  view.client_token = tok('O');
  view.view_id = "v1";
  view.kind = host::ViewKind::simulator;
  view.identity = who;
  state_->desktop_clients.views().insert(view);
  run([&]() -> asio::awaitable<void> {
    host::ClientRegistration guest{tok('g'), "inst", 3, 1, host::ClientRole::guest, 1, tok('O'), "v1"};
    auto registered = co_await state_->desktop_clients.register_client(std::move(guest));
    EXPECT_TRUE(registered) << (registered ? "" : registered.error().code);
  });
  struct Case {
    std::string target;
    std::optional<std::string> token;
    std::string status;
    std::string body;
  };
  auto const seq = std::to_string(snapshot_.seq);
  Case const cases[] = {
      {"/api/v1/workspaces/p1/events", tok('g'), "HTTP/1.1 403 Forbidden", R"({"error":"workspace_client_not_registered"})"},
      {"/api/v1/workspaces/p1/events", tok('z'), "HTTP/1.1 403 Forbidden", R"({"error":"workspace_client_not_registered"})"},
      {"/api/v1/workspaces/p1/events", std::nullopt, "HTTP/1.1 400 Bad Request", R"({"error":"workspace_client_required"})"},
      {"/api/v1/workspaces/p2/events", std::nullopt, "HTTP/1.1 404 Not Found", R"({"error":"workspace_not_found"})"},
      {"/api/v1/workspaces/p1/events?afterSeq=" + std::to_string(snapshot_.seq + 1), tok('O'), "HTTP/1.1 409 Conflict",
       R"({"error":"snapshot_required"})"},
      {"/api/v1/workspaces/p1/compiler-log?limitBytes=0", std::nullopt, "HTTP/1.1 400 Bad Request",
       R"({"error":"invalid_limit_bytes"})"},
      {"/api/v1/workspaces/p1/compiler-log?cursor=AAAA=", std::nullopt, "HTTP/1.1 400 Bad Request",
       R"({"error":"invalid_cursor"})"},
      {"/api/v1/workspaces/p1/compiler-log", std::nullopt, "HTTP/1.1 503 Service Unavailable",
       R"({"error":"compiler_log_unavailable"})"},
      {"/api/v1/workspaces/p2/compiler-log", std::nullopt, "HTTP/1.1 404 Not Found", R"({"error":"workspace_not_found"})"},
  };
  for (auto const& c : cases) {
    auto answer = get(c.target, c.token);
    // A page read answers from the blocking pool's thread: wait for the end
    // of the answer (the connection closes after it).
    for (int i = 0; i < 1000 && !answer->closed; ++i) io_.run_one_for(std::chrono::milliseconds(5));
    EXPECT_EQ(status_line(answer->bytes), c.status) << c.target;
    EXPECT_EQ(plain_body(answer->bytes), c.body) << c.target;
  }
  EXPECT_TRUE(state_->desktop_clients.resolve_client(tok('O'))->workspace_streams.empty())
      << "the refused subscribe left no entry";
}

TEST_F(EventsHttp, OutputEventsLeaveADiagnosticLine) {
  auto stream = get("/api/v1/workspaces/p1/events?afterSeq=" + std::to_string(snapshot_.seq), tok('O'));
  auto const body = R"({"runtime":{"identity":{"resourceId":"compiler","epoch":4}},"event":{"requestId":")" +
                    std::string(core::kStreamDiagnosticRequestId) +
                    R"(","identity":{"projectId":"p1","resourceId":"compiler","epoch":4},"type":"message",)" +
                    R"("payload":{"eventName":"runtime.output","data":{"text":"abc"}}}})";
  // A log that would pass its cap is cut before the line is added.
  auto const sse_log = dir_ / "data" / "compiler-sse.log";
  std::ofstream(sse_log, std::ios::binary) << std::string(host::kCompilerSseLogCap - 10, 'x');
  ::testing::internal::CaptureStderr();
  publish("runtime.message", body);
  publish("custom", "{}");
  settle();
  // Both are written without the state thread waiting for them.
  ASSERT_TRUE(platform::log_flush(std::chrono::seconds(20)));
  ASSERT_TRUE(state_->fixed.compiler_sse_log->flush(std::chrono::seconds(20)));
  auto const err = test_support::captured_stderr();
  auto const seq = std::to_string(snapshot_.seq + 1);
  auto const prefix = R"([CompilerSse] {"epoch":4,"eventName":"runtime.output","instanceId":"inst","projectId":"p1",)"
                      R"("resourceId":"compiler","seq":)" +
                      seq + R"(,"stage":"host.sse.yield","textBytes":3,"timeMs":)";
  ASSERT_TRUE(err.starts_with(prefix)) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line, for the output event only";
  std::ifstream in(sse_log, std::ios::binary);
  std::string const logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(logged, err);
  EXPECT_NE(chunks(stream->bytes).find("event: runtime.message\nid: " + seq + "\n"), std::string::npos);
}

// A runtime change whose workspace record cannot be read any more is never
// dropped as if nothing had happened. While streaming, the lookup after the
// failed replay fails too and ends the stream.
TEST_F(EventsHttp, WhileStreamingARuntimeChangeWithoutItsRecordEndsTheStream) {
  auto const seq = std::to_string(snapshot_.seq);
  auto workspace = state_->workspaces->get_or_create("p1");
  auto stream = get("/api/v1/workspaces/p1/events?afterSeq=" + seq, tok('O'));
  ASSERT_EQ(status_line(stream->bytes), "HTTP/1.1 200 OK") << stream->bytes;
  ASSERT_FALSE(stream->closed);
  ASSERT_TRUE(workspace->engine.publish_runtime_event("p1", "runtime.changed", "{}"));
  (void)workspace->engine.split_off_project("p1");
  settle();
  EXPECT_TRUE(stream->closed) << "the lookup failed: the stream ends";
  EXPECT_EQ(chunks(stream->bytes), "") << "no event without its record";
}

// On opening, the stream opens with "snapshot_required" carrying the route's
// own snapshot.
TEST_F(EventsHttp, AnOpeningReplayThatCannotMakeItsInvalidationOpensWithASnapshotRequired) {
  auto const seq = std::to_string(snapshot_.seq);
  auto workspace = state_->workspaces->get_or_create("p1");
  auto first = get("/api/v1/workspaces/p1/events?afterSeq=" + seq, tok('O'));
  publish("runtime.changed", "{}");
  EXPECT_NE(chunks(first->bytes).find("event: runtime.invalidated\nid: " + std::to_string(snapshot_.seq + 1) + "\n"),
            std::string::npos)
      << chunks(first->bytes);
  auto const client = state_->desktop_clients.resolve_client(tok('O'));
  ASSERT_EQ(client->workspace_streams.size(), 1u);
  auto const older = client->workspace_streams.begin()->second;
  // The same client again: its request resolves the project, then waits for
  // the older stream to end; the record goes away meanwhile.
  auto second = send("/api/v1/workspaces/p1/events?afterSeq=" + seq, tok('O'));
  for (int i = 0; i < 2000 && !older->stop.is_set(); ++i) io_.run_one_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(older->stop.is_set());
  (void)workspace->engine.split_off_project("p1");
  settle();
  EXPECT_TRUE(first->closed) << "replaced";
  ASSERT_EQ(status_line(second->bytes), "HTTP/1.1 200 OK") << second->bytes;
  auto const opened = chunks(second->bytes);
  auto const head = std::to_string(snapshot_.seq + 1);
  ASSERT_TRUE(opened.starts_with("event: snapshot_required\nid: " + head + "\n")) << opened;
  auto const data = json::parse(opened.substr(opened.find("data: ") + 6));
  auto const& payload = data.at("payload").as_object();
  EXPECT_EQ(payload.at("projectId").as_string(), "p1");
  EXPECT_EQ(payload.at("checkoutId").as_string(), "c1") << "the snapshot the route took before the record went";
  EXPECT_EQ(opened.find("runtime.invalidated"), std::string::npos);
}

TEST_F(EventsHttp, ShutdownEndsTheStreamWithoutPendingEvents) {
  auto stream = get("/api/v1/workspaces/p1/events", tok('O'));
  settle();
  auto const opened = chunks(stream->bytes);
  ASSERT_TRUE(opened.starts_with("event: snapshot\nid: " + std::to_string(snapshot_.seq) + "\n")) << opened;
  auto data = json::parse(opened.substr(opened.find("data: ") + 6));
  EXPECT_FALSE(data.at("payload").as_object().contains("compilerLog")) << "never compiled";
  // The stream waits for the log; the shutdown's wake makes it look at the flag.
  state_->shutting_down = true;
  settle();
  EXPECT_FALSE(stream->closed);
  host::wake_event_followers(*state_);
  settle();
  EXPECT_TRUE(stream->closed);
  EXPECT_EQ(chunks(stream->bytes), opened) << "nothing after the host began to stop";
}

}  // namespace
