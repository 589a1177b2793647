// What a DevTools front end exchanges with the remote-debug session runtime
// that serves its scope: the runtime entry (its bounded command inbox, its
// cancellation signal, its second command sender), the three front-end
// commands, the one-shot attach acknowledgement, and the inbound byte
// budget whose permits travel with each forwarded text.
//
// The session runtime itself is not built yet (nothing fills
// `RemoteDebugControl::find_scope_runtime` yet); until then no entry
// exists and the DevTools bridge is exercised against an in-process
// session in the tests. Everything runs on the daemon's one
// state thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>

#include "platform/async_lock.hpp"
#include "workspace/host/remote_debug/transport_queue.hpp"

namespace workspace::host::remote_debug {

//! Ends once `token` is stopped (at once when it is); cancellable.
boost::asio::awaitable<void> wait_stopped(std::stop_token token);

//! Bytes of one front end's texts handed to the session and not yet dealt
//! with. Permits are taken without waiting and given back by whoever holds
//! them (the session, once it has dealt with the text).
class FrontendBudget {
 public:
  class Permits {
   public:
    Permits() = default;
    Permits(Permits&& other) noexcept
        : budget_(std::move(other.budget_)), count_(std::exchange(other.count_, 0)) {}
    Permits& operator=(Permits&& other) noexcept;
    Permits(Permits const&) = delete;
    Permits& operator=(Permits const&) = delete;
    ~Permits() { release(); }
    void release();
    std::uint64_t count() const { return count_; }

   private:
    friend class FrontendBudget;
    Permits(std::shared_ptr<std::uint64_t> budget, std::uint64_t count) : budget_(std::move(budget)), count_(count) {}
    std::shared_ptr<std::uint64_t> budget_;
    std::uint64_t count_ = 0;
  };

  explicit FrontendBudget(std::uint64_t permits) : available_(std::make_shared<std::uint64_t>(permits)) {}
  //! `count` permits, or none when fewer are free.
  std::optional<Permits> try_take(std::uint64_t count);
  std::uint64_t available() const { return *available_; }

 private:
  std::shared_ptr<std::uint64_t> available_;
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

struct AttachFrontend {
  std::uint64_t frontend_id = 0;
  TransportQueueSender outbound;
  //! The front end's own signal, a child of the entry's.
  std::stop_source cancel;
  AttachAckSender ack;
};

struct FrontendMessage {
  std::uint64_t frontend_id = 0;
  std::string text;
  FrontendBudget::Permits permits;
};

struct DetachFrontend {
  std::uint64_t frontend_id = 0;
  //! "socket_closed", "peer_cancelled", "write_failed" or "write_timeout".
  std::string reason;
};

using FrontendCommand = std::variant<AttachFrontend, FrontendMessage, DetachFrontend>;

inline constexpr std::size_t kFrontendInboxLimit = 256;

struct FrontendInboxCore {
  std::size_t capacity = kFrontendInboxLimit;
  std::deque<FrontendCommand> items;
  //! Set once the session stopped receiving; every send is refused then.
  bool closed = false;
  platform::WakeAllNotifier arrived;
  platform::WakeAllNotifier room;
};

enum class InboxSend { sent, full, closed };

//! The sending side of a session's bounded command inbox.
class FrontendInboxSender {
 public:
  FrontendInboxSender() = default;
  explicit FrontendInboxSender(std::shared_ptr<FrontendInboxCore> core) : core_(std::move(core)) {}
  //! Waits for room; false when the inbox is closed (or there is none).
  boost::asio::awaitable<bool> send(FrontendCommand command) const;
  InboxSend try_send(FrontendCommand command) const;
  //! Whether the session still receives.
  bool receiving() const { return core_ && !core_->closed; }

 private:
  std::shared_ptr<FrontendInboxCore> core_;
};

//! The session runtime's entry for one scope.
struct SessionRuntimeEntry {
  FrontendInboxSender commands;
  //! The parent of every front-end signal handed out through this entry.
  std::stop_source cancel;
  FrontendInboxSender second;
};

}  // namespace workspace::host::remote_debug
