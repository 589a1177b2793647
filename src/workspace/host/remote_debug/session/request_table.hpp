// The debug request table of one runtime record: every caller-chosen
// request id runs at most once per runtime. A repeated request with the same
// kind and arguments gets the first one's outcome (or waits for it while it
// runs); the same id with another kind or other arguments is refused.
//
// Bounded on every path: at most `kRunningLimit` requests run and at most
// `kCompletedLimit` outcomes are kept (oldest forgotten first), so nothing a
// window or tool sends grows the table without limit.
//
// The table has no lock of its own; the record that owns it serialises its
// calls (all on the daemon's state thread, none suspending).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "platform/async_lock.hpp"

namespace workspace::host::remote_debug {

//! The answer of a debug command or query: a JSON value or an error text.
using DebugOutcome = std::expected<boost::json::value, std::string>;

using RequestFingerprint = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kRunningLimit = 32;
inline constexpr std::size_t kCompletedLimit = 256;

inline constexpr std::string_view kDebugRequestIdConflict = "DEBUG_REQUEST_ID_CONFLICT";
inline constexpr std::string_view kDebugRequestLimit = "DEBUG_REQUEST_LIMIT";
inline constexpr std::string_view kDebugRequestAborted = "DEBUG_REQUEST_ABORTED";

//! SHA-256 of the compact argument array with object members in byte order
//! of their keys; none when the value cannot be written as JSON.
std::optional<RequestFingerprint> debug_request_fingerprint(boost::json::value const& args);

//! The shared cell between one running request and its joiners.
struct RequestWaiter {
  std::optional<DebugOutcome> outcome;
  //! Publishers alive: when the last goes without an outcome, joiners get
  //! "DEBUG_REQUEST_ABORTED".
  std::size_t publishers = 0;
  platform::WakeAllNotifier published;
};

//! The publishing side held by a running request; dropping it without
//! publishing aborts the joiners.
class WaiterPublisher {
 public:
  WaiterPublisher() = default;
  explicit WaiterPublisher(std::shared_ptr<RequestWaiter> waiter);
  WaiterPublisher(WaiterPublisher&& other) noexcept : waiter_(std::move(other.waiter_)) {}
  WaiterPublisher& operator=(WaiterPublisher&& other) noexcept;
  WaiterPublisher(WaiterPublisher const&) = delete;
  WaiterPublisher& operator=(WaiterPublisher const&) = delete;
  ~WaiterPublisher() { drop(); }
  void publish(DebugOutcome const& outcome);
  void drop();
  std::shared_ptr<RequestWaiter> const& waiter() const { return waiter_; }

 private:
  std::shared_ptr<RequestWaiter> waiter_;
};

//! Waits for the outcome of a running request: the published outcome, or
//! "DEBUG_REQUEST_ABORTED" once every publisher is gone without one.
boost::asio::awaitable<DebugOutcome> join_request(std::shared_ptr<RequestWaiter> waiter);

//! A new registration: the waiter to join and its sequence number (>= 1).
struct Registration {
  std::shared_ptr<RequestWaiter> waiter;
  std::uint64_t sequence = 0;
};

class DebugRequestTable {
 public:
  struct NotFound {};
  //! A stored outcome, a waiter to join, or not found; errors are texts.
  using Lookup = std::variant<NotFound, DebugOutcome, std::shared_ptr<RequestWaiter>>;
  using Registered = std::variant<DebugOutcome, std::shared_ptr<RequestWaiter>, Registration>;

  std::expected<Lookup, std::string> lookup(std::string const& request_id, std::string_view kind,
                                            RequestFingerprint const& fingerprint) const;
  //! The lookup and, when nothing is found, a registration (or
  //! "DEBUG_REQUEST_LIMIT").
  std::expected<Registered, std::string> lookup_or_register(std::string const& request_id, std::string_view kind,
                                                            RequestFingerprint const& fingerprint);
  //! Publishes `outcome` to the running request's joiners, keeps it, and
  //! trims the kept outcomes; nothing happens when the id is not running.
  void complete(std::string const& request_id, DebugOutcome const& outcome);
  //! As `complete`, without trimming (a stop between registration and spawn).
  void complete_untrimmed(std::string const& request_id, DebugOutcome const& outcome);

  std::size_t running() const { return running_.size(); }
  std::size_t completed() const { return completed_.size(); }

 private:
  struct Running {
    std::string kind;
    RequestFingerprint fingerprint{};
    WaiterPublisher publisher;
  };
  struct Completed {
    std::string kind;
    RequestFingerprint fingerprint{};
    DebugOutcome outcome;
  };
  void record(std::string const& request_id, DebugOutcome const& outcome, bool trim);

  std::unordered_map<std::string, Running> running_;
  std::unordered_map<std::string, Completed> completed_;
  std::deque<std::string> order_;
  std::uint64_t sequence_ = 0;
};

}  // namespace workspace::host::remote_debug
