// The send queue of one remote-debug transport: at most 64 packets and a
// shared budget of 64 MiB of bytes. The sending side goes to the session
// runtime, which enforces both limits (`send` waits for room, `try_send`
// refuses); the receiving side goes to the writer of the transport (a
// DevTools front end's socket, the phone links). A queued packet holds its
// bytes' permit until it is released, so a packet the writer has taken
// and is still writing counts against the budget too. Each packet carries
// an optional trace record and the sending end of a one-shot reply: the
// writer answers it, or releasing the packet closes it.
//
// The session runtime pushes with `send_text`, which never waits. Traced
// packets record "transport.queue.enter" once when first queued and
// "transport.queue.dequeue" once when the writer takes them. Everything
// runs on the daemon's one state thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async_lock.hpp"
#include "remote_debug_core/timing_recorder.hpp"

namespace workspace::host::remote_debug {

inline constexpr std::size_t kTransportQueuePackets = 64;
inline constexpr std::uint64_t kTransportQueueBytes = 67'108'864;
inline constexpr std::string_view kFrameTooLarge = "REMOTE_DEBUG_FRAME_TOO_LARGE";
inline constexpr std::string_view kBackpressure = "REMOTE_DEBUG_BACKPRESSURE";

//! The trace record of a traced packet; shared by every clone, so each of
//! its two queue samples is recorded once per packet.
struct TransportTrace {
  std::uint64_t packet_id = 0;
  std::uint32_t parts = 1;
  std::uint64_t bytes = 0;
  remote_debug_core::TimingIds ids;
  remote_debug_core::TimingRecorder recorder;
  std::optional<std::chrono::steady_clock::time_point> queued_at;
  std::atomic<bool> enter_recorded{false};
  //! Guards the one dequeue record per packet.
  std::atomic<bool> dequeue_recorded{false};
  //! The write state every part of one session packet shares: one
  //! "transport.write.begin" at the first write, one
  //! "transport.write.complete" after the last part or at the first failed
  //! one. Mutable: the sinks hold the trace as shared, otherwise fixed data.
  mutable std::mutex write_lock;
  mutable std::optional<remote_debug_core::TimingRecorder::Clock::time_point> write_began;
  mutable std::atomic<std::uint32_t> parts_written{0};
  mutable std::atomic<bool> write_begin_recorded{false};
  mutable std::atomic<bool> write_complete_recorded{false};
  mutable std::atomic<bool> write_failed{false};
};

//! What a packet's writer makes known: success (none) or a failure with its
//! error code. The same outcome answers a link's attach.
using SendOutcome = std::optional<std::string>;

//! What the waiting end of a packet's reply observes: the writer's success,
//! its failure with a code, or closed (released without a value: consumed
//! or lost with no confirmation).
struct SendAckResult {
  enum class Kind : std::uint8_t { success, failure, closed };
  Kind kind = Kind::closed;
  //! The failure's error code; empty otherwise.
  std::string code;

  static SendAckResult success() { return {Kind::success, {}}; }
  static SendAckResult failure(std::string code) { return {Kind::failure, std::move(code)}; }
  static SendAckResult closed() { return {Kind::closed, {}}; }
  bool operator==(SendAckResult const&) const = default;
};

//! The one-shot reply of a packet, as its waiter holds it: settled once.
struct TransportSendAck {
  std::optional<SendAckResult> result;
  platform::Latch settled;
  void settle(SendAckResult value) {
    if (result) return;
    result = std::move(value);
    settled.set();
  }
};

//! The sending end of a packet's reply. It answers once; released without
//! an answer (the packet dropped anywhere, the queue gone) it closes the
//! reply, so no waiter is left without one and no code is made up for it.
class SendAckSender {
 public:
  SendAckSender() = default;
  // Implicit, so a packet is built from its waiter's reply (or nullptr).
  SendAckSender(std::nullptr_t) {}
  SendAckSender(std::shared_ptr<TransportSendAck> reply) : reply_(std::move(reply)) {}
  SendAckSender(SendAckSender&& other) noexcept : reply_(std::move(other.reply_)) {}
  SendAckSender& operator=(SendAckSender&& other) noexcept {
    if (this != &other) {
      close();
      reply_ = std::move(other.reply_);
    }
    return *this;
  }
  SendAckSender(SendAckSender const&) = delete;
  SendAckSender& operator=(SendAckSender const&) = delete;
  ~SendAckSender() { close(); }

  //! Answers success or the failure's code, then lets go.
  void send(SendOutcome outcome) {
    if (!reply_) return;
    std::exchange(reply_, nullptr)
        ->settle(outcome ? SendAckResult::failure(std::move(*outcome)) : SendAckResult::success());
  }
  //! Lets go without a value: the waiter observes closed.
  void close() {
    if (auto reply = std::exchange(reply_, nullptr)) reply->settle(SendAckResult::closed());
  }
  explicit operator bool() const { return reply_ != nullptr; }

 private:
  std::shared_ptr<TransportSendAck> reply_;
};

struct TransportQueueCore;
struct TransportBudget;

//! The bytes of one queued packet, taken from its queue's budget when the
//! packet is pushed and given back when the packet is released: after it
//! was written, when it is discarded, or with a queue that still holds it.
class TransportBytePermit {
 public:
  TransportBytePermit() = default;
  TransportBytePermit(TransportBytePermit&& other) noexcept
      : budget_(std::move(other.budget_)), count_(std::exchange(other.count_, 0)) {}
  TransportBytePermit& operator=(TransportBytePermit&& other) noexcept;
  TransportBytePermit(TransportBytePermit const&) = delete;
  TransportBytePermit& operator=(TransportBytePermit const&) = delete;
  ~TransportBytePermit() { release(); }
  std::uint64_t count() const { return count_; }

 private:
  friend struct TransportQueueCore;
  TransportBytePermit(std::shared_ptr<TransportBudget> budget, std::uint64_t count);
  void release();
  std::shared_ptr<TransportBudget> budget_;
  std::uint64_t count_ = 0;
};

//! One queued message, moved and never copied. Releasing it gives its bytes
//! back to the budget and closes a reply it did not answer.
struct TransportPacket {
  TransportPacket() = default;
  TransportPacket(std::string text, std::shared_ptr<TransportTrace> trace = nullptr, SendAckSender reply = nullptr)
      : bytes(std::move(text)), trace(std::move(trace)), ack(std::move(reply)) {}

  std::string bytes;
  std::shared_ptr<TransportTrace> trace;
  SendAckSender ack;
  //! Empty until the packet is queued.
  TransportBytePermit permit;
};

//! "transport.queue.enter" for a traced packet, once per packet.
void record_transport_queue_enter(TransportTrace& trace);
//! "transport.queue.dequeue" for a traced packet, once per packet.
void record_transport_queue_dequeue(TransportTrace& trace);
//! The first write of any part of a traced packet: keeps the instant in the
//! packet's write state and records "transport.write.begin" once per packet
//! (never after its complete). Gives the instant of this call.
remote_debug_core::TimingRecorder::Clock::time_point record_transport_write_begin(TransportTrace const& trace,
                                                                                  std::string_view direction,
                                                                                  std::string_view phase);
//! One part of a traced packet finished: "transport.write.complete" once
//! per packet, after its last part or at its first failed one, "success"
//! true only when no part failed, with a duration from the packet's first
//! begin (none when no begin was recorded).
void record_transport_write_complete(TransportTrace const& trace, std::string_view direction, std::string_view phase,
                                     bool success);
//! A one-part write: `success` none records the begin, else the complete.
void trace_transport_write(TransportTrace const& trace, std::size_t bytes, std::string_view direction,
                           std::string_view phase, std::optional<bool> success);

enum class TransportSend { sent, full, closed };

//! The sending side; copies share it, and the queue counts as closed for
//! the receiver once every copy is gone.
class TransportQueueSender {
 public:
  TransportQueueSender() = default;
  //! Waits until the packet fits both limits; false when the receiver is gone.
  boost::asio::awaitable<bool> send(TransportPacket packet) const;
  //! Without waiting.
  TransportSend try_send(TransportPacket packet) const;
  //! Without waiting: "REMOTE_DEBUG_FRAME_TOO_LARGE" above 64 MiB,
  //! "REMOTE_DEBUG_BACKPRESSURE" when the bytes or a place are missing or
  //! the receiver is gone; nothing once queued.
  //! A refused text's reply is closed.
  SendOutcome send_text(std::string text, std::shared_ptr<TransportTrace> trace = nullptr,
                        SendAckSender ack = nullptr) const;
  //! Whether the receiver is gone.
  bool closed() const;
  bool valid() const { return core_ != nullptr; }

 private:
  friend class TransportQueue;
  struct Life;
  std::shared_ptr<TransportQueueCore> core_;
  std::shared_ptr<Life> life_;
};

//! The receiving side; dropping it refuses every later send.
class TransportQueueReceiver {
 public:
  TransportQueueReceiver() = default;
  TransportQueueReceiver(TransportQueueReceiver&&) noexcept = default;
  TransportQueueReceiver& operator=(TransportQueueReceiver&& other) noexcept;
  ~TransportQueueReceiver();
  //! The next packet; its bytes stay counted until it is released. None
  //! once the queue is empty and every sender is gone.
  boost::asio::awaitable<std::optional<TransportPacket>> receive();
  std::optional<TransportPacket> try_receive();
  //! The packets waiting now, oldest first: the first one whatever its
  //! size, then more while they number at most `max_packets` and their
  //! bytes stay within `max_bytes`; none when nothing waits. For a writer
  //! that puts what is queued on the wire at once: what it holds is bounded
  //! by these, beside what stays queued.
  std::vector<TransportPacket> try_receive_some(std::size_t max_packets, std::size_t max_bytes);
  //! Whether a packet waits, or no sender is left.
  bool ready() const;
  //! Ends when a packet arrives or the last sender goes.
  boost::asio::awaitable<void> wait() const;
  //! What a packet's arrival or the last sender's end rings, for a wait on
  //! several things at once (check `ready` first).
  platform::WakeAllNotifier& arrival() const;

 private:
  friend class TransportQueue;
  void close();
  std::shared_ptr<TransportQueueCore> core_;
};

class TransportQueue {
 public:
  //! A new queue; tests shrink the limits.
  static std::pair<TransportQueueSender, TransportQueueReceiver> make(std::size_t packets = kTransportQueuePackets,
                                                                     std::uint64_t bytes = kTransportQueueBytes);
};

}  // namespace workspace::host::remote_debug
