// The accessory resource server over a fake session (small files in a
// scratch folder, an identity and a file table the test changes) with time
// driven by hand: who may open, read and push what, for how long, and what
// the app is sent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "workspace/host/remote_debug/transports/accessory_resource_server.hpp"
#include "workspace/host/remote_debug/packages/packages.hpp"
#include "workspace/host/remote_debug/session/session_inbox.hpp"

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace rd = workspace::host::remote_debug;
using namespace std::chrono_literals;

std::string const kGrant = platform::crypto::base64_encode(std::string(32, '\x07'), platform::crypto::kBase64UrlNoPad);

bj::object test_identity(std::int64_t generation = 5) {
  return bj::object{{"vizudavore_v", 2},      {"session_generation", generation}, {"client_id", 1},
                    {"miniapp_id", "p1"},     {"instance_id", "i1"},             {"operation_id", "o1"}};
}

asio::awaitable<std::optional<bj::object>> server_gated_identity(std::shared_ptr<platform::Latch> gate,
                                                                 std::optional<bj::object> const* identity) {
  if (gate) co_await gate->wait();
  co_return *identity;
}

asio::awaitable<std::shared_ptr<rd::PackageResource const>> server_ready_file(
    std::shared_ptr<rd::PackageResource const> file) {
  co_return file;
}

struct ServerFixture {
  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::filesystem::path dir;
  std::map<std::string, std::shared_ptr<rd::PackageResource const>> files;
  std::optional<bj::object> identity = test_identity();
  std::stop_source session_token;
  std::stop_source parent;
  std::shared_ptr<rd::SessionInboxCore> session = std::make_shared<rd::SessionInboxCore>();
  std::vector<platform::TaskHandle<void>> session_tasks;
  std::shared_ptr<rd::AccessoryResourceServer> server;
  platform::BlockingPool* pool = nullptr;
  //! When set, an identity read waits for it, as a reader waits for the
  //! identity's lock, and then reads what is there.
  std::shared_ptr<platform::Latch> identity_gate;

  ServerFixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "accessory_server_XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  ~ServerFixture() { std::filesystem::remove_all(dir); }

  //! A file of `bytes` under `name` in the table, granted `kGrant`.
  std::shared_ptr<rd::PackageResource const> add(std::string const& name, std::string const& bytes) {
    auto path = dir / name;
    std::ofstream(path, std::ios::binary) << bytes;
    auto record = std::make_shared<rd::PackageResource>();
    record->name = name;
    record->path = path.string();
    record->file = {platform::crypto::sha256_hex(bytes), static_cast<std::uint32_t>(bytes.size())};
    record->grant = kGrant;
    record->content_type = "application/octet-stream";
    files[name] = record;
    return record;
  }

  rd::AccessorySessionView view() {
    rd::AccessorySessionView v;
    v.transport = "usb";
    v.session_token = session_token.get_token();
    v.project_id = "p1";
    v.miniapp_id = "p1";
    v.lease_id = "L1";
    v.identity = [this] { return server_gated_identity(identity_gate, &identity); };
    v.file = [this](std::string name) {
      auto found = files.find(name);
      return server_ready_file(found == files.end() ? nullptr : found->second);
    };
    v.clock = clock;
    v.pool = pool;
    return v;
  }

  bool start() {
    auto started = rd::AccessoryResourceServer::start(io.get_executor(), view(), "http://127.0.0.1:8080",
                                                      parent.get_token(), rd::SessionInboxSender(session), session_tasks);
    if (started) server = *started;
    return started.has_value();
  }
};

//! Lets every ready task run.
asio::awaitable<void> server_settle() {
  for (int i = 0; i < 200; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

//! What the relay forwarded, as the app would read it (chunks with "data").
std::vector<bj::object> sent_to_app(ServerFixture* f) {
  std::vector<bj::object> out;
  while (auto command = f->session->pop()) {
    auto& request = std::get<rd::AppRequest>(*command);
    if (auto const* json = std::get_if<remote_debug_core::CdpJson>(&request.payload)) {
      out.push_back(bj::parse(json->to_string()).as_object());
    } else {
      auto const& chunk = std::get<rd::ResourceChunk>(request.payload);
      out.push_back(rd::jsonrpc_notification(
          "Client.AccessoryResourceChunk",
          bj::object{{"stream_id", chunk.stream_id}, {"seq", chunk.seq}, {"data", platform::crypto::base64_encode(chunk.data)}}));
    }
  }
  return out;
}

bj::object pull_request(std::string const& method, std::string const& id, bj::object params,
                        bj::object const& identity = test_identity()) {
  for (auto const& [k, v] : identity) params[k] = v;
  return bj::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

using ServerOutcome = rd::AccessoryResourceServer::Outcome;

asio::awaitable<ServerOutcome> server_call(ServerFixture* f, bj::object message) {
  auto handling = f->server->handle_request(std::move(message), f->identity);
  auto outcome = co_await std::move(handling);
  co_await server_settle();
  co_return outcome;
}

asio::awaitable<ServerOutcome> server_call_as(ServerFixture* f, bj::object message, std::optional<bj::object> identity) {
  auto handling = f->server->handle_request(std::move(message), std::move(identity));
  auto outcome = co_await std::move(handling);
  co_await server_settle();
  co_return outcome;
}

void run_server(ServerFixture& f, std::function<asio::awaitable<void>(ServerFixture*)> body) {
  ASSERT_TRUE(f.start());
  bool finished = false;
  asio::co_spawn(
      f.io,
      [](ServerFixture* fx, std::function<asio::awaitable<void>(ServerFixture*)> b, bool* done) -> asio::awaitable<void> {
        co_await b(fx);
        auto closing = fx->server->close();
        co_await std::move(closing);
        *done = true;
      }(&f, std::move(body), &finished),
      [&](std::exception_ptr e) {
        if (e) ADD_FAILURE() << "the test body threw";
        f.io.stop();
      });
  // A body stuck for good fails here instead of hanging the suite: the
  // bound is generous, and a body that ends stops the loop at once.
  auto const give_up = std::chrono::steady_clock::now() + 60s;
  while (!finished && !f.io.stopped() && std::chrono::steady_clock::now() < give_up) f.io.run_one_for(100ms);
  EXPECT_TRUE(finished) << "the test body was still waiting";
}

std::string server_code(ServerOutcome const& o) { return o ? (*o ? "true" : "false") : o.error(); }

asio::awaitable<std::string> open_code(ServerFixture* f, char const* id = "r1") {
  auto const message = pull_request("IDE.Resource.Open", id, {{"resource", "code"}, {"capability", kGrant}});
  auto o = co_await server_call(f, message);
  co_return server_code(o);
}

TEST(AccessoryServerStart, OriginAndSession) {
  struct Case {
    std::string origin;
    std::string transport;
    bool ok;
    std::string code;
  } const cases[] = {
      {"http://127.0.0.1:8080", "usb", true, ""},        {"https://127.0.0.1:65535", "usb", true, ""},
      {"http://127.0.0.1:0", "usb", false, "USB_AOA_RESOURCE_UNAVAILABLE"},
      {"http://127.0.0.1:08080", "usb", false, "USB_AOA_RESOURCE_UNAVAILABLE"},
      {"http://127.0.0.1:65536", "usb", false, "USB_AOA_RESOURCE_UNAVAILABLE"},
      {"http://localhost:8080", "usb", false, "USB_AOA_RESOURCE_UNAVAILABLE"},
      {"http://127.0.0.1:+80", "usb", false, "USB_AOA_RESOURCE_UNAVAILABLE"},
      {"http://127.0.0.1:8080", "lan", false, "USB_AOA_RESOURCE_REVOKED"},
  };
  for (auto const& c : cases) {
    ServerFixture f;
    auto view = f.view();
    view.transport = c.transport;
    auto started = rd::AccessoryResourceServer::start(f.io.get_executor(), std::move(view), c.origin, f.parent.get_token(),
                                                      rd::SessionInboxSender(f.session), f.session_tasks);
    EXPECT_EQ(started.has_value(), c.ok) << c.origin;
    if (!c.ok) {
      EXPECT_EQ(started.error(), c.code) << c.origin;
    }
  }
}

TEST(AccessoryServer, IdentityRules) {
  ServerFixture f;
  f.add("code", "hello");
  run_server(f, [](ServerFixture* fx) -> asio::awaitable<void> {
    struct Case {
      std::string name;
      std::function<void(bj::object&)> change_identity;
      std::function<void(bj::object&)> change_params;
      std::string code;
    };
    std::vector<Case> const cases = {
        {"version 3", [](bj::object& i) { i["vizudavore_v"] = 3; }, {}, "USB_AOA_RESOURCE_IDENTITY"},
        {"client 2", [](bj::object& i) { i["client_id"] = 2; }, {}, "USB_AOA_RESOURCE_IDENTITY"},
        {"generation 0", [](bj::object& i) { i["session_generation"] = 0; }, {}, "USB_AOA_RESOURCE_IDENTITY"},
        {"generation 2^53", [](bj::object& i) { i["session_generation"] = 9007199254740992LL; }, {}, "USB_AOA_RESOURCE_IDENTITY"},
        {"instance 257 bytes", [](bj::object& i) { i["instance_id"] = std::string(257, 'i'); }, {}, "USB_AOA_RESOURCE_IDENTITY"},
        {"params lack a member", {}, [](bj::object& p) { p.erase("operation_id"); }, "USB_AOA_RESOURCE_IDENTITY"},
        {"params carry another value", {}, [](bj::object& p) { p["instance_id"] = "i2"; }, "USB_AOA_RESOURCE_IDENTITY"},
    };
    for (auto const& c : cases) {
      auto identity = test_identity();
      if (c.change_identity) c.change_identity(identity);
      auto message = pull_request("IDE.Resource.Open", "r1", {{"resource", "code"}, {"capability", kGrant}}, identity);
      if (c.change_params) c.change_params(message["params"].as_object());
      fx->identity = identity;
      auto o = co_await server_call_as(fx, message, identity);
      EXPECT_EQ(server_code(o), c.code) << c.name;
    }
    // The session's own identity cleared or changed, or not this project.
    fx->identity.reset();
    auto const message1 = pull_request("IDE.Resource.Open", "r1", {{"resource", "code"}, {"capability", kGrant}});
    auto const arg1 = test_identity();
    EXPECT_EQ(server_code(co_await server_call_as(fx, message1, arg1)),
              "USB_AOA_RESOURCE_REVOKED");
    fx->identity = test_identity(6);
    auto const message2 = pull_request("IDE.Resource.Open", "r1", {{"resource", "code"}, {"capability", kGrant}});
    auto const arg2 = test_identity();
    EXPECT_EQ(server_code(co_await server_call_as(fx, message2, arg2)),
              "USB_AOA_RESOURCE_REVOKED");
    auto other = test_identity();
    other["miniapp_id"] = "p2";
    fx->identity = other;
    auto const message3 = pull_request("IDE.Resource.Open", "r1", {{"resource", "code"}, {"capability", kGrant}}, other);
    EXPECT_EQ(server_code(co_await server_call_as(fx, message3,
                                      other)),
              "USB_AOA_RESOURCE_REVOKED");
    EXPECT_EQ(fx->server->pull_streams(), 0u);
    EXPECT_TRUE(sent_to_app(fx).empty());
  });
}

TEST(AccessoryServer, CredentialsAndGrants) {
  ServerFixture f;
  f.add("code", "hello");
  run_server(f, [](ServerFixture* fx) -> asio::awaitable<void> {
    std::string const padded = platform::crypto::base64_encode(std::string(32, '\x07'), platform::crypto::kBase64Url);
    // The same 32 bytes with an unused low bit of the last character set.
    std::string const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string unused_bits = kGrant;
    unused_bits.back() = alphabet[(alphabet.find(kGrant.back()) & ~std::size_t{3}) | 1];
    std::string standard = kGrant;
    standard[0] = '+';
    struct Case {
      std::string credential;
      std::string code;
    } const cases[] = {
        {padded, "USB_AOA_RESOURCE_INVALID_REQUEST"},
        {unused_bits, "USB_AOA_RESOURCE_INVALID_REQUEST"},
        {standard, "USB_AOA_RESOURCE_INVALID_REQUEST"},
        {platform::crypto::base64_encode(std::string(32, '\x08'), platform::crypto::kBase64UrlNoPad), "USB_AOA_RESOURCE_REVOKED"},
    };
    for (auto const& c : cases) {
      auto const message4 = pull_request("IDE.Resource.Open", "r1", {{"resource", "code"}, {"capability", c.credential}});
      auto o = co_await server_call(fx, message4);
      EXPECT_EQ(server_code(o), c.code) << c.credential;
    }
    // A numeric id, "lang.json" as a resource: refused before anything else.
    auto numeric = pull_request("IDE.Resource.Open", "r1", {{"resource", "code"}, {"capability", kGrant}});
    numeric["id"] = 7;
    EXPECT_EQ(server_code(co_await server_call(fx, numeric)), "USB_AOA_RESOURCE_INVALID_REQUEST");
    auto const message5 = pull_request("IDE.Resource.Open", "r1", {{"resource", "lang.json"}, {"capability", kGrant}});
    EXPECT_EQ(server_code(co_await server_call(fx, message5)),
              "USB_AOA_RESOURCE_INVALID_REQUEST");
    // Other methods are not the server's.
    auto const message6 = bj::object{{"id", "x"}, {"method", "IDE.ResourceX"}};
    EXPECT_EQ(server_code(co_await server_call(fx, message6)), "false");
    // A record replaced by an equal one revokes the stream opened on the old.
    EXPECT_EQ(co_await open_code(fx), "true");
    auto opened = sent_to_app(fx);
    EXPECT_EQ(opened.size(), 1u);
    auto const stream = opened.at(0).at("result").at("stream_id").as_string();
    fx->files["code"] = std::make_shared<rd::PackageResource>(*fx->files["code"]);
    auto const message7 = pull_request("IDE.Resource.Read", "r2", {{"stream_id", stream}, {"offset", 0}, {"max_bytes", 5}});
    auto read = co_await server_call(fx, message7);
    EXPECT_EQ(server_code(read), "USB_AOA_RESOURCE_REVOKED");
  });
}

TEST(AccessoryServer, PullOpenReadCloseAndLimits) {
  ServerFixture f;
  std::string bytes(70000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  auto const record = f.add("code", bytes);
  run_server(f, [&bytes, record](ServerFixture* fx) -> asio::awaitable<void> {
    EXPECT_EQ(co_await open_code(fx), "true");
    auto answers = sent_to_app(fx);
    EXPECT_EQ(answers.size(), 1u);
    auto const& result = answers.at(0).at("result").as_object();
    std::vector<std::string> keys;
    for (auto const& m : result) keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"vizudavore_v", "session_generation", "client_id", "miniapp_id", "instance_id",
                                              "operation_id", "stream_id", "size", "sha256", "content_type"}));
    EXPECT_EQ(result.at("stream_id").as_string().size(), 36u);
    EXPECT_EQ(result.at("size").to_number<std::uint64_t>(), 70000u);
    EXPECT_EQ(result.at("sha256").as_string(), record->file.sha256);
    std::string const stream(result.at("stream_id").as_string());
    auto read = [&](std::string const& id, std::uint64_t offset, std::uint64_t max) {
      return pull_request("IDE.Resource.Read", id, {{"stream_id", stream}, {"offset", offset}, {"max_bytes", max}});
    };
    auto const arg3 = read("r2", 0, 65536);
    EXPECT_EQ(server_code(co_await server_call(fx, arg3)), "true");
    auto const arg4 = read("r3", 65536, 65536);
    EXPECT_EQ(server_code(co_await server_call(fx, arg4)), "true");
    answers = sent_to_app(fx);
    EXPECT_EQ(answers.size(), 2u);
    std::string got;
    for (auto const& a : answers) got += *platform::crypto::base64_decode(std::string(a.at("result").at("data").as_string()));
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(answers.at(0).at("result").at("eof"), false);
    EXPECT_EQ(answers.at(1).at("result").at("eof"), true);
    // Only the current position is accepted; 0 and 65537 bytes are refused.
    auto const arg5 = read("r4", 65536, 65536);
    EXPECT_EQ(server_code(co_await server_call(fx, arg5)), "USB_AOA_RESOURCE_INVALID_OFFSET");
    auto const arg6 = read("r4", 70000, 0);
    EXPECT_EQ(server_code(co_await server_call(fx, arg6)), "USB_AOA_RESOURCE_INVALID_OFFSET");
    auto const arg7 = read("r4", 70000, 65537);
    EXPECT_EQ(server_code(co_await server_call(fx, arg7)), "USB_AOA_RESOURCE_INVALID_OFFSET");
    // At the end: an empty text and eof.
    auto const arg8 = read("r5", 70000, 1);
    EXPECT_EQ(server_code(co_await server_call(fx, arg8)), "true");
    answers = sent_to_app(fx);
    EXPECT_EQ(answers.at(0).at("result").at("data"), "");
    EXPECT_EQ(answers.at(0).at("result").at("eof"), true);
    // Four streams at most.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(co_await open_code(fx), "true");
    EXPECT_EQ(co_await open_code(fx), "USB_AOA_RESOURCE_BUSY");
    EXPECT_EQ(fx->server->pull_streams(), 4u);
    auto const message8 = pull_request("IDE.Resource.Close", "r6", {{"stream_id", stream}});
    EXPECT_EQ(server_code(co_await server_call(fx, message8)), "true");
    answers = sent_to_app(fx);
    EXPECT_EQ(answers.back().at("result").at("closed"), true);
    EXPECT_EQ(fx->server->pull_streams(), 3u);
    auto const message9 = pull_request("IDE.Resource.Close", "r7", {{"stream_id", stream}});
    EXPECT_EQ(server_code(co_await server_call(fx, message9)),
              "USB_AOA_RESOURCE_UNKNOWN_STREAM");
  });
}

TEST(AccessoryServer, PullStreamsExpire) {
  ServerFixture f;
  f.add("code", std::string(100, 'c'));
  run_server(f, [](ServerFixture* fx) -> asio::awaitable<void> {
    auto open_stream = [fx]() -> asio::awaitable<std::string> {
      EXPECT_EQ(co_await open_code(fx), "true");
      auto answers = sent_to_app(fx);
      co_return std::string(answers.back().at("result").at("stream_id").as_string());
    };
    auto read = [](std::string const& stream, std::uint64_t offset) {
      return pull_request("IDE.Resource.Read", "r", {{"stream_id", stream}, {"offset", offset}, {"max_bytes", 10}});
    };
    // Idle: a read at 29 s renews; 30 s without one and the watchdog ran.
    auto idle = co_await open_stream();
    fx->clock->advance(29s);
    co_await server_settle();
    auto const arg9 = read(idle, 0);
    EXPECT_EQ(server_code(co_await server_call(fx, arg9)), "true");
    fx->clock->advance(29s);
    co_await server_settle();
    auto const arg10 = read(idle, 10);
    EXPECT_EQ(server_code(co_await server_call(fx, arg10)), "true");
    fx->clock->advance(30s);
    co_await server_settle();
    auto const arg11 = read(idle, 20);
    EXPECT_EQ(server_code(co_await server_call(fx, arg11)), "USB_AOA_RESOURCE_UNKNOWN_STREAM");
    // Absolute: 120 s after the open, however often it was read.
    auto old = co_await open_stream();
    std::uint64_t offset = 0;
    for (int i = 0; i < 4; ++i) {
      fx->clock->advance(25s);
      co_await server_settle();
      auto const arg12 = read(old, offset);
      EXPECT_EQ(server_code(co_await server_call(fx, arg12)), "true") << i;
      offset += 10;
    }
    fx->clock->advance(20s);
    co_await server_settle();
    auto const arg13 = read(old, offset);
    EXPECT_EQ(server_code(co_await server_call(fx, arg13)), "USB_AOA_RESOURCE_UNKNOWN_STREAM");
    (void)sent_to_app(fx);
  });
}

TEST(AccessoryServer, FilesChangedUnderAnOpenStream) {
  for (std::string change : {"link", "shortened"}) {
    ServerFixture f;
    auto const record = f.add("code", std::string(100, 'a'));
    std::ofstream(f.dir / "other", std::ios::binary) << std::string(100, 'b');
    run_server(f, [&change, record](ServerFixture* fx) -> asio::awaitable<void> {
      EXPECT_EQ(co_await open_code(fx), "true");
      auto const stream = std::string(sent_to_app(fx).at(0).at("result").at("stream_id").as_string());
      std::filesystem::remove(record->path);
      if (change == "link") {
        std::filesystem::create_symlink(fx->dir / "other", record->path);
      } else {
        std::ofstream(record->path, std::ios::binary) << std::string(50, 'a');
      }
      auto const message10 = pull_request("IDE.Resource.Read", "r2", {{"stream_id", stream}, {"offset", 0}, {"max_bytes", 100}});
      auto read = co_await server_call(fx, message10);
      EXPECT_EQ(server_code(read), "USB_AOA_RESOURCE_UNAVAILABLE") << change;
      EXPECT_TRUE(sent_to_app(fx).empty()) << change;
    });
  }
}

bj::object push_open(std::string const& id, std::string const& name, std::string const& request = "q1") {
  return bj::object{{"jsonrpc", "2.0"},
                    {"id", request},
                    {"method", "IDE.AccessoryResourceOpen"},
                    {"params", bj::object{{"stream_id", id}, {"path", "/p1/remote-debug/resources/L1/" + name}, {"grant", kGrant}}}};
}

bj::object push_ack(std::string const& id, std::uint64_t seq, std::uint64_t bytes) {
  return bj::object{{"jsonrpc", "2.0"}, {"id", "a"}, {"method", "IDE.AccessoryResourceAck"},
                    {"params", bj::object{{"stream_id", id}, {"seq", seq}, {"bytes", bytes}}}};
}

std::string const kPushId = std::string(32, 'a');

TEST(AccessoryServer, PushSendsAcknowledgedChunksAndEndsWithTheDigest) {
  ServerFixture f;
  std::string bytes(65537, 'z');
  bytes[65536] = 'y';
  auto const record = f.add("lang.json", bytes);
  f.add("code", "");
  run_server(f, [record](ServerFixture* fx) -> asio::awaitable<void> {
    auto const arg14 = push_open(kPushId, "lang.json");
    EXPECT_EQ(server_code(co_await server_call(fx, arg14)), "true");
    auto sent = sent_to_app(fx);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(bj::serialize(sent.at(0).at("result")),
              bj::serialize(bj::object{{"stream_id", kPushId}, {"status", 200}, {"length", 65537}, {"sha256", record->file.sha256},
                                       {"content_type", "application/octet-stream"}}));
    EXPECT_EQ(sent.at(1).at("params").at("seq"), 0);
    EXPECT_EQ(platform::crypto::base64_decode(std::string(sent.at(1).at("params").at("data").as_string()))->size(), 65536u);
    // The wrong byte count is refused and the chunk stays awaited.
    auto const arg15 = push_ack(kPushId, 0, 65535);
    EXPECT_EQ(server_code(co_await server_call(fx, arg15)), "ACCESSORY_RESOURCE_ACK");
    EXPECT_TRUE(sent_to_app(fx).empty());
    auto const arg16 = push_ack(kPushId, 0, 65536);
    EXPECT_EQ(server_code(co_await server_call(fx, arg16)), "true");
    sent = sent_to_app(fx);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.at(0).at("params").at("seq"), 1);
    EXPECT_EQ(*platform::crypto::base64_decode(std::string(sent.at(0).at("params").at("data").as_string())), "y");
    auto const arg17 = push_ack(kPushId, 1, 1);
    EXPECT_EQ(server_code(co_await server_call(fx, arg17)), "true");
    sent = sent_to_app(fx);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(bj::serialize(sent.at(0)),
              bj::serialize(rd::jsonrpc_notification("Client.AccessoryResourceEnd",
                                                     bj::object{{"stream_id", kPushId}, {"bytes", 65537}, {"sha256", record->file.sha256}})));
    EXPECT_EQ(fx->server->push_streams(), 0u);
    // The id is not for reuse; a fifth member is refused.
    auto const arg18 = push_open(kPushId, "lang.json");
    EXPECT_EQ(server_code(co_await server_call(fx, arg18)), "ACCESSORY_RESOURCE_REUSED_ID");
    auto extra = push_open(std::string(32, 'b'), "lang.json");
    extra["params"].as_object()["capability"] = kGrant;
    extra["params"].as_object()["more"] = 1;
    EXPECT_EQ(server_code(co_await server_call(fx, extra)), "ACCESSORY_RESOURCE_FIELDS");
    // A file of no bytes: the answer, then at once the end.
    auto const arg19 = push_open(std::string(32, 'c'), "code");
    EXPECT_EQ(server_code(co_await server_call(fx, arg19)), "true");
    sent = sent_to_app(fx);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent.at(1).at("method"), "Client.AccessoryResourceEnd");
    EXPECT_EQ(sent.at(1).at("params").at("sha256").as_string(), platform::crypto::sha256_hex(""));
  });
}

TEST(AccessoryServer, PushFailuresAndCancels) {
  ServerFixture f;
  auto const record = f.add("lang.json", std::string(70000, 'z'));
  run_server(f, [record](ServerFixture* fx) -> asio::awaitable<void> {
    // No acknowledgement for 10 s: the app is told.
    std::string const first(32, '1');
    auto const arg20 = push_open(first, "lang.json");
    EXPECT_EQ(server_code(co_await server_call(fx, arg20)), "true");
    EXPECT_EQ(sent_to_app(fx).size(), 2u);
    fx->clock->advance(10s);
    co_await server_settle();
    auto sent = sent_to_app(fx);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(bj::serialize(sent.at(0)),
              bj::serialize(rd::jsonrpc_notification("Client.AccessoryResourceCancel", bj::object{{"stream_id", first}})));
    // Content replaced with the same size: all sent, then a cancel, no end.
    std::string const third(32, '3');
    auto const arg21 = push_open(third, "lang.json");
    EXPECT_EQ(server_code(co_await server_call(fx, arg21)), "true");
    (void)sent_to_app(fx);
    {
      // A byte of the second chunk, not yet read.
      std::fstream file(record->path, std::ios::binary | std::ios::in | std::ios::out);
      file.seekp(69999);
      file << 'Q';
    }
    auto const arg22 = push_ack(third, 0, 65536);
    EXPECT_EQ(server_code(co_await server_call(fx, arg22)), "true");
    (void)sent_to_app(fx);
    auto const arg23 = push_ack(third, 1, 70000 - 65536);
    EXPECT_EQ(server_code(co_await server_call(fx, arg23)), "true");
    sent = sent_to_app(fx);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.at(0).at("method"), "Client.AccessoryResourceCancel");
    // The app's own cancel: no notification; the id refused for 30 s, its
    // cancel accepted 10 s on and unknown after 30 s.
    std::string const fourth(32, '4');
    auto const arg24 = push_open(fourth, "lang.json");
    EXPECT_EQ(server_code(co_await server_call(fx, arg24)), "true");
    (void)sent_to_app(fx);
    auto cancel = bj::object{{"jsonrpc", "2.0"}, {"method", "IDE.AccessoryResourceCancel"}, {"params", bj::object{{"stream_id", fourth}}}};
    EXPECT_EQ(server_code(co_await server_call(fx, cancel)), "true");
    EXPECT_TRUE(sent_to_app(fx).empty());
    EXPECT_EQ(fx->server->push_streams(), 0u);
    auto const arg25 = push_open(fourth, "lang.json");
    EXPECT_EQ(server_code(co_await server_call(fx, arg25)), "ACCESSORY_RESOURCE_REUSED_ID");
    fx->clock->advance(10s);
    co_await server_settle();
    EXPECT_EQ(server_code(co_await server_call(fx, cancel)), "true");
    fx->clock->advance(20s);
    co_await server_settle();
    EXPECT_EQ(server_code(co_await server_call(fx, cancel)), "ACCESSORY_RESOURCE_UNKNOWN_STREAM");
  });
}

TEST(AccessoryServer, PushDeadlineBoundsTheLastWaits) {
  ServerFixture f;
  f.add("code", std::string(16 * 65536, 'd'));
  run_server(f, [](ServerFixture* fx) -> asio::awaitable<void> {
    auto const arg26 = push_open(kPushId, "code");
    EXPECT_EQ(server_code(co_await server_call(fx, arg26)), "true");
    EXPECT_EQ(sent_to_app(fx).size(), 2u);
    // Acknowledged every 9 s up to 108 s, then once at 115 s.
    std::uint64_t seq = 0;
    for (int i = 0; i < 12; ++i) {
      fx->clock->advance(9s);
      co_await server_settle();
      auto const arg27 = push_ack(kPushId, seq++, 65536);
      EXPECT_EQ(server_code(co_await server_call(fx, arg27)), "true") << i;
      EXPECT_EQ(sent_to_app(fx).size(), 1u) << i;
    }
    fx->clock->advance(7s);
    co_await server_settle();
    auto const arg28 = push_ack(kPushId, seq++, 65536);
    EXPECT_EQ(server_code(co_await server_call(fx, arg28)), "true");
    EXPECT_EQ(sent_to_app(fx).size(), 1u);
    // The next acknowledgement is awaited only up to the 120 s deadline.
    fx->clock->advance(4s);
    co_await server_settle();
    EXPECT_TRUE(sent_to_app(fx).empty());
    fx->clock->advance(1s);
    co_await server_settle();
    auto sent = sent_to_app(fx);
    EXPECT_EQ(sent.size(), 1u);
    if (!sent.empty()) {
      EXPECT_EQ(sent.at(0).at("method"), "Client.AccessoryResourceCancel");
    }
    EXPECT_EQ(fx->server->push_streams(), 0u);
  });
}

//! Spawns `message` into the server on its own, so the test can look on
//! while it waits; `done` is set with its outcome.
void spawn_request(ServerFixture* f, bj::object message, bool* done, ServerOutcome* outcome) {
  asio::co_spawn(
      f->io,
      [](ServerFixture* fx, bj::object m, bool* d, ServerOutcome* o) -> asio::awaitable<void> {
        auto handling = fx->server->handle_request(std::move(m), fx->identity);
        *o = co_await std::move(handling);
        *d = true;
      }(f, std::move(message), done, outcome),
      asio::detached);
}

//! Waits for `flag` with a generous bound (the pool hands back on its own
//! time); false when it never came.
asio::awaitable<bool> server_wait_for(bool const* flag) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 10000 && !*flag; ++i) {
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return *flag;
}

TEST(AccessoryServer, AReadWaitsOnThePoolWhileTheStateThreadGoesOn) {
  ServerFixture f;
  f.add("code", "abcdef");
  platform::BlockingPool pool(1, "");
  f.pool = &pool;
  std::promise<void> let_go;
  std::shared_future<void> const gate = let_go.get_future().share();
  bool released = false;
  run_server(f, [&pool, &let_go, &released, gate](ServerFixture* fx) -> asio::awaitable<void> {
    EXPECT_EQ(co_await open_code(fx), "true");
    auto answers = sent_to_app(fx);
    EXPECT_EQ(answers.size(), 1u);
    if (answers.size() != 1) co_return;
    std::string const stream(answers.at(0).at("result").at("stream_id").as_string());
    // The pool's one thread is held: a read that goes there waits, one
    // made in place would be over at once.
    pool.post([gate] { gate.wait(); });
    bool read_done = false;
    ServerOutcome read;
    spawn_request(fx, pull_request("IDE.Resource.Read", "r2", {{"stream_id", stream}, {"offset", 0}, {"max_bytes", 4}}),
                  &read_done, &read);
    co_await server_settle();
    EXPECT_FALSE(read_done);
    // The state thread is free meanwhile: the server takes the next message.
    auto const other = bj::object{{"jsonrpc", "2.0"}, {"id", "x"}, {"method", "Page.reload"}};
    EXPECT_EQ(server_code(co_await server_call(fx, other)), "false");
    EXPECT_FALSE(read_done);
    let_go.set_value();
    released = true;
    EXPECT_TRUE(co_await server_wait_for(&read_done));
    co_await server_settle();
    EXPECT_EQ(server_code(read), "true");
    answers = sent_to_app(fx);
    EXPECT_EQ(answers.size(), 1u);
    if (!answers.empty()) {
      EXPECT_EQ(std::string(answers.at(0).at("result").at("data").as_string()), platform::crypto::base64_encode("abcd"));
    }
  });
  if (!released) let_go.set_value();
}

TEST(AccessoryServer, AGrantRevokedDuringTheFileCheckGetsNoOpen) {
  struct Case {
    char const* name;
    bool push;
    bool replace_table;  // else the record's own token is stopped
  };
  for (auto const& c : {Case{"pull, table replaced", false, true}, Case{"pull, record revoked", false, false},
                        Case{"push, table replaced", true, true}, Case{"push, record revoked", true, false}}) {
    ServerFixture f;
    auto const record = f.add("code", "abcdef");
    platform::BlockingPool pool(1, "");
    f.pool = &pool;
    std::promise<void> let_go;
    std::shared_future<void> const gate = let_go.get_future().share();
    bool released = false;
    run_server(f, [&](ServerFixture* fx) -> asio::awaitable<void> {
      // The pool's one thread is held, so the open waits in its file check.
      pool.post([gate] { gate.wait(); });
      bool open_done = false;
      ServerOutcome open;
      auto message = c.push ? push_open(kPushId, "code")
                            : pull_request("IDE.Resource.Open", "r1", {{"resource", "code"}, {"capability", kGrant}});
      spawn_request(fx, std::move(message), &open_done, &open);
      co_await server_settle();
      EXPECT_FALSE(open_done) << c.name;
      if (c.replace_table) {
        fx->add("code", "abcdef");
      } else {
        record->token.request_stop();
      }
      let_go.set_value();
      released = true;
      EXPECT_TRUE(co_await server_wait_for(&open_done)) << c.name;
      co_await server_settle();
      EXPECT_EQ(server_code(open), "USB_AOA_RESOURCE_REVOKED") << c.name;
      EXPECT_TRUE(sent_to_app(fx).empty()) << c.name;
      EXPECT_EQ(fx->server->push_streams(), 0u) << c.name;
    });
    if (!released) let_go.set_value();
  }
}

TEST(AccessoryServer, TheIdentityIsReadOnceItsHolderLetsGo) {
  ServerFixture f;
  f.add("code", "abcdef");
  run_server(f, [](ServerFixture* fx) -> asio::awaitable<void> {
    EXPECT_EQ(co_await open_code(fx), "true");
    auto answers = sent_to_app(fx);
    EXPECT_EQ(answers.size(), 1u);
    if (answers.size() != 1) co_return;
    std::string const stream(answers.at(0).at("result").at("stream_id").as_string());
    // A package reset holds the identity: the read waits, and then sees the
    // identity gone, not the one from before the reset.
    fx->identity_gate = std::make_shared<platform::Latch>();
    bool read_done = false;
    ServerOutcome read;
    spawn_request(fx, pull_request("IDE.Resource.Read", "r2", {{"stream_id", stream}, {"offset", 0}, {"max_bytes", 4}}),
                  &read_done, &read);
    co_await server_settle();
    EXPECT_FALSE(read_done);
    fx->identity.reset();
    fx->identity_gate->set();
    co_await server_settle();
    EXPECT_TRUE(read_done);
    EXPECT_EQ(server_code(read), "USB_AOA_RESOURCE_REVOKED");
    EXPECT_TRUE(sent_to_app(fx).empty());
  });
}

TEST(AccessoryServer, AnswersNeverWaitForRoomInAFullSessionInbox) {
  ServerFixture f;
  f.add("code", "x");
  // The app's own frames fill the session's inbox; the session takes none
  // of them while it hands the server a request.
  for (std::size_t i = 0; i < rd::kSessionInboxLimit; ++i) {
    f.session->items.push_back(rd::CloseRequested{"frame " + std::to_string(i)});
  }
  run_server(f, [](ServerFixture* fx) -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(co_await open_code(fx), "true");
    // More answers than the server's own queue holds: refused for capacity,
    // each answered.
    int const refusals = static_cast<int>(rd::kAccessoryOutboundLimit) + 4;
    for (int i = 0; i < refusals; ++i) {
      char id[33];
      std::snprintf(id, sizeof id, "%032x", i);
      auto const message = push_open(id, "code");
      EXPECT_EQ(server_code(co_await server_call(fx, message)), "true") << i;
    }
    auto const& items = fx->session->items;
    EXPECT_EQ(items.size(), rd::kSessionInboxLimit + 4 + static_cast<std::size_t>(refusals));
    // In order, behind the app's frames.
    std::size_t at = 0;
    for (auto const& item : items) {
      bool const frame = std::holds_alternative<rd::CloseRequested>(item);
      EXPECT_EQ(frame, at < rd::kSessionInboxLimit) << at;
      ++at;
    }
    // The session takes its inbox again: everything is there for the app.
    for (std::size_t i = 0; i < rd::kSessionInboxLimit; ++i) (void)fx->session->pop();
    auto const sent = sent_to_app(fx);
    EXPECT_EQ(sent.size(), 4u + static_cast<std::size_t>(refusals));
    if (!sent.empty()) {
      EXPECT_EQ(sent.back().at("result").at("error"), "RESOURCE_LIMIT");
    }
  });
}

TEST(AccessoryServer, ClosedListKeeps128) {
  ServerFixture f;
  f.add("code", "x");
  run_server(f, [](ServerFixture* fx) -> asio::awaitable<void> {
    // Four streams held by pulls; every push open is refused for capacity.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(co_await open_code(fx), "true");
    (void)sent_to_app(fx);
    for (int i = 0; i < 130; ++i) {
      char id[33];
      std::snprintf(id, sizeof id, "%032x", i);
      auto const arg29 = push_open(id, "code");
      EXPECT_EQ(server_code(co_await server_call(fx, arg29)), "true");
      auto sent = sent_to_app(fx);
      EXPECT_EQ(sent.size(), 1u);
      if (!sent.empty()) {
        EXPECT_EQ(sent.at(0).at("result").at("error"), "RESOURCE_LIMIT");
      }
    }
    EXPECT_EQ(fx->server->closed_streams(), 128u);
  });
}

TEST(AccessoryServer, CloseEndsAWaitingStreamAndRefusesLaterRequests) {
  ServerFixture f;
  f.add("lang.json", std::string(70000, 'z'));
  f.add("code", "x");
  ASSERT_TRUE(f.start());
  bool finished = false;
  asio::co_spawn(
      f.io,
      [](ServerFixture* fx, bool* done) -> asio::awaitable<void> {
        auto const arg30 = push_open(kPushId, "lang.json");
        EXPECT_EQ(server_code(co_await server_call(fx, arg30)), "true");
        EXPECT_EQ(co_await open_code(fx), "true");
        EXPECT_EQ(fx->server->push_streams(), 1u);
        auto closing = fx->server->close();
        co_await std::move(closing);
        EXPECT_EQ(fx->server->push_streams(), 0u);
        EXPECT_EQ(fx->server->pull_streams(), 0u);
        EXPECT_EQ(fx->server->task_handles(), 0u);
        EXPECT_EQ(co_await open_code(fx), "USB_AOA_RESOURCE_REVOKED");
        *done = true;
      }(&f, &finished),
      [&](std::exception_ptr) { f.io.stop(); });
  f.io.run();
  EXPECT_TRUE(finished);
}

}  // namespace
