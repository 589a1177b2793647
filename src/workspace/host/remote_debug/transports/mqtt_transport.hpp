// The cloud link of a remote-debug session over the MQTT broker: three
// tasks around one client. The publish loop sends the session's messages on
// the app topic ("ping"/"pong" whole, everything else as fragment
// envelopes); the poller drives the client, subscribes to the IDE topic
// after every connection acknowledgement, reassembles the phone's messages
// and rebuilds the client 2.5 s after a connection error; the bridge joins
// both to the session actor's inbox and its link queue.
//
// The client is an interface (`MqttClient`): the daemon's is its own MQTT
// 3.1.1 client on the state thread (mqtt_client.cpp), tests script theirs.
// Everything runs on the daemon's one state thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/bounded_channel.hpp"
#include "platform/clock.hpp"
#include "platform/task.hpp"
#include "remote_debug_core/timing_recorder.hpp"
#include "workspace/host/remote_debug/transports/mqtt_options.hpp"
#include "workspace/host/remote_debug/session/session_inbox.hpp"
#include "workspace/host/remote_debug/session/transport_queue.hpp"

namespace workspace::host::remote_debug {

inline constexpr std::string_view kMqttMessageTooLarge = "MQTT_MESSAGE_TOO_LARGE";
inline constexpr std::string_view kRemoteDebugDisconnected = "REMOTE_DEBUG_DISCONNECTED";
inline constexpr std::string_view kMqttQueueByteLimit = "MQTT_QUEUE_BYTE_LIMIT";
inline constexpr std::string_view kMqttQueueFull = "MQTT_QUEUE_FULL";
inline constexpr std::string_view kMqttSubscribeFailed = "MQTT_SUBSCRIBE_FAILED";
inline constexpr std::string_view kMqttSubscriptionRejected = "MQTT_SUBSCRIPTION_REJECTED";
inline constexpr std::string_view kMqttConnectionClosed = "MQTT_CONNECTION_CLOSED";

inline constexpr std::size_t kMqttPublishQueueItems = 64;
inline constexpr std::uint32_t kMqttByteBudget = 67'108'864;
inline constexpr std::size_t kMqttInboundItems = 64;
inline constexpr std::chrono::milliseconds kMqttReconnectDelay{2500};
//! The SUBACK return code of a refused subscription.
inline constexpr int kMqttSubackFailure = 0x80;

//! What the client's event loop reports.
struct MqttEvent {
  enum class Kind {
    //! The broker's CONNACK accepted the connection.
    connack,
    //! SUBACK with its packet id and return codes.
    suback,
    //! PUBLISH from the broker.
    message,
    //! A DISCONNECT packet from the broker.
    broker_disconnect,
    //! Our SUBSCRIBE packet is out, with its packet id.
    subscribe_written,
    //! Our DISCONNECT packet is out.
    disconnect_written,
    //! The connection failed or was lost; the client is done.
    connection_error,
  };
  Kind kind = Kind::connection_error;
  std::uint16_t packet_id = 0;
  std::vector<int> return_codes;
  std::string topic;
  std::string payload;
};

//! One connection to the broker (a new one after each connection error).
class MqttClient {
 public:
  virtual ~MqttClient() = default;
  //! Drives the connection until an event waits; a cancelled wait loses
  //! nothing.
  virtual boost::asio::awaitable<void> wait_event() = 0;
  //! The oldest waiting event, without waiting.
  virtual std::optional<MqttEvent> take_event() = 0;
  //! A QoS 1 subscription request; false when refused. Waits for room in the
  //! client's request queue.
  virtual boost::asio::awaitable<bool> subscribe(std::string topic) = 0;
  //! A QoS 0, not retained publish; false when refused.
  virtual boost::asio::awaitable<bool> publish(std::string const& topic, std::string payload) = 0;
  //! Asks for an orderly DISCONNECT; false when refused.
  virtual boost::asio::awaitable<bool> disconnect() = 0;
  //! True while a request would wait for room in the request queue.
  virtual bool requests_wait() const { return false; }
};

using MqttClientFactory = std::function<std::shared_ptr<MqttClient>(MqttConnectionOptions const&)>;

//! The daemon's client: MQTT 3.1.1 on the state thread, the broker's name
//! looked up off it, TLS 1.2 or newer verified against OpenSSL's default
//! roots (`SSL_CERT_FILE`) and that name; packets above the options' limits
//! are neither sent nor read (an incoming one ends the connection).
std::shared_ptr<MqttClient> make_broker_client(boost::asio::any_io_executor executor,
                                                  MqttConnectionOptions const& options);

struct MqttPublishItem {
  SendAckSender ack;
  std::shared_ptr<TransportTrace> trace;
  std::vector<std::string> fragments;
  platform::Clock::time_point enqueued_at{};
  platform::AsyncSemaphore::Permits permit;
  std::uint64_t generation = 0;
};

//! From the poller to the bridge.
struct MqttInbound {
  enum class Kind { message, connected, disconnected };
  Kind kind = Kind::message;
  std::string text;
  platform::AsyncSemaphore::Permits permit;
  std::string_view reason;
};

//! What the three tasks share.
struct MqttLinkShared {
  //! Grows by one each time a subscribed connection is lost.
  std::uint64_t generation = 0;
  //! True while a subscription is confirmed.
  bool connected = false;
  //! The published client and the generation it was published for.
  std::uint64_t client_generation = 0;
  std::shared_ptr<MqttClient> client;
  //! The close notification's acknowledgement, waiting for the DISCONNECT.
  std::optional<std::pair<std::uint64_t, SendAckSender>> pending_close;
  std::stop_source cancel;
  std::atomic<std::uint64_t> next_packet_id{0};
  std::shared_ptr<platform::Clock> clock;
  remote_debug_core::TimingRecorder recorder;
  std::shared_ptr<platform::BoundedChannel<MqttPublishItem>> queue =
      std::make_shared<platform::BoundedChannel<MqttPublishItem>>(kMqttPublishQueueItems);
  std::shared_ptr<platform::BoundedChannel<MqttInbound>> inbound =
      std::make_shared<platform::BoundedChannel<MqttInbound>>(kMqttInboundItems);
  std::shared_ptr<platform::AsyncSemaphore> queue_budget = std::make_shared<platform::AsyncSemaphore>(kMqttByteBudget);
  std::shared_ptr<platform::AsyncSemaphore> input_budget = std::make_shared<platform::AsyncSemaphore>(kMqttByteBudget);
  //! Decoded frames so far (the decode sample's "packetId").
  std::uint64_t decoded_frames = 0;
};

//! The bridge's handle of the link; releasing it cancels the link and
//! aborts the tasks it still holds.
struct MqttTransport {
  std::shared_ptr<MqttLinkShared> shared;
  platform::TaskHandle<void> poller_task;
  platform::TaskHandle<void> publish_task;

  MqttTransport() = default;
  MqttTransport(MqttTransport&&) = default;
  MqttTransport& operator=(MqttTransport&&) = default;
  ~MqttTransport();
};

//! One session message to the app: "ping"/"pong" whole, else envelopes
//! under the message's own id (a counter from 0 when it has none). Never
//! waits; the ack is given up on every failure.
std::expected<void, std::string> publish_message(MqttLinkShared& link, SendAckSender ack,
                                                 std::shared_ptr<TransportTrace> trace, std::string text);
//! Queues the payloads of one message under the byte budget; never waits.
std::expected<void, std::string> enqueue_publish(MqttLinkShared& link, SendAckSender ack,
                                                 std::shared_ptr<TransportTrace> trace,
                                                 std::vector<std::string> fragments);

//! The publish task: until cancelled, the queue is closed and empty, or the
//! close notification (an item with an ack) was handled.
boost::asio::awaitable<void> run_publish_loop(std::shared_ptr<MqttLinkShared> link, std::string app_topic);

//! The poller task. `startup` is answered once: nothing when the first
//! subscription holds, else its failure code; dropped when the poller stops
//! first.
boost::asio::awaitable<void> run_poller(std::shared_ptr<MqttLinkShared> link, MqttClientFactory factory,
                                        MqttConnectionOptions options, std::string ide_topic,
                                        ReplySender<SendOutcome> startup);

//! The bridge task: ends on the first end reason, then cancels the link,
//! waits for both tasks and sends the final `TransportDisconnected`. A
//! packet refused only because the link is between two connections is
//! dropped (its ack closed) and the link goes on; any other refusal ends it.
//! `input_bytes` is the session input budget (64 MiB; tests shrink it);
//! `seed` fixes the fair order of its two sources (tests), 0 draws one.
boost::asio::awaitable<void> run_mqtt_bridge(MqttTransport transport, TransportQueueReceiver outbound,
                                             SessionInboxSender inbox, std::stop_token token,
                                             std::uint32_t input_bytes = kMqttByteBudget, std::uint64_t seed = 0);

}  // namespace workspace::host::remote_debug
