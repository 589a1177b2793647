// The event hub: how a conversation and its runs reach their clients as
// server-sent events that resume after a break.
//
// - The stream registry: 64 slots shared by every event stream, at most 4
//   streams per key ("session:<id>", "run:<id>"). A `StreamGuard` holds one
//   slot until the stream ends.
// - Feeds: one live feed per session and one run feed per run, each read
//   from the store by one producer task and broadcast to every stream of it
//   through a ring of at most 256 events and 16 MiB of payload; a receiver
//   that falls behind the ring is told so and replays from the store.
// - `EventCursor`: the replay-then-live reader of one stream: stored events
//   up to a high-water position in pages, then the feed; every position is
//   delivered once, ascending.
// - The two routes, GET /api/sessions/{id}/events ("point" frames) and
//   GET /api/runs/{id}/events ("host" frames), with a forwarding task per
//   stream that waits for room in a queue of 2 frames (and 1 MiB): a client
//   that stops reading costs a bounded amount of memory and falls back to
//   replay instead of buffering.
//
// Everything runs on the daemon's state thread; store reads go through
// `HubStore` (the blocking pool in the daemon, fakes in tests).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/point/records/event_reads.hpp"
#include "platform/async_lock.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/net/request.hpp"
#include "platform/net/response.hpp"
#include "platform/net/router.hpp"
#include "platform/net/sse.hpp"
#include "platform/task.hpp"

namespace agent::point {
struct PointStore;
}

namespace agent::host {

struct AgentHostState;

namespace hub_limits {
inline constexpr std::size_t kStreamSlots = 64;
inline constexpr std::size_t kStreamsPerKey = 4;
inline constexpr std::size_t kRingEvents = 256;
inline constexpr std::size_t kRingBytes = 16777216;
inline constexpr std::size_t kQueueFrames = 2;
inline constexpr std::size_t kQueueBytes = 1048576;
//! The shared frames a feed keeps: enough for hundreds of small frames, a
//! few large ones (a large frame is built again rather than held twice).
inline constexpr std::size_t kFrameMemoBytes = 1048576;
inline constexpr std::chrono::seconds kKeepAlive{10};
inline constexpr std::chrono::seconds kIdlePoll{1};
}  // namespace hub_limits

//! One stored event shared between a feed and its streams; never changed.
using SharedEvent = std::shared_ptr<point::StoredEvent const>;
using EventPage = std::vector<SharedEvent>;

//! The run as the run stream needs it.
struct RunHead {
  std::string status;
  std::uint64_t last_sequence = 0;
};

//! What a run feed reads on each wake: a page of the run's events and, when
//! the page was not full, the run as read after it.
struct RunFeedRead {
  EventPage page;
  //! Unset after a full page (another page follows at once).
  std::optional<platform::Result<RunHead>> run;
};

//! Whether another page may follow at once: the read stopped at its row
//! count or its byte budget.
bool page_was_full(EventPage const& page);

//! The store reads of the hub. Each may suspend; none is called again
//! before the previous call of the same caller ended.
class HubStore {
 public:
  virtual ~HubStore() = default;
  //! The active, visible session; an error otherwise.
  virtual boost::asio::awaitable<platform::Result<void>> load_session(std::string id) = 0;
  virtual boost::asio::awaitable<platform::Result<std::int64_t>> session_max_event_id(std::string id) = 0;
  virtual boost::asio::awaitable<platform::Result<EventPage>> session_events_after(std::string id,
                                                                                   std::int64_t after) = 0;
  virtual boost::asio::awaitable<platform::Result<RunHead>> load_run(std::string id) = 0;
  virtual boost::asio::awaitable<platform::Result<EventPage>> run_events_after(std::string id,
                                                                               std::int64_t after) = 0;
  //! `run_events_after`, then `load_run` unless the page was full; a store
  //! may make both reads in one trip. Errors: the page read's.
  virtual boost::asio::awaitable<platform::Result<RunFeedRead>> run_feed_read(std::string id, std::int64_t after);
  virtual boost::asio::awaitable<platform::Result<std::optional<boost::json::object>>> run_question_response(
      std::string id) = 0;
  //! The version of the store's event-appended notification now.
  virtual std::uint64_t appended_version() = 0;
  //! Ends once an event was appended after `seen` (at once when one was).
  virtual boost::asio::awaitable<void> event_appended(std::uint64_t seen) = 0;
};

//! `HubStore` over the daemon's store, each read on the blocking pool. Holds
//! the store weakly: after the store closed every read fails.
std::shared_ptr<HubStore> pooled_hub_store(std::weak_ptr<point::PointStore> store, platform::BlockingPool& pool);

// ---------------------------------------------------------------------------
// Broadcast

//! The frame texts of a feed's recent events, each built by the first stream
//! that sends it and shared by the feed's other streams (a frame that is the
//! same for every stream of the feed only). Keyed by the event's position;
//! keeps the newest frames, at most `max_frames` and `max_bytes` (the
//! newest always).
class FrameMemo {
 public:
  explicit FrameMemo(std::size_t max_frames = hub_limits::kRingEvents,
                     std::size_t max_bytes = hub_limits::kFrameMemoBytes)
      : max_frames_(max_frames == 0 ? 1 : max_frames), max_bytes_(max_bytes) {}
  //! The frame kept for `position`, or nullptr.
  std::shared_ptr<std::string const> find(std::uint64_t position) const;
  //! Keeps `frame` for `position` unless a frame of that or a newer position
  //! is kept already (a stream that replays behind the others builds its own).
  void keep(std::uint64_t position, std::shared_ptr<std::string const> frame);
  std::size_t size() const { return frames_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t max_frames_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  //! Ascending positions.
  std::deque<std::pair<std::uint64_t, std::shared_ptr<std::string const>>> frames_;
};

//! One feed's channel: a ring of shared events that every receiver reads at
//! its own pace. Closed once no `Sender` is left.
class EventBroadcast : public std::enable_shared_from_this<EventBroadcast> {
 public:
  EventBroadcast(std::size_t max_events = hub_limits::kRingEvents, std::size_t max_bytes = hub_limits::kRingBytes);

  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<EventBroadcast> channel);
    Sender(Sender&& other) noexcept;
    Sender& operator=(Sender&& other) noexcept;
    Sender(Sender const&) = delete;
    Sender& operator=(Sender const&) = delete;
    ~Sender();
    //! A send that reaches no receiver is no error.
    void send(SharedEvent event) const;

   private:
    void drop();
    std::shared_ptr<EventBroadcast> channel_;
  };

  struct Received {
    enum class Kind { event, lagged, closed } kind = Kind::closed;
    SharedEvent event;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& other) noexcept;
    Receiver& operator=(Receiver&& other) noexcept;
    Receiver(Receiver const&) = delete;
    Receiver& operator=(Receiver const&) = delete;
    ~Receiver();
    //! The next event sent after the subscription; `lagged` once when the
    //! ring dropped events this receiver had not read; `closed` when no
    //! sender is left and everything was read. Cancelling the wait loses
    //! nothing.
    boost::asio::awaitable<Received> recv();
    //! What `recv` would give now; nothing when it would wait.
    std::optional<Received> try_recv();
    explicit operator bool() const { return channel_ != nullptr; }
    //! The shared frames of the channel's streams; nullptr without a channel.
    FrameMemo* frames() const;
    //! What rings when the channel changes (an event, its close); nullptr
    //! without a channel. For a reader that waits on more than the channel.
    platform::WakeAllNotifier* changed() const;

   private:
    friend class EventBroadcast;
    Receiver(std::shared_ptr<EventBroadcast> channel, std::uint64_t next);
    void drop();
    std::shared_ptr<EventBroadcast> channel_;
    std::uint64_t next_ = 0;
  };

  Receiver subscribe();
  std::size_t receivers() const { return receivers_; }
  std::size_t senders() const { return senders_; }
  bool closed() const { return senders_ == 0 && ever_sent_to_; }
  //! Events and payload bytes the ring holds.
  std::size_t held() const { return ring_.size(); }
  std::size_t held_bytes() const { return bytes_; }
  FrameMemo& frames() { return frames_; }

 private:
  FrameMemo frames_;
  void push(SharedEvent event);
  std::deque<SharedEvent> ring_;
  //! The index of `ring_.front()` among every event ever sent.
  std::uint64_t base_ = 0;
  std::size_t bytes_ = 0;
  std::size_t max_events_;
  std::size_t max_bytes_;
  std::size_t receivers_ = 0;
  std::size_t senders_ = 0;
  //! A sender existed; a channel that never had one is not closed yet.
  bool ever_sent_to_ = false;
  platform::WakeAllNotifier changed_;
};

// ---------------------------------------------------------------------------
// Cursor

enum class StreamKind { session, run };

struct CursorStep {
  enum class Kind { event, end, failed } kind = Kind::failed;
  SharedEvent event;
};

class EventCursor {
 public:
  //! Reads `high_water` (and, for a run, whether it is terminal) first.
  static boost::asio::awaitable<platform::Result<EventCursor>> open(StreamKind kind, std::string id,
                                                                    std::shared_ptr<HubStore> store,
                                                                    EventBroadcast::Receiver receiver,
                                                                    std::uint64_t start,
                                                                    std::shared_ptr<platform::Clock> clock);
  //! The next event, the end (a run cursor caught up with a finished run),
  //! or failed (a read failed, a page brought nothing up to the high-water
  //! position, the feed closed).
  boost::asio::awaitable<CursorStep> next();

  std::uint64_t position() const { return position_; }
  std::uint64_t high_water() const { return high_water_; }
  bool terminal() const { return terminal_; }
  //! The shared frames of the feed this cursor follows (nullptr: none).
  FrameMemo* frames() const { return receiver_.frames(); }

  EventCursor(EventCursor&&) noexcept = default;
  EventCursor& operator=(EventCursor&&) noexcept = default;

 private:
  EventCursor() = default;
  boost::asio::awaitable<bool> read_high_water();
  //! The event's position: its event id (session) or sequence (run).
  std::optional<std::uint64_t> position_of(point::StoredEvent const& event) const;

  StreamKind kind_ = StreamKind::session;
  std::string id_;
  std::shared_ptr<HubStore> store_;
  EventBroadcast::Receiver receiver_;
  std::shared_ptr<platform::Clock> clock_;
  std::uint64_t position_ = 0;
  std::uint64_t high_water_ = 0;
  bool terminal_ = false;
  std::deque<SharedEvent> page_;
};

// ---------------------------------------------------------------------------
// The hub

//! What the hub reads of its daemon.
struct HubHost {
  std::string instance_id;
  //! The host's shutting-down flag.
  std::function<bool()> stopping = [] { return false; };
  //! The host's storage-failure flag (a run's events could not be stored).
  std::function<bool()> storage_failed = [] { return false; };
  //! The daemon's shutdown signal; every stream ends with it.
  std::shared_ptr<platform::Latch> shutdown = std::make_shared<platform::Latch>();
  //! Receives "agent_session_event_producer_failed: ..." lines.
  std::function<void(std::string_view)> notice;
};

//! What a live run offers its streams, when the run registry has it.
struct RunLink {
  //! The run's events could not be stored.
  std::function<bool()> storage_failed;
};

class EventHub;

//! One open stream's hold on a slot; releasing it (or dropping it) gives
//! the slot back and lowers its key's count.
class StreamGuard {
 public:
  StreamGuard() = default;
  StreamGuard(StreamGuard&& other) noexcept;
  StreamGuard& operator=(StreamGuard&& other) noexcept;
  StreamGuard(StreamGuard const&) = delete;
  StreamGuard& operator=(StreamGuard const&) = delete;
  ~StreamGuard();
  void release();
  std::string const& key() const { return key_; }

 private:
  friend class EventHub;
  using Counts = std::map<std::string, std::size_t, std::less<>>;
  StreamGuard(std::string key, platform::AsyncSemaphore::Permit permit, std::shared_ptr<Counts> counts);
  std::string key_;
  platform::AsyncSemaphore::Permit permit_;
  std::shared_ptr<Counts> counts_;
};

class EventHub : public std::enable_shared_from_this<EventHub> {
 public:
  EventHub(std::shared_ptr<HubStore> store, std::shared_ptr<platform::Clock> clock, HubHost host,
           std::size_t slots = hub_limits::kStreamSlots, std::size_t per_key = hub_limits::kStreamsPerKey);

  // Registry.
  std::optional<StreamGuard> register_stream(StreamKind kind, std::string_view id);
  std::size_t stream_limit() const { return slots_limit_; }
  std::size_t free_slots() const { return slots_limit_ - slots_.taken(); }
  std::size_t active_streams() const { return slots_.taken(); }
  std::size_t key_count(std::string_view key) const;
  std::size_t key_entries() const { return counts_->size(); }

  // Session feeds.
  boost::asio::awaitable<std::optional<EventBroadcast::Receiver>> open_session_feed(std::string session_id);
  //! Removes feeds without receivers, with a finished producer, or every
  //! feed after `shutdown`; stops and joins their producers.
  boost::asio::awaitable<void> prune_live_feeds();
  std::size_t live_feed_count() const { return live_feeds_.size(); }

  // Run feeds.
  boost::asio::awaitable<std::optional<EventBroadcast::Receiver>> open_run_feed(std::string run_id);
  //! Removes run feeds that no stream reads and whose producer has finished.
  boost::asio::awaitable<void> prune_run_feeds();
  std::size_t run_feed_count() const { return run_feeds_.size(); }
  //! Whether the run's feed producer has finished (absent: no feed).
  std::optional<bool> run_feed_done(std::string_view run_id) const;

  //! Raises the hub's shutdown signal: every producer stops, no feed opens.
  void shutdown();
  bool is_shut_down() const { return shutdown_->is_set(); }
  std::shared_ptr<platform::Latch> shutdown_signal() const { return shutdown_; }

  //! Finds a live run's link; unset: no run registry, streams poll the store.
  std::function<std::optional<RunLink>(std::string_view run_id)> find_run_link;

  std::shared_ptr<HubStore> const& store() const { return store_; }
  std::shared_ptr<platform::Clock> const& clock() const { return clock_; }
  HubHost const& host() const { return host_; }

  //! The two routes.
  platform::net::Handler session_events_handler();
  platform::net::Handler run_events_handler();

  struct LiveFeed;
  struct RunFeed;

 private:
  boost::asio::awaitable<void> join_event_producer(platform::TaskHandle<platform::Result<void>> task);

  std::shared_ptr<HubStore> store_;
  std::shared_ptr<platform::Clock> clock_;
  HubHost host_;
  std::size_t slots_limit_;
  std::size_t per_key_;
  platform::AsyncSemaphore slots_;
  std::shared_ptr<StreamGuard::Counts> counts_ = std::make_shared<StreamGuard::Counts>();
  platform::AsyncMutex live_lock_;
  std::map<std::string, std::shared_ptr<LiveFeed>, std::less<>> live_feeds_;
  platform::AsyncMutex run_lock_;
  std::map<std::string, std::shared_ptr<RunFeed>, std::less<>> run_feeds_;
  std::shared_ptr<platform::Latch> shutdown_ = std::make_shared<platform::Latch>();
};

//! The frame texts, exactly as written on the wire.
std::string point_frame(point::RecordedEvent const& event, std::string_view instance_id);
std::string host_frame(point::RecordedEvent const& event, std::string_view instance_id,
                       std::optional<boost::json::object> const& question_response);
std::string storage_error_frame(std::string_view code);

//! The hub of a running daemon, wired to its state (store on `pool`, flags,
//! shutdown signal, notice lines).
std::shared_ptr<EventHub> make_event_hub(std::shared_ptr<AgentHostState> const& state, platform::BlockingPool& pool);

}  // namespace agent::host
