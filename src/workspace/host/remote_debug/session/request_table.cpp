#include "workspace/host/remote_debug/session/request_table.hpp"

#include <cstring>

#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace workspace::host::remote_debug {

namespace asio = boost::asio;

std::optional<RequestFingerprint> debug_request_fingerprint(boost::json::value const& args) {
  std::string text;
  try {
    text = platform::json::write_sorted(args);
  } catch (...) {
    return std::nullopt;
  }
  auto const digest = platform::crypto::sha256(text);
  RequestFingerprint out{};
  static_assert(sizeof(out) == sizeof(digest));
  std::memcpy(out.data(), digest.data(), out.size());
  return out;
}

WaiterPublisher::WaiterPublisher(std::shared_ptr<RequestWaiter> waiter) : waiter_(std::move(waiter)) {
  if (waiter_) ++waiter_->publishers;
}

WaiterPublisher& WaiterPublisher::operator=(WaiterPublisher&& other) noexcept {
  if (this != &other) {
    drop();
    waiter_ = std::move(other.waiter_);
  }
  return *this;
}

void WaiterPublisher::publish(DebugOutcome const& outcome) {
  if (!waiter_) return;
  if (!waiter_->outcome) waiter_->outcome = outcome;
  waiter_->published.notify_all();
}

void WaiterPublisher::drop() {
  auto waiter = std::exchange(waiter_, nullptr);
  if (!waiter) return;
  if (waiter->publishers > 0) --waiter->publishers;
  waiter->published.notify_all();
}

asio::awaitable<DebugOutcome> join_request(std::shared_ptr<RequestWaiter> waiter) {
  for (;;) {
    if (waiter->outcome) co_return *waiter->outcome;
    if (waiter->publishers == 0) co_return std::unexpected(std::string(kDebugRequestAborted));
    co_await waiter->published.wait();
  }
}

std::expected<DebugRequestTable::Lookup, std::string> DebugRequestTable::lookup(
    std::string const& request_id, std::string_view kind, RequestFingerprint const& fingerprint) const {
  if (auto it = completed_.find(request_id); it != completed_.end()) {
    if (it->second.kind != kind || it->second.fingerprint != fingerprint) {
      return std::unexpected(std::string(kDebugRequestIdConflict));
    }
    return Lookup(it->second.outcome);
  }
  if (auto it = running_.find(request_id); it != running_.end()) {
    if (it->second.kind != kind || it->second.fingerprint != fingerprint) {
      return std::unexpected(std::string(kDebugRequestIdConflict));
    }
    return Lookup(it->second.publisher.waiter());
  }
  return Lookup(NotFound{});
}

std::expected<DebugRequestTable::Registered, std::string> DebugRequestTable::lookup_or_register(
    std::string const& request_id, std::string_view kind, RequestFingerprint const& fingerprint) {
  auto found = lookup(request_id, kind, fingerprint);
  if (!found) return std::unexpected(found.error());
  if (auto* stored = std::get_if<DebugOutcome>(&*found)) return Registered(*stored);
  if (auto* waiter = std::get_if<std::shared_ptr<RequestWaiter>>(&*found)) return Registered(*waiter);
  if (running_.size() >= kRunningLimit) return std::unexpected(std::string(kDebugRequestLimit));
  ++sequence_;
  if (sequence_ == 0) ++sequence_;
  auto waiter = std::make_shared<RequestWaiter>();
  running_.emplace(request_id, Running{std::string(kind), fingerprint, WaiterPublisher(waiter)});
  return Registered(Registration{waiter, sequence_});
}

void DebugRequestTable::record(std::string const& request_id, DebugOutcome const& outcome, bool trim) {
  auto it = running_.find(request_id);
  if (it == running_.end()) return;
  auto entry = std::move(it->second);
  running_.erase(it);
  entry.publisher.publish(outcome);
  completed_.insert_or_assign(request_id, Completed{std::move(entry.kind), entry.fingerprint, outcome});
  order_.push_back(request_id);
  if (!trim) return;
  while (order_.size() > kCompletedLimit) {
    // An id is in the order once: it registers again only after it left the
    // completed map.
    completed_.erase(order_.front());
    order_.pop_front();
  }
}

void DebugRequestTable::complete(std::string const& request_id, DebugOutcome const& outcome) {
  record(request_id, outcome, true);
}

void DebugRequestTable::complete_untrimmed(std::string const& request_id, DebugOutcome const& outcome) {
  record(request_id, outcome, false);
}

}  // namespace workspace::host::remote_debug
