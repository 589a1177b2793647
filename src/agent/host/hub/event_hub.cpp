#include "agent/host/hub/event_hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <charconv>
#include <limits>
#include <utility>
#include <variant>

#include "agent/host/common/api_error.hpp"
#include "agent/host/common/handler_helpers.hpp"
#include "agent/host/common/routes.hpp"
#include "agent/host/common/state.hpp"
#include "agent/point/store/point_store.hpp"
#include "agent/point/records/run_events.hpp"
#include "agent/point/records/sessions.hpp"
#include "agent/protocol/presentation.hpp"
#include "agent/protocol/stored_event.hpp"
#include "platform/json.hpp"
#include "platform/net/extract.hpp"
#include "platform/race.hpp"

namespace agent::host {

namespace asio = boost::asio;
namespace net = platform::net;
namespace bj = boost::json;
using platform::fail;
using platform::Result;

// ---------------------------------------------------------------------------
// Store reads on the pool

namespace {

// The idle poll that a stream or a feed races against its wake-up. Raced
// once per event and lost nearly every time: a lost poll ends quietly
// instead of throwing, as a cancelled timer wait otherwise does. (A race
// cancelled from outside may thus end with the poll as its winner; the
// caller's next wait then throws the cancellation.)
asio::awaitable<void> hub_idle_poll(platform::Clock& clock) {
  auto waiting = clock.wait_until_quietly(clock.deadline_after(hub_limits::kIdlePoll));
  (void)co_await std::move(waiting);
}

}  // namespace

bool page_was_full(EventPage const& page) {
  std::size_t bytes = 0;
  for (auto const& event : page) bytes += event->payload_bytes;
  return page.size() >= point::kEventPageRows || bytes > point::kEventPageBytes;
}

asio::awaitable<Result<RunFeedRead>> HubStore::run_feed_read(std::string id, std::int64_t after) {
  auto page = co_await run_events_after(id, after);
  if (!page) co_return fail(std::move(page.error()));
  RunFeedRead read;
  read.page = std::move(*page);
  if (!page_was_full(read.page)) read.run = co_await load_run(std::move(id));
  co_return read;
}

namespace {

RunHead run_head(point::RunState const& run) {
  return RunHead{run.status, static_cast<std::uint64_t>(std::max<std::int64_t>(run.last_sequence, 0))};
}

class PooledHubStore final : public HubStore {
 public:
  PooledHubStore(std::weak_ptr<point::PointStore> store, platform::BlockingPool& pool)
      : store_(std::move(store)), pool_(&pool) {}

  asio::awaitable<Result<void>> load_session(std::string id) override {
    auto store = store_.lock();
    if (!store) co_return closed();
    std::function<Result<void>()> job = [store, id = std::move(id)]() -> Result<void> {
      auto session = point::load_session_record(*store, id);
      if (!session) return fail(std::move(session.error()));
      return {};
    };
    co_return co_await pool_->run(std::move(job));
  }

  asio::awaitable<Result<std::int64_t>> session_max_event_id(std::string id) override {
    auto store = store_.lock();
    if (!store) co_return closed();
    std::function<Result<std::int64_t>()> job = [store, id = std::move(id)]() {
      return point::session_max_event_id(*store, id);
    };
    co_return co_await pool_->run(std::move(job));
  }

  asio::awaitable<Result<EventPage>> session_events_after(std::string id, std::int64_t after) override {
    auto store = store_.lock();
    if (!store) co_return closed();
    std::function<Result<EventPage>()> job = [store, id = std::move(id), after]() -> Result<EventPage> {
      return shared(point::read_session_events_after(*store, id, after));
    };
    co_return co_await pool_->run(std::move(job));
  }

  asio::awaitable<Result<RunHead>> load_run(std::string id) override {
    auto store = store_.lock();
    if (!store) co_return closed();
    std::function<Result<RunHead>()> job = [store, id = std::move(id)]() -> Result<RunHead> {
      auto connection = store->pool->acquire();
      if (!connection) return fail(std::move(connection.error()));
      auto run = point::read_run_state(*store, **connection, id);
      if (!run) return fail(std::move(run.error()));
      return run_head(*run);
    };
    co_return co_await pool_->run(std::move(job));
  }

  // One trip through the pool and one connection for both reads: a live
  // feed wakes for every append, and each trip is a hand-over each way.
  asio::awaitable<Result<RunFeedRead>> run_feed_read(std::string id, std::int64_t after) override {
    auto store = store_.lock();
    if (!store) co_return closed();
    std::function<Result<RunFeedRead>()> job = [store, id = std::move(id), after]() -> Result<RunFeedRead> {
      auto connection = store->pool->acquire();
      if (!connection) return fail(std::move(connection.error()));
      auto page = shared(point::read_run_events_after(*store, **connection, id, after));
      if (!page) return fail(std::move(page.error()));
      RunFeedRead read;
      read.page = std::move(*page);
      if (page_was_full(read.page)) return read;
      auto run = point::read_run_state(*store, **connection, id);
      if (run) {
        read.run = run_head(*run);
      } else {
        read.run = fail(std::move(run.error()));
      }
      return read;
    };
    co_return co_await pool_->run(std::move(job));
  }

  asio::awaitable<Result<EventPage>> run_events_after(std::string id, std::int64_t after) override {
    auto store = store_.lock();
    if (!store) co_return closed();
    std::function<Result<EventPage>()> job = [store, id = std::move(id), after]() -> Result<EventPage> {
      return shared(point::read_run_events_after(*store, id, after));
    };
    co_return co_await pool_->run(std::move(job));
  }

  asio::awaitable<Result<std::optional<bj::object>>> run_question_response(std::string id) override {
    auto store = store_.lock();
    if (!store) co_return closed();
    std::function<Result<std::optional<bj::object>>()> job = [store, id = std::move(id)]() {
      return point::load_run_question_response(*store, id);
    };
    co_return co_await pool_->run(std::move(job));
  }

  std::uint64_t appended_version() override {
    auto store = store_.lock();
    return store ? store->change_channel.current().version : 0;
  }

  asio::awaitable<void> event_appended(std::uint64_t seen) override {
    auto store = store_.lock();
    // A closed store never changes again; the caller's other waits end it.
    if (!store) co_return co_await wait_never();
    co_await store->change_channel.changed(seen);
  }

 private:
  static std::unexpected<platform::Error> closed() { return fail("store_closed", 500, "the store is closed"); }
  static Result<EventPage> shared(Result<std::vector<point::StoredEvent>> rows) {
    if (!rows) return fail(std::move(rows.error()));
    EventPage page;
    page.reserve(rows->size());
    for (auto& row : *rows) page.push_back(std::make_shared<point::StoredEvent const>(std::move(row)));
    return page;
  }
  static asio::awaitable<void> wait_never() {
    platform::Latch never;
    co_await never.wait();
  }

  std::weak_ptr<point::PointStore> store_;
  platform::BlockingPool* pool_;
};

}  // namespace

std::shared_ptr<HubStore> pooled_hub_store(std::weak_ptr<point::PointStore> store, platform::BlockingPool& pool) {
  return std::make_shared<PooledHubStore>(std::move(store), pool);
}

// ---------------------------------------------------------------------------
// Broadcast

std::shared_ptr<std::string const> FrameMemo::find(std::uint64_t position) const {
  // Streams of a live feed ask for the newest frames: search from the back.
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
    if (it->first == position) return it->second;
    if (it->first < position) break;
  }
  return nullptr;
}

void FrameMemo::keep(std::uint64_t position, std::shared_ptr<std::string const> frame) {
  if (!frame || (!frames_.empty() && frames_.back().first >= position)) return;
  bytes_ += frame->size();
  frames_.emplace_back(position, std::move(frame));
  while (frames_.size() > max_frames_ || (bytes_ > max_bytes_ && frames_.size() > 1)) {
    bytes_ -= frames_.front().second->size();
    frames_.pop_front();
  }
}

EventBroadcast::EventBroadcast(std::size_t max_events, std::size_t max_bytes)
    : frames_(max_events), max_events_(max_events == 0 ? 1 : max_events), max_bytes_(max_bytes) {}

void EventBroadcast::push(SharedEvent event) {
  bytes_ += event->payload_bytes;
  ring_.push_back(std::move(event));
  // The oldest go first; the newest always stays.
  while (ring_.size() > max_events_ || (bytes_ > max_bytes_ && ring_.size() > 1)) {
    bytes_ -= ring_.front()->payload_bytes;
    ring_.pop_front();
    ++base_;
  }
  changed_.notify_all();
}

EventBroadcast::Receiver EventBroadcast::subscribe() {
  return Receiver(shared_from_this(), base_ + ring_.size());
}

EventBroadcast::Sender::Sender(std::shared_ptr<EventBroadcast> channel) : channel_(std::move(channel)) {
  ++channel_->senders_;
  channel_->ever_sent_to_ = true;
}
EventBroadcast::Sender::Sender(Sender&& other) noexcept : channel_(std::exchange(other.channel_, nullptr)) {}
EventBroadcast::Sender& EventBroadcast::Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    drop();
    channel_ = std::exchange(other.channel_, nullptr);
  }
  return *this;
}
EventBroadcast::Sender::~Sender() { drop(); }
void EventBroadcast::Sender::drop() {
  if (!channel_) return;
  auto channel = std::exchange(channel_, nullptr);
  if (--channel->senders_ == 0) channel->changed_.notify_all();
}
void EventBroadcast::Sender::send(SharedEvent event) const {
  if (channel_ && event) channel_->push(std::move(event));
}

EventBroadcast::Receiver::Receiver(std::shared_ptr<EventBroadcast> channel, std::uint64_t next)
    : channel_(std::move(channel)), next_(next) {
  ++channel_->receivers_;
}
EventBroadcast::Receiver::Receiver(Receiver&& other) noexcept
    : channel_(std::exchange(other.channel_, nullptr)), next_(other.next_) {}
EventBroadcast::Receiver& EventBroadcast::Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    drop();
    channel_ = std::exchange(other.channel_, nullptr);
    next_ = other.next_;
  }
  return *this;
}
EventBroadcast::Receiver::~Receiver() { drop(); }
FrameMemo* EventBroadcast::Receiver::frames() const { return channel_ ? &channel_->frames() : nullptr; }
platform::WakeAllNotifier* EventBroadcast::Receiver::changed() const {
  return channel_ ? &channel_->changed_ : nullptr;
}

void EventBroadcast::Receiver::drop() {
  if (channel_) --channel_->receivers_;
  channel_.reset();
}

std::optional<EventBroadcast::Received> EventBroadcast::Receiver::try_recv() {
  auto const& channel = channel_;
  if (!channel) return Received{};
  if (next_ < channel->base_) {
    next_ = channel->base_;
    return Received{Received::Kind::lagged, nullptr};
  }
  if (next_ < channel->base_ + channel->ring_.size()) {
    auto event = channel->ring_[static_cast<std::size_t>(next_ - channel->base_)];
    ++next_;
    return Received{Received::Kind::event, std::move(event)};
  }
  if (channel->closed()) return Received{};
  return std::nullopt;
}

asio::awaitable<EventBroadcast::Received> EventBroadcast::Receiver::recv() {
  auto channel = channel_;
  for (;;) {
    if (auto ready = try_recv()) co_return std::move(*ready);
    co_await channel->changed_.wait();
  }
}

// ---------------------------------------------------------------------------
// Cursor

namespace {

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::int64_t as_signed(std::uint64_t position) {
  return position > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(position);
}

}  // namespace

asio::awaitable<Result<EventCursor>> EventCursor::open(StreamKind kind, std::string id,
                                                       std::shared_ptr<HubStore> store,
                                                       EventBroadcast::Receiver receiver, std::uint64_t start,
                                                       std::shared_ptr<platform::Clock> clock) {
  EventCursor cursor;
  cursor.kind_ = kind;
  cursor.id_ = std::move(id);
  cursor.store_ = std::move(store);
  cursor.receiver_ = std::move(receiver);
  cursor.clock_ = std::move(clock);
  cursor.position_ = start;
  bool const read = co_await cursor.read_high_water();
  if (!read) co_return fail("event_hub_unavailable", 500, "high-water read failed");
  co_return cursor;
}

asio::awaitable<bool> EventCursor::read_high_water() {
  if (kind_ == StreamKind::session) {
    auto newest = co_await store_->session_max_event_id(id_);
    if (!newest) co_return false;
    high_water_ = static_cast<std::uint64_t>(std::max<std::int64_t>(*newest, 0));
    co_return true;
  }
  auto run = co_await store_->load_run(id_);
  if (!run) co_return false;
  high_water_ = run->last_sequence;
  terminal_ = protocol::is_terminal_run_status(run->status);
  co_return true;
}

std::optional<std::uint64_t> EventCursor::position_of(point::StoredEvent const& event) const {
  if (kind_ == StreamKind::session) return parse_unsigned(event.event.event_id);
  if (event.event.sequence < 0) return std::nullopt;
  return static_cast<std::uint64_t>(event.event.sequence);
}

asio::awaitable<CursorStep> EventCursor::next() {
  CursorStep const failed{CursorStep::Kind::failed, nullptr};
  for (;;) {
    // 1. The current page.
    while (!page_.empty()) {
      auto event = std::move(page_.front());
      page_.pop_front();
      auto const at = position_of(*event);
      if (!at) co_return failed;
      bool const wanted = *at > position_ && (kind_ == StreamKind::session || *at == position_ + 1);
      if (!wanted) continue;
      position_ = *at;
      co_return CursorStep{CursorStep::Kind::event, std::move(event)};
    }
    // 2.1 Replay up to the high-water position.
    if (position_ < high_water_) {
      // (Awaited into a local on each branch: g++ 12 mis-builds a co_await
      // inside a conditional expression.)
      Result<EventPage> rows;
      if (kind_ == StreamKind::session) {
        rows = co_await store_->session_events_after(id_, as_signed(position_));
      } else {
        rows = co_await store_->run_events_after(id_, as_signed(position_));
      }
      if (!rows) co_return failed;
      for (auto& row : *rows) {
        auto const at = position_of(*row);
        if (!at) co_return failed;
        if (*at <= high_water_) page_.push_back(std::move(row));
      }
      // A page that brings nothing up to the high-water position ends the stream.
      if (page_.empty()) co_return failed;
      continue;
    }
    // 2.2 A finished run, caught up.
    if (terminal_) co_return CursorStep{CursorStep::Kind::end, nullptr};
    // 2.3 Live.
    EventBroadcast::Received received;
    if (auto ready = receiver_.try_recv()) {
      // Ready without waiting: no wait to race against the poll.
      received = std::move(*ready);
    } else if (kind_ == StreamKind::session) {
      received = co_await receiver_.recv();
    } else {
      // One wait for the feed or the idle poll, once per event of every
      // stream: no race of two tasks.
      auto* changed = receiver_.changed();
      if (changed == nullptr) co_return failed;
      auto waiting = clock_->wait_notified_until(*changed, clock_->deadline_after(hub_limits::kIdlePoll));
      auto const end = co_await std::move(waiting);
      if (end == platform::WakeEnd::cancelled) throw boost::system::system_error(asio::error::operation_aborted);
      if (end == platform::WakeEnd::deadline) {
        bool const reread = co_await read_high_water();
        if (!reread) co_return failed;
      }
      continue;
    }
    switch (received.kind) {
      case EventBroadcast::Received::Kind::event: {
        auto const at = position_of(*received.event);
        if (!at) co_return failed;
        if (*at <= position_) continue;
        if (kind_ == StreamKind::session || *at == position_ + 1) {
          position_ = *at;
          co_return CursorStep{CursorStep::Kind::event, std::move(received.event)};
        }
        // A gap in the run's sequence: fill it from the store.
        bool const reread = co_await read_high_water();
        if (!reread) co_return failed;
        continue;
      }
      case EventBroadcast::Received::Kind::lagged: {
        bool const reread = co_await read_high_water();
        if (!reread) co_return failed;
        continue;
      }
      case EventBroadcast::Received::Kind::closed:
        co_return failed;
    }
  }
}

// ---------------------------------------------------------------------------
// Registry

StreamGuard::StreamGuard(std::string key, platform::AsyncSemaphore::Permit permit, std::shared_ptr<Counts> counts)
    : key_(std::move(key)), permit_(std::move(permit)), counts_(std::move(counts)) {}
StreamGuard::StreamGuard(StreamGuard&& other) noexcept
    : key_(std::move(other.key_)), permit_(std::move(other.permit_)), counts_(std::exchange(other.counts_, nullptr)) {}
StreamGuard& StreamGuard::operator=(StreamGuard&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::move(other.key_);
    permit_ = std::move(other.permit_);
    counts_ = std::exchange(other.counts_, nullptr);
  }
  return *this;
}
StreamGuard::~StreamGuard() { release(); }
void StreamGuard::release() {
  if (!counts_) return;
  auto counts = std::exchange(counts_, nullptr);
  if (auto found = counts->find(key_); found != counts->end()) {
    if (--found->second == 0) counts->erase(found);
  }
  permit_.release();
}

EventHub::EventHub(std::shared_ptr<HubStore> store, std::shared_ptr<platform::Clock> clock, HubHost host,
                   std::size_t slots, std::size_t per_key)
    : store_(std::move(store)),
      clock_(std::move(clock)),
      host_(std::move(host)),
      slots_limit_(slots == 0 ? 1 : slots),
      per_key_(per_key),
      slots_(static_cast<std::uint32_t>(slots_limit_)) {}

std::optional<StreamGuard> EventHub::register_stream(StreamKind kind, std::string_view id) {
  auto permit = slots_.try_acquire();
  if (!permit) return std::nullopt;
  std::string key = kind == StreamKind::session ? "session:" : "run:";
  key += id;
  auto& count = (*counts_)[key];
  if (count >= per_key_) {
    if (count == 0) counts_->erase(key);
    return std::nullopt;  // the permit goes back with `permit`
  }
  ++count;
  return StreamGuard(std::move(key), std::move(*permit), counts_);
}

std::size_t EventHub::key_count(std::string_view key) const {
  auto found = counts_->find(key);
  return found == counts_->end() ? 0 : found->second;
}

// ---------------------------------------------------------------------------
// Session feeds

struct EventHub::LiveFeed {
  std::shared_ptr<EventBroadcast> channel;
  EventBroadcast::Sender sender;
  std::shared_ptr<platform::Latch> stop = std::make_shared<platform::Latch>();
  std::shared_ptr<platform::Latch> done = std::make_shared<platform::Latch>();
  platform::TaskHandle<Result<void>> task;
};

namespace {

//! Raises the done signal however the producer ends.
struct RaiseOnExit {
  std::shared_ptr<platform::Latch> latch;
  ~RaiseOnExit() { latch->set(); }
};

asio::awaitable<Result<void>> session_feed_loop(std::shared_ptr<HubStore> const& store,
                                                std::shared_ptr<platform::Clock> const& clock, std::string const& id,
                                                std::int64_t last, EventBroadcast::Sender const& sender) {
  for (;;) {
    // Taken before the read, so an append during the read wakes the wait.
    auto const seen = store->appended_version();
    auto page = co_await store->session_events_after(id, last);
    if (!page) co_return fail(std::move(page.error()));
    bool const full = page_was_full(*page);
    for (auto& event : *page) {
      std::int64_t value = 0;
      auto const& text = event->event.event_id;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec != std::errc() || end != text.data() + text.size()) {
        co_return fail("unreadable_event_id", 500, "event id " + text);
      }
      last = value;
      sender.send(std::move(event));
    }
    if (full) continue;
    auto appended = store->event_appended(seen);
    auto polled = hub_idle_poll(*clock);
    (void)co_await platform::race(std::move(appended), std::move(polled));
  }
}

asio::awaitable<Result<void>> run_session_event_producer(std::shared_ptr<HubStore> store,
                                                         std::shared_ptr<platform::Clock> clock, std::string id,
                                                         std::int64_t last, EventBroadcast::Sender sender,
                                                         std::shared_ptr<platform::Latch> stop,
                                                         std::shared_ptr<platform::Latch> done) {
  RaiseOnExit raise{std::move(done)};
  if (stop->is_set()) co_return Result<void>{};
  // The stop is watched once for the producer's life: it cancels the loop
  // wherever it waits.
  auto stopped = stop->wait();
  std::optional<Result<void>> looped;
  auto looping = platform::result_into(session_feed_loop(store, clock, id, last, sender), looped);
  auto const ended = co_await platform::race(std::move(stopped), std::move(looping));
  if (ended == 0) co_return Result<void>{};
  co_return std::move(*looped);
}

}  // namespace

asio::awaitable<std::optional<EventBroadcast::Receiver>> EventHub::open_session_feed(std::string session_id) {
  std::shared_ptr<LiveFeed> replaced;
  std::optional<EventBroadcast::Receiver> receiver;
  {
    auto hold = co_await live_lock_.lock();
    if (shutdown_->is_set()) co_return std::nullopt;
    auto found = live_feeds_.find(session_id);
    if (found != live_feeds_.end() && !found->second->done->is_set() && !found->second->task.finished()) {
      co_return found->second->channel->subscribe();
    }
    auto start = co_await store_->session_max_event_id(session_id);
    if (!start) co_return std::nullopt;
    // The shutdown may have come during the read: no feed may start after it.
    if (shutdown_->is_set()) co_return std::nullopt;
    auto feed = std::make_shared<LiveFeed>();
    feed->channel = std::make_shared<EventBroadcast>();
    feed->sender = EventBroadcast::Sender(feed->channel);
    auto executor = co_await asio::this_coro::executor;
    feed->task = platform::TaskHandle<Result<void>>::spawn(
        executor, run_session_event_producer(store_, clock_, session_id, *start,
                                             EventBroadcast::Sender(feed->channel), feed->stop, feed->done));
    receiver = feed->channel->subscribe();
    if (found != live_feeds_.end()) {
      replaced = std::move(found->second);
      found->second = std::move(feed);
    } else {
      live_feeds_.emplace(session_id, std::move(feed));
    }
  }
  if (replaced) {
    replaced->stop->set();
    auto task = replaced->task;
    replaced.reset();
    co_await join_event_producer(std::move(task));
  }
  co_return receiver;
}

asio::awaitable<void> EventHub::prune_live_feeds() {
  std::vector<std::shared_ptr<LiveFeed>> removed;
  {
    auto hold = co_await live_lock_.lock();
    bool const all = shutdown_->is_set();
    for (auto it = live_feeds_.begin(); it != live_feeds_.end();) {
      auto const& feed = it->second;
      if (all || feed->channel->receivers() == 0 || feed->done->is_set()) {
        removed.push_back(std::move(it->second));
        it = live_feeds_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto const& feed : removed) feed->stop->set();
  }
  for (auto& feed : removed) {
    auto task = feed->task;
    // The entry's sending end goes now: its streams learn the feed closed.
    feed.reset();
    co_await join_event_producer(std::move(task));
  }
}

asio::awaitable<void> EventHub::join_event_producer(platform::TaskHandle<Result<void>> task) {
  if (!task) co_return;
  auto outcome = co_await task.join();
  std::string failure;
  if (!outcome) failure = outcome.error();
  else if (!*outcome) failure = outcome->error().code;
  if (!failure.empty() && host_.notice) host_.notice("agent_session_event_producer_failed: " + failure);
}

// ---------------------------------------------------------------------------
// Run feeds

struct EventHub::RunFeed {
  std::shared_ptr<EventBroadcast> channel;
  EventBroadcast::Sender sender;
  //! Set when the producer ended because the run ended or a read failed.
  std::shared_ptr<bool> done = std::make_shared<bool>(false);
};

namespace {

asio::awaitable<void> run_feed_loop(std::shared_ptr<HubStore> const& store, std::shared_ptr<platform::Clock> const& clock,
                                    std::string const& id, std::int64_t last, EventBroadcast::Sender const& sender,
                                    std::shared_ptr<bool> const& done) {
  for (;;) {
    auto const seen = store->appended_version();
    // The page and, unless it was full, the run after it: one read per wake.
    auto read = co_await store->run_feed_read(id, last);
    if (!read) {
      *done = true;
      co_return;
    }
    for (auto& event : read->page) {
      last = event->event.sequence;
      sender.send(std::move(event));
    }
    if (!read->run) continue;
    auto const& run = *read->run;
    if (!run || (protocol::is_terminal_run_status(run->status) &&
                 static_cast<std::uint64_t>(std::max<std::int64_t>(last, 0)) >= run->last_sequence)) {
      *done = true;
      co_return;
    }
    // The store's notification wakes the feed at once (`seen` was taken
    // before the read); without one it polls.
    auto appended = store->event_appended(seen);
    auto polled = hub_idle_poll(*clock);
    (void)co_await platform::race(std::move(appended), std::move(polled));
  }
}

asio::awaitable<void> run_feed_producer(std::shared_ptr<HubStore> store, std::shared_ptr<platform::Clock> clock,
                                        std::string id, std::int64_t last, EventBroadcast::Sender sender,
                                        std::shared_ptr<bool> done, std::shared_ptr<platform::Latch> shutdown) {
  if (shutdown->is_set()) co_return;
  auto stopped = shutdown->wait();
  auto looping = run_feed_loop(store, clock, id, last, sender, done);
  (void)co_await platform::race(std::move(stopped), std::move(looping));
}

}  // namespace

asio::awaitable<std::optional<EventBroadcast::Receiver>> EventHub::open_run_feed(std::string run_id) {
  auto hold = co_await run_lock_.lock();
  if (auto found = run_feeds_.find(run_id); found != run_feeds_.end()) {
    co_return found->second->channel->subscribe();
  }
  auto run = co_await store_->load_run(run_id);
  if (!run) co_return std::nullopt;
  auto feed = std::make_shared<RunFeed>();
  feed->channel = std::make_shared<EventBroadcast>();
  feed->sender = EventBroadcast::Sender(feed->channel);
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 run_feed_producer(store_, clock_, run_id, as_signed(run->last_sequence),
                                   EventBroadcast::Sender(feed->channel), feed->done, shutdown_),
                 asio::detached);
  auto receiver = feed->channel->subscribe();
  run_feeds_.emplace(std::move(run_id), std::move(feed));
  co_return receiver;
}

asio::awaitable<void> EventHub::prune_run_feeds() {
  auto hold = co_await run_lock_.lock();
  std::erase_if(run_feeds_, [](auto const& entry) { return entry.second->channel->receivers() == 0 && *entry.second->done; });
}

std::optional<bool> EventHub::run_feed_done(std::string_view run_id) const {
  auto found = run_feeds_.find(run_id);
  if (found == run_feeds_.end()) return std::nullopt;
  return *found->second->done;
}

void EventHub::shutdown() {
  shutdown_->set();
  for (auto const& [id, feed] : live_feeds_) feed->stop->set();
}

// ---------------------------------------------------------------------------
// Frames

namespace {

bool is_starting_point(bj::value const& data) {
  auto const* point = data.if_object();
  auto const* type = point == nullptr ? nullptr : point->if_contains("type");
  return type != nullptr && type->is_string() && type->get_string() == "starting";
}

//! One frame, `id: <id>\nevent: <name>\ndata: <frame object>\n\n`, written
//! straight from the stored event: the frame object's members in their byte
//! order, every nested object sorted, and the presentation (or the question
//! response) set on top of the stored data without copying it. The compact
//! JSON holds no line break, so it is one data line.
std::string event_frame_text(std::string_view name, std::string_view id, point::RecordedEvent const& event,
                             std::string_view instance_id, std::optional<bj::object> const* question_response) {
  namespace json = platform::json;
  static constexpr std::string_view kEventData[] = {"event", "data"};
  std::string out;
  out.reserve(256 + 2 * name.size() + id.size() + event.session_id.size() + event.run_id.size());
  out += "id: ";
  out += id;
  out += "\nevent: ";
  out += name;
  out += "\ndata: {\"data\":";
  if (auto const* presented = protocol::adapter_event_data(event.data)) {
    bj::value const presentation = protocol::event_presentation(*presented);
    json::append_sorted_with_member(out, event.data, kEventData, "presentation", presentation);
  } else if (question_response != nullptr && *question_response && is_starting_point(event.data)) {
    bj::value const answer = **question_response;
    json::append_sorted_with_member(out, event.data, {}, "question_response", answer);
  } else {
    json::append_sorted(out, event.data);
  }
  out += ",\"event_id\":";
  json::append_string(out, event.event_id);
  out += ",\"instance_id\":";
  json::append_string(out, instance_id);
  out += ",\"point_type\":";
  json::append_string(out, event.point_type);
  out += ",\"run_id\":";
  json::append_string(out, event.run_id);
  out += ",\"schema_version\":";
  out += std::to_string(static_cast<std::uint64_t>(event.schema_version));
  out += ",\"sequence\":";
  out += std::to_string(static_cast<std::uint64_t>(std::max<std::int64_t>(event.sequence, 0)));
  out += ",\"session_id\":";
  json::append_string(out, event.session_id);
  out += ",\"timestamp\":";
  out += std::to_string(event.timestamp);
  out += "}\n\n";
  return out;
}

std::string sse_text(std::string_view name, std::string id, std::string data) {
  net::SseEvent event;
  event.event = std::string(name);
  event.id = std::move(id);
  event.data = std::move(data);
  event.id_first = true;
  return *net::format_sse_event(event);
}

}  // namespace

std::string point_frame(point::RecordedEvent const& event, std::string_view instance_id) {
  return event_frame_text("point", event.event_id, event, instance_id, nullptr);
}

std::string host_frame(point::RecordedEvent const& event, std::string_view instance_id,
                       std::optional<bj::object> const& question_response) {
  return event_frame_text("host", std::to_string(std::max<std::int64_t>(event.sequence, 0)), event, instance_id,
                          &question_response);
}

std::string storage_error_frame(std::string_view code) {
  std::string data = "{\"code\":\"";
  data += code;
  data += "\",\"reset\":false}";
  return sse_text("storage_error", "", std::move(data));
}

// ---------------------------------------------------------------------------
// Streams

namespace {

constexpr std::string_view kReadFailed = "point_read_failed";

struct StreamTask {
  std::shared_ptr<EventHub> hub;
  StreamKind kind = StreamKind::session;
  StreamGuard guard;
  EventCursor cursor;
  net::EventSender sender;
  std::optional<RunLink> link;
  std::optional<bj::object> question_response;
};

net::EventStream open_event_stream() {
  net::EventStreamOptions options;
  options.keep_alive = hub_limits::kKeepAlive;
  options.keep_alive_frame = ":\n\n";
  // The room bound keeps a slow reader's memory fixed; nothing is cut off.
  options.max_queued_bytes = std::numeric_limits<std::size_t>::max();
  options.room_frames = hub_limits::kQueueFrames;
  options.room_bytes = hub_limits::kQueueBytes;
  return net::event_stream_response(options);
}

//! Queues one frame once the client's queue has room; false when the
//! stream is closed.
asio::awaitable<bool> put_frame(net::EventSender& sender, std::shared_ptr<std::string const> frame) {
  co_return co_await sender.send_when_room(std::move(frame));
}

asio::awaitable<bool> put_frame(net::EventSender& sender, std::string text) {
  auto frame = std::make_shared<std::string const>(std::move(text));
  co_return co_await sender.send_when_room(std::move(frame));
}

//! The frame of `event` for this stream: the one another stream of the same
//! feed built for the same position, or built now (and shared when it is
//! the same for every stream of the feed: a run's "starting" event carries
//! the stream's question response, so it is built for each stream).
std::shared_ptr<std::string const> frame_of(StreamTask const& task, std::uint64_t position,
                                            point::RecordedEvent const& event) {
  auto const& instance_id = task.hub->host().instance_id;
  FrameMemo* memo = task.cursor.frames();
  bool const shared = task.kind == StreamKind::session || !task.question_response || !is_starting_point(event.data);
  if (memo != nullptr && shared) {
    if (auto kept = memo->find(position)) return kept;
  }
  auto frame = std::make_shared<std::string const>(task.kind == StreamKind::session
                                                       ? point_frame(event, instance_id)
                                                       : host_frame(event, instance_id, task.question_response));
  if (memo != nullptr && shared) memo->keep(position, frame);
  return frame;
}

//! Sends the stream's frames until the cursor ends or fails, the host stops
//! or the client leaves (the stream's end and the shutdown are watched by
//! the caller, once for the whole stream rather than once per frame).
asio::awaitable<void> forward_frames(StreamTask& task) {
  auto const& host = task.hub->host();
  auto& sender = task.sender;
  for (;;) {
    if (host.stopping && host.stopping()) co_return;
    if (task.link && task.link->storage_failed && task.link->storage_failed()) {
      std::string last = storage_error_frame(kPointStorageError);
      co_await put_frame(sender, std::move(last));
      co_return;
    }
    if (!sender.is_open()) co_return;
    auto step = co_await task.cursor.next();
    if (step.kind == CursorStep::Kind::end) co_return;
    if (step.kind == CursorStep::Kind::failed) {
      bool const failed_host = host.storage_failed && host.storage_failed();
      std::string last = storage_error_frame(failed_host ? kPointStorageError : kReadFailed);
      co_await put_frame(sender, std::move(last));
      co_return;
    }
    auto frame = frame_of(task, task.cursor.position(), step.event->event);
    bool const queued = co_await put_frame(sender, std::move(frame));
    if (!queued) co_return;
  }
}

asio::awaitable<void> forward_events(StreamTask task) {
  auto shutdown = task.hub->host().shutdown;
  auto& sender = task.sender;
  if (!shutdown->is_set()) {
    // Whichever ends first ends the others: the client leaving or the
    // shutdown cancels the frame loop wherever it waits.
    auto left = sender.wait_ended();
    auto stopped = shutdown->wait();
    auto forwarding = forward_frames(task);
    (void)co_await platform::race(std::move(left), std::move(stopped), std::move(forwarding));
  }
  task.guard.release();
  sender.close();
}

//! Visible ASCII, space and tab.
bool is_visible(std::string_view value) {
  for (char c : value) {
    auto const byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

//! An optional sign, then digits only, within the signed 64-bit range.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  auto const max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max + 1) return std::nullopt;
  if (magnitude == max + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

//! An optional "+", then digits only, within the unsigned 64-bit range.
std::optional<std::uint64_t> parse_cursor_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return parse_unsigned(text);
}

struct SessionStreamQuery {
  std::optional<std::string> after_event_id;
};

Result<SessionStreamQuery> tag_invoke(net::query_tag<SessionStreamQuery>, net::QueryReader& reader) {
  SessionStreamQuery query;
  reader.optional("after_event_id", query.after_event_id);
  return reader.finish(std::move(query));
}

struct RunStreamQuery {
  std::optional<std::uint64_t> after;
};

Result<RunStreamQuery> tag_invoke(net::query_tag<RunStreamQuery>, net::QueryReader& reader) {
  RunStreamQuery query;
  reader.optional("after", query.after);
  return reader.finish(std::move(query));
}

//! 409 for a session cursor past the session's newest event id: the client
//! reloads the conversation. The id is text, as every event id of the
//! session stream is.
net::Response session_cursor_ahead(std::uint64_t last_event_id) {
  bj::object error;
  error["code"] = "cursor_ahead";
  error["last_event_id"] = std::to_string(last_event_id);
  error["reset"] = true;
  bj::object body;
  body["error"] = std::move(error);
  return net::json_response(409, body);
}

asio::awaitable<net::Response> serve_session_events(std::shared_ptr<EventHub> hub, net::Request& request) {
  auto query = net::query<SessionStreamQuery>(request);
  if (!query) co_return net::rejection(query.error());
  std::string id(request.path_param("id").value_or(""));
  // 1. The session.
  auto loaded = co_await hub->store()->load_session(id);
  if (!loaded) co_return api_error(404, "session_not_found");
  // 2. The cursor.
  std::optional<std::string_view> header = request.headers().find("last-event-id");
  if (header && !is_visible(*header)) header.reset();
  if (query->after_event_id && header && *query->after_event_id != *header) {
    co_return api_error(400, "cursor_conflict");
  }
  std::string_view const text = query->after_event_id ? std::string_view(*query->after_event_id)
                                : header             ? *header
                                                     : std::string_view("0");
  auto const cursor = parse_signed(text);
  if (!cursor || *cursor < 0) co_return api_error(400, "invalid_cursor");
  // 3. A slot.
  auto guard = hub->register_stream(StreamKind::session, id);
  if (!guard) co_return api_error(429, "too_many_streams");
  // 4. The feed.
  auto receiver = co_await hub->open_session_feed(id);
  if (!receiver) co_return api_error(500, "event_hub_unavailable");
  // 5. The cursor.
  auto opened = co_await EventCursor::open(StreamKind::session, id, hub->store(), std::move(*receiver),
                                           static_cast<std::uint64_t>(*cursor), hub->clock());
  if (!opened) co_return api_error(500, "event_hub_unavailable");
  // Beyond the session's newest event (its store was restored from an older
  // copy, or its events went): the client holds a conversation this store no
  // longer has, and waiting would only skip the new events up to its cursor.
  if (static_cast<std::uint64_t>(*cursor) > opened->high_water()) {
    co_return session_cursor_ahead(opened->high_water());
  }
  // 6. The stream.
  auto stream = open_event_stream();
  StreamTask task{hub, StreamKind::session, std::move(*guard), std::move(*opened), std::move(stream.sender), {}, {}};
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, forward_events(std::move(task)), asio::detached);
  co_return std::move(stream.response);
}

net::Response cursor_ahead(std::uint64_t last_sequence) {
  bj::object error;
  error["code"] = "cursor_ahead";
  error["last_sequence"] = last_sequence;
  error["reset"] = true;
  bj::object body;
  body["error"] = std::move(error);
  return net::json_response(409, body);
}

asio::awaitable<net::Response> serve_run_events(std::shared_ptr<EventHub> hub, net::Request& request) {
  // 1. The query.
  auto query = net::query<RunStreamQuery>(request);
  if (!query) co_return net::rejection(query.error());
  std::string id(request.path_param("id").value_or(""));
  // 2. The live run, when the registry has one.
  std::optional<RunLink> link;
  if (hub->find_run_link) link = hub->find_run_link(id);
  // 3. The run.
  auto run = co_await hub->store()->load_run(id);
  if (!run) co_return api_error(404, "run_not_found");
  // 4-6. The cursor.
  std::optional<std::uint64_t> from_header;
  if (auto header = request.headers().find("last-event-id")) {
    if (!is_visible(*header)) co_return api_error(400, "invalid_cursor");
    from_header = parse_cursor_u64(*header);
    if (!from_header) co_return api_error(400, "invalid_cursor");
  }
  if (query->after && from_header && *query->after != *from_header) co_return api_error(400, "cursor_conflict");
  std::uint64_t const cursor = query->after ? *query->after : from_header.value_or(0);
  // 7. A slot.
  auto guard = hub->register_stream(StreamKind::run, id);
  if (!guard) co_return api_error(429, "too_many_streams");
  // 8. Beyond the run's last event.
  if (cursor > run->last_sequence) co_return cursor_ahead(run->last_sequence);
  // 9. The feed.
  auto receiver = co_await hub->open_run_feed(id);
  if (!receiver) co_return api_error(500, "event_hub_unavailable");
  // 10. The cursor.
  auto opened =
      co_await EventCursor::open(StreamKind::run, id, hub->store(), std::move(*receiver), cursor, hub->clock());
  if (!opened) co_return api_error(500, "event_hub_unavailable");
  // 11. The question response of the run's input.
  auto answer = co_await hub->store()->run_question_response(id);
  if (!answer) co_return point_storage_error_response(answer.error(), "run_events", hub->host().notice);
  // 12. The stream.
  auto stream = open_event_stream();
  StreamTask task{hub,  StreamKind::run, std::move(*guard), std::move(*opened), std::move(stream.sender),
                  link, std::move(*answer)};
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, forward_events(std::move(task)), asio::detached);
  co_return std::move(stream.response);
}

}  // namespace

net::Handler EventHub::session_events_handler() {
  return [hub = shared_from_this()](net::Request& request) { return serve_session_events(hub, request); };
}

net::Handler EventHub::run_events_handler() {
  return [hub = shared_from_this()](net::Request& request) { return serve_run_events(hub, request); };
}

std::shared_ptr<EventHub> make_event_hub(std::shared_ptr<AgentHostState> const& state, platform::BlockingPool& pool) {
  std::weak_ptr<AgentHostState> weak = state;
  HubHost host;
  host.instance_id = state->instance_id;
  host.stopping = [weak] {
    auto held = weak.lock();
    return !held || held->gate_state.stopping;
  };
  host.storage_failed = [weak] {
    auto held = weak.lock();
    return held && held->gate_state.storage_failed;
  };
  host.shutdown = state->shutdown_watch;
  host.notice = [weak](std::string_view line) {
    if (auto held = weak.lock(); held && held->notice) held->notice(line);
  };
  return std::make_shared<EventHub>(pooled_hub_store(state->store, pool), state->clock, std::move(host));
}

}  // namespace agent::host
