#include "workspace/host/remote_debug/transport_queue.hpp"

namespace workspace::host::remote_debug {

struct TransportQueueCore {
  std::size_t max_packets = kTransportQueuePackets;
  std::uint64_t max_bytes = kTransportQueueBytes;
  std::deque<TransportPacket> packets;
  std::uint64_t bytes = 0;
  bool receiver_gone = false;
  bool senders_gone = false;
  //! Wakes the receiver (a packet, the last sender gone).
  platform::WakeAllNotifier arrived;
  //! Wakes waiting senders (room, the receiver gone).
  platform::WakeAllNotifier room;

  bool fits(std::uint64_t size) const {
    return packets.size() < max_packets && size <= max_bytes && bytes <= max_bytes - size;
  }
};

struct TransportQueueSender::Life {
  std::shared_ptr<TransportQueueCore> core;
  ~Life() {
    if (!core) return;
    core->senders_gone = true;
    core->arrived.notify_all();
  }
};

void record_transport_queue_dequeue(TransportTrace& trace) {
  if (trace.dequeue_recorded.exchange(true)) return;
}

void trace_transport_write(TransportTrace const&, std::size_t, std::string_view, std::string_view,
                           std::optional<bool>) {}

boost::asio::awaitable<bool> TransportQueueSender::send(TransportPacket packet) const {
  auto core = core_;
  for (;;) {
    if (core->receiver_gone) co_return false;
    if (core->fits(packet.bytes.size())) break;
    // A packet larger than the whole budget never fits.
    if (packet.bytes.size() > core->max_bytes) co_return false;
    co_await core->room.wait();
  }
  core->bytes += packet.bytes.size();
  core->packets.push_back(std::move(packet));
  core->arrived.notify_all();
  co_return true;
}

TransportSend TransportQueueSender::try_send(TransportPacket packet) const {
  if (core_->receiver_gone) return TransportSend::closed;
  if (!core_->fits(packet.bytes.size())) return TransportSend::full;
  core_->bytes += packet.bytes.size();
  core_->packets.push_back(std::move(packet));
  core_->arrived.notify_all();
  return TransportSend::sent;
}

TransportQueueReceiver& TransportQueueReceiver::operator=(TransportQueueReceiver&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
  }
  return *this;
}

TransportQueueReceiver::~TransportQueueReceiver() { close(); }

void TransportQueueReceiver::close() {
  if (!core_) return;
  core_->receiver_gone = true;
  for (auto& packet : core_->packets) {
    if (packet.ack) packet.ack->settle(false);
  }
  core_->packets.clear();
  core_->bytes = 0;
  core_->room.notify_all();
  core_.reset();
}

std::optional<TransportPacket> TransportQueueReceiver::try_receive() {
  if (core_->packets.empty()) return std::nullopt;
  auto packet = std::move(core_->packets.front());
  core_->packets.pop_front();
  core_->bytes -= packet.bytes.size();
  core_->room.notify_all();
  return packet;
}

bool TransportQueueReceiver::ready() const { return !core_->packets.empty() || core_->senders_gone; }

boost::asio::awaitable<void> TransportQueueReceiver::wait() const {
  auto core = core_;
  while (core->packets.empty() && !core->senders_gone) co_await core->arrived.wait();
}

boost::asio::awaitable<std::optional<TransportPacket>> TransportQueueReceiver::receive() {
  co_await wait();
  co_return try_receive();
}

std::pair<TransportQueueSender, TransportQueueReceiver> TransportQueue::make(std::size_t packets, std::uint64_t bytes) {
  auto core = std::make_shared<TransportQueueCore>();
  core->max_packets = packets;
  core->max_bytes = bytes;
  TransportQueueSender sender;
  sender.core_ = core;
  sender.life_ = std::make_shared<TransportQueueSender::Life>();
  sender.life_->core = core;
  TransportQueueReceiver receiver;
  receiver.core_ = std::move(core);
  return {std::move(sender), std::move(receiver)};
}

}  // namespace workspace::host::remote_debug
