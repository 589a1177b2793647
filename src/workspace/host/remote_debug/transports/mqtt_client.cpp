// The cloud link's MQTT 3.1.1 client, on the daemon's state thread: Asio's
// resolver (its lookups run on a thread of their own, so a slow name server
// stalls nothing here), a TLS stream checked against the broker's original
// name, and the packets of mqtt_wire. One connection per client: any error
// ends it with `connection_error`, and the poller builds the next client.
//
// Every wait on the broker has a bound: each set-up step (TCP per address,
// TLS, CONNACK) and the SUBACK its own, and once connected the rules of
// MqttLiveness (a ping after a silence, an unanswered one ends the link).
// Every packet the client writes, acknowledgements included, counts against
// the request queue's bound, and the reader stops while the queue is full:
// a broker that sends without reading waits for its own reading.
//
// Our own client rather than a library one: the link must refuse a packet
// above its size limit from the packet's first bytes (a library that reads
// every packet whole first holds a 256 MiB message in memory), and must see
// every failed connection as an error.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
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
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/race.hpp"
#include "platform/task.hpp"
#include "workspace/host/remote_debug/transports/mqtt_liveness.hpp"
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
  enum class Kind { request, subscribe, disconnect, ack, ping };
  Kind kind = Kind::ack;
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
        input(kReadChunk),
        live(options.bounds, keep_alive(), std::chrono::steady_clock::now()) {}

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
  //! Packets not written yet, acknowledgements and pings included.
  std::size_t queued = 0;
  platform::WakeAllNotifier to_write;
  //! Room in the request queue, or the client is done.
  platform::WakeAllNotifier room;

  MqttLiveness live;
  //! A deadline of `live` may have come nearer.
  platform::WakeAllNotifier timing;
  std::uint16_t last_packet_id = 0;

  bool connected = false;
  bool disconnect_queued = false;
  bool disconnect_written = false;
  bool closed = false;
  bool dead = false;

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
    ++queued;
    outgoing.push_back(std::move(packet));
    to_write.notify_all();
  }
  bool queue_full() const { return queued >= options.request_queue; }
  //! The reader waits: the poller is behind, or the write queue is full.
  bool reader_waits() const {
    return events.size() >= kEventsAhead || event_bytes >= options.max_incoming_packet || queue_full();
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
    core->live.heard(std::chrono::steady_clock::now());
    core->input_begin = 0;
    core->input_end = n;
  }
}

//! `step`'s answer, or false once `limit` has passed first (the step is
//! cancelled then).
asio::awaitable<bool> within(asio::any_io_executor executor, std::chrono::milliseconds limit,
                             asio::awaitable<bool> step) {
  std::optional<bool> done;
  asio::steady_timer timer(executor, limit);
  auto working = platform::result_into(std::move(step), done);
  auto expired = platform::timer_done(timer);
  if (co_await platform::race(std::move(working), std::move(expired)) != 0) co_return false;
  co_return done.value_or(false);
}

asio::awaitable<bool> tcp_connect(std::shared_ptr<Core> core, tcp::endpoint endpoint) {
  auto [ec] = co_await core->stream->next_layer().async_connect(endpoint, kUseTuple);
  co_return !ec;
}

asio::awaitable<bool> tls_handshake(std::shared_ptr<Core> core) {
  auto [ec] = co_await core->stream->async_handshake(ssl::stream_base::client, kUseTuple);
  co_return !ec;
}

//! CONNECT out, and the broker's CONNACK accepting the login.
asio::awaitable<bool> log_in(std::shared_ptr<Core> core) {
  auto const connect = mqtt_wire::connect_packet(core->options);
  auto [write_ec, written] = co_await asio::async_write(*core->stream, asio::buffer(connect), kUseTuple);
  (void)written;
  if (write_ec || core->closed) co_return false;
  core->live.wrote(std::chrono::steady_clock::now());
  auto packet = co_await read_packet(core);
  if (!packet) co_return false;
  auto const* connack = std::get_if<mqtt_wire::Connack>(&*packet);
  co_return connack != nullptr && connack->return_code == 0;
}

//! Resolve, connect, TLS, CONNECT and the broker's CONNACK, each step within
//! its bound; true once the broker accepted the login. A refused login, a
//! failure and a step past its bound are all a failed connection.
asio::awaitable<void> set_up(std::shared_ptr<Core> core, std::optional<bool>& accepted) {
  auto const& host = core->options.host;
  auto const& bounds = core->options.bounds;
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
  // The addresses in turn, each within the bound: one that swallows the
  // connection attempt leaves the next its chance.
  bool connected = false;
  for (auto const& endpoint : endpoints) {
    if (core->closed) co_return;
    boost::system::error_code ignored;
    core->stream->next_layer().close(ignored);
    auto connecting = tcp_connect(core, endpoint);
    if (co_await within(core->executor, bounds.tcp_connect, std::move(connecting))) {
      connected = true;
      break;
    }
  }
  if (!connected || core->closed) co_return;
  boost::system::error_code nodelay_ec;
  core->stream->next_layer().set_option(tcp::no_delay(true), nodelay_ec);
  auto handshake = tls_handshake(core);
  if (!co_await within(core->executor, bounds.tls_handshake, std::move(handshake)) || core->closed) co_return;
  auto login = log_in(core);
  accepted = co_await within(core->executor, bounds.connack, std::move(login));
}

//! Hands what the broker sends to the poller; ends on the first failure.
asio::awaitable<void> read_loop(std::shared_ptr<Core> core) {
  for (;;) {
    if (core->reader_waits()) {
      // Nothing is judged meanwhile: an answer may be waiting unread.
      core->live.stop_reading();
      while (core->reader_waits()) {
        std::vector<platform::WakeAllNotifier*> sources{&core->taken, &core->room};
        auto waiting = platform::WakeAllNotifier::wait_any(std::move(sources));
        if (co_await std::move(waiting) == platform::WakeEnd::cancelled) co_return;
      }
      core->live.start_reading(std::chrono::steady_clock::now());
      core->timing.notify_all();
    }
    auto packet = co_await read_packet(core);
    if (!packet) co_return;
    if (auto* publish = std::get_if<mqtt_wire::Publish>(&*packet)) {
      if (publish->qos == 1) {
        core->queue({Outgoing::Kind::ack, mqtt_wire::puback_packet(publish->packet_id), 0});
      }
      MqttEvent event;
      event.kind = MqttEvent::Kind::message;
      event.topic = std::move(publish->topic);
      event.payload = std::move(publish->payload);
      core->event_bytes += event.payload.size();
      core->push(std::move(event));
    } else if (auto* suback = std::get_if<mqtt_wire::Suback>(&*packet)) {
      core->live.suback(suback->packet_id);
      MqttEvent event;
      event.kind = MqttEvent::Kind::suback;
      event.packet_id = suback->packet_id;
      event.return_codes = std::move(suback->return_codes);
      core->push(std::move(event));
    } else if (std::holds_alternative<mqtt_wire::Pingresp>(*packet)) {
      // One nobody asked for answers nothing.
      (void)core->live.pingresp();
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
    bool timed = false;
    for (auto const& packet : batch) {
      buffers.push_back(asio::buffer(packet.bytes));
      // The answer may be read before this write is seen to complete.
      if (packet.kind == Outgoing::Kind::ping) core->live.ping_sending();
    }
    auto [ec, n] = co_await asio::async_write(*core->stream, buffers, kUseTuple);
    (void)n;
    if (ec) co_return;
    auto const now = std::chrono::steady_clock::now();
    core->live.wrote(now);
    for (auto const& packet : batch) {
      if (core->queued > 0) --core->queued;
      if (packet.kind == Outgoing::Kind::ping) {
        core->live.ping_written(now);
        timed = true;
      } else if (packet.kind == Outgoing::Kind::subscribe) {
        core->live.subscribe_written(packet.packet_id, now);
        timed = true;
        MqttEvent event;
        event.kind = MqttEvent::Kind::subscribe_written;
        event.packet_id = packet.packet_id;
        core->push(std::move(event));
      } else if (packet.kind == Outgoing::Kind::disconnect) {
        core->disconnect_written = true;
      }
    }
    if (timed) core->timing.notify_all();
    core->room.notify_all();
    if (core->disconnect_written) co_return;
  }
}

//! Pings when MqttLiveness asks; ends the connection once it gives the
//! broker up.
asio::awaitable<void> liveness_loop(std::shared_ptr<Core> core) {
  for (;;) {
    auto const now = std::chrono::steady_clock::now();
    auto const due = core->live.check(now);
    if (due == MqttLiveness::Due::dead) co_return;
    if (due == MqttLiveness::Due::ping) {
      // Past the queue's bound if need be (one at a time): this loop never
      // waits for room.
      core->live.ping_queued(now);
      core->queue({Outgoing::Kind::ping, mqtt_wire::pingreq_packet(), 0});
      continue;
    }
    std::vector<platform::WakeAllNotifier*> sources{&core->timing};
    auto waiting = platform::WakeAllNotifier::wait_any(std::move(sources), {}, core->live.next());
    if (co_await std::move(waiting) == platform::WakeEnd::cancelled) co_return;
  }
}

//! The set-up as a whole, bounded by the keep-alive interval too (the
//! name lookup has no bound of its own).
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
      auto keeping = liveness_loop(core);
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
    core->live.subscribe_queued(id);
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

  bool requests_wait() const override { return core_->queue_full(); }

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
      if (!core->queue_full()) co_return true;
      co_await core->room.wait();
    }
  }

  std::shared_ptr<Core> core_;
  platform::TaskHandle<void> task_;
};

}  // namespace mqtt_client_detail

std::shared_ptr<MqttClient> make_broker_client(asio::any_io_executor executor, MqttConnectionOptions const& options) {
  auto const setting = [](std::string_view name) -> std::optional<std::string_view> {
    char const* value = std::getenv(std::string(name).c_str());
    return value != nullptr ? std::optional<std::string_view>(value) : std::nullopt;
  };
  auto shortened = options;
  shortened.bounds =
      shortened_bounds(options.bounds, setting(kMqttStepLimitVariable), setting(kMqttReadIdleVariable));
  return std::make_shared<mqtt_client_detail::BrokerClient>(std::move(executor), std::move(shortened));
}

}  // namespace workspace::host::remote_debug
