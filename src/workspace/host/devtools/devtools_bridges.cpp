#include "workspace/host/devtools/devtools_bridges.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <limits>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/race.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/channels/channel_routes.hpp"
#include "workspace/host/devtools/devtools_leases.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/channels/channels_host.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/node/runtime_method_entries.hpp"
#include "workspace/host/common/tasks.hpp"
#include "workspace/protocol/errors.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace net = platform::net;
namespace rd = remote_debug;

namespace {

//! Gives the lease's claim back when the bridge ends, however it ends,
//! unless the bridge handed it back itself (`held` cleared): a claim given
//! back may already belong to the next front end.
struct ClaimRelease {
  core::DevToolsLeasePtr lease;
  bool held = true;
  ~ClaimRelease() {
    if (held) lease->release_peer();
  }
};

asio::awaitable<void> wait_lease(core::DevToolsLeasePtr lease) { co_await lease->cancelled(); }

// ---- remote ----------------------------------------------------------------------

//! Once attached: the detach with the reason current when the bridge ends.
//! An inbox that refuses it while the session still receives gets the
//! entry's signal cancelled instead, so the session drops every front end
//! of the entry rather than keep one that is gone.
struct DetachGuard {
  rd::SessionRuntimeEntry const* entry = nullptr;
  std::uint64_t frontend_id = 0;
  std::string reason = "socket_closed";
  bool armed = false;
  ~DetachGuard() {
    if (!armed) return;
    auto const sent = entry->commands.try_send(rd::DetachFrontend{frontend_id, reason});
    if (sent == rd::InboxSend::full && entry->commands.receiving()) entry->cancel.request_stop();
  }
};

//! The socket's side: each text goes to the session as it comes, with its
//! permits; anything else ends the bridge.
asio::awaitable<void> read_frontend(net::WebSocket* ws, rd::FrontendInboxSender commands, std::uint64_t id,
                                    std::shared_ptr<rd::FrontendBudget> budget,
                                    std::shared_ptr<platform::Latch> done) {
  struct Done {
    std::shared_ptr<platform::Latch> latch;
    ~Done() { latch->set(); }
  } const finished{done};
  for (;;) {
    auto message = co_await ws->read();
    // A binary message, the peer's close, a read error: the end. (Pings are
    // answered by the socket layer while this read is pending.)
    if (!message || message->kind != net::MessageKind::text) co_return;
    if (message->data.size() > kFrontendTextMax) co_return;
    auto permits = budget->try_take(message->data.size());
    if (!permits) co_return;
    auto const sent = commands.try_send(
        rd::FrontendMessage{id, std::move(message->data), std::move(*permits), std::chrono::steady_clock::now()});
    if (sent != rd::InboxSend::sent) co_return;
  }
}

enum class WriteEnd { written, failed, timed_out, peer_cancelled, lease_ended };

//! At most this much of what is queued goes out in one socket write.
constexpr std::size_t kFrontendBatchPackets = 64;
constexpr std::size_t kFrontendBatchBytes = 256 * 1024;

asio::awaitable<WriteEnd> write_packets(net::WebSocket& ws, std::vector<rd::TransportPacket> const& packets,
                                        platform::Clock& clock, std::stop_token frontend,
                                        core::DevToolsLeasePtr lease) {
  // Named first: nothing temporary inside the co_await expression. This
  // runs once per write, so the racers that lose to the write end
  // without an exception: a quiet limit, and one wait for the front end's
  // cancel and the lease's end.
  std::vector<std::string_view> messages;
  messages.reserve(packets.size());
  for (auto const& packet : packets) messages.emplace_back(packet.bytes);
  std::optional<platform::Result<void>> wrote;
  std::optional<bool> limit_passed;
  std::optional<platform::WakeEnd> watched;
  auto writing = platform::result_into(ws.write_many(messages, net::MessageKind::text), wrote);
  auto const deadline = clock.deadline_after(kFrontendWriteLimit);
  auto limit = platform::result_into(clock.wait_until_quietly(deadline), limit_passed);
  std::vector<platform::WakeAllNotifier*> ends{&lease->cancel_notify};
  auto watch = platform::result_into(platform::WakeAllNotifier::wait_any(std::move(ends), frontend), watched);
  auto const won = co_await platform::race(std::move(writing), std::move(limit), std::move(watch));
  if (won == 0 && *wrote) co_return WriteEnd::written;
  // Cancelled from outside (the server stops): the quiet racers did not
  // throw, so the bridge is told the usual way rather than by a reason of
  // its own.
  auto const state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted, "front-end write cancelled");
  }
  if (won == 0) co_return WriteEnd::failed;
  if (frontend.stop_requested()) co_return WriteEnd::peer_cancelled;
  if (lease->is_cancelled()) co_return WriteEnd::lease_ended;
  co_return limit_passed == true ? WriteEnd::timed_out : WriteEnd::failed;
}

//! The relay phase; returns when the bridge ends, with `guard.reason` set
//! by a write that ended it.
asio::awaitable<void> relay_frontend(net::WebSocket& ws, rd::TransportQueueReceiver& outbound,
                                     std::stop_token frontend, core::DevToolsLeasePtr lease,
                                     std::shared_ptr<platform::Latch> reader_done, platform::Clock& clock,
                                     DetachGuard& guard) {
  for (;;) {
    if (frontend.stop_requested() || lease->is_cancelled() || reader_done->is_set()) co_return;
    // Everything queued now goes out in one write (bounded), not one
    // socket write per message.
    if (auto packets = outbound.try_receive_some(kFrontendBatchPackets, kFrontendBatchBytes); !packets.empty()) {
      for (auto const& packet : packets) {
        if (!packet.trace) continue;
        rd::record_transport_queue_dequeue(*packet.trace);
        rd::trace_transport_write(*packet.trace, packet.bytes.size(), "frontend", "frontend-websocket",
                                  std::nullopt);
      }
      auto const end = co_await write_packets(ws, packets, clock, frontend, lease);
      bool const written = end == WriteEnd::written;
      // Released below, after their write: an unwritten packet's reply closes.
      for (auto& packet : packets) {
        if (packet.trace) {
          rd::trace_transport_write(*packet.trace, packet.bytes.size(), "frontend", "frontend-websocket", written);
        }
        if (written) packet.ack.send(std::nullopt);
      }
      if (end == WriteEnd::failed) guard.reason = "write_failed";
      if (end == WriteEnd::timed_out) guard.reason = "write_timeout";
      if (end == WriteEnd::peer_cancelled) guard.reason = "peer_cancelled";
      if (!written) co_return;
      continue;
    }
    // Ready but empty: the session dropped this front end (its only sender
    // is gone), so nothing will ever be sent and the socket ends.
    if (outbound.ready()) co_return;
    // A packet, the front end's cancel, the reader's end or the lease's
    // end, in one wait (no race, so no loser's exception per message);
    // the loop checks each again.
    std::vector<platform::WakeAllNotifier*> wakes{&outbound.arrival(), &reader_done->notifier(),
                                                  &lease->cancel_notify};
    auto waiting = platform::WakeAllNotifier::wait_any(std::move(wakes), frontend);
    (void)co_await std::move(waiting);
  }
}

// ---- local -----------------------------------------------------------------------

struct CallSlot {
  std::optional<ApiValue> answer;
  platform::Latch done;
};

//! "channel.open" through the operation-scoped task (outside any
//! operation), which closes the channel itself should nobody take its
//! answer any more.
asio::awaitable<void> run_open(std::shared_ptr<HostState> host, std::string scope_key, RuntimeMethodRequest open,
                               std::shared_ptr<CallSlot> slot) {
  struct Done {
    std::shared_ptr<CallSlot> slot;
    ~Done() { slot->done.set(); }
  } const finished{slot};
  // Named: no temporary inside the co_await expression (g++ 12).
  std::optional<core::OperationContext> outside;
  auto answer = co_await spawn_operation_scoped_task(std::move(host), std::move(outside), std::move(scope_key),
                                                     std::move(open), kChannelOpenLimit);
  slot->answer = std::move(answer);
}

//! Removes the channel when the lease ends before `stop` is set: the
//! removal closes the channel, which ends its relay.
asio::awaitable<void> remove_on_lease_end(core::DevToolsLeasePtr lease, std::weak_ptr<ChannelTable> table,
                                          std::string channel_id, std::shared_ptr<platform::Latch> stop) {
  auto ended = lease->cancelled();
  auto stopped = stop->wait();
  auto const won = co_await platform::race(std::move(ended), std::move(stopped));
  if (won == 0) (void)remove_channel_from(table, channel_id);
}

}  // namespace

// ---- remote ----------------------------------------------------------------------

std::optional<std::uint64_t> take_frontend_id(std::atomic<std::uint64_t>& counter) {
  auto current = counter.load();
  for (;;) {
    if (current == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    if (counter.compare_exchange_weak(current, current + 1)) return current;
  }
}

std::atomic<std::uint64_t>& frontend_id_counter() {
  static std::atomic<std::uint64_t> counter{1};
  return counter;
}

asio::awaitable<void> run_remote_devtools_bridge(net::WebSocket& ws, core::DevToolsLeasePtr lease,
                                                 rd::SessionRuntimeEntry entry, RemoteBridgeOptions options) {
  ClaimRelease const claim{lease, true};
  auto const id = take_frontend_id(*options.ids);
  if (!id) co_return;
  auto [outbound_sender, outbound] = rd::TransportQueue::make();
  std::stop_source frontend;
  std::stop_callback const child(entry.cancel.get_token(), [frontend]() mutable { frontend.request_stop(); });
  auto budget = std::make_shared<rd::FrontendBudget>(kFrontendInboundBudget);
  // The queue's sending side goes to the session only.
  auto ack = std::make_shared<rd::AttachAckState>();
  {
    rd::FrontendCommand attach =
        rd::AttachFrontend{*id, std::move(outbound_sender), frontend, rd::AttachAckSender(ack), std::nullopt};
    std::optional<bool> sent;
    auto sending = platform::result_into(entry.commands.send(std::move(attach)), sent);
    auto ended = wait_lease(lease);
    auto const won = co_await platform::race(std::move(sending), std::move(ended));
    if (won != 0 || !*sent) co_return;
  }
  // An acknowledgement that came is read even when the lease ended
  // meanwhile, so an accepted front end is always detached.
  {
    std::shared_ptr<platform::Latch> const settled(ack, &ack->settled);
    auto answered = wait_latch(settled);
    auto cancelled = rd::wait_stopped(frontend.get_token());
    auto ended = wait_lease(lease);
    (void)co_await platform::race(std::move(answered), std::move(cancelled), std::move(ended));
  }
  bool const accepted = ack->settled.is_set() && !ack->dropped && ack->answer && !*ack->answer;
  if (!accepted) co_return;
  DetachGuard guard{&entry, *id, "socket_closed", true};
  auto reader_done = std::make_shared<platform::Latch>();
  asio::cancellation_signal stop_reader;
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, read_frontend(&ws, entry.commands, *id, budget, reader_done),
                 asio::bind_cancellation_slot(stop_reader.slot(), asio::detached));
  try {
    co_await relay_frontend(ws, outbound, frontend.get_token(), lease, reader_done, *options.clock, guard);
  } catch (std::exception const&) {
    // The connection was cancelled (the server stops).
  }
  // The reader borrows the socket and `stop_reader` from this frame: it
  // ends first, also when this session was cancelled (the server
  // stops), whose cancellation would otherwise cut the wait short.
  // Later waits of a cancelled session still throw, as before.
  if (!reader_done->is_set()) {
    stop_reader.emit(asio::cancellation_type::terminal);
    auto const throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await reader_done->wait();
    co_await asio::this_coro::throw_if_cancelled(throwing);
  }
}

// ---- local -----------------------------------------------------------------------

std::optional<std::string> devtools_channel_id(json::value const& answer) {
  auto const* object = answer.if_object();
  if (object == nullptr) return std::nullopt;
  auto const* result = object->if_contains("result");
  if (result == nullptr || !result->is_object()) return std::nullopt;
  auto const* id = result->get_object().if_contains("channelId");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  auto const& text = id->get_string();
  if (text.empty() || text.size() > kMaxDevToolsChannelId) return std::nullopt;
  return std::string(text);
}

asio::awaitable<void> close_local_devtools_channel(std::shared_ptr<HostState> host, core::DevToolsLeasePtr lease,
                                                   std::string scope_key, std::string channel_id) {
  if (!lease->peer_attached.load()) co_return;
  // Empty headers: no caller, and outside any operation.
  RuntimeMethodCall close{{},
                          std::move(scope_key),
                          RuntimeMethodRequest{platform::crypto::uuid_v4(), "channel.close",
                                               json::object{{"channelId", channel_id}}},
                          host};
  std::optional<core::OperationContext> outside;
  auto closed = co_await invoke_runtime_method(std::move(close), std::move(outside));
  (void)closed;
  part_of<ChannelsHost>(*host).channels.remove_channel(channel_id);
  lease->release_peer();
}

namespace {

//! The close of the channel, after which the claim is no longer this
//! bridge's to give back.
asio::awaitable<void> close_channel_of(std::shared_ptr<HostState> host, ClaimRelease& claim, std::string scope_key,
                                       std::string channel_id) {
  co_await close_local_devtools_channel(std::move(host), claim.lease, std::move(scope_key), std::move(channel_id));
  claim.held = false;
}

}  // namespace

asio::awaitable<void> run_local_devtools_bridge(net::WebSocket& ws, core::DevToolsLeasePtr lease,
                                                std::string scope_key, std::shared_ptr<HostState> host) {
  // Without a channel the claim is given back when the bridge ends; with
  // one, by the channel's close.
  ClaimRelease claim{lease, true};
  auto const route = core::devtools_route(lease->route);
  if (!route) co_return;
  // A task of its own, whose answer is always collected.
  RuntimeMethodRequest open{
      platform::crypto::uuid_v4(), "channel.open",
      json::object{{"kind", "devtools"}, {"origin", route->origin}, {"route", lease->route}}};
  auto slot = std::make_shared<CallSlot>();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_open(host, scope_key, std::move(open), slot), asio::detached);
  // A cancellation meanwhile takes effect once the channel is known.
  co_await slot->done.wait();
  if (!slot->answer || !*slot->answer) co_return;
  auto const channel_id = devtools_channel_id(**slot->answer);
  if (!channel_id) co_return;
  if ((*slot->answer)->get_object().contains("error")) {
    co_await close_channel_of(host, claim, scope_key, *channel_id);
    co_return;
  }
  // The access is given back at once.
  bool fit = false;
  {
    auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(lease->identity.project_id);
    fit = !devtools_runtime_refusal(access.engine(), scope_key, lease->identity, lease->route);
  }
  if (!fit) {
    co_await close_channel_of(host, claim, scope_key, *channel_id);
    co_return;
  }
  // The desktop side of the channel.
  auto channel = part_of<ChannelsHost>(*host).channels.resolve(*channel_id, scope_key);
  if (!channel || channel->identity != lease->identity || !channel->attach(ChannelSide::desktop)) {
    co_await close_channel_of(host, claim, scope_key, *channel_id);
    co_return;
  }
  if (channel->both_attached()) channel->cancel->set();
  // A lease that ends removes the channel, which ends the relay.
  auto stop_watch = std::make_shared<platform::Latch>();
  if (lease->is_cancelled()) {
    part_of<ChannelsHost>(*host).channels.remove_channel(*channel_id);
  } else {
    asio::co_spawn(
        executor,
        remove_on_lease_end(lease, part_of<ChannelsHost>(*host).channels.weak_table(), *channel_id, stop_watch),
        asio::detached);
  }
  co_await relay_channel_socket(ws, part_of<ChannelsHost>(*host).channels.weak_table(), channel, *channel_id, scope_key,
                                ChannelSide::desktop);
  stop_watch->set();
  co_await close_channel_of(host, claim, scope_key, *channel_id);
}

}  // namespace workspace::host
