// What the opencode server reports while a turn runs, turned into the
// provider-neutral events of one native session: the event stream's body
// cut into JSON events, the duplicate and session filters, the rewriting of
// server events into the run-line objects that `translate_opencode_run_line`
// reads, forms as questions, permissions answered from the session's mode,
// and the execution ends that a quiet reconciliation confirms. Pure: the
// requests that events call for are handed back to the caller to send.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/adapter/stream_json/opencode_lines.hpp"
#include "agent/protocol/adapter_error.hpp"
#include "agent/protocol/event.hpp"
#include "agent/protocol/records.hpp"
#include "agent/protocol/run_event.hpp"
#include "platform/net/sse_cut.hpp"
#include "platform/string_hash.hpp"

namespace agent::adapter {

//! Bytes waiting in the event stream without a complete event.
inline constexpr std::size_t kOpencodeEventBytes = 1'048'576;
//! Event ids remembered for the duplicate filter.
inline constexpr std::size_t kOpencodeSeenIds = 8192;

//! Cuts the body of GET "/api/event" into events: each item a JSON value, or
//! the error after which nothing follows ("frame_too_large",
//! "invalid_opencode_event", "opencode_event_stream_closed"; phase "steer").
class OpencodeEventCutter {
 public:
  //! Appends a piece of the body and adds what it completes to `out`; true
  //! once an error ended the stream (later pieces are ignored).
  bool feed(std::string_view piece, std::vector<protocol::AdapterResult<boost::json::value>>& out);
  //! The end of the body: the closing error.
  protocol::AdapterError end();
  bool ended() const { return ended_; }

 private:
  platform::net::SseBlockCutter cutter_{kOpencodeEventBytes};
  //! Where an event of several data lines is joined.
  std::string scratch_;
  bool ended_ = false;
};

//! A request an event calls for, sent by the caller in order; its answer
//! is ignored.
struct OpencodeAction {
  std::string method;
  std::string path;
  std::optional<std::string> body;
  friend bool operator==(OpencodeAction const&, OpencodeAction const&) = default;
};

//! How the turn ended, once it has.
enum class OpencodeOutcome { undecided, completed, failed, interrupted, deadline_passed, error };

struct OpencodeRecordedEnd {
  std::string type;
  std::uint64_t created = 0;
};

//! The translation state of one turn.
struct OpencodeTurn {
  std::string session_id;
  //! Permissions are allowed once ("auto" mode) or refused.
  bool allow_permissions = false;
  std::deque<protocol::EventData> pending;
  platform::StringSet seen;
  std::deque<std::string> seen_order;
  std::map<std::string, boost::json::value, std::less<>> tool_calls;
  OpencodeRunState run_state;
  std::optional<OpencodeRecordedEnd> recorded_end;
  bool turn_started = false;
  OpencodeOutcome outcome = OpencodeOutcome::undecided;
  //! Stored with an interrupted or failed execution end, or the error that
  //! decided the outcome.
  std::optional<protocol::AdapterError> outcome_error;
  //! The server event the latest events came from.
  std::optional<boost::json::value> native_payload;
  //! The forms waiting for an answer: form id to its fields.
  std::map<std::string, std::vector<protocol::QuestionField>, std::less<>> pending_forms;

  explicit OpencodeTurn(std::string session) : session_id(std::move(session)) {
    // The session's binding is announced by the session itself.
    run_state.native_session_id = session_id;
  }
  bool decided() const { return outcome != OpencodeOutcome::undecided; }
  void decide(OpencodeOutcome decided_outcome, std::optional<protocol::AdapterError> error = std::nullopt) {
    outcome = decided_outcome;
    outcome_error = std::move(error);
  }
};

//! Processes one server event: queues its events on the turn, records an
//! execution end, or decides the outcome; gives the requests it calls for.
//! The event is kept as the native payload of the events it gives.
std::vector<OpencodeAction> process_opencode_event(OpencodeTurn& turn, boost::json::value event);

//! The three reads of a reconciliation, each a JSON answer or its failure.
struct OpencodeReads {
  protocol::AdapterResult<boost::json::value> active;
  protocol::AdapterResult<boost::json::value> inbox;
  protocol::AdapterResult<boost::json::value> session;
};

//! Settles the recorded end after a quiet period when the reads allow it;
//! `frames_waiting` holds it open.
void reconcile_opencode_turn(OpencodeTurn& turn, OpencodeReads const& reads, bool frames_waiting);

//! The run's outcome of a decided turn: its status and error. `stopped`: the
//! session's stop was raised.
struct OpencodeRunEnd {
  protocol::RunStatus status = protocol::RunStatus::failed;
  std::optional<protocol::AdapterError> error;
};
OpencodeRunEnd opencode_run_end(OpencodeTurn const& turn, bool stopped);

}  // namespace agent::adapter
