// The cloud link's MQTT 3.1.1 client, on the daemon's state thread: Asio's
// resolver (its lookups run on a thread of their own, so a slow name server
// stalls nothing here), a TLS stream checked against the broker's original
// name, and the packets of mqtt_wire. One connection per client: any error
// ends it with `connection_error`, and the poller builds the next client.
//
// Our own client rather than a library one: the link must refuse a packet
// above its size limit from the packet's first bytes (a library that reads
// every packet whole first holds a 256 MiB message in memory), and must see
// every failed connection as an error.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/race.hpp"
#include "platform/task.hpp"
#include "workspace/host/remote_debug/transports/mqtt_transport.hpp"
#include "workspace/host/remote_debug/transports/mqtt_wire.hpp"

namespace workspace::host::remote_debug {

namespace asio = boost::asio;

namespace mqtt_client_detail {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

//! One read from the TLS stream.
constexpr std::size_t kReadChunk = 64 * 1024;
//! Events the poller has not taken yet before the reader waits for it: the
//! poller's back-pressure reaches the socket.
constexpr std::size_t kEventsAhead = 64;
//! Packets and bytes written in one go.
constexpr std::size_t kWriteBatch = 64;
constexpr std::size_t kWriteBatchBytes = 256 * 1024;
//! The SUBSCRIBE's requested QoS.
constexpr std::uint8_t kSubscribeQos = 1;

struct Outgoing {
  enum class Kind { request, subscribe, disconnect, control };
  Kind kind = Kind::control;
  std::string bytes;
  std::uint16_t packet_id = 0;
};

//! What the client's task and its callers share; the task holds it, so it
//! outlives the client while the task unwinds.
struct Core {
  Core(asio::any_io_executor ex, MqttConnectionOptions opts)
      : executor(std::move(ex)),
        options(std::move(opts)),
        tls(ssl::context::tls_client),
        reader(options.max_incoming_packet),
        input(kReadChunk) {}

  asio::any_io_executor executor;
  MqttConnectionOptions options;
  ssl::context tls;
  std::optional<tcp::resolver> resolver;
  std::optional<ssl::stream<tcp::socket>> stream;
  mqtt_wire::PacketReader reader;
  std::vector<char> input;
  std::size_t input_begin = 0;
  std::size_t input_end = 0;

  std::deque<MqttEvent> events;
  std::size_t event_bytes = 0;
  //! An event waits (the poller).
  platform::WakeAllNotifier kick;
  //! Events were taken (the reader).
  platform::WakeAllNotifier taken;

  std::deque<Outgoing> outgoing;
  //! Publish, subscribe and disconnect requests not written yet.
  std::size_t requests = 0;
  platform::WakeAllNotifier to_write;
  //! Room in the request queue, or the client is done.
  platform::WakeAllNotifier room;
  std::uint16_t last_packet_id = 0;

  bool connected = false;
  bool disconnect_queued = false;
  bool disconnect_written = false;
  bool ping_outstanding = false;
  bool closed = false;
  bool dead = false;
  std::chrono::steady_clock::time_point last_write{};

  void push(MqttEvent event) {
    events.push_back(std::move(event));
    kick.notify_all();
  }
  void push(MqttEvent::Kind kind) {
    MqttEvent event;
    event.kind = kind;
    push(std::move(event));
  }
  void queue(Outgoing packet) {
    if (packet.kind != Outgoing::Kind::control) ++requests;
    outgoing.push_back(std::move(packet));
    to_write.notify_all();
  }
  std::uint16_t next_packet_id() {
    if (++last_packet_id == 0) last_packet_id = 1;
    return last_packet_id;
  }
  void close_socket() {
    boost::system::error_code ignored;
    if (resolver) resolver->cancel();
    if (stream) stream->next_layer().close(ignored);
  }
  std::chrono::seconds keep_alive() const { return std::chrono::seconds(options.keep_alive_seconds); }
};

//! The next whole packet from the stream; nullopt once the stream fails or
//! the broker's bytes break a rule (a packet over the limit included).
asio::awaitable<std::optional<mqtt_wire::Packet>> read_packet(std::shared_ptr<Core> core) {
  for (;;) {
    if (core->input_begin < core->input_end) {
      std::string_view const held(core->input.data() + core->input_begin, core->input_end - core->input_begin);
      core->input_begin += core->reader.feed(held);
      if (auto packet = core->reader.take()) co_return packet;
      if (core->reader.error()) co_return std::nullopt;
      continue;
    }
    if (core->closed) co_return std::nullopt;
    auto [ec, n] = co_await core->stream->async_read_some(asio::buffer(core->input), kUseTuple);
    if (ec || n == 0) co_return std::nullopt;
    core->input_begin = 0;
    core->input_end = n;
  }
}

//! Resolve, connect, TLS, CONNECT and the broker's CONNACK; true once the
//! broker accepted the login.
asio::awaitable<void> set_up(std::shared_ptr<Core> core, std::optional<bool>& accepted) {
  auto const& host = core->options.host;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code literal_ec;
  auto const literal = asio::ip::make_address(host, literal_ec);
  bool const is_literal = !literal_ec;
  if (is_literal) {
    endpoints.emplace_back(literal, core->options.port);
  } else {
    core->resolver.emplace(core->executor);
    auto [ec, results] = co_await core->resolver->async_resolve(host, std::to_string(core->options.port),
                                                                tcp::resolver::numeric_service, kUseTuple);
    core->resolver.reset();
    if (ec || core->closed) co_return;
    for (auto const& entry : results) endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) co_return;

  // OpenSSL's default roots (SSL_CERT_FILE, SSL_CERT_DIR or the system's),
  // TLS 1.2 at least, the certificate tied to the name the user gave: its
  // DNS name (also sent as SNI), or for a literal address an IP entry.
  boost::system::error_code ec;
  core->tls.set_default_verify_paths(ec);
  core->tls.set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(core->tls.native_handle(), TLS1_2_VERSION);
  core->stream.emplace(core->executor, core->tls);
  SSL* native = core->stream->native_handle();
  if (is_literal) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), host.c_str()) != 1) co_return;
  } else {
    SSL_set_hostflags(native, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(native, host.c_str()) != 1 || SSL_set1_host(native, host.c_str()) != 1) co_return;
  }
  if (core->closed) co_return;
  auto [connect_ec, endpoint] = co_await asio::async_connect(core->stream->next_layer(), endpoints, kUseTuple);
  (void)endpoint;
  if (connect_ec || core->closed) co_return;
  boost::system::error_code nodelay_ec;
  core->stream->next_layer().set_option(tcp::no_delay(true), nodelay_ec);
  auto [handshake_ec] = co_await core->stream->async_handshake(ssl::stream_base::client, kUseTuple);
  if (handshake_ec || core->closed) co_return;

  auto const connect = mqtt_wire::connect_packet(core->options);
  auto [write_ec, written] = co_await asio::async_write(*core->stream, asio::buffer(connect), kUseTuple);
  (void)written;
  if (write_ec || core->closed) co_return;
  core->last_write = std::chrono::steady_clock::now();
  auto packet = co_await read_packet(core);
  if (!packet) co_return;
  auto const* connack = std::get_if<mqtt_wire::Connack>(&*packet);
  if (connack == nullptr) co_return;
  accepted = connack->return_code == 0;
}

//! Hands what the broker sends to the poller; ends on the first failure.
asio::awaitable<void> read_loop(std::shared_ptr<Core> core) {
  for (;;) {
    while (core->events.size() >= kEventsAhead || core->event_bytes >= core->options.max_incoming_packet) {
      co_await core->taken.wait();
    }
    auto packet = co_await read_packet(core);
    if (!packet) co_return;
    if (auto* publish = std::get_if<mqtt_wire::Publish>(&*packet)) {
      if (publish->qos == 1) {
        core->queue({Outgoing::Kind::control, mqtt_wire::puback_packet(publish->packet_id), 0});
      }
      MqttEvent event;
      event.kind = MqttEvent::Kind::message;
      event.topic = std::move(publish->topic);
      event.payload = std::move(publish->payload);
      core->event_bytes += event.payload.size();
      core->push(std::move(event));
    } else if (auto* suback = std::get_if<mqtt_wire::Suback>(&*packet)) {
      MqttEvent event;
      event.kind = MqttEvent::Kind::suback;
      event.packet_id = suback->packet_id;
      event.return_codes = std::move(suback->return_codes);
      core->push(std::move(event));
    } else if (std::holds_alternative<mqtt_wire::Pingresp>(*packet)) {
      core->ping_outstanding = false;
    } else if (std::holds_alternative<mqtt_wire::Disconnect>(*packet)) {
      core->push(MqttEvent::Kind::broker_disconnect);
    } else if (std::holds_alternative<mqtt_wire::Connack>(*packet)) {
      // A second CONNACK breaks the protocol.
      co_return;
    }
    // An UNSUBACK is ignored: this client never unsubscribes.
  }
}

//! Writes queued packets in order, several at a time; ends on a failed
//! write or once the DISCONNECT is out.
asio::awaitable<void> write_loop(std::shared_ptr<Core> core) {
  for (;;) {
    while (core->outgoing.empty()) co_await core->to_write.wait();
    std::vector<Outgoing> batch;
    std::vector<asio::const_buffer> buffers;
    std::size_t bytes = 0;
    while (!core->outgoing.empty() && batch.size() < kWriteBatch && (batch.empty() || bytes < kWriteBatchBytes)) {
      bytes += core->outgoing.front().bytes.size();
      batch.push_back(std::move(core->outgoing.front()));
      core->outgoing.pop_front();
    }
    buffers.reserve(batch.size());
    for (auto const& packet : batch) buffers.push_back(asio::buffer(packet.bytes));
    auto [ec, n] = co_await asio::async_write(*core->stream, buffers, kUseTuple);
    (void)n;
    if (ec) co_return;
    core->last_write = std::chrono::steady_clock::now();
    for (auto const& packet : batch) {
      if (packet.kind != Outgoing::Kind::control && core->requests > 0) --core->requests;
      if (packet.kind == Outgoing::Kind::subscribe) {
        MqttEvent event;
        event.kind = MqttEvent::Kind::subscribe_written;
        event.packet_id = packet.packet_id;
        core->push(std::move(event));
      } else if (packet.kind == Outgoing::Kind::disconnect) {
        core->disconnect_written = true;
      }
    }
    core->room.notify_all();
    if (core->disconnect_written) co_return;
  }
}

//! A PINGREQ once nothing was written for the keep-alive interval; a
//! PINGREQ still unanswered one interval later ends the connection.
asio::awaitable<void> keep_alive_loop(std::shared_ptr<Core> core) {
  asio::steady_timer timer(core->executor);
  if (core->options.keep_alive_seconds <= 0) {
    timer.expires_at(std::chrono::steady_clock::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
  }
  for (;;) {
    timer.expires_at(core->last_write + core->keep_alive());
    auto [ec] = co_await timer.async_wait(kUseTuple);
    if (ec) co_return;
    if (std::chrono::steady_clock::now() - core->last_write < core->keep_alive()) continue;
    if (core->ping_outstanding) co_return;
    core->ping_outstanding = true;
    core->queue({Outgoing::Kind::control, mqtt_wire::pingreq_packet(), 0});
    // Counted from now: the PINGREQ may wait behind other packets.
    core->last_write = std::chrono::steady_clock::now();
  }
}

//! The set-up, bounded by the keep-alive interval.
asio::awaitable<void> bounded_set_up(std::shared_ptr<Core> core, std::optional<bool>& accepted) {
  if (core->options.keep_alive_seconds <= 0) {
    co_await set_up(core, accepted);
    co_return;
  }
  asio::steady_timer limit(core->executor, core->keep_alive());
  auto setting_up = set_up(core, accepted);
  auto expired = platform::timer_done(limit);
  if (co_await platform::race(std::move(setting_up), std::move(expired)) == 1) accepted.reset();
}

//! The client's one connection, from the lookup to its end.
asio::awaitable<void> run_connection(std::shared_ptr<Core> core) {
  std::optional<bool> accepted;
  try {
    co_await bounded_set_up(core, accepted);
    if (accepted == true && !core->closed) {
      core->connected = true;
      core->push(MqttEvent::Kind::connack);
      auto reading = read_loop(core);
      auto writing = write_loop(core);
      auto keeping = keep_alive_loop(core);
      (void)co_await platform::race(std::move(reading), std::move(writing), std::move(keeping));
    }
  } catch (...) {
    // An abandoned client; what follows only records the end.
  }
  core->dead = true;
  core->close_socket();
  core->room.notify_all();
  // A refused login counts as a failed connection: retried like one.
  core->push(core->disconnect_written ? MqttEvent::Kind::disconnect_written : MqttEvent::Kind::connection_error);
}

class BrokerClient final : public MqttClient {
 public:
  BrokerClient(asio::any_io_executor executor, MqttConnectionOptions options)
      : core_(std::make_shared<Core>(std::move(executor), std::move(options))) {}

  ~BrokerClient() override {
    core_->closed = true;
    core_->dead = true;
    task_.abort();
    core_->close_socket();
    core_->room.notify_all();
  }

  asio::awaitable<void> wait_event() override {
    auto core = core_;
    if (!task_) task_ = platform::TaskHandle<void>::spawn(core->executor, run_connection(core));
    while (core->events.empty()) co_await core->kick.wait();
  }

  std::optional<MqttEvent> take_event() override {
    auto& core = *core_;
    if (core.events.empty()) return std::nullopt;
    auto out = std::move(core.events.front());
    core.events.pop_front();
    core.event_bytes -= std::min(core.event_bytes, out.payload.size());
    core.taken.notify_all();
    return out;
  }

  asio::awaitable<bool> subscribe(std::string topic) override {
    auto core = core_;
    if (!co_await wait_room(core) || !mqtt_wire::subscribe_filter_ok(topic)) co_return false;
    auto const id = core->next_packet_id();
    core->queue({Outgoing::Kind::subscribe, mqtt_wire::subscribe_packet(id, topic, kSubscribeQos), id});
    co_return true;
  }

  asio::awaitable<bool> publish(std::string const& topic, std::string payload) override {
    auto core = core_;
    if (!co_await wait_room(core) || !mqtt_wire::publish_topic_ok(topic)) co_return false;
    // The outgoing limit: a packet the broker could refuse is never sent.
    auto packet = mqtt_wire::publish_packet(topic, payload, core->options.max_outgoing_packet);
    if (!packet) co_return false;
    core->queue({Outgoing::Kind::request, std::move(*packet), 0});
    co_return true;
  }

  asio::awaitable<bool> disconnect() override {
    auto core = core_;
    if (!core->connected || !co_await wait_room(core)) co_return false;
    core->disconnect_queued = true;
    core->queue({Outgoing::Kind::disconnect, mqtt_wire::disconnect_packet(), 0});
    co_return true;
  }

 private:
  //! Waits for room in the request queue; false once the client is done or
  //! its DISCONNECT is queued.
  static asio::awaitable<bool> wait_room(std::shared_ptr<Core> core) {
    for (;;) {
      if (core->dead || core->disconnect_queued) co_return false;
      if (core->requests < core->options.request_queue) co_return true;
      co_await core->room.wait();
    }
  }

  std::shared_ptr<Core> core_;
  platform::TaskHandle<void> task_;
};

}  // namespace mqtt_client_detail

std::shared_ptr<MqttClient> make_broker_client(asio::any_io_executor executor, MqttConnectionOptions const& options) {
  return std::make_shared<mqtt_client_detail::BrokerClient>(std::move(executor), options);
}

}  // namespace workspace::host::remote_debug
