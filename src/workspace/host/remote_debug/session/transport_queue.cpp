#include "workspace/host/remote_debug/session/transport_queue.hpp"

#include <algorithm>

namespace workspace::host::remote_debug {

//! The bytes held by a queue's packets, queued or still being written.
struct TransportBudget {
  std::uint64_t max_bytes = kTransportQueueBytes;
  std::uint64_t held = 0;
  //! Wakes waiting senders (a place or bytes freed, the receiver gone).
  platform::WakeAllNotifier room;
};

struct TransportQueueCore {
  std::size_t max_packets = kTransportQueuePackets;
  std::shared_ptr<TransportBudget> budget;
  std::deque<TransportPacket> packets;
  bool receiver_gone = false;
  bool senders_gone = false;
  //! Wakes the receiver (a packet, the last sender gone).
  platform::WakeAllNotifier arrived;

  bool fits(std::uint64_t size) const {
    return packets.size() < max_packets && size <= budget->max_bytes && budget->held <= budget->max_bytes - size;
  }
  //! Queues a packet that fits, its bytes taken from the budget.
  void push(TransportPacket packet) {
    auto const size = static_cast<std::uint64_t>(packet.bytes.size());
    packet.permit = TransportBytePermit(budget, size);
    packets.push_back(std::move(packet));
    arrived.notify_all();
  }
};

TransportBytePermit::TransportBytePermit(std::shared_ptr<TransportBudget> budget, std::uint64_t count)
    : budget_(std::move(budget)), count_(count) {
  budget_->held += count_;
}

TransportBytePermit& TransportBytePermit::operator=(TransportBytePermit&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void TransportBytePermit::release() {
  if (!budget_) return;
  budget_->held -= count_;
  count_ = 0;
  budget_->room.notify_all();
  budget_.reset();
}

struct TransportQueueSender::Life {
  std::shared_ptr<TransportQueueCore> core;
  ~Life() {
    if (!core) return;
    core->senders_gone = true;
    core->arrived.notify_all();
  }
};

namespace {

namespace rdc = remote_debug_core;

rdc::CdpJson packet_fields(TransportTrace const& trace) {
  rdc::CdpJson fields{rdc::CdpObject{}};
  fields.object_insert("packetId", rdc::CdpJson(static_cast<double>(trace.packet_id)));
  fields.object_insert("parts", rdc::CdpJson(static_cast<double>(trace.parts)));
  fields.object_insert("bytes", rdc::CdpJson(static_cast<double>(trace.bytes)));
  return fields;
}

}  // namespace

void record_transport_queue_enter(TransportTrace& trace) {
  if (trace.enter_recorded.exchange(true)) return;
  trace.queued_at = std::chrono::steady_clock::now();
  auto fields = packet_fields(trace);
  fields.object_insert("phase", rdc::CdpJson::from_str("sink"));
  trace.recorder.record("transport.queue.enter", trace.ids, std::move(fields));
}

void record_transport_queue_dequeue(TransportTrace& trace) {
  if (trace.dequeue_recorded.exchange(true)) return;
  std::uint64_t wait_us = 0;
  if (trace.queued_at) {
    auto const waited = std::chrono::steady_clock::now() - *trace.queued_at;
    wait_us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(waited).count());
  }
  auto fields = packet_fields(trace);
  fields.object_insert("queueWaitUs", rdc::CdpJson(static_cast<double>(wait_us)));
  fields.object_insert("phase", rdc::CdpJson::from_str("sink"));
  trace.recorder.record("transport.queue.dequeue", trace.ids, std::move(fields));
}

rdc::TimingRecorder::Clock::time_point record_transport_write_begin(TransportTrace const& trace,
                                                                   std::string_view direction,
                                                                   std::string_view phase) {
  auto const now = rdc::TimingRecorder::Clock::now();
  {
    std::lock_guard const lock(trace.write_lock);
    if (!trace.write_began) trace.write_began = now;
  }
  if (trace.write_complete_recorded.load() || trace.write_begin_recorded.exchange(true)) return now;
  auto fields = packet_fields(trace);
  fields.object_insert("direction", rdc::CdpJson::from_str(direction));
  fields.object_insert("phase", rdc::CdpJson::from_str(phase));
  trace.recorder.record("transport.write.begin", trace.ids, std::move(fields));
  return now;
}

void record_transport_write_complete(TransportTrace const& trace, std::string_view direction, std::string_view phase,
                                     bool success) {
  if (!success) trace.write_failed.store(true);
  auto const done = trace.parts_written.fetch_add(1) + 1;
  if (trace.write_complete_recorded.load()) return;
  if (success && done < trace.parts) return;
  if (trace.write_complete_recorded.exchange(true)) return;
  std::optional<rdc::TimingRecorder::Clock::time_point> started;
  {
    std::lock_guard const lock(trace.write_lock);
    started = trace.write_began;
  }
  auto fields = packet_fields(trace);
  fields.object_insert("direction", rdc::CdpJson::from_str(direction));
  fields.object_insert("phase", rdc::CdpJson::from_str(phase));
  fields.object_insert("success", rdc::CdpJson(success && !trace.write_failed.load()));
  trace.recorder.record_with_duration("transport.write.complete", trace.ids, std::move(fields), started);
}

void trace_transport_write(TransportTrace const& trace, std::size_t, std::string_view direction,
                           std::string_view phase, std::optional<bool> success) {
  if (!success) {
    (void)record_transport_write_begin(trace, direction, phase);
    return;
  }
  record_transport_write_complete(trace, direction, phase, *success);
}

boost::asio::awaitable<bool> TransportQueueSender::send(TransportPacket packet) const {
  auto core = core_;
  for (;;) {
    if (core->receiver_gone) co_return false;
    if (core->fits(packet.bytes.size())) break;
    // A packet larger than the whole budget never fits.
    if (packet.bytes.size() > core->budget->max_bytes) co_return false;
    co_await core->budget->room.wait();
  }
  core->push(std::move(packet));
  co_return true;
}

TransportSend TransportQueueSender::try_send(TransportPacket packet) const {
  if (core_->receiver_gone) return TransportSend::closed;
  if (!core_->fits(packet.bytes.size())) return TransportSend::full;
  auto trace = packet.trace;
  core_->push(std::move(packet));
  if (trace) record_transport_queue_enter(*trace);
  return TransportSend::sent;
}

SendOutcome TransportQueueSender::send_text(std::string text, std::shared_ptr<TransportTrace> trace,
                                            SendAckSender ack) const {
  if (text.size() > kTransportQueueBytes) return std::string(kFrameTooLarge);
  if (!core_ || core_->receiver_gone || !core_->fits(text.size())) return std::string(kBackpressure);
  (void)try_send(TransportPacket{std::move(text), std::move(trace), std::move(ack)});
  return std::nullopt;
}

bool TransportQueueSender::closed() const { return !core_ || core_->receiver_gone; }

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
  // Released: their bytes go back, their replies close.
  core_->packets.clear();
  core_->budget->room.notify_all();
  core_.reset();
}

std::optional<TransportPacket> TransportQueueReceiver::try_receive() {
  if (core_->packets.empty()) return std::nullopt;
  auto packet = std::move(core_->packets.front());
  core_->packets.pop_front();
  // A place is free; the bytes stay held until the packet is released.
  core_->budget->room.notify_all();
  return packet;
}

std::vector<TransportPacket> TransportQueueReceiver::try_receive_some(std::size_t max_packets, std::size_t max_bytes) {
  std::vector<TransportPacket> out;
  std::size_t bytes = 0;
  auto& queued = core_->packets;
  while (!queued.empty() && out.size() < max_packets) {
    auto const size = queued.front().bytes.size();
    if (!out.empty() && size > max_bytes - std::min(bytes, max_bytes)) break;
    bytes += size;
    out.push_back(std::move(queued.front()));
    queued.pop_front();
  }
  if (!out.empty()) core_->budget->room.notify_all();
  return out;
}

bool TransportQueueReceiver::ready() const { return !core_->packets.empty() || core_->senders_gone; }

platform::WakeAllNotifier& TransportQueueReceiver::arrival() const { return core_->arrived; }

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
  core->budget = std::make_shared<TransportBudget>();
  core->budget->max_bytes = bytes;
  TransportQueueSender sender;
  sender.core_ = core;
  sender.life_ = std::make_shared<TransportQueueSender::Life>();
  sender.life_->core = core;
  TransportQueueReceiver receiver;
  receiver.core_ = std::move(core);
  return {std::move(sender), std::move(receiver)};
}

}  // namespace workspace::host::remote_debug
