// The records every operation-related piece of siteward shares, and the pure
// rules on them: operation kinds and the stop-like subset, scopes and
// resource claims with their covers/overlaps/conflicts tests, the operation
// record with its states and errors, the JSON views callers see (snapshot,
// takeover, coordination, admission), and one project's operation queue.
//
// JSON views are built as boost::json objects and written with their members
// in ascending byte order of their names (see `sorted_json`): readers must
// not depend on member order, and the written bytes stay stable.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async_lock.hpp"
#include "workspace/core/cancellation.hpp"
#include "workspace/protocol/errors.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::core {

//! The ten kinds of the operations route, in declaration order.
inline constexpr std::string_view kOperationKinds[] = {
    "stop.plan",   "compile.start", "compile.stop", "compile.restart", "resource.stop",
    "terminal.stop", "remote.close", "plugin.start", "plugin.stop",     "plugin.restart"};

//! Whether a kind text is one of the six stop-like kinds, which are admitted
//! into mutating projects, ignore unknown outcomes, and clear the unknown
//! records they cover when they succeed.
bool is_stop_like(std::string_view kind);

//! A list of project ids, or "*" for every project.
using OperationScope = std::vector<std::string>;

struct ResourceClaim {
  enum class Variant { all, feature, instance };
  Variant variant = Variant::all;
  protocol::ResourceKind kind = protocol::ResourceKind::compiler;
  std::string instance_id{};

  static ResourceClaim all() { return {}; }
  static ResourceClaim feature(protocol::ResourceKind kind) { return {Variant::feature, kind, {}}; }
  static ResourceClaim instance(protocol::ResourceKind kind, std::string id) {
    return {Variant::instance, kind, std::move(id)};
  }

  //! Whether holding `held` covers `other`.
  static bool covers(ResourceClaim const& held, ResourceClaim const& other);
  //! all < feature < instance; kinds by declaration; instance ids as bytes.
  friend bool operator<(ResourceClaim const& a, ResourceClaim const& b);
  friend bool operator==(ResourceClaim const& a, ResourceClaim const& b);
};

void normalize_resource_claims(std::vector<ResourceClaim>& claims);
bool scopes_overlap(OperationScope const& a, OperationScope const& b);
bool claims_overlap(std::vector<ResourceClaim> const& a, std::vector<ResourceClaim> const& b);
bool operations_conflict(OperationScope const& scope_a, std::vector<ResourceClaim> const& claims_a,
                         OperationScope const& scope_b, std::vector<ResourceClaim> const& claims_b);
bool scope_covers(OperationScope const& held, OperationScope const& requested);
bool claims_cover_all(std::vector<ResourceClaim> const& held, std::vector<ResourceClaim> const& requested);

enum class OperationState { running, succeeded, failed, terminated, result_unknown };
std::string_view to_string(OperationState state);

struct OperationError {
  std::string code{};
  std::string message{};
  static OperationError result_unknown(std::string message) { return {"result_unknown", std::move(message)}; }
  static OperationError operation_failed(std::string message) { return {"operation_failed", std::move(message)}; }
  friend bool operator==(OperationError const&, OperationError const&) = default;
};

//! result_unknown for "outcome_unknown", "transport_unavailable",
//! "event_stream_lost" and codes ending "_unconfirmed" or "_unknown";
//! operation_failed otherwise. The message is the code.
OperationError operation_error_from_code(std::string_view code);

//! What a body reports: a success value or an error.
using OperationOutcome = std::expected<boost::json::value, OperationError>;

//! The failed ends a runner returns, spelled once for every runner file.
namespace outcomes {
inline std::unexpected<OperationError> failed(std::string message) {
  return std::unexpected(OperationError::operation_failed(std::move(message)));
}
inline std::unexpected<OperationError> unknown(std::string message) {
  return std::unexpected(OperationError::result_unknown(std::move(message)));
}
inline std::unexpected<OperationError> from_code(std::string_view code) {
  return std::unexpected(operation_error_from_code(code));
}
}  // namespace outcomes

//! A body's answer as an outcome: a workspace error goes through
//! `operation_error_from_code`; a value with an "error" member is an error
//! of that text (or "outcome_unknown" when it is not a text); any other
//! value is the success value.
OperationOutcome outcome_from_answer(std::expected<boost::json::value, protocol::WorkspaceApiError> const& answer);

struct OperationRecord {
  std::string request_id{};
  OperationScope scope{};
  std::vector<ResourceClaim> resources{};
  std::string kind{};
  std::optional<OperationError> error{};
  std::optional<boost::json::value> result{};
  std::uint64_t sequence = 0;
  bool priority = false;
  bool cancellation_requested = false;
  OperationState state = OperationState::running;
};

//! An owner client as an operation caller: its token and the cancellation of
//! its registration. An operation caller without one is anonymous or
//! automation; both carry no owner.
struct OperationOwner {
  std::string client_token{};
  //! Set when the owner's registration ends.
  std::shared_ptr<platform::Latch> cancellation{};
  bool ended() const { return cancellation && cancellation->is_set(); }
};
using OperationCaller = std::optional<OperationOwner>;

//! A reservation of resources by an owner client.
struct Takeover {
  OperationScope scope{};
  std::vector<ResourceClaim> resources{};
  std::string owner{};
  std::chrono::steady_clock::time_point deadline{};
  std::shared_ptr<platform::Latch> cancellation{};
  bool live(std::chrono::steady_clock::time_point now) const {
    return now < deadline && !(cancellation && cancellation->is_set());
  }
};

struct TakeoverSnapshot {
  OperationScope scope{};
  std::vector<ResourceClaim> resources{};
  bool owned_by_caller = false;
  std::uint64_t remaining_ms = 0;
};
TakeoverSnapshot takeover_snapshot(Takeover const& takeover, OperationCaller const& caller,
                                   std::chrono::steady_clock::time_point now);

struct CoordinationSnapshot {
  OperationScope scope{};
  std::vector<ResourceClaim> resources{};
  std::vector<OperationRecord> active_operations{};
  std::vector<OperationRecord> unknown_operations{};
  std::vector<TakeoverSnapshot> takeovers{};
  bool shutting_down = false;
  bool project_mutating = false;
};

struct Admission {
  bool accepted = false;
  std::optional<OperationRecord> operation{};
  CoordinationSnapshot coordination;
};

// JSON views (members sorted by name when written).
boost::json::value claim_json(ResourceClaim const& claim);
boost::json::value claims_json(std::vector<ResourceClaim> const& claims);
boost::json::value snapshot_json(OperationRecord const& record);
boost::json::value takeover_json(TakeoverSnapshot const& takeover);
boost::json::value coordination_json(CoordinationSnapshot const& view);
boost::json::value admission_json(Admission const& admission);
//! The value with every object's members in ascending byte order, deeply.
boost::json::value sorted_json(boost::json::value const& value);

//! One active operation with the token its body observes.
struct ActiveOperation {
  OperationRecord record{};
  CancellationToken token{};
  //! Sets "cancellationRequested" and cancels the token.
  void request_cancel() {
    record.cancellation_requested = true;
    token.cancel();
  }
};

//! The operations of one project (or the cross-project queue).
struct OperationQueue {
  //! In admission order; a record stays until the retire pass after its outcome.
  std::deque<ActiveOperation> active{};
  //! Ended operations, oldest first, trimmed to the registry's retention.
  std::deque<OperationRecord> finished{};
  //! Copies of result_unknown operations until a covering stop-like success.
  std::deque<OperationRecord> unknown{};
  std::deque<Takeover> takeovers{};
  //! The project changed underneath the daemon; reported as "projectMutating".
  bool mutating = false;
  //! 1 while the desktop front end holds the project for a mutation.
  std::uint8_t desktop_hold = 0;
  //! Nothing is admitted once set (set on a queue already mutating).
  bool closed = false;
};

}  // namespace workspace::core
