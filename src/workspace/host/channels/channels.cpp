#include "workspace/host/channels/channels.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/race.hpp"

namespace workspace::host {

namespace asio = boost::asio;

CloseFrame adjust_close_frame(std::uint16_t code, std::string_view reason) {
  bool const passes = (code >= 1000 && code <= 1004) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
  CloseFrame frame{passes ? code : std::uint16_t{1011}, {}};
  if (reason.size() > kCloseReasonMax) {
    std::size_t cut = kCloseReasonMax;
    // Back off continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
    reason = reason.substr(0, cut);
  }
  frame.reason = std::string(reason);
  return frame;
}

// ---- queues -------------------------------------------------------------------

ChannelQueue::ChannelQueue(std::size_t messages, std::uint64_t bytes, std::shared_ptr<ChannelByteBudget> total)
    : max_messages_(messages), max_bytes_(bytes), total_(std::move(total)) {}

ChannelQueue::~ChannelQueue() { release(bytes_); }

void ChannelQueue::release(std::uint64_t bytes) {
  bytes_ -= bytes;
  total_->used -= std::min(total_->used, bytes);
}

bool ChannelQueue::push(ChannelMessage message) {
  if (receiver_closed_ || items_.size() >= max_messages_) return false;
  std::uint64_t const size = message.close ? 0 : message.text.size();
  if (size > max_bytes_ - bytes_ || size > total_->limit - std::min(total_->limit, total_->used)) return false;
  bytes_ += size;
  total_->used += size;
  items_.push_back(std::move(message));
  arrived_.notify_all();
  return true;
}

std::optional<ChannelMessage> ChannelQueue::pop() {
  if (items_.empty()) return std::nullopt;
  auto message = std::move(items_.front());
  items_.pop_front();
  if (!message.close) release(message.text.size());
  return message;
}

void ChannelQueue::close_receiver() {
  receiver_closed_ = true;
  items_.clear();
  release(bytes_);
  arrived_.notify_all();
}

ChannelReceiver& ChannelReceiver::operator=(ChannelReceiver&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->close_receiver();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

ChannelReceiver::~ChannelReceiver() {
  if (queue_) queue_->close_receiver();
}

// ---- channel ------------------------------------------------------------------

void Channel::close(std::optional<CloseFrame> frame) {
  if (std::exchange(closed, true)) return;
  if (closes_to_sweep) ++*closes_to_sweep;
  cancel->set();
  if (frame) frame = adjust_close_frame(frame->code, frame->reason);
  (void)to_desktop->push(ChannelMessage{true, {}, frame});
  (void)to_runtime->push(ChannelMessage{true, {}, std::move(frame)});
  // A full queue refused its close message: its relay must still look.
  to_desktop->wake();
  to_runtime->wake();
}

bool Channel::attach(ChannelSide side) {
  bool& flag = side == ChannelSide::desktop ? desktop_attached : runtime_attached;
  return !std::exchange(flag, true);
}

std::shared_ptr<ChannelQueue> const& Channel::peer_queue(ChannelSide side) const {
  return side == ChannelSide::desktop ? to_runtime : to_desktop;
}

std::shared_ptr<ChannelQueue> const& Channel::own_queue(ChannelSide side) const {
  return side == ChannelSide::desktop ? to_desktop : to_runtime;
}

std::optional<ChannelReceiver> Channel::take_receiver(ChannelSide side) {
  auto& slot = side == ChannelSide::desktop ? desktop_receiver : runtime_receiver;
  std::optional<ChannelReceiver> out = std::move(slot);
  slot.reset();
  return out;
}

// ---- registry -----------------------------------------------------------------

namespace {

bool is_id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool remove_from(ChannelTable& table, std::string const& id) {
  auto found = table.channels.find(id);
  if (found == table.channels.end()) return false;
  auto channel = std::move(found->second);
  table.channels.erase(found);
  channel->close(std::nullopt);
  channel->desktop_receiver.reset();
  channel->runtime_receiver.reset();
  return true;
}

//! Closes and removes the channel once its sides have had `expiry` to
//! attach, unless its token is set first. Holds the registry weakly.
asio::awaitable<void> expire_unattached_channel(std::weak_ptr<ChannelTable> weak, std::string id,
                                                std::shared_ptr<platform::Latch> cancel,
                                                std::shared_ptr<platform::Clock> clock,
                                                platform::Clock::time_point deadline) {
  auto expired = clock->wait_until(deadline);
  auto cancelled = cancel->wait();
  auto const won = co_await platform::race(std::move(expired), std::move(cancelled));
  if (won == 1 || cancel->is_set()) co_return;
  auto table = weak.lock();
  if (!table) co_return;
  auto found = table->channels.find(id);
  if (found == table->channels.end() || found->second->both_attached()) co_return;
  remove_from(*table, id);
}

}  // namespace

Channels::Channels() : table_(std::make_shared<ChannelTable>()) {
  table_->prefix = platform::crypto::uuid_v4();
  table_->budget = std::make_shared<ChannelByteBudget>();
}

void Channels::configure(ChannelLimits limits, std::shared_ptr<platform::Clock> clock) {
  table_->limits = limits;
  table_->budget->limit = limits.total_bytes;
  if (clock) table_->clock = std::move(clock);
}

platform::Result<std::string> Channels::create(protocol::RuntimeIdentity identity, asio::any_io_executor executor) {
  auto& table = *table_;
  // Sweep (a walk of the whole map, so only when something closed).
  if (*table.closes_to_sweep > 0) {
    std::erase_if(table.channels, [](auto const& entry) { return entry.second->closed; });
    *table.closes_to_sweep = 0;
  }
  if (table.channels.size() >= table.limits.channels) return platform::fail("channel_limit", 400);
  if (table.next_number == UINT64_MAX) return platform::fail("channel_limit", 400);
  auto const number = table.next_number++;
  auto id = table.prefix + "-" + std::to_string(number);
  if (id.size() >= 128 || !std::all_of(id.begin(), id.end(), is_id_character)) {
    return platform::fail("invalid_channel", 400);
  }
  auto channel = std::make_shared<Channel>();
  channel->identity = std::move(identity);
  channel->closes_to_sweep = table.closes_to_sweep;
  channel->to_desktop =
      std::make_shared<ChannelQueue>(table.limits.queue_messages, table.limits.queue_bytes, table.budget);
  channel->to_runtime =
      std::make_shared<ChannelQueue>(table.limits.queue_messages, table.limits.queue_bytes, table.budget);
  channel->desktop_receiver.emplace(channel->to_desktop);
  channel->runtime_receiver.emplace(channel->to_runtime);
  table.channels[id] = channel;
  asio::co_spawn(executor,
                 expire_unattached_channel(table_, id, channel->cancel, table.clock,
                                           table.clock->now() + table.limits.expiry),
                 asio::detached);
  return id;
}

std::shared_ptr<Channel> Channels::find(std::string_view id) const {
  auto found = table_->channels.find(id);
  return found == table_->channels.end() ? nullptr : found->second;
}

std::shared_ptr<Channel> Channels::resolve(std::string_view id, std::string_view scope_key) const {
  return resolve_channel_in(*table_, id, scope_key);
}

bool Channels::queue_text(Channel& channel, ChannelSide side, std::string text) {
  if (text.size() > kChannelMessageMax) return false;
  return channel.peer_queue(side)->push(ChannelMessage{false, std::move(text), std::nullopt});
}

std::optional<ChannelReceiver> Channels::claim_desktop_side(Channel& channel) {
  if (!channel.attach(ChannelSide::desktop)) return std::nullopt;
  if (channel.both_attached()) channel.cancel->set();
  return channel.take_receiver(ChannelSide::desktop);
}

bool Channels::remove_channel(std::string const& id) { return remove_from(*table_, id); }

std::shared_ptr<Channel> resolve_channel_in(ChannelTable const& table, std::string_view id,
                                            std::string_view scope_key) {
  auto found = table.channels.find(id);
  if (found == table.channels.end()) return nullptr;
  auto const& channel = found->second;
  if (channel->closed || protocol::execution_scope_key(channel->identity) != scope_key) return nullptr;
  return channel;
}

bool remove_channel_from(std::weak_ptr<ChannelTable> const& table, std::string const& id) {
  auto locked = table.lock();
  return locked && remove_from(*locked, id);
}

void Channels::close_all() {
  std::vector<std::string> ids;
  for (auto const& [id, channel] : table_->channels) ids.push_back(id);
  for (auto const& id : ids) remove_from(*table_, id);
}

asio::awaitable<void> Channels::close_identity_channels(protocol::RuntimeIdentity const& identity) {
  // Taken out first, so nothing resolves them while they close.
  std::vector<std::shared_ptr<Channel>> taken;
  for (auto it = table_->channels.begin(); it != table_->channels.end();) {
    if (it->second->identity == identity) {
      taken.push_back(std::move(it->second));
      it = table_->channels.erase(it);
    } else {
      ++it;
    }
  }
  for (auto const& channel : taken) {
    channel->close(std::nullopt);
    channel->desktop_receiver.reset();
    channel->runtime_receiver.reset();
  }
  // Each relay ends within its one write limit once it sees the close.
  for (auto const& channel : taken) {
    while (channel->relays > 0) co_await channel->relays_changed.wait();
  }
}

}  // namespace workspace::host
