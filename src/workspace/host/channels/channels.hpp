// The data channels of the workspace daemon: each joins one desktop-side
// WebSocket (a view's bridge, a DevTools front end) to one endpoint in the
// Node runtime child, for one runtime generation. The daemon relays text
// messages between the two sockets through two bounded queues, one per
// direction, and ends the channel when either side leaves, misbehaves or
// falls behind.
//
// `Channels` is the registry (one per daemon, in the host state): ids are
// "<random uuid>-<n>" with n counting up from 1 and never reused. A channel
// is created by the runtime method "channel.open" (runtime_methods.hpp); the
// two sides attach on GET "/api/v1/channels/{id}/stream" (desktop) and GET
// "/api/v1/node/channels/{id}/stream" (runtime). A channel whose sides have
// not both attached 30 seconds after its creation is closed and removed.
//
// Each queue holds at most 256 messages and 64 MiB of text, and all queues
// together at most 1 GiB: a side that writes faster than its peer reads, or
// before its peer has attached, has the channel closed rather than pinning
// memory.
//
// Everything runs on the daemon's one state thread, so the registry map, the
// queues and the flags are plain members: nothing suspends while they are
// read or changed. Background tasks (expiry, the removal after a failed
// upgrade) hold the registry weakly.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

//! Open channels at most (closed ones are swept by the next create).
inline constexpr std::size_t kChannelLimit = 65'536;
//! Messages one queue holds.
inline constexpr std::size_t kChannelQueueMessages = 256;
//! Bytes of text one queue holds: two messages of the largest size fit.
inline constexpr std::uint64_t kChannelQueueBytes = 67'108'864;
//! Bytes of text all queues of the daemon hold together.
inline constexpr std::uint64_t kChannelTotalBytes = 1'073'741'824;
//! The largest text message (and frame) a channel carries.
inline constexpr std::size_t kChannelMessageMax = 33'554'432;
//! A channel whose sides have not both attached by then is removed.
inline constexpr std::chrono::seconds kChannelExpiry{30};
//! Each socket write of the relay (a message, a close) must finish within this.
inline constexpr std::chrono::seconds kChannelWriteLimit{1};
//! Longest close reason, in bytes.
inline constexpr std::size_t kCloseReasonMax = 123;

//! The two sides of a channel.
enum class ChannelSide { desktop = 0, runtime = 1 };

struct CloseFrame {
  std::uint16_t code = 1000;
  std::string reason;
  friend bool operator==(CloseFrame const&, CloseFrame const&) = default;
};

//! The frame as a channel passes it on: 1005, 1006 and 1015 become 1011;
//! 1000-1004, 1007-1014 and 3000-4999 pass; every other code becomes 1011.
//! The reason is cut to 123 bytes at a UTF-8 character boundary.
CloseFrame adjust_close_frame(std::uint16_t code, std::string_view reason);

//! One queue item: a text message, or a close (with or without a frame).
struct ChannelMessage {
  bool close = false;
  std::string text;
  std::optional<CloseFrame> frame;
};

//! The bytes of text queued in all channels of a registry.
struct ChannelByteBudget {
  std::uint64_t limit = kChannelTotalBytes;
  std::uint64_t used = 0;
};

//! A bounded queue of one direction. Text counts against the message limit,
//! the queue's byte budget and the registry's; a close counts only against
//! the message limit. Once the receiver is gone, puts are refused.
class ChannelQueue {
 public:
  ChannelQueue(std::size_t messages, std::uint64_t bytes, std::shared_ptr<ChannelByteBudget> total);
  ~ChannelQueue();
  ChannelQueue(ChannelQueue const&) = delete;
  ChannelQueue& operator=(ChannelQueue const&) = delete;

  //! Without waiting; false when full, over a byte budget or closed.
  bool push(ChannelMessage message);
  //! The next message, its bytes leaving the counts; none when empty.
  std::optional<ChannelMessage> pop();
  //! Ends at the next push, close of the receiver or `wake`.
  boost::asio::awaitable<void> wait() { return arrived_.wait(); }
  //! Wakes the receiver's wait without a message: its channel closed, or
  //! the reader of its socket ended. The receiver's relay waits on this
  //! queue alone, so every reason to look again comes through it.
  void wake() { arrived_.notify_all(); }
  //! The receiver is gone: items dropped, later puts refused.
  void close_receiver();

  std::size_t size() const { return items_.size(); }
  std::uint64_t bytes() const { return bytes_; }
  bool receiver_closed() const { return receiver_closed_; }

 private:
  void release(std::uint64_t bytes);

  std::deque<ChannelMessage> items_;
  std::size_t max_messages_;
  std::uint64_t max_bytes_;
  std::uint64_t bytes_ = 0;
  std::shared_ptr<ChannelByteBudget> total_;
  bool receiver_closed_ = false;
  platform::WakeAllNotifier arrived_;
};

//! The receiving end of a queue; dropping it closes the queue for senders.
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<ChannelQueue> queue) : queue_(std::move(queue)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept;
  ~ChannelReceiver();
  ChannelQueue& queue() const { return *queue_; }

 private:
  std::shared_ptr<ChannelQueue> queue_;
};

struct Channel {
  //! The runtime record's identity the channel was opened against.
  protocol::RuntimeIdentity identity;
  std::shared_ptr<ChannelQueue> to_desktop;
  std::shared_ptr<ChannelQueue> to_runtime;
  //! Set when the channel closes or both sides have attached: ends expiry.
  std::shared_ptr<platform::Latch> cancel = std::make_shared<platform::Latch>();
  //! Taken by each side's relay when it starts; dropped by removal.
  std::optional<ChannelReceiver> desktop_receiver;
  std::optional<ChannelReceiver> runtime_receiver;
  bool desktop_attached = false;
  bool runtime_attached = false;
  bool closed = false;
  //! Counts closes for the registry, so a create sweeps only when some
  //! channel has closed since the last sweep.
  std::shared_ptr<std::size_t> closes_to_sweep;
  //! Relays running on the channel; `relays_changed` wakes on each end.
  std::size_t relays = 0;
  platform::WakeAllNotifier relays_changed;

  //! The first close sets `closed`, ends expiry, wakes both queues and
  //! queues a close message (the adjusted frame, or none) to the desktop,
  //! then to the runtime, without waiting (a full queue drops it). Later
  //! closes drop their frame and do nothing.
  void close(std::optional<CloseFrame> frame);
  //! Sets the side's attached flag; false when it was set already.
  bool attach(ChannelSide side);
  bool both_attached() const { return desktop_attached && runtime_attached; }
  //! The queue this side's socket feeds.
  std::shared_ptr<ChannelQueue> const& peer_queue(ChannelSide side) const;
  //! The queue this side's socket is written from.
  std::shared_ptr<ChannelQueue> const& own_queue(ChannelSide side) const;
  //! Takes this side's stored receiver out; none when taken already.
  std::optional<ChannelReceiver> take_receiver(ChannelSide side);
};

//! What a registry allows; tests shrink them.
struct ChannelLimits {
  std::size_t channels = kChannelLimit;
  std::size_t queue_messages = kChannelQueueMessages;
  std::uint64_t queue_bytes = kChannelQueueBytes;
  std::uint64_t total_bytes = kChannelTotalBytes;
  std::chrono::steady_clock::duration expiry = kChannelExpiry;
};

//! The registry's state, shared with its background tasks (weakly).
struct ChannelTable {
  std::string prefix;
  std::map<std::string, std::shared_ptr<Channel>, std::less<>> channels;
  std::uint64_t next_number = 1;
  //! Channels closed since the last sweep (an upper bound).
  std::shared_ptr<std::size_t> closes_to_sweep = std::make_shared<std::size_t>(0);
  ChannelLimits limits;
  std::shared_ptr<ChannelByteBudget> budget;
  //! What expiry waits on.
  std::shared_ptr<platform::Clock> clock = platform::steady_clock();
};

class Channels {
 public:
  Channels();
  Channels(Channels const&) = delete;
  Channels& operator=(Channels const&) = delete;

  //! The daemon's instance id (for stream records); set at start-up.
  std::string instance_id;

  //! Shrinks the limits and sets the expiry clock (tests; start-up keeps
  //! the defaults). Only while no channel exists.
  void configure(ChannelLimits limits, std::shared_ptr<platform::Clock> clock);
  //! Sets the counter (tests of its end).
  void set_next_number(std::uint64_t next) { table_->next_number = next; }

  //! Sweeps closed channels, then records a new channel for `identity` and
  //! starts its expiry on `executor`: its id, or "channel_limit" (registry
  //! full, counter exhausted) or "invalid_channel" (malformed id).
  platform::Result<std::string> create(protocol::RuntimeIdentity identity, boost::asio::any_io_executor executor);
  //! The channel under `id`, closed or not.
  std::shared_ptr<Channel> find(std::string_view id) const;
  //! The channel under `id` when it is open and its identity's execution
  //! scope key is `scope_key` byte for byte.
  std::shared_ptr<Channel> resolve(std::string_view id, std::string_view scope_key) const;
  //! Non-blocking put of a text towards `side`; false when refused (the
  //! caller then closes the channel).
  static bool queue_text(Channel& channel, ChannelSide side, std::string text);
  //! The desktop side's attach without a socket (a guest window's channel):
  //! sets the desktop-attached flag (ending expiry once both sides are
  //! attached) and takes the desktop receiver. None when the flag was set or
  //! the receiver was taken already.
  static std::optional<ChannelReceiver> claim_desktop_side(Channel& channel);
  //! Takes the channel out, closes it without a frame and drops both stored
  //! receivers; false when no channel has the id.
  bool remove_channel(std::string const& id);
  //! Closes and removes every channel (node teardown, shutdown).
  void close_all();
  //! Takes every channel of exactly this identity out, closes each without
  //! a frame and waits until each one's relays have ended (runtime cleanup).
  boost::asio::awaitable<void> close_identity_channels(protocol::RuntimeIdentity const& identity);

  std::size_t size() const { return table_->channels.size(); }
  std::string const& prefix() const { return table_->prefix; }
  std::weak_ptr<ChannelTable> weak_table() const { return table_; }

 private:
  std::shared_ptr<ChannelTable> table_;
};

//! Removal on a registry that may be gone.
bool remove_channel_from(std::weak_ptr<ChannelTable> const& table, std::string const& id);
//! The channel under `id` in `table` when it is open and its identity's
//! execution scope key is `scope_key` byte for byte.
std::shared_ptr<Channel> resolve_channel_in(ChannelTable const& table, std::string_view id,
                                            std::string_view scope_key);

}  // namespace workspace::host
