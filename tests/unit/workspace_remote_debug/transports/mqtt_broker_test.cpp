// The cloud link against a real broker: a local mosquitto with a TLS
// listener (a test CA and a certificate for "localhost"), logins from a
// password file, and a second client playing the phone.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mosquitto.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "support/mqtt_broker.hpp"
#include "workspace/host/remote_debug/transports/mqtt_options.hpp"
#include "workspace/host/remote_debug/transports/mqtt_transport.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rd = workspace::host::remote_debug;

constexpr char const* kToken = "tok-broker-1";

bool have_broker() { return test_support::have_mosquitto_broker(); }

using test_support::loopback_port_open;

std::string read_file(fs::path const& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

fs::path private_folder() {
  char tmpl[] = "/tmp/mqtt-link-test-XXXXXX";
  return ::mkdtemp(tmpl);
}

//! A private folder with the CA, the broker's files and its log; a broker
//! started on demand and stopped by its pid.
struct Broker : test_support::TlsMqttBroker {
  Broker() : Broker(private_folder()) {}
  explicit Broker(fs::path const& folder)
      : TlsMqttBroker(folder, {{"proj_42", "proj_42"}, {"phone", "phone"}},
                      "log_dest file " + (folder / "broker.log").string() + "\nlog_type all\n") {
    if (!files_ready) throw std::runtime_error("broker files");
  }
  std::string log() const { return read_file(dir / "broker.log"); }
  ~Broker() {
    // The broker ends before its folder goes.
    stop();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

//! The phone: libmosquitto on a thread of its own, trusting the test CA.
struct Phone {
  mosquitto* mosq = nullptr;
  std::mutex lock;
  std::vector<std::string> received;
  std::atomic<bool> subscribed{false};

  Phone(Broker const& broker) {
    mosquitto_lib_init();
    mosq = mosquitto_new("phone-1", true, this);
    mosquitto_username_pw_set(mosq, "phone", "phone");
    mosquitto_tls_set(mosq, (broker.dir / "ca.crt").c_str(), nullptr, nullptr, nullptr, nullptr);
    mosquitto_connect_callback_set(mosq, [](mosquitto* m, void*, int rc) {
      if (rc == 0) mosquitto_subscribe(m, nullptr, (std::string("miniapp/debug/app/") + kToken).c_str(), 0);
    });
    mosquitto_subscribe_callback_set(mosq, [](mosquitto*, void* obj, int, int, int const*) {
      static_cast<Phone*>(obj)->subscribed = true;
    });
    mosquitto_message_callback_set(mosq, [](mosquitto*, void* obj, mosquitto_message const* message) {
      auto* self = static_cast<Phone*>(obj);
      std::lock_guard guard(self->lock);
      self->received.emplace_back(static_cast<char const*>(message->payload), message->payloadlen);
    });
    mosquitto_connect_async(mosq, "localhost", broker.port, 60);
    mosquitto_loop_start(mosq);
  }
  void send(std::string const& payload) {
    mosquitto_publish(mosq, nullptr, (std::string("miniapp/debug/ide/") + kToken).c_str(),
                      static_cast<int>(payload.size()), payload.data(), 1, false);
  }
  std::vector<std::string> messages() {
    std::lock_guard guard(lock);
    return received;
  }
  ~Phone() {
    // The library's order: the disconnect ends the network thread's loop on
    // its own, so it is joined, never cancelled (a thread cancelled inside
    // the library can leave one of the client's mutexes locked).
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);
    mosquitto_destroy(mosq);
  }
};

//! Points OpenSSL's default roots at a test file, and back.
struct CertFileOverride {
  std::optional<std::string> saved;
  explicit CertFileOverride(std::string const& file) {
    if (char const* old = std::getenv("SSL_CERT_FILE")) saved = old;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~CertFileOverride() {
    if (saved) {
      ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
};

//! Steps `io` until `done` holds, for at most `limit` of real time.
template <class Done>
bool run_until(asio::io_context& io, Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto const end = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!done() && std::chrono::steady_clock::now() < end) io.run_one_for(std::chrono::milliseconds(20));
  return done();
}

//! As run_until, with every pause on the hand-driven `clock` (the poller's
//! reconnect pause) passing at once.
template <class Done>
bool run_past_pauses(asio::io_context& io, platform::ManualClock& clock, Done done) {
  return run_until(io, [&] {
    if (clock.waiting() > 0) (void)clock.advance_to_next_deadline();
    return done();
  });
}

struct Link {
  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<rd::MqttLinkShared> shared = std::make_shared<rd::MqttLinkShared>();
  std::optional<rd::ReplyReceiver<rd::SendOutcome>> startup;
  rd::TransportQueueSender outbound;
  std::shared_ptr<rd::SessionInboxCore> inbox = std::make_shared<rd::SessionInboxCore>();
  std::stop_source token;
  bool bridge_ended = false;
  std::vector<std::string> commands;

  //! Clients built so far: one per connection attempt.
  int attempts = 0;

  //! `tweak` hands in the limits a test must reach.
  explicit Link(std::uint16_t port, std::function<void(rd::MqttConnectionOptions&)> const& tweak = {}) {
    auto connection = rd::build_mqtt_connection({"localhost:" + std::to_string(port), kToken, "proj", "42"});
    EXPECT_TRUE(connection.has_value());
    if (tweak) tweak(connection->options);
    shared->clock = clock;
    auto executor = io.get_executor();
    rd::MqttClientFactory factory = [this, executor](rd::MqttConnectionOptions const& options) {
      ++attempts;
      return rd::make_broker_client(executor, options);
    };
    auto [notify, reply] = rd::make_reply<rd::SendOutcome>();
    startup.emplace(std::move(reply));
    rd::MqttTransport transport;
    transport.shared = shared;
    transport.poller_task = platform::TaskHandle<void>::spawn(
        executor, rd::run_poller(shared, factory, connection->options, connection->topics.ide, std::move(notify)));
    transport.publish_task =
        platform::TaskHandle<void>::spawn(executor, rd::run_publish_loop(shared, connection->topics.app));
    auto [sender, receiver] = rd::TransportQueue::make();
    outbound = sender;
    asio::co_spawn(io,
                   rd::run_mqtt_bridge(std::move(transport), std::move(receiver), rd::SessionInboxSender(inbox),
                                       token.get_token()),
                   [this](std::exception_ptr) { bridge_ended = true; });
  }
  //! The session's view of its inbox, as text.
  std::vector<std::string> const& drain() {
    while (auto command = inbox->pop()) {
      if (auto* c = std::get_if<rd::TransportConnected>(&*command)) {
        commands.push_back("connected " + std::to_string(c->attempt));
      } else if (auto* d = std::get_if<rd::TransportDisconnected>(&*command)) {
        commands.push_back("disconnected " + std::to_string(d->generation) + " " + d->reason);
      } else if (auto* f = std::get_if<rd::AppFrame>(&*command)) {
        commands.push_back("frame " + f->text);
      }
    }
    return commands;
  }
  bool saw(std::string const& command) {
    auto const& all = drain();
    return std::find(all.begin(), all.end(), command) != all.end();
  }
  ~Link() {
    token.request_stop();
    run_until(io, [this] { return bridge_ended; }, std::chrono::seconds(10));
  }
};

TEST(MqttBrokerLink, SessionTrafficBothWaysAndAnOrderlyClose) {
  if (!have_broker()) GTEST_SKIP() << "mosquitto or openssl missing";
  Broker broker;
  broker.start();
  ASSERT_TRUE(loopback_port_open(broker.port));
  CertFileOverride const roots((broker.dir / "ca.crt").string());
  Link link(broker.port);
  ASSERT_TRUE(run_until(link.io, [&] { return link.startup->settled(); }));
  ASSERT_EQ(*link.startup->value(), std::nullopt);
  ASSERT_TRUE(run_until(link.io, [&] { return link.saw("connected 1"); }));
  auto const log = broker.log();
  EXPECT_NE(log.find(std::string("miniapp_ide_") + kToken), std::string::npos);
  EXPECT_NE(log.find("k600, u'proj_42'"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("miniapp/debug/ide/") + kToken + " (QoS 1)"), std::string::npos);

  Phone phone(broker);
  ASSERT_TRUE(run_until(link.io, [&] { return phone.subscribed.load(); }));
  // The heartbeat whole; a message as exactly one envelope under its id.
  ASSERT_FALSE(link.outbound.send_text("ping").has_value());
  ASSERT_FALSE(link.outbound.send_text(R"({"jsonrpc":"2.0","id":5})").has_value());
  ASSERT_TRUE(run_until(link.io, [&] { return phone.messages().size() >= 2; }));
  auto received = phone.messages();
  EXPECT_EQ(received[0], "ping");
  EXPECT_EQ(received[1], R"({"id":5.0,"data":"{\"jsonrpc\":\"2.0\",\"id\":5}","idx":1,"total":1})");
  EXPECT_NE(broker.log().find("q0, r0"), std::string::npos);
  // The phone's envelope reaches the session whole.
  phone.send(R"({"id":5.0,"data":"{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"IDE.2.PostEvent\"}","idx":1,"total":1})");
  ASSERT_TRUE(run_until(link.io, [&] {
    return link.saw(R"(frame {"jsonrpc":"2.0","id":5,"method":"IDE.2.PostEvent"})");
  }));
  // The close: its notification, then an orderly DISCONNECT, then the ack.
  auto ack = std::make_shared<rd::TransportSendAck>();
  ASSERT_FALSE(link.outbound.send_text(R"({"method":"Client.CloseConnect","jsonrpc":"2.0"})", nullptr, ack));
  ASSERT_TRUE(run_until(link.io, [&] { return ack->result.has_value(); }));
  EXPECT_EQ(ack->result, rd::SendAckResult::success());
  ASSERT_TRUE(run_until(link.io, [&] { return phone.messages().size() >= 3; }));
  auto const close = boost::json::parse(phone.messages()[2]).as_object();
  EXPECT_EQ(boost::json::parse(close.at("data").as_string()),
            boost::json::parse(R"({"method":"Client.CloseConnect","jsonrpc":"2.0"})"));
  ASSERT_TRUE(run_until(link.io, [&] {
    return broker.log().find(std::string("Received DISCONNECT from miniapp_ide_") + kToken) != std::string::npos;
  }));
  ASSERT_TRUE(run_until(link.io, [&] { return link.bridge_ended; }));
  EXPECT_EQ(link.drain().back(), "disconnected 1 mqtt_poller_stopped");
}

TEST(MqttBrokerLink, BrokerRestartGivesANewConnection) {
  if (!have_broker()) GTEST_SKIP() << "mosquitto or openssl missing";
  Broker broker;
  broker.start();
  CertFileOverride const roots((broker.dir / "ca.crt").string());
  Link link(broker.port);
  ASSERT_TRUE(run_until(link.io, [&] { return link.saw("connected 1"); }));
  broker.stop();
  ASSERT_TRUE(run_until(link.io, [&] { return link.saw("disconnected 1 mqtt_poll_error"); }));
  EXPECT_FALSE(link.shared->connected);
  broker.start();
  ASSERT_TRUE(run_past_pauses(link.io, *link.clock, [&] { return link.saw("connected 2"); }));
  EXPECT_TRUE(link.shared->connected);
}

TEST(MqttBrokerLink, RefusedConnectionsAreRetriedUntilTheBrokerListens) {
  if (!have_broker()) GTEST_SKIP() << "mosquitto or openssl missing";
  for (bool const restart : {false, true}) {
    SCOPED_TRACE(restart ? "a broker restarted after a refused attempt" : "a start against a refusing port");
    Broker broker;
    CertFileOverride const roots((broker.dir / "ca.crt").string());
    if (restart) {
      ASSERT_TRUE(broker.start());
    }
    Link link(broker.port);
    if (restart) {
      ASSERT_TRUE(run_until(link.io, [&] { return link.saw("connected 1"); }));
      broker.stop();
      ASSERT_TRUE(run_until(link.io, [&] { return link.saw("disconnected 1 mqtt_poll_error"); }));
    }
    // Each refused attempt is a connection error: a fresh client follows the
    // pause, again and again, while nothing listens.
    int const before = link.attempts;
    ASSERT_TRUE(run_past_pauses(link.io, *link.clock, [&] { return link.attempts >= before + 2; }));
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(run_past_pauses(link.io, *link.clock, [&] { return link.saw(restart ? "connected 2" : "connected 1"); }));
    EXPECT_TRUE(link.shared->connected);
  }
}

TEST(MqttBrokerLink, IncomingPacketOverTheLimitEndsTheConnectionThenReconnects) {
  if (!have_broker()) GTEST_SKIP() << "mosquitto or openssl missing";
  Broker broker;
  ASSERT_TRUE(broker.start());
  CertFileOverride const roots((broker.dir / "ca.crt").string());
  Link link(broker.port, [](rd::MqttConnectionOptions& options) { options.max_incoming_packet = 64 * 1024; });
  ASSERT_TRUE(run_until(link.io, [&] { return link.saw("connected 1"); }));
  Phone phone(broker);
  ASSERT_TRUE(run_until(link.io, [&] { return phone.subscribed.load(); }));
  phone.send(std::string(100 * 1024, 'x'));
  ASSERT_TRUE(run_until(link.io, [&] { return link.saw("disconnected 1 mqtt_poll_error"); }));
  ASSERT_TRUE(run_past_pauses(link.io, *link.clock, [&] { return link.saw("connected 2"); }));
  // The link goes on: a message within the limit reaches the session.
  phone.send(R"({"id":6.0,"data":"{\"jsonrpc\":\"2.0\",\"id\":6}","idx":1,"total":1})");
  ASSERT_TRUE(run_until(link.io, [&] { return link.saw(R"(frame {"jsonrpc":"2.0","id":6})"); }));
}

TEST(MqttBrokerLink, OutgoingPacketOverTheLimitIsNeverSent) {
  if (!have_broker()) GTEST_SKIP() << "mosquitto or openssl missing";
  Broker broker;
  ASSERT_TRUE(broker.start());
  CertFileOverride const roots((broker.dir / "ca.crt").string());
  Link link(broker.port, [](rd::MqttConnectionOptions& options) { options.max_outgoing_packet = 4096; });
  ASSERT_TRUE(run_until(link.io, [&] { return link.saw("connected 1"); }));
  Phone phone(broker);
  ASSERT_TRUE(run_until(link.io, [&] { return phone.subscribed.load(); }));
  // One envelope of about 8 KiB, then the heartbeat on the same connection:
  // had the envelope gone out, it would arrive first.
  ASSERT_FALSE(link.outbound.send_text(R"({"id":9,"x":")" + std::string(8000, 'y') + R"("})").has_value());
  ASSERT_FALSE(link.outbound.send_text("ping").has_value());
  ASSERT_TRUE(run_until(link.io, [&] { return !phone.messages().empty(); }));
  auto const received = phone.messages();
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0], "ping");
  EXPECT_TRUE(link.shared->connected);
}

TEST(MqttBrokerLink, UnverifiedBrokerOrRefusedLoginNeverConnects) {
  if (!have_broker()) GTEST_SKIP() << "mosquitto or openssl missing";
  struct Row {
    char const* name;
    bool trust_ca;
    char const* uid;
    char const* host;
  };
  std::vector<Row> const rows = {{"broker not trusted", false, "42", "localhost"},
                                 {"wrong login", true, "41", "localhost"},
                                 // The certificate names "localhost" only: the name given is checked, not
                                 // whatever address a name resolves to.
                                 {"an address the certificate does not name", true, "42", "127.0.0.1"}};
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    Broker broker;
    broker.start();
    // Without the test CA only the system's roots are trusted.
    CertFileOverride const roots(row.trust_ca ? (broker.dir / "ca.crt").string() : std::string("/nonexistent"));
    asio::io_context io;
    auto clock = std::make_shared<platform::ManualClock>();
    auto shared = std::make_shared<rd::MqttLinkShared>();
    shared->clock = clock;
    auto connection =
        rd::build_mqtt_connection({row.host + (":" + std::to_string(broker.port)), kToken, "proj", row.uid});
    ASSERT_TRUE(connection.has_value());
    int attempts = 0;
    rd::MqttClientFactory factory = [&](rd::MqttConnectionOptions const& options) {
      ++attempts;
      return rd::make_broker_client(io.get_executor(), options);
    };
    auto [notify, reply] = rd::make_reply<rd::SendOutcome>();
    auto poller = platform::TaskHandle<void>::spawn(
        io.get_executor(), rd::run_poller(shared, factory, connection->options, connection->topics.ide, std::move(notify)));
    // Retried like an unreachable broker: a second attempt after the pause.
    EXPECT_TRUE(run_past_pauses(io, *clock, [&] { return attempts >= 2; }));
    EXPECT_FALSE(reply.settled());
    EXPECT_FALSE(shared->connected);
    shared->cancel.request_stop();
    ASSERT_TRUE(run_until(io, [&] { return poller.finished(); }));
    EXPECT_TRUE(reply.settled()) << "a stopped poller drops the start's notifier";
    EXPECT_FALSE(reply.value().has_value());
  }
}

//! Whether process `pid` has ended: gone, or a zombie nobody reaped yet.
bool process_ended(pid_t pid) {
  std::string const stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto const name_end = stat.rfind(')');
  return stat.empty() || (name_end != std::string::npos && stat.substr(name_end + 2, 1) == "Z");
}

// The test's broker in a process that dies without stopping it, as a
// crashed test binary does: the broker ends too, and it never held the
// output its parent was given (a runner reading that output to its end would
// wait for the broker), its own lines going to its file instead.
TEST(MqttTestBroker, EndsWithItsParentAndWritesOnlyToItsOwnFile) {
  if (!have_broker()) GTEST_SKIP() << "mosquitto or openssl missing";
  fs::path const folder = private_folder();
  {
    // No log destination in its configuration: mosquitto writes its lines to
    // its standard error.
    test_support::TlsMqttBroker broker(folder, {{"phone", "phone"}}, "");
    ASSERT_TRUE(broker.files_ready);
    int output[2];
    int report[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    pid_t const parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      // The runner's view: the parent's output and error are one pipe.
      ::dup2(output[1], STDOUT_FILENO);
      ::dup2(output[1], STDERR_FILENO);
      pid_t const started = broker.start() ? broker.pid : -1;
      (void)::write(report[1], &started, sizeof started);
      ::_exit(0);  // no destructor stops the broker
    }
    ::close(output[1]);
    ::close(report[1]);
    pid_t started = -1;
    ASSERT_EQ(::read(report[0], &started, sizeof started), static_cast<ssize_t>(sizeof started));
    ::close(report[0]);
    ::waitpid(parent, nullptr, 0);
    ASSERT_GT(started, 0) << "the broker did not start";

    // The output ends once its one writer, the parent, has gone.
    std::string seen;
    bool closed = false;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!closed && std::chrono::steady_clock::now() < deadline) {
      pollfd p{output[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buffer[4096];
      ssize_t const n = ::read(output[0], buffer, sizeof buffer);
      if (n <= 0) closed = true;
      else seen.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(output[0]);
    bool ended = false;
    while (!(ended = process_ended(started)) && std::chrono::steady_clock::now() < deadline) ::usleep(10'000);
    if (!ended) ::kill(started, SIGKILL);
    EXPECT_TRUE(closed) << "the output was still held open";
    EXPECT_TRUE(ended) << "the broker outlived its parent";
    EXPECT_EQ(seen, "");
    std::string const own = read_file(broker.output_file());
    EXPECT_NE(own.find("mosquitto version"), std::string::npos) << own;
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
