// The cloud link's throughput through a local mosquitto broker with a TLS
// listener, each case beside its baseline in the same run and through the
// same broker: libmosquitto clients on their own threads (what the broker's
// command-line tools are built on) publishing the same payload bytes to a
// subscriber.
//   outgoing: messages pushed into a session's link queue -> bridge ->
//             publish path -> broker -> a subscriber on the app topic;
//   incoming: the same messages as envelopes published on the IDE topic ->
//             poller -> reassembly -> bridge -> a stub inbox;
//   incoming-qos1: as incoming, published and delivered at QoS 1, so that
//             the link acknowledges every one (its baseline at QoS 1 too).
// Arguments: [work folder]. Prints one JSON line per case with both rates
// (messages/s, MiB/s) and the ratio (ours / baseline).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "support/mqtt_broker.hpp"
#include "remote_debug_core/fragments.hpp"
#include "workspace/host/remote_debug/transports/mqtt_options.hpp"
#include "workspace/host/remote_debug/transports/mqtt_transport.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rd = workspace::host::remote_debug;
using bench::Clock;

constexpr char const* kToken = "benchtoken";

//! A libmosquitto client on its own thread: subscribes to one topic and
//! counts what arrives, or publishes; both at `qos`.
struct Peer {
  mosquitto* mosq = nullptr;
  std::atomic<std::uint64_t> count{0};
  std::atomic<bool> ready{false};
  std::string topic;
  int qos = 0;
  Peer(test_support::TlsMqttBroker const& broker, std::string id, std::string subscribe_to, int at_qos = 0)
      : topic(std::move(subscribe_to)), qos(at_qos) {
    mosq = mosquitto_new(id.c_str(), true, this);
    mosquitto_username_pw_set(mosq, "peer", "peer");
    mosquitto_tls_set(mosq, broker.ca_file().c_str(), nullptr, nullptr, nullptr, nullptr);
    mosquitto_connect_callback_set(mosq, [](mosquitto* m, void* obj, int rc) {
      auto* self = static_cast<Peer*>(obj);
      if (rc != 0) return;
      if (self->topic.empty()) {
        self->ready = true;
      } else {
        mosquitto_subscribe(m, nullptr, self->topic.c_str(), self->qos);
      }
    });
    mosquitto_subscribe_callback_set(mosq, [](mosquitto*, void* obj, int, int, int const*) {
      static_cast<Peer*>(obj)->ready = true;
    });
    mosquitto_message_callback_set(mosq, [](mosquitto*, void* obj, mosquitto_message const*) {
      static_cast<Peer*>(obj)->count.fetch_add(1);
    });
    mosquitto_connect_async(mosq, "localhost", broker.port, 60);
    mosquitto_loop_start(mosq);
    auto const end = Clock::now() + std::chrono::seconds(20);
    while (!ready && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bench::check(ready, "peer connected");
  }
  void publish(std::string const& to, std::string const& payload) {
    while (mosquitto_publish(mosq, nullptr, to.c_str(), static_cast<int>(payload.size()), payload.data(), qos, false) ==
           MOSQ_ERR_NOMEM) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  ~Peer() {
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, true);
    mosquitto_destroy(mosq);
  }
};

//! The daemon's side: poller, publish loop and bridge on one io_context.
struct Link {
  asio::io_context io;
  std::shared_ptr<rd::MqttLinkShared> shared = std::make_shared<rd::MqttLinkShared>();
  rd::TransportQueueSender outbound;
  std::shared_ptr<rd::SessionInboxCore> inbox = std::make_shared<rd::SessionInboxCore>();
  std::stop_source token;
  std::uint64_t frames = 0;
  explicit Link(test_support::TlsMqttBroker const& broker) {
    auto connection = rd::build_mqtt_connection({"localhost:" + std::to_string(broker.port), kToken, "proj", "1"});
    bench::check(connection.has_value(), "options");
    auto executor = io.get_executor();
    rd::MqttClientFactory factory = [executor](rd::MqttConnectionOptions const& options) {
      return rd::make_broker_client(executor, options);
    };
    auto [notify, reply] = rd::make_reply<rd::SendOutcome>();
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
                   asio::detached);
    run_until([&] { return shared->connected; }, std::chrono::seconds(20));
    bench::check(shared->connected, "link subscribed");
    drain();
  }
  template <class Done>
  void run_until(Done done, std::chrono::seconds limit) {
    auto const end = Clock::now() + limit;
    io.restart();
    while (!done() && Clock::now() < end) {
      io.run_one_for(std::chrono::milliseconds(5));
      drain();
    }
  }
  //! The stub session: takes every command, releasing frames at once.
  void drain() {
    while (auto command = inbox->pop()) {
      if (std::holds_alternative<rd::AppFrame>(*command)) ++frames;
    }
  }
  ~Link() {
    token.request_stop();
    run_until([] { return false; }, std::chrono::seconds(1));
  }
};

asio::awaitable<void> push_all(rd::TransportQueueSender sender, std::vector<std::string> const& messages) {
  for (auto const& message : messages) {
    rd::TransportPacket packet;
    packet.bytes = message;
    (void)co_await sender.send(std::move(packet));
  }
}

std::string message_of(std::size_t size, std::size_t id) {
  std::string out = "{\"id\":" + std::to_string(id) + ",\"p\":\"";
  out.append(size - out.size() - 2, 'x');
  out += "\"}";
  return out;
}

void print(char const* name, std::size_t size, std::size_t count, double ours_s, double base_s) {
  double const mib = static_cast<double>(size) * static_cast<double>(count) / (1024.0 * 1024.0);
  std::printf(
      "{\"case\":\"%s\",\"messageBytes\":%zu,\"messages\":%zu,\"oursMsgPerS\":%.1f,\"oursMiBPerS\":%.2f,"
      "\"baselineMsgPerS\":%.1f,\"baselineMiBPerS\":%.2f,\"ratio\":%.3f}\n",
      name, size, count, static_cast<double>(count) / ours_s, mib / ours_s, static_cast<double>(count) / base_s,
      mib / base_s, base_s / ours_s);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  mosquitto_lib_init();
  auto const folder = bench::work_folder(argc, argv, "mqtt_link_bench");
  test_support::TlsMqttBroker broker(folder, {{"proj_1", "proj_1"}, {"peer", "peer"}},
                                     "max_queued_messages 0\nlog_dest none\n");
  bench::check(broker.files_ready, "broker files (openssl, mosquitto_passwd)");
  bench::check(broker.start(), "broker listening");
  ::setenv("SSL_CERT_FILE", broker.ca_file().c_str(), 1);
  std::string const app = std::string(rd::kMqttAppTopicPrefix) + kToken;
  std::string const ide = std::string(rd::kMqttIdeTopicPrefix) + kToken;
  struct Case {
    std::size_t size;
    std::size_t count;
  };
  for (auto const [size, count] : {Case{1024, 4000}, Case{256 * 1024, 200}}) {
    std::vector<std::string> messages;
    std::vector<std::string> envelopes;
    for (std::size_t i = 0; i < count; ++i) {
      messages.push_back(message_of(size, i));
      auto cut = remote_debug_core::split_text_into_fragments(static_cast<double>(i), messages.back());
      bench::check(cut.has_value(), "split");
      for (std::size_t k = 0; k < cut->size(); ++k) envelopes.emplace_back((*cut)[k]);
    }
    // Baseline: the same payload bytes from one libmosquitto client to another.
    auto const baseline = [&](int qos) {
      Peer sink(broker, "base-sub", app, qos);
      Peer source(broker, "base-pub", "", qos);
      auto const start = Clock::now();
      for (auto const& envelope : envelopes) source.publish(app, envelope);
      auto const end = Clock::now() + std::chrono::seconds(120);
      while (sink.count < envelopes.size() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::microseconds(200));
      bench::check(sink.count >= envelopes.size(), "baseline delivered");
      return bench::seconds_since(start);
    };
    double const base_s = baseline(0);
    // Outgoing through the link.
    {
      Link link(broker);
      Peer sink(broker, "out-sub", app);
      auto const start = Clock::now();
      asio::co_spawn(link.io, push_all(link.outbound, messages), asio::detached);
      link.run_until([&] { return sink.count >= envelopes.size(); }, std::chrono::seconds(120));
      bench::check(sink.count >= envelopes.size(), "outgoing delivered");
      print("outgoing", size, count, bench::seconds_since(start), base_s);
    }
    // Incoming through the link.
    auto const incoming = [&](char const* name, int qos, double base) {
      Link link(broker);
      Peer source(broker, "in-pub", "", qos);
      auto const start = Clock::now();
      std::thread feeder([&] {
        for (auto const& envelope : envelopes) source.publish(ide, envelope);
      });
      link.run_until([&] { return link.frames >= count; }, std::chrono::seconds(120));
      feeder.join();
      bench::check(link.frames >= count, "incoming delivered");
      print(name, size, count, bench::seconds_since(start), base);
    };
    incoming("incoming", 0, base_s);
    incoming("incoming-qos1", 1, baseline(1));
  }
  std::error_code ignored;
  if (argc <= 1) fs::remove_all(folder, ignored);
  return 0;
}
