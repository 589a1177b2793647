#include "workspace/host/remote_debug/frontend_session.hpp"

namespace workspace::host::remote_debug {

boost::asio::awaitable<void> wait_stopped(std::stop_token token) {
  auto stopped = std::make_shared<platform::Latch>();
  // The callback runs at once when the token is stopped already, else on
  // the thread that stops it (the state thread).
  std::stop_callback on_stop(token, [stopped] { stopped->set(); });
  co_await stopped->wait();
}

FrontendBudget::Permits& FrontendBudget::Permits::operator=(Permits&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void FrontendBudget::Permits::release() {
  if (budget_) *budget_ += count_;
  budget_.reset();
  count_ = 0;
}

std::optional<FrontendBudget::Permits> FrontendBudget::try_take(std::uint64_t count) {
  if (count > *available_) return std::nullopt;
  *available_ -= count;
  return Permits(available_, count);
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

boost::asio::awaitable<bool> FrontendInboxSender::send(FrontendCommand command) const {
  auto core = core_;
  if (!core) co_return false;
  while (!core->closed && core->items.size() >= core->capacity) co_await core->room.wait();
  if (core->closed) co_return false;
  core->items.push_back(std::move(command));
  core->arrived.notify_all();
  co_return true;
}

InboxSend FrontendInboxSender::try_send(FrontendCommand command) const {
  if (!core_ || core_->closed) return InboxSend::closed;
  if (core_->items.size() >= core_->capacity) return InboxSend::full;
  core_->items.push_back(std::move(command));
  core_->arrived.notify_all();
  return InboxSend::sent;
}

}  // namespace workspace::host::remote_debug
