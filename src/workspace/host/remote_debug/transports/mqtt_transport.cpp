#include "workspace/host/remote_debug/transports/mqtt_transport.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <stop_token>
#include <utility>

#include "platform/race.hpp"
#include "platform/startup.hpp"
#include "remote_debug_core/cdp_json.hpp"
#include "remote_debug_core/fragments.hpp"

namespace workspace::host::remote_debug {

namespace asio = boost::asio;
namespace rdc = remote_debug_core;

namespace mqtt_transport_detail {

rdc::CdpJson sample_fields() { return rdc::CdpJson{rdc::CdpObject{}}; }

void put_number(rdc::CdpJson& fields, std::string_view key, std::uint64_t value) {
  fields.object_insert(key, rdc::CdpJson(static_cast<double>(value)));
}

std::uint64_t micros_since(std::chrono::steady_clock::time_point then, std::chrono::steady_clock::time_point now) {
  if (now <= then) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - then).count());
}

std::uint64_t byte_sum(std::vector<std::string> const& fragments) {
  std::uint64_t total = 0;
  for (auto const& fragment : fragments) total += fragment.size();
  return total;
}

//! The message's id: its finite number or string "id", else the next
//! counter value. Reads the members without building the whole message.
rdc::FragmentId message_id(MqttLinkShared& link, std::string_view text) {
  auto members = rdc::CdpJson::parse_members(text);
  if (members && *members) {
    std::optional<std::string_view> id_text;
    for (auto const& member : **members) {
      if (member.key == u"id") id_text = member.value_text;
    }
    if (id_text) {
      auto value = rdc::CdpJson::parse(*id_text);
      if (value) {
        if (auto const* number = value->if_number(); number && std::isfinite(*number)) return *number;
        if (auto const* string = value->if_string()) return *string;
      }
    }
  }
  return static_cast<double>(link.next_packet_id.fetch_add(1));
}

//! Released without a value: the waiter observes closed.
void give_up(SendAckSender& ack) { ack.close(); }

std::optional<std::pair<std::uint64_t, SendAckSender>> take_pending_close(MqttLinkShared& link) {
  return std::exchange(link.pending_close, std::nullopt);
}

void unpublish_client(MqttLinkShared& link) {
  link.connected = false;
  link.client.reset();
}

//! A refusal only because the link is between two connections: the poller
//! has marked it unconnected and, unless the link is cancelled, connects
//! again after its pause.
bool between_connections(MqttLinkShared const& link, std::string_view code) {
  return code == kRemoteDebugDisconnected && !link.connected && !link.cancel.stop_requested();
}

//! Waits for room in the bridge channel, racing the link's token.
asio::awaitable<bool> send_bridge_item(std::shared_ptr<MqttLinkShared> link, MqttInbound item) {
  auto token = link->cancel.get_token();
  auto channel = link->inbound;
  for (;;) {
    if (token.stop_requested() || channel->receiver_closed) co_return false;
    if (channel->try_push(item)) co_return true;
    auto stopped = wait_stopped(token);
    auto changed = channel->changed.wait();
    (void)co_await platform::race(std::move(stopped), std::move(changed));
  }
}

asio::awaitable<bool> send_bridge_notice(std::shared_ptr<MqttLinkShared> link, MqttInbound::Kind kind,
                                         std::string_view reason = {}) {
  MqttInbound item;
  item.kind = kind;
  item.reason = reason;
  auto sending = send_bridge_item(std::move(link), std::move(item));
  co_return co_await std::move(sending);
}

asio::awaitable<void> take_permits(std::shared_ptr<platform::AsyncSemaphore> budget, std::uint32_t count,
                                   std::optional<std::optional<platform::AsyncSemaphore::Permits>>& slot) {
  slot.emplace(co_await budget->acquire(count));
}

//! A whole message for the bridge: its bytes held in the input budget first.
asio::awaitable<bool> send_bridge_message(std::shared_ptr<MqttLinkShared> link, std::string text) {
  if (text.size() > kMqttByteBudget) co_return false;
  auto token = link->cancel.get_token();
  MqttInbound item;
  item.kind = MqttInbound::Kind::message;
  if (!text.empty()) {
    auto const bytes = static_cast<std::uint32_t>(text.size());
    if (auto ready = link->input_budget->try_acquire(bytes)) {
      // The common case: the budget has room, nothing to wait for.
      item.permit = std::move(*ready);
    } else {
      std::optional<std::optional<platform::AsyncSemaphore::Permits>> taken;
      auto taking = take_permits(link->input_budget, bytes, taken);
      auto stopped = wait_stopped(token);
      (void)co_await platform::race(std::move(taking), std::move(stopped));
      if (token.stop_requested() || !taken || !*taken) co_return false;
      item.permit = std::move(**taken);
    }
  }
  item.text = std::move(text);
  auto sending = send_bridge_item(std::move(link), std::move(item));
  co_return co_await std::move(sending);
}

//! `request`'s answer, or false once the link is cancelled first. A client
//! request waits for room in the client's queue, which a broker that reads
//! nothing keeps full: the link's end must not wait for that. With room,
//! the request is made at once: a race would yield to the executor on every
//! packet of a burst and cost the client's write batching.
asio::awaitable<bool> unless_cancelled(std::stop_token token, MqttClient const& client,
                                       asio::awaitable<bool> request) {
  if (token.stop_requested()) co_return false;
  if (!client.requests_wait()) co_return co_await std::move(request);
  std::optional<bool> answer;
  auto asking = platform::result_into(std::move(request), answer);
  auto stopped = wait_stopped(token);
  if (co_await platform::race(std::move(asking), std::move(stopped)) != 0) co_return false;
  co_return answer.value_or(false);
}

struct SubscribeState {
  std::optional<bool> result;
  platform::WakeAllNotifier done;
};

asio::awaitable<void> subscribe_once(std::shared_ptr<MqttClient> client, std::string topic,
                                     std::shared_ptr<SubscribeState> state) {
  bool accepted = false;
  try {
    accepted = co_await client->subscribe(std::move(topic));
  } catch (...) {
    accepted = false;
  }
  state->result = accepted;
  state->done.notify_all();
}

//! Ends when the subscribe task has a result.
asio::awaitable<void> subscribe_done(std::shared_ptr<SubscribeState> state) {
  while (!state->result) co_await state->done.wait();
}

//! What the poller owns of the link, given back however it ends (an abort
//! included): the client unpublished, the bridge channel closed.
struct PollerRelease {
  std::shared_ptr<MqttLinkShared> link;
  ~PollerRelease() {
    if (auto pending = take_pending_close(*link)) give_up(pending->second);
    unpublish_client(*link);
    link->inbound->close_sender();
  }
};

//! Wakes the bridge when an item has left the publish queue and its bytes
//! are back in the budget.
struct PublishRoom {
  std::shared_ptr<platform::BoundedChannel<MqttPublishItem>> queue;
  ~PublishRoom() { queue->changed.notify_all(); }
};

//! The publish queue given back by the publish loop, however it ends.
struct PublishRelease {
  std::shared_ptr<MqttLinkShared> link;
  ~PublishRelease() {
    for (auto& item : link->queue->items) give_up(item.ack);
    link->queue->close_receiver();
  }
};

}  // namespace mqtt_transport_detail

MqttTransport::~MqttTransport() {
  if (shared) shared->cancel.request_stop();
  poller_task.abort();
  publish_task.abort();
}

std::expected<void, std::string> publish_message(MqttLinkShared& link, SendAckSender ack,
                                                 std::shared_ptr<TransportTrace> trace, std::string text) {
  using namespace mqtt_transport_detail;
  // 1. The keep-alive texts travel whole.
  if (text == "ping" || text == "pong") {
    std::vector<std::string> whole;
    whole.push_back(std::move(text));
    return enqueue_publish(link, std::move(ack), std::move(trace), std::move(whole));
  }
  // 2.
  if (text.size() > kMqttByteBudget) {
    give_up(ack);
    return std::unexpected(std::string(kMqttMessageTooLarge));
  }
  // 3-5. One envelope layer, under the message's own id.
  auto const id = message_id(link, text);
  auto const started = trace ? std::optional(std::chrono::steady_clock::now()) : std::nullopt;
  auto split = rdc::split_text_into_fragments(id, text);
  if (!split) {
    give_up(ack);
    return std::unexpected(split.error().code);
  }
  std::vector<std::string> fragments;
  fragments.reserve(split->size());
  for (std::size_t i = 0; i < split->size(); ++i) fragments.emplace_back((*split)[i]);
  if (trace) {
    auto fields = sample_fields();
    put_number(fields, "bytes", text.size());
    put_number(fields, "parts", fragments.size());
    put_number(fields, "packetId", trace->packet_id);
    trace->recorder.record_with_duration("mqtt.fragment.encode", trace->ids, std::move(fields), started);
  }
  // 6.
  return enqueue_publish(link, std::move(ack), std::move(trace), std::move(fragments));
}

std::expected<void, std::string> enqueue_publish(MqttLinkShared& link, SendAckSender ack,
                                                 std::shared_ptr<TransportTrace> trace,
                                                 std::vector<std::string> fragments) {
  using namespace mqtt_transport_detail;
  auto fail = [&](std::string_view code) -> std::expected<void, std::string> {
    give_up(ack);
    return std::unexpected(std::string(code));
  };
  // 1-2.
  if (link.cancel.stop_requested() || !link.connected) return fail(kRemoteDebugDisconnected);
  auto const generation = link.generation;
  // 3-5.
  auto const total = byte_sum(fragments);
  if (total == 0) {
    give_up(ack);
    return {};
  }
  if (total > kMqttByteBudget) return fail(kMqttQueueByteLimit);
  auto permit = link.queue_budget->try_acquire(static_cast<std::uint32_t>(total));
  if (!permit) return fail(kMqttQueueByteLimit);
  // 6. A refused item gives its permits back at once.
  MqttPublishItem item;
  item.ack = std::move(ack);
  item.trace = trace;
  item.fragments = std::move(fragments);
  item.enqueued_at = link.clock ? link.clock->now() : std::chrono::steady_clock::now();
  item.permit = std::move(*permit);
  item.generation = generation;
  auto const parts = item.fragments.size();
  if (!link.queue->try_push(item)) return fail(kMqttQueueFull);
  // 7.
  if (trace) {
    auto fields = sample_fields();
    put_number(fields, "parts", parts);
    put_number(fields, "bytes", total);
    fields.object_insert("phase", rdc::CdpJson::from_str("mqtt"));
    trace->recorder.record("mqtt.publish.queue.enter", trace->ids, std::move(fields));
  }
  return {};
}

asio::awaitable<void> run_publish_loop(std::shared_ptr<MqttLinkShared> link, std::string app_topic) {
  using namespace mqtt_transport_detail;
  PublishRelease const release{link};
  auto token = link->cancel.get_token();
  auto queue = link->queue;
  for (;;) {
    // 1.
    if (token.stop_requested()) co_return;
    auto next = queue->try_pop();
    if (!next) {
      if (queue->sender_closed) co_return;
      auto stopped = wait_stopped(token);
      auto changed = queue->changed.wait();
      (void)co_await platform::race(std::move(stopped), std::move(changed));
      continue;
    }
    // Once the item is gone its bytes are free again: the bridge may wait
    // for that room.
    PublishRoom const room{queue};
    auto item = std::move(*next);
    // 2-3. Nothing of an older connection goes out on a newer one.
    if (item.generation != link->generation) {
      give_up(item.ack);
      continue;
    }
    auto client = link->client;
    if (!client || link->client_generation != item.generation) {
      give_up(item.ack);
      continue;
    }
    // 4.
    auto const bytes = byte_sum(item.fragments);
    auto const now = link->clock ? link->clock->now() : std::chrono::steady_clock::now();
    auto const wait_us = micros_since(item.enqueued_at, now);
    std::optional<std::chrono::steady_clock::time_point> started;
    if (item.trace) {
      auto fields = sample_fields();
      put_number(fields, "parts", item.fragments.size());
      put_number(fields, "bytes", bytes);
      put_number(fields, "queueWaitUs", wait_us);
      fields.object_insert("phase", rdc::CdpJson::from_str("mqtt"));
      item.trace->recorder.record("mqtt.publish.queue.dequeue", item.trace->ids, std::move(fields));
      started = std::chrono::steady_clock::now();
    }
    // 5.
    bool sent_all = true;
    for (auto& fragment : item.fragments) {
      if (item.generation != link->generation) {
        sent_all = false;
        break;
      }
      auto request = client->publish(app_topic, std::move(fragment));
      auto publishing = unless_cancelled(token, *client, std::move(request));
      if (!co_await std::move(publishing)) {
        sent_all = false;
        break;
      }
    }
    // 6.
    if (item.trace) {
      auto fields = sample_fields();
      put_number(fields, "parts", item.fragments.size());
      put_number(fields, "bytes", bytes);
      put_number(fields, "queueWaitUs", wait_us);
      fields.object_insert("direction", rdc::CdpJson::from_str("app"));
      fields.object_insert("phase", rdc::CdpJson::from_str("mqtt"));
      fields.object_insert("success", rdc::CdpJson(sent_all));
      item.trace->recorder.record_with_duration(sent_all ? "mqtt.publish.accepted" : "mqtt.publish.failed",
                                                item.trace->ids, std::move(fields), started);
    }
    // 7.
    if (!item.ack) continue;
    // 8. The close notification: the disconnect follows, and the poller
    // confirms the acknowledgement once it is written.
    if (sent_all && item.generation == link->generation) {
      if (auto earlier = take_pending_close(*link)) give_up(earlier->second);
      link->pending_close.emplace(item.generation, std::move(item.ack));
      auto request = client->disconnect();
      auto disconnecting = unless_cancelled(token, *client, std::move(request));
      if (!co_await std::move(disconnecting)) {
        if (auto pending = take_pending_close(*link)) give_up(pending->second);
      }
    } else {
      give_up(item.ack);
    }
    co_return;
  }
}

asio::awaitable<void> run_poller(std::shared_ptr<MqttLinkShared> link, MqttClientFactory factory,
                                 MqttConnectionOptions options, std::string ide_topic,
                                 ReplySender<SendOutcome> startup) {
  using namespace mqtt_transport_detail;
  using Kind = MqttEvent::Kind;
  PollerRelease const release{link};
  auto executor = co_await asio::this_coro::executor;
  auto token = link->cancel.get_token();
  auto clock = link->clock ? link->clock : platform::steady_clock();
  auto const started_at = clock->now();
  rdc::FragmentReassembler assembler(rdc::kCloudFragmentMessageBytes, rdc::kCloudFragmentPending);

  auto client = factory(options);
  bool subscribed = false;
  bool subscribe_requested = false;
  std::optional<std::uint16_t> in_flight;
  std::optional<std::pair<std::uint16_t, std::vector<int>>> stash;
  std::shared_ptr<SubscribeState> subscribe;
  platform::TaskHandle<void> subscribe_task;
  bool stop = false;

  auto lose_link = [&]() {
    unpublish_client(*link);
    subscribed = false;
    subscribe_requested = false;
    in_flight.reset();
    stash.reset();
    ++link->generation;
    assembler.clear();
  };

  for (;;) {
    if (token.stop_requested() || stop) break;
    // Wait for the token, the subscribe task's end or the client's next event.
    if (!(subscribe && subscribe->result)) {
      auto stopped = wait_stopped(token);
      auto event = client->wait_event();
      if (subscribe) {
        auto ended = subscribe_done(subscribe);
        (void)co_await platform::race(std::move(stopped), std::move(event), std::move(ended));
      } else {
        (void)co_await platform::race(std::move(stopped), std::move(event));
      }
      if (token.stop_requested()) break;
    }

    // 2. The subscribe task ended.
    std::optional<std::pair<std::uint16_t, std::vector<int>>> to_judge;
    if (subscribe && subscribe->result) {
      bool const accepted = *subscribe->result;
      subscribe.reset();
      if (!accepted) {
        if (startup) {
          startup.send(std::string(kMqttSubscribeFailed));
          break;
        }
        lose_link();
        auto notice = send_bridge_notice(link, MqttInbound::Kind::disconnected, "mqtt_subscribe_failed");
        (void)co_await std::move(notice);
        break;
      }
      if (!in_flight && !subscribed) subscribe_requested = true;
      if (stash && in_flight && stash->first == *in_flight) to_judge = std::exchange(stash, std::nullopt);
    }

    bool rebuild = false;
    for (;;) {
      if (stop || rebuild) break;
      std::optional<MqttEvent> event;
      if (to_judge) {
        event.emplace();
        event->kind = Kind::suback;
        event->packet_id = to_judge->first;
        event->return_codes = std::move(to_judge->second);
        to_judge.reset();
      } else {
        event = client->take_event();
      }
      if (!event) break;
      switch (event->kind) {
        case Kind::connack:
          // 1.
          if (!subscribe && !subscribe_requested && !in_flight) {
            subscribe = std::make_shared<SubscribeState>();
            subscribe_task = platform::TaskHandle<void>::spawn(executor, subscribe_once(client, ide_topic, subscribe));
          }
          break;
        case Kind::subscribe_written:
          // 3.
          subscribe_requested = false;
          in_flight = event->packet_id;
          if (stash && stash->first == event->packet_id) to_judge = std::exchange(stash, std::nullopt);
          break;
        case Kind::suback: {
          // 4. An acknowledgement before its packet id is known waits.
          if (!in_flight || *in_flight != event->packet_id) {
            if (subscribe_requested || subscribe) stash.emplace(event->packet_id, std::move(event->return_codes));
            break;
          }
          in_flight.reset();
          bool const accepted = event->return_codes.size() == 1 && event->return_codes[0] != kMqttSubackFailure;
          if (accepted) {
            subscribed = true;
            link->connected = true;
            link->client_generation = link->generation;
            link->client = client;
            assembler.clear();
            auto notice = send_bridge_notice(link, MqttInbound::Kind::connected);
            (void)co_await std::move(notice);
            if (startup) startup.send(std::nullopt);
            break;
          }
          if (startup) {
            startup.send(std::string(kMqttSubscriptionRejected));
            stop = true;
            break;
          }
          lose_link();
          auto notice = send_bridge_notice(link, MqttInbound::Kind::disconnected, "mqtt_subscription_rejected");
          (void)co_await std::move(notice);
          stop = true;
          break;
        }
        case Kind::message: {
          // 5. Only the IDE topic, only while subscribed.
          if (!subscribed || event->topic != ide_topic) break;
          auto& payload = event->payload;
          if (payload.empty() || payload.size() > kMqttByteBudget || !platform::startup::is_valid_utf8(payload)) break;
          if (payload == "ping" || payload == "pong") {
            auto sending = send_bridge_message(link, std::move(payload));
            if (!co_await std::move(sending)) stop = true;
            break;
          }
          auto const began = std::chrono::steady_clock::now();
          auto const packet_id = ++link->decoded_frames;
          auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - started_at);
          auto outcome = assembler.accept_text(payload, static_cast<double>(elapsed.count()));
          bool const accepted = outcome.has_value();
          bool const pending = accepted && !outcome->has_value();
          if (link->recorder.enabled()) {
            auto fields = sample_fields();
            put_number(fields, "bytes", payload.size());
            put_number(fields, "frameCount", 1);
            put_number(fields, "packetId", packet_id);
            fields.object_insert("success", rdc::CdpJson(accepted));
            fields.object_insert("pending", rdc::CdpJson(pending));
            fields.object_insert("phase", rdc::CdpJson::from_str("mqtt"));
            rdc::TimingIds ids;
            ids.target = "app";
            link->recorder.record_with_duration("mqtt.fragment.decode", ids, std::move(fields), began);
          }
          if (accepted && outcome->has_value()) {
            auto sending = send_bridge_message(link, std::move(**outcome));
            if (!co_await std::move(sending)) stop = true;
          }
          break;
        }
        case Kind::disconnect_written: {
          // 6.
          if (auto pending = take_pending_close(*link)) {
            if (pending->first == link->generation) pending->second.send(std::nullopt);
          }
          stop = true;
          break;
        }
        case Kind::broker_disconnect:
        case Kind::connection_error: {
          // 7-8. A close waiting for its DISCONNECT has failed; else a lost
          // subscription is told, and a failed client is rebuilt.
          if (auto pending = take_pending_close(*link)) {
            give_up(pending->second);
            stop = true;
            break;
          }
          bool const failed = event->kind == Kind::connection_error;
          if (subscribed) {
            lose_link();
            auto notice = send_bridge_notice(link, MqttInbound::Kind::disconnected,
                                             failed ? "mqtt_poll_error" : "mqtt_broker_disconnect");
            (void)co_await std::move(notice);
          }
          rebuild = failed;
          break;
        }
      }
    }
    if (stop) break;
    if (rebuild) {
      // 8.1-8.3: the subscribe task goes, then a fresh client after the pause.
      if (subscribe_task && !subscribe_task.finished()) {
        subscribe_task.abort();
        (void)co_await subscribe_task.join();
      }
      subscribe.reset();
      client.reset();
      auto pause = clock->wait_for(kMqttReconnectDelay);
      auto stopped = wait_stopped(token);
      (void)co_await platform::race(std::move(pause), std::move(stopped));
      if (token.stop_requested()) break;
      client = factory(options);
      subscribed = false;
      subscribe_requested = false;
      in_flight.reset();
      stash.reset();
    }
  }
  // Stop, in its order.
  if (auto pending = take_pending_close(*link)) give_up(pending->second);
  if (subscribe_task && !subscribe_task.finished()) {
    subscribe_task.abort();
    (void)co_await subscribe_task.join();
  }
  if (subscribed) {
    unpublish_client(*link);
    assembler.clear();
    auto notice = send_bridge_notice(link, MqttInbound::Kind::disconnected, "mqtt_poller_stopped");
    (void)co_await std::move(notice);
  }
}

asio::awaitable<void> run_mqtt_bridge(MqttTransport transport, TransportQueueReceiver outbound,
                                      SessionInboxSender inbox, std::stop_token token, std::uint32_t input_bytes,
                                      std::uint64_t seed) {
  using namespace mqtt_transport_detail;
  auto link = transport.shared;
  auto channel = link->inbound;
  FrontendBudget budget(input_bytes);
  std::minstd_rand coin(seed != 0 ? static_cast<std::uint_fast32_t>(seed) : std::random_device{}());
  std::uint64_t generation = 0;
  std::string_view reason;
  auto clock = link->clock ? link->clock : platform::steady_clock();
  while (reason.empty()) {
    if (token.stop_requested()) {
      reason = "cancelled";
      break;
    }
    // A packet is taken only while the publish queue has a place and half
    // its bytes free, so that a burst waits in the session's queue instead
    // of overflowing the publish queue and ending the link.
    auto const& publish = *link->queue;
    bool const publish_room = publish.receiver_closed || (publish.items.size() < publish.capacity &&
                                                          link->queue_budget->available() >= kMqttByteBudget / 2);
    bool const out_ready = publish_room && outbound.ready();
    bool const in_ready = !channel->items.empty() || channel->sender_closed;
    if (!out_ready && !in_ready) {
      auto stopped = wait_stopped(token);
      auto item = channel->changed.wait();
      if (publish_room) {
        auto packet = outbound.wait();
        (void)co_await platform::race(std::move(stopped), std::move(packet), std::move(item));
      } else {
        auto room = link->queue->changed.wait();
        (void)co_await platform::race(std::move(stopped), std::move(room), std::move(item));
      }
      continue;
    }
    bool const take_packet = out_ready && (!in_ready || (coin() & 1U) != 0);
    if (take_packet) {
      // 2.
      auto packet = outbound.try_receive();
      if (!packet) {
        reason = "mqtt_output_closed";
        break;
      }
      if (packet->trace) record_transport_queue_dequeue(*packet->trace);
      auto trace = packet->ack ? nullptr : packet->trace;
      auto published = publish_message(*link, std::move(packet->ack), std::move(trace), std::move(packet->bytes));
      // A packet that meets the gap between two connections goes as the
      // drop's drained ones do (its ack closed, the packet released): the
      // session sends until it hears of the drop, and ending the link for
      // that would cut the poller's pause and lose the next connection.
      if (!published && !between_connections(*link, published.error())) reason = "mqtt_publish_unavailable";
      continue;
    }
    // 3.
    auto item = channel->try_pop();
    if (!item) {
      reason = "mqtt_poller_stopped";
      break;
    }
    bool delivered = true;
    switch (item->kind) {
      case MqttInbound::Kind::connected: {
        if (generation != std::numeric_limits<std::uint64_t>::max()) ++generation;
        auto sending = inbox.send(TransportConnected{generation});
        delivered = co_await std::move(sending);
        break;
      }
      case MqttInbound::Kind::disconnected: {
        // What waits for the lost connection goes first, its acks closed.
        while (auto stale = outbound.try_receive()) {
          give_up(stale->ack);
        }
        auto sending = inbox.send(TransportDisconnected{generation, std::string(item->reason)});
        delivered = co_await std::move(sending);
        break;
      }
      case MqttInbound::Kind::message: {
        item->permit.release();
        if (item->text.size() > kMqttByteBudget) {
          reason = "mqtt_input_too_large";
          break;
        }
        auto permits = budget.try_take(item->text.size());
        if (!permits) {
          reason = "mqtt_input_backpressure";
          break;
        }
        AppFrame frame;
        frame.link_id = generation;
        frame.text = std::move(item->text);
        frame.permits = std::move(*permits);
        frame.enqueued_at = clock->now();
        auto sending = inbox.send(std::move(frame));
        delivered = co_await std::move(sending);
        break;
      }
    }
    if (!delivered && reason.empty()) reason = "mqtt_session_input_closed";
  }
  // The end, in order: the link cancelled, both tasks ended, the last word.
  link->cancel.request_stop();
  if (transport.poller_task) (void)co_await transport.poller_task.join();
  if (transport.publish_task) (void)co_await transport.publish_task.join();
  std::string_view const final_reason = token.stop_requested() ? std::string_view("cancelled") : reason;
  auto last = inbox.send(TransportDisconnected{generation, std::string(final_reason)});
  (void)co_await std::move(last);
}

}  // namespace workspace::host::remote_debug
