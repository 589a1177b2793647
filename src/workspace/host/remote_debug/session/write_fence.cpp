#include "workspace/host/remote_debug/session/write_fence.hpp"

#include <algorithm>
#include <cstring>

#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace workspace::host::remote_debug {

namespace json = boost::json;

namespace {

FenceKey random_key() {
  auto const uuid = platform::crypto::make_uuid_v4();
  FenceKey key{};
  static_assert(sizeof(key) == sizeof(uuid));
  std::memcpy(key.data(), uuid.data(), key.size());
  return key;
}

constexpr std::uint8_t as_byte(TicketState state) { return static_cast<std::uint8_t>(state); }

bool move_state(TicketCell const& cell, TicketState from, TicketState to) {
  auto expected = as_byte(from);
  return cell->compare_exchange_strong(expected, as_byte(to));
}

}  // namespace

std::string unknown_outcome_error(std::string_view operation_id) {
  json::object data;
  data["operationId"] = operation_id;
  data["outcome"] = "unknown";
  data["retryAutomatically"] = false;
  json::object error;
  error["code"] = -32000;
  error["data"] = std::move(data);
  error["message"] = "REMOTE_RUNTIME_OUTCOME_UNKNOWN";
  return "CDP_ERROR:" + platform::json::write_sorted(error);
}

json::object fence_identity(json::value const& caller_identity) {
  static constexpr std::string_view kMembers[] = {"canonicalRoot", "checkoutId",   "connectionGeneration",
                                                  "epoch",         "projectId",    "resourceId"};
  json::object out;
  auto const* object = caller_identity.if_object();
  for (auto name : kMembers) {
    json::value member;
    if (object) {
      if (auto const* found = object->if_contains(name)) member = *found;
    }
    out[name] = std::move(member);
  }
  return out;
}

// ---- guard ----

WriteFenceGuard::WriteFenceGuard(WriteFenceGuard&& other) noexcept
    : fence_(std::move(other.fence_)), token_(other.token_), operation_id_(std::move(other.operation_id_)) {}

WriteFenceGuard& WriteFenceGuard::operator=(WriteFenceGuard&& other) noexcept {
  if (this != &other) {
    release();
    fence_ = std::move(other.fence_);
    token_ = other.token_;
    operation_id_ = std::move(other.operation_id_);
  }
  return *this;
}

void WriteFenceGuard::release() {
  auto fence = std::exchange(fence_, nullptr);
  if (!fence) return;
  std::lock_guard lock(fence->mutex_);
  if (auto* write = fence->matching_locked(token_)) {
    write->done = true;
    fence->settle_locked();
  }
}

std::optional<WriteContext> WriteFenceGuard::context() const {
  if (!fence_) return std::nullopt;
  return WriteContext{fence_, token_, std::nullopt, std::nullopt};
}

// ---- fence ----

std::expected<WriteFenceGuard, std::string> acquire_write_fence(std::shared_ptr<WriteFence> const& fence,
                                                                std::string operation, json::value const& identity) {
  std::lock_guard lock(fence->mutex_);
  if (fence->write_) {
    if (WriteFence::unknown_locked(*fence->write_)) return std::unexpected(unknown_outcome_error(fence->write_->operation_id));
    return std::unexpected(std::string(kRuntimeBusy));
  }
  // Assigned from a value: clang 16 takes the nested type, with its member
  // initialisers, as not default-constructible for optional::emplace().
  fence->write_ = WriteFence::Write{};
  auto& write = *fence->write_;
  write.token = random_key();
  write.operation_id = platform::crypto::uuid_v4();
  write.operation = std::move(operation);
  write.identity = fence_identity(identity);
  return WriteFenceGuard(fence, write.token, write.operation_id);
}

bool WriteFence::unknown_locked(Write const& write) {
  if (write.reason) return true;
  if (write.done && !write.pending.empty()) return true;
  return write.done && write.reload_requested && write.sent > 0 && !write.reload_confirmed;
}

void WriteFence::settle_locked() {
  if (!write_ || !write_->done || !write_->pending.empty() || write_->reason) return;
  if (write_->reload_requested && write_->sent > 0 && !write_->reload_confirmed) return;
  write_.reset();
}

WriteFence::Write* WriteFence::matching_locked(FenceKey const& token) {
  if (!write_ || write_->token != token) return nullptr;
  return &*write_;
}

bool WriteFence::holds_write() const {
  std::lock_guard lock(mutex_);
  return write_.has_value();
}

bool WriteFence::outcome_unknown() const {
  std::lock_guard lock(mutex_);
  return write_ && unknown_locked(*write_);
}

std::optional<std::string> WriteFence::unknown_error() const {
  std::lock_guard lock(mutex_);
  if (!write_ || !unknown_locked(*write_)) return std::nullopt;
  return unknown_outcome_error(write_->operation_id);
}

void WriteFence::reset() {
  std::lock_guard lock(mutex_);
  write_.reset();
}

json::object WriteFence::view() const {
  std::lock_guard lock(mutex_);
  json::object out;
  if (!write_) {
    out["state"] = "idle";
    return out;
  }
  out["generation"] = write_->identity;
  out["operation"] = write_->operation;
  out["operationId"] = write_->operation_id;
  out["pending"] = write_->pending.size();
  out["reason"] = write_->reason ? json::value(*write_->reason) : json::value();
  out["state"] = unknown_locked(*write_) ? "unknown" : "busy";
  return out;
}

std::optional<std::string> WriteFence::operation_id() const {
  std::lock_guard lock(mutex_);
  if (!write_) return std::nullopt;
  return write_->operation_id;
}

void WriteFence::request_reload(WriteContext const& context) {
  std::lock_guard lock(mutex_);
  if (auto* write = matching_locked(context.token)) write->reload_requested = true;
}

void WriteFence::confirm_reload(WriteContext const& context) {
  std::lock_guard lock(mutex_);
  if (auto* write = matching_locked(context.token)) {
    write->reload_confirmed = true;
    settle_locked();
  }
}

// ---- tickets ----

std::optional<FenceTicket> FenceTicket::issue(std::optional<WriteContext> const& context) {
  if (!context || !context->fence) return std::nullopt;
  FenceTicket ticket;
  ticket.fence_ = context->fence;
  ticket.state_ = std::make_shared<std::atomic<std::uint8_t>>(as_byte(TicketState::issued));
  ticket.token_ = context->token;
  ticket.key_ = random_key();
  ticket.first_linked_ = context->first_linked;
  ticket.second_linked_ = context->second_linked;
  return ticket;
}

bool FenceTicket::dispatch() {
  std::lock_guard lock(fence_->mutex_);
  auto const state = static_cast<TicketState>(state_->load());
  if (state != TicketState::issued) return state == TicketState::dispatched;
  auto* write = fence_->matching_locked(token_);
  if (!write) return false;
  // Windows and tools decide how many requests one write sends; the key sets
  // must not grow without limit.
  if (write->pending.size() + write->unknown.size() >= kFenceKeyLimit) return false;
  ++write->sent;
  write->pending.insert(key_);
  state_->store(as_byte(TicketState::dispatched));
  if (second_linked_ && second_linked_->token == write->token &&
      write->pending.size() + write->unknown.size() < kFenceKeyLimit &&
      move_state(second_linked_->state, TicketState::issued, TicketState::dispatched)) {
    ++write->sent;
    write->pending.insert(second_linked_->key);
  }
  return true;
}

bool FenceTicket::settle_self(Ending ending) {
  std::lock_guard lock(fence_->mutex_);
  bool const applied = ending == Ending::confirmed;
  if (ending == Ending::released && state_->load() == as_byte(TicketState::issued)) {
    (void)move_state(state_, TicketState::issued, TicketState::released);
    return false;
  }
  auto* write = fence_->matching_locked(token_);
  if (state_->load() != as_byte(TicketState::dispatched) || !write) return false;
  if (!move_state(state_, TicketState::dispatched, applied ? TicketState::confirmed : TicketState::released)) return false;
  if (ending == Ending::released && write->sent > 0) --write->sent;
  if (ending == Ending::confirmed && write->sent > 0) --write->sent;
  write->pending.erase(key_);
  write->unknown.erase(key_);
  if (write->pending.empty() && write->unknown.empty()) write->reason.reset();
  fence_->settle_locked();
  return true;
}

void FenceTicket::settle_linked(std::optional<LinkedTicket> const& linked, bool applied) {
  if (!linked) return;
  std::lock_guard lock(fence_->mutex_);
  auto* write = fence_->matching_locked(linked->token);
  if (!write || linked->state->load() != as_byte(TicketState::dispatched)) return;
  if (!move_state(linked->state, TicketState::dispatched, applied ? TicketState::confirmed : TicketState::released)) {
    return;
  }
  if (!applied && write->sent > 0) --write->sent;
  write->pending.erase(linked->key);
  if (write->pending.empty() && write->unknown.empty()) write->reason.reset();
  fence_->settle_locked();
}

void FenceTicket::confirm() { (void)settle_self(Ending::confirmed); }

void FenceTicket::confirm_with_linked() {
  if (settle_self(Ending::confirmed)) settle_linked(first_linked_, true);
}

void FenceTicket::release() {
  (void)settle_self(Ending::released);
  settle_linked(second_linked_, false);
}

void FenceTicket::finish_without_reply() { (void)settle_self(Ending::without_reply); }

void FenceTicket::set_unknown(std::string const& reason) {
  std::lock_guard lock(fence_->mutex_);
  auto* write = fence_->matching_locked(token_);
  if (!write || !write->pending.contains(key_) || state_->load() != as_byte(TicketState::dispatched)) return;
  if (!write->reason) write->reason = reason;
  write->pending.erase(key_);
  write->unknown.insert(key_);
  fence_->settle_locked();
}

void FenceTicket::note_reason(std::string const& reason) {
  std::lock_guard lock(fence_->mutex_);
  auto* write = fence_->matching_locked(token_);
  if (!write || !write->pending.contains(key_) || state_->load() != as_byte(TicketState::dispatched)) return;
  if (!write->reason) write->reason = reason;
}

}  // namespace workspace::host::remote_debug
