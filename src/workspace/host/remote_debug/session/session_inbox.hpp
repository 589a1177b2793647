// The one way into a live remote-debug session: its bounded inbox of
// `SessionCommand`s. Transports report their links and frames through it,
// the LAN and DevTools sockets attach their peers, host-request tasks
// report their answers, and the session control sends its calls. One
// channel keeps the strict arrival order the session relies on.
//
// Also here: what a DevTools front end hands the session (its byte budget,
// the one-shot attach acknowledgement, its three commands), the one-shot
// reply of a control call, and the runtime entry through which front ends
// reach the session of their scope.
//
// Everything runs on the daemon's one state thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>

#include "platform/async_lock.hpp"
#include "remote_debug_core/cdp_json.hpp"
#include "workspace/host/remote_debug/session/transport_queue.hpp"
#include "workspace/host/remote_debug/session/write_fence.hpp"

namespace workspace::host::remote_debug {

//! Commands a session's inbox holds.
inline constexpr std::size_t kSessionInboxLimit = 256;

//! Ends once `token` is stopped (at once when it is); cancellable.
boost::asio::awaitable<void> wait_stopped(std::stop_token token);

//! Bytes of one peer's texts handed to the session and not yet dealt with:
//! the n-permit hold of a counting semaphore, one budget type for the
//! DevTools front ends and the phone links. Permits are taken without
//! waiting (or, by links that may wait, through `semaphore()`) and given
//! back by whoever holds them (the session, once it has dealt with the text).
class FrontendBudget {
 public:
  using Permits = platform::AsyncSemaphore::Permits;

  //! At most the semaphore's largest count.
  explicit FrontendBudget(std::uint32_t permits) : semaphore_(permits) {}
  //! `count` permits, or none when fewer are free (or the budget is closed);
  //! an empty text takes an empty hold.
  std::optional<Permits> try_take(std::uint64_t count);
  std::uint64_t available() const { return semaphore_.available(); }
  platform::AsyncSemaphore& semaphore() { return semaphore_; }

 private:
  platform::AsyncSemaphore semaphore_;
};

//! The session's answer to an attach: nothing for success, else its error
//! text. A sender dropped without answering counts as a refusal.
struct AttachAckState {
  std::optional<std::optional<std::string>> answer;
  bool dropped = false;
  platform::Latch settled;
};

class AttachAckSender {
 public:
  explicit AttachAckSender(std::shared_ptr<AttachAckState> state) : state_(std::move(state)) {}
  AttachAckSender(AttachAckSender&& other) noexcept : state_(std::move(other.state_)) {}
  AttachAckSender& operator=(AttachAckSender&&) = delete;
  AttachAckSender(AttachAckSender const&) = delete;
  AttachAckSender& operator=(AttachAckSender const&) = delete;
  ~AttachAckSender();
  void accept() { answer(std::nullopt); }
  void refuse(std::string error) { answer(std::move(error)); }

 private:
  void answer(std::optional<std::string> error);
  std::shared_ptr<AttachAckState> state_;
};

//! The state of a one-shot reply. The receiver's side marks itself gone, so
//! the session can tell a caller that left from one that still waits.
template <class T>
struct ReplyState {
  std::optional<T> value;
  bool dropped = false;
  bool receiver_gone = false;
  platform::Latch settled;
};

template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<ReplyState<T>> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&& other) noexcept : state_(std::move(other.state_)) {}
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ReplySender(ReplySender const&) = delete;
  ReplySender& operator=(ReplySender const&) = delete;
  ~ReplySender() { drop(); }
  //! Answers once; later answers do nothing.
  void send(T value) {
    if (!state_ || state_->settled.is_set()) return;
    state_->value.emplace(std::move(value));
    state_->settled.set();
    state_.reset();
  }
  //! Whether someone still waits for the answer.
  bool waiting() const { return state_ && !state_->receiver_gone && !state_->settled.is_set(); }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  void drop() {
    if (!state_ || state_->settled.is_set()) return;
    state_->dropped = true;
    state_->settled.set();
    state_.reset();
  }
  std::shared_ptr<ReplyState<T>> state_;
};

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<ReplyState<T>> state) : state_(std::move(state)) {}
  ReplyReceiver(ReplyReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  ReplyReceiver& operator=(ReplyReceiver&&) = delete;
  ReplyReceiver(ReplyReceiver const&) = delete;
  ReplyReceiver& operator=(ReplyReceiver const&) = delete;
  ~ReplyReceiver() {
    if (state_) state_->receiver_gone = true;
  }
  //! The answer; none when the sender was dropped without one.
  boost::asio::awaitable<std::optional<T>> wait() {
    auto state = state_;
    co_await state->settled.wait();
    co_return state->value;
  }
  //! The answer, taken out; none when the sender was dropped without one or
  //! `stop` fired first (the answer is then given up). One wait for both,
  //! so a caller that would race the reply against `stop` needs no race.
  boost::asio::awaitable<std::optional<T>> wait_unless(std::stop_token stop) {
    auto state = state_;
    while (!state->settled.is_set() && !stop.stop_requested()) {
      auto waiting = platform::WakeAllNotifier::wait_any({&state->settled.notifier()}, stop);
      if (co_await std::move(waiting) == platform::WakeEnd::cancelled) {
        // Cancelled by the caller's caller: end as every Asio wait does.
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
    }
    if (!state->settled.is_set()) co_return std::nullopt;
    co_return std::move(state->value);
  }
  bool settled() const { return state_->settled.is_set(); }
  std::optional<T> const& value() const { return state_->value; }

 private:
  std::shared_ptr<ReplyState<T>> state_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply() {
  auto state = std::make_shared<ReplyState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

//! A control call's answer: a JSON value or an error code text.
using ControlAnswer = std::expected<boost::json::value, std::string>;
//! A JSON-RPC answer: the result, or the error object.
using RpcAnswer = std::expected<boost::json::value, boost::json::value>;

using remote_debug_core::CdpJson;
using SteadyTime = std::chrono::steady_clock::time_point;

// ---- the seventeen commands, in their order ------------------------------------------

struct TransportConnected {
  std::uint64_t attempt = 0;
};
struct TransportDisconnected {
  std::uint64_t generation = 0;
  std::string reason;
};
struct TransportReconnecting {
  std::uint64_t generation = 0;
};
struct AccessoryCreditHolder;

//! One text of the app's link, with the permits of its bytes.
struct AppFrame {
  std::uint64_t link_id = 0;
  std::string text;
  FrontendBudget::Permits permits;
  SteadyTime enqueued_at{};
  //! An accessory link's chunk the text came in: released once the text was
  //! handled or dropped, so the helper gets its credit back.
  std::shared_ptr<AccessoryCreditHolder> peer{};
};
struct AppLinkAttach {
  std::uint64_t link_id = 0;
  AttachAckSender ack;
  TransportQueueSender outbound;
};
struct AppLinkClosed {
  std::uint64_t link_id = 0;
};
//! `FrontendAttach`: the front end's queue, its own signal (a child of the
//! entry's) and the acknowledgement.
struct AttachFrontend {
  std::uint64_t frontend_id = 0;
  TransportQueueSender outbound;
  std::stop_source cancel;
  AttachAckSender ack;
  std::optional<std::string> diagnostic_id;
};
//! `FrontendFrame`.
struct FrontendMessage {
  std::uint64_t frontend_id = 0;
  std::string text;
  FrontendBudget::Permits permits;
  SteadyTime enqueued_at{};
};
//! `FrontendClosed`.
struct DetachFrontend {
  std::uint64_t frontend_id = 0;
  //! "socket_closed", "peer_cancelled", "write_failed" or "write_timeout".
  std::string reason;
};
using FrontendAttach = AttachFrontend;
using FrontendFrame = FrontendMessage;
using FrontendClosed = DetachFrontend;

struct HostRequestComplete {
  //! The engine session the request was made in.
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;
  std::expected<CdpJson, std::string> outcome;
  CdpJson request_id;
  SteadyTime started_at{};
  std::string method;
};
struct UsbHttpForwardReady {
  std::uint64_t generation = 0;
  std::uint64_t engine_session = 0;
  std::expected<CdpJson, std::string> outcome;
};
//! A chunk of an accessory resource stream.
struct ResourceChunk {
  //! The app's push-stream id (32 hexadecimal characters).
  std::string stream_id;
  std::uint64_t seq = 0;
  std::string data;
};
struct AppRequest {
  std::stop_token token;
  std::variant<CdpJson, ResourceChunk> payload;
};
struct ControlCall {
  ReplySender<ControlAnswer> reply;
  std::optional<FenceTicket> ticket;
  boost::json::value params;
  std::optional<std::string> expected_generation;
  std::string method;
};
//! A reload's package release reporting back; the reload's ticket stays
//! with its in-flight entry, so that whatever ends that entry releases it.
//! `serial` names that entry: a report acts on no other reload's.
struct RelaunchRequest {
  std::uint64_t engine_session = 0;
  std::optional<std::string> failure;
  std::uint64_t serial = 0;
};
struct RuntimeQuery {
  ReplySender<ControlAnswer> reply;
  std::optional<std::string> target;
  std::string method;
};
struct ControlRequest {
  ReplySender<RpcAnswer> reply;
  std::optional<FenceTicket> ticket;
  boost::json::value params;
  std::string method;
  std::string target;
  std::optional<std::string> session_id;
  //! How long the app gets to answer (automation clamps it to 1 ms .. 60 s).
  std::uint64_t timeout_ms = 60000;
};
struct CloseRequested {
  std::string reason;
};

using SessionCommand =
    std::variant<TransportConnected, TransportDisconnected, TransportReconnecting, AppFrame, AppLinkAttach,
                 AppLinkClosed, AttachFrontend, FrontendMessage, DetachFrontend, HostRequestComplete,
                 UsbHttpForwardReady, AppRequest, ControlCall, RelaunchRequest, RuntimeQuery, ControlRequest,
                 CloseRequested>;
//! What the DevTools bridge sends: three of the commands.
using FrontendCommand = SessionCommand;

struct SessionInboxCore {
  std::size_t capacity = kSessionInboxLimit;
  std::deque<SessionCommand> items;
  //! Places promised to senders that are still checking.
  std::size_t reserved = 0;
  //! Set once the session stopped receiving; every send is refused then.
  bool closed = false;
  platform::WakeAllNotifier arrived;
  platform::WakeAllNotifier room;

  bool has_room() const { return items.size() + reserved < capacity; }
  //! Without waiting; false when full or closed.
  bool try_push(SessionCommand command);
  //! The oldest command; none when empty. Wakes one waiting sender.
  std::optional<SessionCommand> pop();
  //! Refuses every later send and wakes every waiter.
  void close();
};
using FrontendInboxCore = SessionInboxCore;

enum class InboxSend { sent, full, closed };

class SessionInboxSender;

//! A place held in the inbox; given back unless used.
class InboxReservation {
 public:
  InboxReservation() = default;
  InboxReservation(InboxReservation&& other) noexcept : core_(std::move(other.core_)) {}
  InboxReservation& operator=(InboxReservation&& other) noexcept;
  InboxReservation(InboxReservation const&) = delete;
  InboxReservation& operator=(InboxReservation const&) = delete;
  ~InboxReservation() { give_back(); }
  //! Puts the command into the held place; false when the inbox closed
  //! meanwhile (the command is then lost to the sender, as with a closed
  //! send).
  bool send(SessionCommand command);
  void give_back();
  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend class SessionInboxSender;
  explicit InboxReservation(std::shared_ptr<SessionInboxCore> core) : core_(std::move(core)) {}
  std::shared_ptr<SessionInboxCore> core_;
};

//! The sending side of a session's inbox.
class SessionInboxSender {
 public:
  SessionInboxSender() = default;
  explicit SessionInboxSender(std::shared_ptr<SessionInboxCore> core) : core_(std::move(core)) {}
  //! Waits for room; false when the inbox is closed (or there is none).
  boost::asio::awaitable<bool> send(SessionCommand command) const;
  InboxSend try_send(SessionCommand command) const;
  //! Queues without waiting, past the limit when full; false when closed.
  //! Only for a sender whose own bounded queue is filled by the session's
  //! handling of its commands, so that a wait for room here could never
  //! end (the accessory resource relay).
  bool send_past_limit(SessionCommand command) const;
  //! Waits for a place and holds it; none when the inbox is closed.
  boost::asio::awaitable<std::optional<InboxReservation>> reserve() const;
  //! Whether the session still receives.
  bool receiving() const { return core_ && !core_->closed; }
  std::shared_ptr<SessionInboxCore> const& core() const { return core_; }

 private:
  std::shared_ptr<SessionInboxCore> core_;
};
using FrontendInboxSender = SessionInboxSender;

//! The session runtime's entry for one scope.
struct SessionRuntimeEntry {
  SessionInboxSender commands;
  //! The parent of every front-end signal handed out through this entry.
  std::stop_source cancel;
  SessionInboxSender second;
};

}  // namespace workspace::host::remote_debug
