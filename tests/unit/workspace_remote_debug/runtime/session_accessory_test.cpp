// The session actor's side of the accessory resource server: an app's
// resource requests on a USB session reach the server, its answers go out
// sealed on the link, refusals are answered to the app, and the server goes
// with the link. A runtime built but not run, its link set by hand, with a
// package file in a scratch folder. On the same runtime: the fence tickets
// of the app methods that a reload and a start send, however they end, a
// reload's package release, which acts on its own reload only, and the
// entry of each command the engine runs, which lasts until the engine's
// outcome for that command even when its caller has left.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "remote_debug_core/cipher.hpp"
#include "remote_debug_core/secure_session.hpp"
#include "workspace/host/remote_debug/packages/packages.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"
#include "workspace/host/remote_debug/runtime/runtime.hpp"
#include "workspace/host/remote_debug/runtime/runtime_state.hpp"
#include "workspace/host/remote_debug/packages/secure_packages.hpp"
#include "workspace/host/remote_debug/session/write_fence.hpp"

namespace workspace::host::remote_debug {
namespace session_accessory_test {

namespace asio = boost::asio;
namespace json = boost::json;
namespace rdc = remote_debug_core;

json::object app_identity() {
  return json::object{{"vizudavore_v", 2}, {"session_generation", 4}, {"client_id", 1},
                      {"miniapp_id", "p1"}, {"instance_id", "i1"},      {"operation_id", "o1"}};
}

//! A USB runtime with a sealed link up (generation 7), an Android app whose
//! instance identity is known, and a lease serving one granted file.
struct AccessorySession {
  asio::io_context io;
  std::filesystem::path dir;
  std::shared_ptr<DebugSession> session = std::make_shared<DebugSession>();
  std::unique_ptr<SessionRuntime> runtime;
  std::shared_ptr<ResourceLease> lease = std::make_shared<ResourceLease>();
  TransportQueueReceiver rx;
  std::string grant = make_package_grant();
  std::string code;

  AccessorySession() {
    std::string pattern = (std::filesystem::temp_directory_path() / "session_accessory_XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    lease->lease_id = "L1";
    lease->transport = "usb";
    lease->origin = "http://127.0.0.1:9000";
    SessionRuntimeOptions options;
    options.transport = "usb";
    options.project_id = "p1";
    options.miniapp_id = "p1";
    options.clock = std::make_shared<platform::ManualClock>();
    options.start_unix_ms = 1'000'000;
    options.seed = 5;
    options.raw_log_path = std::nullopt;
    options.lease = lease;
    runtime = std::make_unique<SessionRuntime>(session, std::move(options));
    runtime->executor_ = io.get_executor();
    auto [tx, receiver] = TransportQueue::make();
    rx = std::move(receiver);
    runtime->app_link_.emplace(7, std::move(tx));
    runtime->connection_ = 7;
    runtime->connected_ = true;
    runtime->transport_connected_ = true;
    runtime->channel_present_ = true;
    std::string secret(32, 'k');
    runtime->setup_.cipher.emplace(rdc::SecureFrameCipher::from_secret(secret, "sid").value());
    // 70000 bytes: two reads of 65536 and the rest.
    for (int i = 0; code.size() < 70000; ++i) code.push_back(static_cast<char>('a' + i % 26));
    add_file("code", code);
  }
  ~AccessorySession() {
    session->hard_stop.request_stop();
    runtime->task_token_.request_stop();
    for (auto& task : runtime->tasks_) task.abort();
    settle();
    runtime.reset();
    settle();
    std::filesystem::remove_all(dir);
  }

  void add_file(std::string const& name, std::string const& bytes) {
    auto path = dir / name;
    std::ofstream(path, std::ios::binary) << bytes;
    auto record = std::make_shared<PackageResource>();
    record->name = name;
    record->path = path.string();
    record->file = {platform::crypto::sha256_hex(bytes), static_cast<std::uint32_t>(bytes.size())};
    record->grant = grant;
    record->content_type = "application/gzip";
    lease->files[name] = record;
  }

  //! The hello of an Android app: the provider, the identity and the origin.
  void app_ready(json::value const& hello) {
    ASSERT_TRUE(runtime->take_accessory_origin(hello, "android"));
    runtime->package_provider_ = make_secure_package_provider("android", runtime->accessory_origin_.value_or(""), lease);
    *runtime->provider_slot_ = runtime->package_provider_;
    runtime->package_provider_->instance_identity = app_identity();
  }

  void settle() {
    for (int i = 0; i < 100; ++i) {
      io.restart();
      if (io.poll() == 0) break;
    }
  }

  //! The app's message as the secure channel opened it, then the turn's end:
  //! the actor serves the request, and what the server relays comes back
  //! through the inbox as the actor would take it.
  void app_sends(json::object const& message) {
    SessionEffect effect;
    effect.kind = SessionEffect::Kind::opened_message;
    effect.value = *rdc::CdpJson::parse(json::serialize(message));
    Effects effects;
    effects.push_back(std::move(effect));
    runtime->apply_effects(std::move(effects));
    bool done = false;
    asio::co_spawn(io, serve(runtime.get(), &done), asio::detached);
    settle();
    EXPECT_TRUE(done) << "the request was served without waiting on the app";
    while (auto command = session->inbox->pop()) runtime->handle(std::move(*command));
  }
  static asio::awaitable<void> serve(SessionRuntime* runtime, bool* done) {
    co_await runtime->serve_resource_requests();
    *done = true;
  }

  //! What the link carried, opened with the pairing's key.
  std::vector<json::object> sent() {
    std::vector<json::object> out;
    while (auto packet = rx.try_receive()) {
      auto envelope = json::parse(packet->bytes).as_object();
      rdc::EnvelopeRouting routing;
      if (auto const* method = envelope.if_contains("method")) routing.method = std::string(method->as_string());
      if (auto const* id = envelope.if_contains("id")) routing.id = std::string(id->as_string());
      routing.platform = std::string(envelope.at("platform").as_string());
      routing.session_id = std::string(envelope.at("sessionId").as_string());
      routing.nonce = std::string(envelope.at("nonce").as_string());
      bool const answer = envelope.contains("result");
      routing.field = answer ? rdc::PayloadField::result : rdc::PayloadField::params;
      auto const field = answer ? "result" : "params";
      auto plain = runtime->setup_.cipher->open(routing, envelope.at(field).as_string());
      EXPECT_TRUE(plain.has_value()) << packet->bytes.substr(0, 120);
      if (!plain) continue;
      json::object message;
      if (routing.id) message["id"] = *routing.id;
      if (routing.method) message["method"] = *routing.method;
      message[field] = json::parse(*plain);
      out.push_back(std::move(message));
    }
    return out;
  }
  std::vector<json::object> logged(std::string_view event) const {
    std::vector<json::object> out;
    for (auto const& record : session->log->ring()) {
      auto const& object = record.as_object();
      if (object.at("message").as_string() == event) out.push_back(object.at("fields").as_object());
    }
    return out;
  }
};

json::object pull(std::string const& method, std::string const& id, json::object params) {
  for (auto const& [k, v] : app_identity()) params[k] = v;
  return json::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

json::value const android_hello = json::parse(
    R"({"platform":"Android","aoa_resource":{"version":1,"origin":"http://127.0.0.1:8080"}})");

//! The error of an answer as the app opens it (sealed inside its result);
//! none when it is no error.
json::object const* error_object(json::object const& answer) {
  auto const* result = answer.if_contains("result");
  auto const* error = result && result->is_object() ? result->as_object().if_contains("error") : nullptr;
  return error && error->is_object() ? &error->as_object() : nullptr;
}
std::string error_of(json::object const& answer) {
  auto const* error = error_object(answer);
  return error ? std::string(error->at("message").as_string()) : std::string();
}

TEST(SessionAccessoryResources, AFileIsServedOverTheLinkPieceByPiece) {
  AccessorySession s;
  s.app_ready(android_hello);
  s.app_sends(pull("IDE.Resource.Open", "o1", {{"resource", "code"}, {"capability", s.grant}}));
  auto opened = s.sent();
  ASSERT_EQ(opened.size(), 1u);
  ASSERT_EQ(error_of(opened[0]), "") << json::serialize(opened[0]);
  auto const& result = opened[0].at("result").as_object();
  EXPECT_EQ(result.at("size"), 70000);
  EXPECT_EQ(result.at("sha256").as_string(), platform::crypto::sha256_hex(s.code));
  std::string const stream(result.at("stream_id").as_string());

  std::string received;
  for (std::uint64_t offset : {0u, 65536u}) {
    s.app_sends(pull("IDE.Resource.Read", "r" + std::to_string(offset),
                     {{"stream_id", stream}, {"offset", offset}, {"max_bytes", 65536}}));
    auto read = s.sent();
    ASSERT_EQ(read.size(), 1u);
    ASSERT_EQ(error_of(read[0]), "");
    auto decoded = platform::crypto::base64_decode(read[0].at("result").at("data").as_string());
    ASSERT_TRUE(decoded.has_value());
    received += *decoded;
    EXPECT_EQ(read[0].at("result").at("eof").as_bool(), offset != 0);
  }
  EXPECT_EQ(received, s.code);
  EXPECT_FALSE(s.session->token.stop_requested());
  EXPECT_TRUE(s.logged("protocol.error").empty());
}

TEST(SessionAccessoryResources, RefusalsAreAnsweredAndTheSessionGoesOn) {
  struct Row {
    std::string name;
    bool origin;
    bool identity;
    json::object message;
    std::string code;  // empty: nothing sent
  };
  // The app reads every id as a text.
  auto const id_text = [](json::value const& id) {
    return id.is_string() ? std::string(id.as_string()) : json::serialize(id);
  };
  AccessorySession probe;
  std::string const grant = probe.grant;
  std::vector<Row> const rows = {
      {"no origin from the app's hello", false, true,
       pull("IDE.Resource.Open", "a", {{"resource", "code"}, {"capability", grant}}), "USB_RESOURCE_NOT_READY"},
      {"the app's instance no longer current", true, false,
       pull("IDE.Resource.Open", "b", {{"resource", "code"}, {"capability", grant}}), "USB_AOA_RESOURCE_IDENTITY"},
      {"another grant", true, true,
       pull("IDE.Resource.Open", "c", {{"resource", "code"}, {"capability", make_package_grant()}}),
       "USB_AOA_RESOURCE_REVOKED"},
      {"a numeric id", true, true,
       json::object{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "IDE.Resource.Open"}, {"params", json::object()}},
       "USB_AOA_RESOURCE_INVALID_REQUEST"},
      {"no id: logged, not answered", true, true,
       json::object{{"jsonrpc", "2.0"}, {"method", "IDE.AccessoryResourceCancel"},
                    {"params", json::object{{"stream_id", std::string(32, 'a')}}}},
       ""},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    AccessorySession s;
    s.grant = grant;
    s.add_file("code", s.code);
    if (row.origin) s.app_ready(android_hello);
    if (!row.identity) s.runtime->package_provider_->instance_identity.reset();
    s.app_sends(row.message);
    auto const answers = s.sent();
    if (row.code.empty()) {
      EXPECT_TRUE(answers.empty());
      auto const errors = s.logged("protocol.error");
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].at("errorCode"), "ACCESSORY_RESOURCE_UNKNOWN_STREAM");
    } else {
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(error_of(answers[0]), row.code);
      ASSERT_NE(error_object(answers[0]), nullptr);
      EXPECT_EQ(error_object(answers[0])->at("code"), -32603);
      EXPECT_EQ(answers[0].at("id").as_string(), id_text(row.message.at("id")));
      auto const errors = s.logged("protocol.error");
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].at("errorCode").as_string(), row.code);
    }
    // A refused resource request never ends the session.
    EXPECT_FALSE(s.session->token.stop_requested());
  }
}

TEST(SessionAccessoryResources, TheServerGoesWithItsLink) {
  AccessorySession s;
  s.app_ready(android_hello);
  s.app_sends(pull("IDE.Resource.Open", "o1", {{"resource", "code"}, {"capability", s.grant}}));
  auto opened = s.sent();
  ASSERT_EQ(opened.size(), 1u);
  std::string const stream(opened[0].at("result").at("stream_id").as_string());
  auto const first = s.runtime->accessory_server_;
  ASSERT_NE(first, nullptr);
  // The link ends: at the end of that turn the server is closed.
  s.runtime->handle(TransportDisconnected{7, "accessory_disconnected"});
  bool done = false;
  asio::co_spawn(s.io, AccessorySession::serve(s.runtime.get(), &done), asio::detached);
  s.settle();
  EXPECT_TRUE(done);
  EXPECT_TRUE(first->closed());
  EXPECT_EQ(s.runtime->accessory_server_, nullptr);
  // A new link (set up by hand, with the app's hello again) gets a new
  // server: the old stream is unknown there.
  s.runtime->connection_ = 8;
  s.runtime->connected_ = true;
  s.runtime->transport_connected_ = true;
  std::string secret(32, 'k');
  s.runtime->setup_.cipher.emplace(rdc::SecureFrameCipher::from_secret(secret, "sid").value());
  while (s.rx.try_receive()) {
  }
  s.app_ready(android_hello);
  s.app_sends(pull("IDE.Resource.Read", "r1", {{"stream_id", stream}, {"offset", 0}, {"max_bytes", 16}}));
  auto read = s.sent();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(error_of(read[0]), "USB_AOA_RESOURCE_UNKNOWN_STREAM");
  EXPECT_NE(s.runtime->accessory_server_, first);
}

TEST(SessionAccessoryResources, AReloadEndsTheStreamsBeforeThePackageGoes) {
  AccessorySession s;
  s.app_ready(android_hello);
  s.runtime->generation_ = 3;
  s.runtime->secure_.emplace(rdc::create_secure_session("p1", false));
  s.app_sends(pull("IDE.Resource.Open", "o1", {{"resource", "code"}, {"capability", s.grant}}));
  auto opened = s.sent();
  ASSERT_EQ(opened.size(), 1u);
  std::string const stream(opened[0].at("result").at("stream_id").as_string());
  auto const first = s.runtime->accessory_server_;
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->pull_streams(), 1u);
  auto provider = s.runtime->package_provider_;
  auto [reply, answer] = make_reply<ControlAnswer>();
  s.runtime->handle(ControlCall{std::move(reply), std::nullopt, json::object(), std::nullopt, "reload"});
  EXPECT_FALSE(answer.settled()) << "the caller waits for the app's answer";
  EXPECT_EQ(s.runtime->accessory_server_, nullptr);
  s.settle();
  EXPECT_TRUE(first->closed());
  EXPECT_EQ(first->pull_streams(), 0u);
  EXPECT_FALSE(provider->instance_identity.has_value()) << "the package was released after the streams";
  // The release task reported back; the relaunch went out to the app.
  bool relaunched = false;
  while (auto command = s.session->inbox->pop()) {
    relaunched = relaunched || std::holds_alternative<RelaunchRequest>(*command);
    s.runtime->handle(std::move(*command));
  }
  EXPECT_TRUE(relaunched);
  // The old stream is gone for the relaunched instance too.
  s.app_sends(pull("IDE.Resource.Read", "r1", {{"stream_id", stream}, {"offset", 0}, {"max_bytes", 16}}));
  bool refused = false;
  for (auto const& sent : s.sent()) {
    if (sent.contains("id") && sent.at("id") == "r1") refused = !error_of(sent).empty();
  }
  EXPECT_TRUE(refused);
}

TEST(SessionAccessoryResources, TheAppsHelloNamesWhereItServesResources) {
  struct Row {
    std::string name;
    std::string transport;
    std::string platform;
    char const* hello;
    bool ok;
    std::optional<std::string> origin;
  };
  std::vector<Row> const rows = {
      {"Android on USB", "usb", "android", R"({"platform":"Android","aoa_resource":{"version":1,"origin":"http://127.0.0.1:8080"}})",
       true, "http://127.0.0.1:8080"},
      {"Android on USB without one", "usb", "android", R"({"platform":"Android"})", false, std::nullopt},
      {"iPhone on USB: its forward serves", "usb", "ios", R"({"platform":"iOS"})", true, std::nullopt},
      {"Android on the LAN: the routes serve", "lan", "android", R"({"platform":"Android"})", true, std::nullopt},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    AccessorySession s;
    s.lease->transport = row.transport;
    EXPECT_EQ(s.runtime->take_accessory_origin(json::parse(row.hello), row.platform), row.ok);
    EXPECT_EQ(s.runtime->accessory_origin_, row.origin);
  }
}

// ---- the fence tickets of the app methods ----

//! A held write on a fence of its own and one dispatched ticket of it.
struct HeldWrite {
  std::shared_ptr<WriteFence> fence = std::make_shared<WriteFence>();
  WriteFenceGuard guard;
  std::optional<FenceTicket> ticket;

  HeldWrite() {
    auto taken = acquire_write_fence(fence, "debug.reload", json::value());
    EXPECT_TRUE(taken.has_value());
    if (taken) guard = std::move(*taken);
    ticket = FenceTicket::issue(guard.context());
    EXPECT_TRUE(ticket && ticket->dispatch());
  }
};

// A reload whose package release waits (the package build holds the
// provider's package slot) and whose session ends it before the relaunch is
// sent: the runtime lives, the caller is answered, and the ticket is
// released, since the app never saw the relaunch; once the caller lets the
// write go the fence is idle, so the next start or command proceeds.
TEST(SessionRelaunch, AReloadEndedDuringItsPackageReleaseReleasesItsTicket) {
  enum class End { stop, report_queued_at_stop, stale_generation, caller_gone };
  struct Row {
    char const* name;
    End end;
    char const* code;  // the caller's answer; none when it has gone
  };
  std::vector<Row> const rows = {
      {"the session stops", End::stop, "REMOTE_DEBUG_CLOSED"},
      {"the session stops with the release's report queued", End::report_queued_at_stop, "REMOTE_DEBUG_CLOSED"},
      {"the link changes", End::stale_generation, "REMOTE_DEBUG_STALE_GENERATION"},
      {"the caller goes", End::caller_gone, nullptr},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    AccessorySession s;
    s.app_ready(android_hello);
    s.runtime->generation_ = 3;
    s.runtime->secure_.emplace(rdc::create_secure_session("p1", false));
    auto provider = s.runtime->package_provider_;
    auto build = provider->package_lock.try_lock();
    ASSERT_TRUE(build.has_value());
    HeldWrite write;
    auto [reply, receiver] = make_reply<ControlAnswer>();
    std::optional<ReplyReceiver<ControlAnswer>> answer;
    answer.emplace(std::move(receiver));
    s.runtime->handle(ControlCall{std::move(reply), std::move(write.ticket), json::object(), std::nullopt, "reload"});
    s.settle();
    ASSERT_TRUE(s.runtime->in_flight_.contains("Client.Relaunch"));
    ASSERT_TRUE(s.session->inbox->items.empty()) << "the release waits for the package slot";

    switch (row.end) {
      case End::stop:
        s.runtime->stop_sequence();
        break;
      case End::report_queued_at_stop:
        build.reset();
        s.settle();
        ASSERT_EQ(s.session->inbox->items.size(), 1u);
        s.runtime->stop_sequence();
        break;
      case End::stale_generation:
        s.runtime->secure_->session_generation = s.runtime->engine_session() + 1;
        s.runtime->sweep_pending_calls();
        break;
      case End::caller_gone:
        answer.reset();
        s.runtime->sweep_pending_calls();
        break;
    }
    s.settle();
    EXPECT_FALSE(s.runtime->in_flight_.contains("Client.Relaunch"));
    if (row.code) {
      ASSERT_TRUE(answer->settled());
      EXPECT_EQ(answer->value(), std::optional<ControlAnswer>(std::unexpected(std::string(row.code))));
    }
    write.guard.release();
    EXPECT_FALSE(write.fence->outcome_unknown());
    EXPECT_FALSE(write.fence->holds_write()) << platform::json::write(write.fence->view());

    // The package slot comes free late: the release, stopped with its entry,
    // sends nothing.
    build.reset();
    s.settle();
    while (auto command = s.session->inbox->pop()) s.runtime->handle(std::move(*command));
    for (auto const& sent : s.sent()) {
      if (auto const* method = sent.if_contains("method")) {
        EXPECT_NE(method->as_string(), "Client.Relaunch");
      }
    }
  }
}

//! The protocol-3 engine of a ready link whose app runs instance i1; the
//! package of a launch is made at once.
void secure_ready(AccessorySession& s) {
  s.runtime->generation_ = 3;
  s.runtime->secure_.emplace(rdc::create_secure_session("p1", false));
  s.runtime->secure_->link_ready = true;
  s.runtime->secure_->current_instance = rdc::InstanceIds{"i1", "o1"};
  s.runtime->options_.host_requests = [](HostRequestInput) -> asio::awaitable<std::expected<rdc::CdpJson, std::string>> {
    co_return rdc::CdpJson(rdc::CdpObject{});
  };
}

//! One turn of the actor: the command, then what ends every turn (the
//! engine's answers collected, the pending calls swept).
void turn(AccessorySession& s, SessionCommand command) {
  s.runtime->handle(std::move(command));
  s.runtime->end_of_turn();
}

//! Runs the actor's turns until nothing more comes in.
void drain(AccessorySession& s) {
  for (int round = 0; round < 50; ++round) {
    s.settle();
    bool handled = false;
    while (auto command = s.session->inbox->pop()) {
      handled = true;
      turn(s, std::move(*command));
    }
    if (!handled) return;
  }
}

//! How many "Client.Relaunch" requests went to the app since the last look.
int relaunches_sent(AccessorySession& s) {
  int count = 0;
  for (auto const& sent : s.sent()) {
    if (auto const* method = sent.if_contains("method"); method && method->as_string() == "Client.Relaunch") ++count;
  }
  return count;
}

//! Holds `slot` from when it gets it until `let_go` is set.
asio::awaitable<void> hold_slot(platform::AsyncMutex* slot, std::shared_ptr<platform::Latch> let_go, bool* holding) {
  auto guard = co_await slot->lock();
  *holding = true;
  co_await let_go->wait();
  *holding = false;
}

// Two reloads in a row, the first ended (its caller gone, or a new link)
// while its package release still waits for the package build: that
// release stops without touching the package, and nothing of it acts on
// the second reload, whose relaunch goes out only once its own release has
// run, and whose caller waits for the app's answer.
TEST(SessionRelaunch, AReleaseActsOnlyForItsOwnReload) {
  enum class End { caller_gone, new_link };
  struct Row {
    char const* name;
    End end;
    char const* first_answer;  // none when its caller has gone
  };
  std::vector<Row> const rows = {
      {"the first reload's caller goes", End::caller_gone, nullptr},
      {"the link changes between the two", End::new_link, "REMOTE_DEBUG_STALE_GENERATION"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    AccessorySession s;
    s.app_ready(android_hello);
    secure_ready(s);
    auto provider = s.runtime->package_provider_;
    provider->package.emplace();
    auto build = provider->package_lock.try_lock();
    ASSERT_TRUE(build.has_value());

    HeldWrite first;
    auto [first_reply, first_receiver] = make_reply<ControlAnswer>();
    std::optional<ReplyReceiver<ControlAnswer>> first_answer;
    first_answer.emplace(std::move(first_receiver));
    turn(s, ControlCall{std::move(first_reply), std::move(first.ticket), json::object(), std::nullopt, "reload"});
    s.settle();
    ASSERT_TRUE(s.runtime->in_flight_.contains("Client.Relaunch"));
    if (row.end == End::caller_gone) {
      first_answer.reset();
    } else {
      s.runtime->secure_->session_generation = s.runtime->engine_session() + 1;
    }
    s.runtime->sweep_pending_calls();
    s.settle();
    ASSERT_FALSE(s.runtime->in_flight_.contains("Client.Relaunch"));
    if (row.first_answer) {
      ASSERT_TRUE(first_answer->settled());
      EXPECT_EQ(first_answer->value(), std::optional<ControlAnswer>(std::unexpected(std::string(row.first_answer))));
    }
    first.guard.release();
    EXPECT_FALSE(first.fence->holds_write()) << "the first reload's ticket was released";

    // The second reload; its release is held at the identity slot.
    auto let_go = std::make_shared<platform::Latch>();
    bool holding = false;
    asio::co_spawn(s.io, hold_slot(&provider->instance_identity_lock, let_go, &holding), asio::detached);
    s.settle();
    HeldWrite second;
    auto [second_reply, second_answer] = make_reply<ControlAnswer>();
    turn(s, ControlCall{std::move(second_reply), std::move(second.ticket), json::object(), std::nullopt, "reload"});
    s.settle();
    ASSERT_TRUE(s.runtime->in_flight_.contains("Client.Relaunch"));

    // The package build ends: the first release, had it gone on, runs now.
    build.reset();
    drain(s);
    int relaunched = relaunches_sent(s);
    EXPECT_TRUE(holding);
    EXPECT_EQ(relaunched, 0) << "no relaunch before the second reload's own release";
    EXPECT_FALSE(second_answer.settled()) << "the second caller still waits";
    EXPECT_TRUE(provider->package.has_value()) << "the ended reload's release changed nothing";

    // The second release runs; then its relaunch goes out.
    let_go->set();
    drain(s);
    relaunched += relaunches_sent(s);
    EXPECT_EQ(relaunched, 1);
    EXPECT_FALSE(provider->package.has_value()) << "the second release reset the package";
    EXPECT_FALSE(second_answer.settled()) << "the caller waits for the app's answer";
    ASSERT_TRUE(s.runtime->in_flight_.contains("Client.Relaunch"));
    EXPECT_FALSE(s.runtime->in_flight_.at("Client.Relaunch").unsent);
  }
}

// An outcome the engine reports for "Client.Relaunch" (a late refusal of an
// earlier relaunch, which the engine records whether or not one is
// pending) is no answer to a reload still in its package release: that
// reload's relaunch has not been given to the engine yet.
TEST(SessionRelaunch, NoOutcomeAnswersAReloadStillInItsRelease) {
  AccessorySession s;
  s.app_ready(android_hello);
  secure_ready(s);
  auto provider = s.runtime->package_provider_;
  auto build = provider->package_lock.try_lock();
  ASSERT_TRUE(build.has_value());
  HeldWrite write;
  auto [reply, answer] = make_reply<ControlAnswer>();
  turn(s, ControlCall{std::move(reply), std::move(write.ticket), json::object(), std::nullopt, "reload"});
  s.settle();
  ASSERT_TRUE(s.runtime->in_flight_.contains("Client.Relaunch"));
  auto late = rdc::CdpJson::parse(R"({"code":-32000,"message":"REMOTE_DWEM_START_REJECTED"})");
  ASSERT_TRUE(late.has_value());
  rdc::record_launch_rejection(*s.runtime->secure_, "Client.Relaunch", std::move(*late));
  s.runtime->end_of_turn();
  EXPECT_FALSE(answer.settled());
  ASSERT_TRUE(s.runtime->in_flight_.contains("Client.Relaunch"));
  EXPECT_TRUE(s.runtime->in_flight_.at("Client.Relaunch").unsent);
  write.guard.release();
  EXPECT_TRUE(write.fence->holds_write()) << "the reload's ticket is still out";
  // Its own release then sends it.
  build.reset();
  drain(s);
  EXPECT_EQ(relaunches_sent(s), 1);
  EXPECT_FALSE(answer.settled());
}

// A relaunch that the engine refuses before anything leaves for the app (no
// link, the link's own start still under way, no instance to relaunch, its
// package not made, no request to the app possible) never reached the app:
// its caller gets the refusal and its ticket is released, so the next write
// proceeds and is no unknown outcome.
TEST(SessionRelaunch, ARelaunchRefusedBeforeItLeavesReleasesItsTicket) {
  struct Row {
    char const* name;
    std::function<void(AccessorySession&)> set;
    char const* code;
  };
  std::vector<Row> const rows = {
      {"no link", [](AccessorySession& s) { s.runtime->secure_->link_ready = false; }, "REMOTE_DWEM_NOT_CONNECTED"},
      {"the link's own start under way",
       [](AccessorySession& s) {
         s.runtime->secure_->launch.emplace();
         s.runtime->secure_->launch->command = "Client.Start";
       },
       "REMOTE_DWEM_COMMAND_IN_PROGRESS"},
      {"no instance to relaunch", [](AccessorySession& s) { s.runtime->secure_->current_instance.reset(); },
       "STALE_REMOTE_DWEM_INSTANCE"},
      {"its package not made",
       [](AccessorySession& s) {
         s.runtime->options_.host_requests =
             [](HostRequestInput) -> asio::awaitable<std::expected<rdc::CdpJson, std::string>> {
           co_return std::unexpected(std::string("USB_COMPILE_REQUIRED"));
         };
       },
       "USB_COMPILE_REQUIRED"},
      {"no request to the app possible",
       [](AccessorySession& s) { s.runtime->secure_->last_request_id = rdc::kMaxJsonSafeInteger; },
       "REMOTE_DWEM_REQUEST_LIMIT"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    AccessorySession s;
    s.app_ready(android_hello);
    secure_ready(s);
    row.set(s);
    HeldWrite write;
    auto [reply, answer] = make_reply<ControlAnswer>();
    turn(s, ControlCall{std::move(reply), std::move(write.ticket), json::object(), std::nullopt, "reload"});
    drain(s);
    EXPECT_EQ(relaunches_sent(s), 0);
    ASSERT_TRUE(answer.settled());
    ASSERT_TRUE(answer.value().has_value());
    ASSERT_FALSE(answer.value()->has_value());
    EXPECT_NE(answer.value()->error().find(row.code), std::string::npos) << answer.value()->error();
    EXPECT_FALSE(s.runtime->in_flight_.contains("Client.Relaunch"));
    write.guard.release();
    EXPECT_FALSE(write.fence->outcome_unknown());
    EXPECT_FALSE(write.fence->holds_write()) << platform::json::write(write.fence->view());
    auto next = acquire_write_fence(write.fence, "debug.reload", json::value());
    EXPECT_TRUE(next.has_value()) << (next ? std::string() : next.error());
  }
}

// ---- one owner for each command the engine runs ----

//! The ids of the requests `method` the app was sent since the last look
//! (whatever else went out is passed over).
std::vector<std::string> sent_ids(AccessorySession& s, std::string_view method) {
  std::vector<std::string> out;
  for (auto const& sent : s.sent()) {
    auto const* name = sent.if_contains("method");
    if (name != nullptr && name->as_string() == method) out.emplace_back(sent.at("id").as_string());
  }
  return out;
}

//! The app runs the start or relaunch it was sent as `id`: it names the new
//! instance, then reports the start; then the turn ends.
void app_launches(AccessorySession& s, std::string const& id, std::string const& instance) {
  s.app_sends(json::object{{"jsonrpc", "2.0"},
                           {"id", id},
                           {"result", json::object{{"instance_id", instance}, {"operation_id", "o-" + instance}}}});
  json::object params = app_identity();
  params["instance_id"] = instance;
  params["operation_id"] = "o-" + instance;
  params["status"] = "success";
  s.app_sends(json::object{
      {"jsonrpc", "2.0"}, {"id", "started-" + instance}, {"method", "IDE.StartResult"}, {"params", std::move(params)}});
  s.runtime->end_of_turn();
}

//! A control call of `method` inside a write of its own, handed to the
//! actor as one turn: its write, and its answer, which a test drops when the
//! caller leaves.
struct WrittenCall {
  HeldWrite write;
  std::optional<ReplyReceiver<ControlAnswer>> answer;

  WrittenCall(AccessorySession& s, char const* method) {
    auto [reply, receiver] = make_reply<ControlAnswer>();
    answer.emplace(std::move(receiver));
    turn(s, ControlCall{std::move(reply), std::move(write.ticket), json::object(), std::nullopt, method});
  }
  bool refused_with(std::string_view code) const {
    return answer->settled() && answer->value() == std::optional<ControlAnswer>(std::unexpected(std::string(code)));
  }
};

//! A ready protocol-3 engine whose app runs instance i1, in the session
//! generation the app's messages name.
void secure_ready_for_app(AccessorySession& s) {
  secure_ready(s);
  s.runtime->secure_->session_generation = 4;
}

std::shared_ptr<platform::ManualClock> manual_clock(AccessorySession& s) {
  return std::dynamic_pointer_cast<platform::ManualClock>(s.runtime->clock_);
}

// A reload whose caller leaves (the automation's time limit drops its
// answer, or the entry's own deadline passes, which counts from before the
// package release) while the phone has not answered its relaunch. The
// engine still runs that relaunch, so the reload's entry stays, without a
// caller, until the engine's outcome for it: a second reload meanwhile is
// refused at once, before its package release touches anything, and its
// ticket is released; the first relaunch's outcome, whatever it is,
// settles the first reload's ticket and answers nobody; a third reload
// then goes out with a relaunch of its own and takes that one's answer.
TEST(SessionRelaunch, AReloadWhoseCallerLeftOwnsItsRelaunchUntilItsOutcome) {
  enum class Leave { caller_gone, deadline };
  enum class Phone { launches, refuses, never_answers };
  struct Row {
    char const* name;
    Leave leave;
    Phone phone;
    //! The first reload's outcome is known once the phone's outcome came.
    bool first_known;
  };
  std::vector<Row> const rows = {
      {"caller gone, the phone launches", Leave::caller_gone, Phone::launches, true},
      {"caller gone, the phone refuses", Leave::caller_gone, Phone::refuses, true},
      {"caller gone, the phone never answers", Leave::caller_gone, Phone::never_answers, false},
      {"deadline passed, the phone launches", Leave::deadline, Phone::launches, true},
      {"deadline passed, the phone refuses", Leave::deadline, Phone::refuses, true},
      {"deadline passed, the phone never answers", Leave::deadline, Phone::never_answers, false},
  };
  // Each row on its own, so that a row's failed assertion ends that row only.
  auto const check = [](Row const& row) {
    SCOPED_TRACE(row.name);
    AccessorySession s;
    s.app_ready(android_hello);
    secure_ready_for_app(s);
    auto clock = manual_clock(s);
    ASSERT_NE(clock, nullptr);
    auto provider = s.runtime->package_provider_;

    // Reload 1; its release waits for the package build for 100 s.
    auto build = provider->package_lock.try_lock();
    ASSERT_TRUE(build.has_value());
    WrittenCall first(s, "reload");
    s.settle();
    clock->advance(std::chrono::seconds(100));
    build.reset();
    drain(s);
    auto const first_relaunch = sent_ids(s, "Client.Relaunch");
    ASSERT_EQ(first_relaunch.size(), 1u);

    // Its caller leaves; the write is let go, as the automation does.
    if (row.leave == Leave::caller_gone) {
      first.answer.reset();
      s.runtime->end_of_turn();
    } else {
      clock->advance(std::chrono::seconds(20));
      s.runtime->end_of_turn();
      EXPECT_TRUE(first.refused_with(kRequestTimeout));
    }
    first.write.guard.release();
    EXPECT_TRUE(s.runtime->in_flight_.contains("Client.Relaunch")) << "the relaunch is still out";
    // The package reload 1's relaunch will fetch.
    provider->package.emplace();

    // Reload 2 is refused at once; nothing of it ran.
    WrittenCall second(s, "reload");
    drain(s);
    ASSERT_TRUE(second.refused_with(kCommandInProgress));
    EXPECT_TRUE(provider->package.has_value()) << "the second reload's package release did not run";
    EXPECT_TRUE(sent_ids(s, "Client.Relaunch").empty());
    second.write.guard.release();
    EXPECT_FALSE(second.write.fence->holds_write()) << "the second reload's ticket was released";

    // Reload 1's outcome comes; it answers nobody.
    switch (row.phone) {
      case Phone::launches:
        app_launches(s, first_relaunch[0], "i2");
        break;
      case Phone::refuses:
        s.app_sends(json::object{{"jsonrpc", "2.0"}, {"id", first_relaunch[0]}, {"result", json::object{{"ok", false}}}});
        s.runtime->end_of_turn();
        break;
      case Phone::never_answers:
        // The engine's own limit for the app's answer.
        clock->advance(std::chrono::milliseconds(rdc::kAppRequestTimeoutMs));
        s.runtime->tick();
        s.runtime->end_of_turn();
        break;
    }
    EXPECT_FALSE(s.runtime->in_flight_.contains("Client.Relaunch"));
    auto const& fence = *first.write.fence;
    EXPECT_EQ(fence.outcome_unknown(), !row.first_known) << platform::json::write(fence.view());
    EXPECT_EQ(fence.holds_write(), !row.first_known) << platform::json::write(fence.view());

    // Reload 3 goes out and takes its own relaunch's answer.
    WrittenCall third(s, "reload");
    drain(s);
    auto const third_relaunch = sent_ids(s, "Client.Relaunch");
    ASSERT_EQ(third_relaunch.size(), 1u);
    EXPECT_FALSE(third.answer->settled());
    app_launches(s, third_relaunch[0], "i3");
    ASSERT_TRUE(third.answer->settled());
    ASSERT_TRUE(third.answer->value().has_value());
    ASSERT_TRUE(third.answer->value()->has_value()) << third.answer->value()->error();
    EXPECT_EQ(third.answer->value()->value().at("instance_id"), "i3");
    third.write.guard.release();
    EXPECT_FALSE(third.write.fence->holds_write());
  };
  for (auto const& row : rows) check(row);
}

// The same for a start and a stop whose caller leaves while the app has not
// answered: the next one of that name is refused at once and never sent;
// the app's answer to the first settles the first ticket and frees the name,
// and the next one is handed to the engine (which sends a start, and
// refuses a stop with no instance left to stop).
TEST(SessionAppCommands, ACommandWhoseCallerLeftKeepsItsNameUntilItsOutcome) {
  struct Row {
    char const* method;
    char const* app_method;
    std::function<void(AccessorySession&, std::string const& id)> app_ends;
    //! The engine's refusal of the next one; none when it goes out.
    char const* next_refused;
  };
  std::vector<Row> const rows = {
      {"Client.Start", "Client.Start", [](AccessorySession& s, std::string const& id) { app_launches(s, id, "i2"); },
       nullptr},
      {"stop", "Client.Stop",
       [](AccessorySession& s, std::string const& id) {
         s.app_sends(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", json::object{{"stopped", true}}}});
         json::object params = app_identity();
         params["reason"] = "stop";
         s.app_sends(
             json::object{{"jsonrpc", "2.0"}, {"id", "closed"}, {"method", "IDE.InstanceClosed"}, {"params", params}});
         s.runtime->end_of_turn();
       },
       "STALE_REMOTE_DWEM_INSTANCE"},
  };
  auto const check = [](Row const& row) {
    SCOPED_TRACE(row.method);
    AccessorySession s;
    s.app_ready(android_hello);
    secure_ready_for_app(s);
    WrittenCall first(s, row.method);
    drain(s);
    auto const sent = sent_ids(s, row.app_method);
    ASSERT_EQ(sent.size(), 1u);
    first.answer.reset();
    s.runtime->end_of_turn();
    first.write.guard.release();
    EXPECT_TRUE(first.write.fence->holds_write()) << "the command is still out";

    WrittenCall second(s, row.method);
    drain(s);
    ASSERT_TRUE(second.refused_with(kCommandInProgress));
    EXPECT_TRUE(sent_ids(s, row.app_method).empty());
    second.write.guard.release();
    EXPECT_FALSE(second.write.fence->holds_write());

    row.app_ends(s, sent[0]);
    EXPECT_FALSE(s.runtime->in_flight_.contains(row.app_method));
    EXPECT_FALSE(first.write.fence->holds_write()) << "the app's answer settled the first ticket";

    WrittenCall third(s, row.method);
    drain(s);
    if (row.next_refused) {
      ASSERT_TRUE(third.answer->settled());
      ASSERT_TRUE(third.answer->value().has_value());
      ASSERT_FALSE(third.answer->value()->has_value());
      auto const& error = third.answer->value()->error();
      EXPECT_NE(error.find(row.next_refused), std::string::npos) << error;
    } else {
      EXPECT_EQ(sent_ids(s, row.app_method).size(), 1u);
      EXPECT_FALSE(third.answer->settled()) << "the caller waits for the app's answer";
    }
  };
  for (auto const& row : rows) check(row);
}

// A command the engine refuses because one of its name already runs there
// is refused under its own number: its caller is answered at once and its
// ticket released, while the running one goes on.
TEST(SessionAppCommands, TheEnginesInProgressRefusalAnswersTheCommandItRefused) {
  AccessorySession s;
  s.app_ready(android_hello);
  secure_ready_for_app(s);
  s.runtime->secure_->pending_commands.push_back(rdc::PendingCommand{"Client.Stop", 0});
  WrittenCall stop(s, "stop");
  drain(s);
  EXPECT_TRUE(sent_ids(s, "Client.Stop").empty());
  ASSERT_TRUE(stop.answer->settled());
  ASSERT_TRUE(stop.answer->value().has_value());
  ASSERT_FALSE(stop.answer->value()->has_value());
  auto const& error = stop.answer->value()->error();
  EXPECT_NE(error.find("REMOTE_DWEM_COMMAND_IN_PROGRESS"), std::string::npos) << error;
  EXPECT_FALSE(s.runtime->in_flight_.contains("Client.Stop"));
  ASSERT_EQ(s.runtime->secure_->pending_commands.size(), 1u) << "the running stop goes on";
  stop.write.guard.release();
  EXPECT_FALSE(stop.write.fence->holds_write()) << platform::json::write(stop.write.fence->view());
}

// A relaunch the engine runs when the link goes: the old engine's close ends
// it, and in that same turn its outcome settles the reload's entry (the
// caller is told the link changed; what the app did stays in doubt), also
// when the new engine's session number equals the old one's (a count of
// links against the phone's own generation), so no entry outlives the
// engine that ran its command.
TEST(SessionRelaunch, TheClosedEnginesOutcomeEndsTheReloadOfALinkThatWent) {
  auto const check = [](bool same_number) {
    SCOPED_TRACE(same_number ? "the new engine's number is the old one's" : "another number");
    AccessorySession s;
    s.app_ready(android_hello);
    secure_ready(s);
    // A new engine counts its links on from the old one's.
    auto const next_epoch = s.runtime->secure_->connection_epoch + 1;
    auto const old_number = same_number ? next_epoch : next_epoch + 3;
    s.runtime->secure_->session_generation = old_number;
    WrittenCall reload(s, "reload");
    drain(s);
    ASSERT_EQ(sent_ids(s, "Client.Relaunch").size(), 1u);

    s.runtime->handle(TransportDisconnected{7, "accessory_disconnected"});
    s.runtime->end_of_turn();
    EXPECT_EQ(s.runtime->engine_session() == old_number, same_number);
    EXPECT_TRUE(reload.refused_with(kStaleGeneration));
    EXPECT_FALSE(s.runtime->in_flight_.contains("Client.Relaunch"));
    reload.write.guard.release();
    EXPECT_TRUE(reload.write.fence->outcome_unknown()) << "what the app did is not known";
  };
  check(false);
  check(true);
}

// The app's answer to a start or a relaunch that failed: a refusal the
// engine marks itself as a confirmed launch rejection is a known outcome
// (nothing launched), so the write settles and the next one proceeds; any
// other error leaves the outcome unknown, the mark included when the app
// wrote it into an error the engine passes on (a stop's, or a start's
// error the engine did not mark).
TEST(SessionLaunchOutcome, OnlyAConfirmedLaunchRejectionIsAKnownOutcome) {
  struct Row {
    char const* name;
    char const* command;
    char const* error;
    //! The engine records it as a launch rejection; else it is passed on as given.
    bool engine_marks;
    bool known;
  };
  std::vector<Row> const rows = {
      {"start refused", "Client.Start", R"({"code":-32000,"message":"REMOTE_DWEM_START_REJECTED"})", true, true},
      {"relaunch refused", "Client.Relaunch", R"({"code":-32000,"message":"REMOTE_DWEM_START_REJECTED"})", true, true},
      {"start failed otherwise", "Client.Start", R"({"code":-32000,"message":"REMOTE_DWEM_START_FAILED"})", false,
       false},
      {"flag not true", "Client.Start",
       R"({"code":-32000,"message":"REMOTE_DWEM_START_FAILED","confirmedLaunchRejection":"yes"})", false, false},
      {"flag nested, not where the engine puts it", "Client.Start",
       R"({"code":-32000,"message":"X","data":{"confirmedLaunchRejection":true}})", false, false},
      {"a stop error carrying the mark, as the app wrote it", "Client.Stop",
       R"({"code":-32000,"message":"REMOTE_DWEM_STOP_FAILED","confirmedLaunchRejection":true})", false, false},
      {"a start error carrying a mark the engine did not set", "Client.Start",
       R"({"code":-32000,"message":"REMOTE_DWEM_START_FAILED","confirmedLaunchRejection":true})", false, false},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    AccessorySession s;
    s.runtime->generation_ = 3;
    s.runtime->secure_.emplace(rdc::create_secure_session("p1", false));
    HeldWrite write;
    auto [reply, answer] = make_reply<ControlAnswer>();
    // The command as the engine runs it, under the entry's number.
    std::uint64_t const number = 1;
    PendingCall pending;
    pending.method = row.command;
    pending.engine_session = s.runtime->engine_session();
    pending.plain = std::move(reply);
    pending.ticket = std::move(write.ticket);
    pending.engine_command = number;
    s.runtime->in_flight_.emplace(row.command, std::move(pending));
    s.runtime->secure_->pending_commands.push_back(rdc::PendingCommand{row.command, number});
    auto error = rdc::CdpJson::parse(row.error);
    ASSERT_TRUE(error.has_value());
    if (row.engine_marks) {
      rdc::record_launch_rejection(*s.runtime->secure_, row.command, std::move(*error));
    } else {
      rdc::complete_command(*s.runtime->secure_, row.command, false, std::move(*error));
    }
    s.runtime->collect_engine_answers();

    // The refusal reaches the caller as the app's error.
    ASSERT_TRUE(answer.settled());
    ASSERT_TRUE(answer.value().has_value());
    ASSERT_FALSE(answer.value()->has_value());
    EXPECT_TRUE(answer.value()->error().starts_with("CDP_ERROR:")) << answer.value()->error();
    write.guard.release();
    EXPECT_EQ(write.fence->outcome_unknown(), !row.known);
    EXPECT_EQ(write.fence->holds_write(), !row.known);
    auto next = acquire_write_fence(write.fence, "debug.start", json::value());
    EXPECT_EQ(next.has_value(), row.known);
    if (!row.known && !next) {
      EXPECT_NE(next.error().find("REMOTE_RUNTIME_OUTCOME_UNKNOWN"), std::string::npos);
    }
  }
}

}  // namespace session_accessory_test
}  // namespace workspace::host::remote_debug
