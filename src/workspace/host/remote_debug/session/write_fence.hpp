// The write fence of one remote runtime: at most one mutation of a phone's
// runtime at a time, and no new one while the effect of the previous one is
// unknown (a call sent without a reply, an opened effect, a requested reload
// never observed, or a recorded reason for doubt).
//
// A write is taken with `acquire_write_fence` and gives a guard; releasing
// the guard marks the write done, and the fence becomes idle once nothing of
// it stays open. Every request sent under a write carries a `FenceTicket`,
// which records in the fence that the request went out and how it ended.
// The ticket is also the "pending call" of the DevTools path: create =
// `issue`, register as sent = `dispatch`, finish after a reply = `confirm`,
// finish without a reply = `finish_without_reply`, record a reason =
// `note_reason`, declare unconfirmed = `set_unknown`; a dispatched ticket
// that is released never reached the app and is no longer counted as sent.
//
// Bounded: one write holds at most `kFenceKeyLimit` dispatched and unknown
// request keys together; a dispatch beyond answers false and the caller must
// not send its request.
//
// The fence's fields sit behind a standard mutex held only for a few field
// reads and writes, never across a wait.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace workspace::host::remote_debug {

using FenceKey = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kFenceKeyLimit = 1024;
inline constexpr std::string_view kRuntimeBusy = "RUNTIME_BUSY";

//! "CDP_ERROR:" and the DevTools error object of a write whose outcome is
//! unknown, members in ascending key order.
std::string unknown_outcome_error(std::string_view operation_id);

//! The six members of a fence identity, each the caller's value or null.
boost::json::object fence_identity(boost::json::value const& caller_identity);

//! Ticket states.
enum class TicketState : std::uint8_t { issued = 0, dispatched = 1, released = 2, confirmed = 3 };
using TicketCell = std::shared_ptr<std::atomic<std::uint8_t>>;

//! A ticket linked to the write's operation context (gestures tie an
//! undoing call to the effect it undoes).
struct LinkedTicket {
  TicketCell state;
  FenceKey token{};
  FenceKey key{};
};

class WriteFence;

//! What a task carries while it runs inside a write.
struct WriteContext {
  std::shared_ptr<WriteFence> fence;
  FenceKey token{};
  std::optional<LinkedTicket> first_linked;
  std::optional<LinkedTicket> second_linked;
};

//! The hold of one write; releasing it (or dropping it) marks the write done.
class WriteFenceGuard {
 public:
  WriteFenceGuard() = default;
  WriteFenceGuard(std::shared_ptr<WriteFence> fence, FenceKey token, std::string operation_id)
      : fence_(std::move(fence)), token_(token), operation_id_(std::move(operation_id)) {}
  WriteFenceGuard(WriteFenceGuard&& other) noexcept;
  WriteFenceGuard& operator=(WriteFenceGuard&& other) noexcept;
  WriteFenceGuard(WriteFenceGuard const&) = delete;
  WriteFenceGuard& operator=(WriteFenceGuard const&) = delete;
  ~WriteFenceGuard() { release(); }

  //! Sets the write done and settles, when the fence still holds this write.
  void release();
  bool held() const { return fence_ != nullptr; }
  std::string const& operation_id() const { return operation_id_; }
  //! The context for calls made inside this write; none once released.
  std::optional<WriteContext> context() const;

 private:
  std::shared_ptr<WriteFence> fence_;
  FenceKey token_{};
  std::string operation_id_;
};

class WriteFence {
 public:
  //! Takes the fence for `operation` with the caller's identity object:
  //! "RUNTIME_BUSY", or the unknown-outcome text.
  friend std::expected<WriteFenceGuard, std::string> acquire_write_fence(std::shared_ptr<WriteFence> const& fence,
                                                                         std::string operation,
                                                                         boost::json::value const& identity);

  //! Whether a write is held at all.
  bool holds_write() const;
  //! Whether the held write's outcome is unknown (false when idle).
  bool outcome_unknown() const;
  //! The unknown-outcome text when the held write's outcome is unknown.
  std::optional<std::string> unknown_error() const;
  //! Drops the held write whatever its state; its guard's later release
  //! changes nothing.
  void reset();
  //! {"state":"idle"} or the held write's view.
  boost::json::object view() const;
  //! The held write's operation id, if any.
  std::optional<std::string> operation_id() const;

  //! Reload flags of the write that `context` belongs to.
  void request_reload(WriteContext const& context);
  void confirm_reload(WriteContext const& context);

 private:
  friend class WriteFenceGuard;
  friend class FenceTicket;

  struct Write {
    std::string operation;
    std::optional<std::string> reason;
    boost::json::object identity;
    std::set<FenceKey> pending;
    std::set<FenceKey> unknown;
    FenceKey token{};
    std::string operation_id;
    std::uint64_t sent = 0;
    bool done = false;
    bool reload_requested = false;
    bool reload_confirmed = false;
  };

  static bool unknown_locked(Write const& write);
  //! Removes the write once it is done and nothing of it stays open.
  void settle_locked();
  Write* matching_locked(FenceKey const& token);

  mutable std::mutex mutex_;
  std::optional<Write> write_;
};

std::expected<WriteFenceGuard, std::string> acquire_write_fence(std::shared_ptr<WriteFence> const& fence,
                                                                std::string operation,
                                                                boost::json::value const& identity);

//! One request made inside a write. Dropping it changes nothing in the fence.
class FenceTicket {
 public:
  //! A ticket for the write of `context`; none outside a write.
  static std::optional<FenceTicket> issue(std::optional<WriteContext> const& context);

  //! Registers the request as handed to the session; false when the write
  //! has ended, the ticket was released or confirmed, or the write already
  //! holds `kFenceKeyLimit` open keys.
  bool dispatch();
  //! The request took effect (a reply arrived).
  void confirm();
  //! As `confirm`, then the first linked ticket too.
  void confirm_with_linked();
  //! The request never reached the app; the second linked ticket too.
  void release();
  //! An opened effect was undone: it leaves the write without changing the
  //! sent count.
  void finish_without_reply();
  //! The request may or may not have taken effect.
  void set_unknown(std::string const& reason);
  //! Records a reason; the request stays open.
  void note_reason(std::string const& reason);

  //! This ticket as a link of another request's context: dispatched with
  //! it (second link), or confirmed by its reply (first link).
  LinkedTicket as_linked() const { return LinkedTicket{state_, token_, key_}; }
  TicketState state() const { return static_cast<TicketState>(state_->load()); }
  FenceKey const& key() const { return key_; }

 private:
  enum class Ending { confirmed, released, without_reply };
  bool settle_self(Ending ending);
  void settle_linked(std::optional<LinkedTicket> const& linked, bool applied);

  std::shared_ptr<WriteFence> fence_;
  TicketCell state_;
  FenceKey token_{};
  FenceKey key_{};
  std::optional<LinkedTicket> first_linked_;
  std::optional<LinkedTicket> second_linked_;
};

}  // namespace workspace::host::remote_debug
