#include "workspace/host/remote_debug/session/session_inbox.hpp"

namespace workspace::host::remote_debug {

boost::asio::awaitable<void> wait_stopped(std::stop_token token) {
  auto stopped = std::make_shared<platform::Latch>();
  // The callback runs at once when the token is stopped already, else on
  // the thread that stops it (the state thread).
  std::stop_callback on_stop(token, [stopped] { stopped->set(); });
  co_await stopped->wait();
}

std::optional<FrontendBudget::Permits> FrontendBudget::try_take(std::uint64_t count) {
  if (count == 0) return Permits();
  if (count > semaphore_.permits()) return std::nullopt;
  return semaphore_.try_acquire(static_cast<std::uint32_t>(count));
}

AttachAckSender::~AttachAckSender() {
  if (!state_ || state_->settled.is_set()) return;
  state_->dropped = true;
  state_->settled.set();
}

void AttachAckSender::answer(std::optional<std::string> error) {
  if (!state_ || state_->settled.is_set()) return;
  state_->answer = std::move(error);
  state_->settled.set();
}

bool SessionInboxCore::try_push(SessionCommand command) {
  if (closed || !has_room()) return false;
  items.push_back(std::move(command));
  arrived.notify_all();
  return true;
}

std::optional<SessionCommand> SessionInboxCore::pop() {
  if (items.empty()) return std::nullopt;
  auto command = std::move(items.front());
  items.pop_front();
  room.notify_all();
  return command;
}

void SessionInboxCore::close() {
  closed = true;
  arrived.notify_all();
  room.notify_all();
}

InboxReservation& InboxReservation::operator=(InboxReservation&& other) noexcept {
  if (this != &other) {
    give_back();
    core_ = std::move(other.core_);
  }
  return *this;
}

bool InboxReservation::send(SessionCommand command) {
  auto core = std::exchange(core_, nullptr);
  if (!core) return false;
  --core->reserved;
  if (core->closed) {
    core->room.notify_all();
    return false;
  }
  core->items.push_back(std::move(command));
  core->arrived.notify_all();
  return true;
}

void InboxReservation::give_back() {
  auto core = std::exchange(core_, nullptr);
  if (!core) return;
  --core->reserved;
  core->room.notify_all();
}

boost::asio::awaitable<bool> SessionInboxSender::send(SessionCommand command) const {
  auto core = core_;
  if (!core) co_return false;
  while (!core->closed && !core->has_room()) co_await core->room.wait();
  if (core->closed) co_return false;
  core->items.push_back(std::move(command));
  core->arrived.notify_all();
  co_return true;
}

InboxSend SessionInboxSender::try_send(SessionCommand command) const {
  if (!core_ || core_->closed) return InboxSend::closed;
  if (!core_->has_room()) return InboxSend::full;
  core_->items.push_back(std::move(command));
  core_->arrived.notify_all();
  return InboxSend::sent;
}

bool SessionInboxSender::send_past_limit(SessionCommand command) const {
  if (!core_ || core_->closed) return false;
  core_->items.push_back(std::move(command));
  core_->arrived.notify_all();
  return true;
}

boost::asio::awaitable<std::optional<InboxReservation>> SessionInboxSender::reserve() const {
  auto core = core_;
  if (!core) co_return std::nullopt;
  while (!core->closed && !core->has_room()) co_await core->room.wait();
  if (core->closed) co_return std::nullopt;
  ++core->reserved;
  co_return InboxReservation(core);
}

}  // namespace workspace::host::remote_debug
