// The input queue's routes: list, enqueue, hold, edit, remove and resume
// under /api/sessions/{id}/queue, steering a queued input into the running
// run, and the answers to an agent's asynchronous questions, which travel
// as queued inputs.
//
// Every mutating route holds the session's queue gate keyed by the plain
// session id (run starts use `queue_gate_key`, another gate); every store
// failure of a queue route is 409 "queue_changed_or_unavailable", of an
// async-question route 409 "async_question_unavailable". A change that can
// make an item dispatchable raises the queue notification.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agent/host/common/api_error.hpp"
#include "agent/host/runs/run_engine.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/net/router.hpp"

namespace agent::host {

inline constexpr std::string_view kQueueChangedOrUnavailable = "queue_changed_or_unavailable";
inline constexpr std::string_view kAsyncQuestionUnavailable = "async_question_unavailable";

//! Body of hold, edit and remove: the item revision the client saw and, for
//! an edit, the new prompt (null allowed; hold and remove ignore it).
struct Edit {
  std::int64_t revision = 0;
  std::optional<std::string> prompt;
};
platform::Result<Edit> tag_invoke(platform::json::decode_tag<Edit>, boost::json::value const& value);

//! Body of the queue steer: the item revision and the run to steer into.
struct SteerQueued {
  std::int64_t revision = 0;
  std::string run_id;
};
platform::Result<SteerQueued> tag_invoke(platform::json::decode_tag<SteerQueued>, boost::json::value const& value);

//! Body of an async question's answer: one answer per question, and the
//! session's provider revision the client saw.
struct Answer {
  std::vector<std::string> answers;
  std::int64_t expected_revision = 0;
};
platform::Result<Answer> tag_invoke(platform::json::decode_tag<Answer>, boost::json::value const& value);

//! 409 "queue_changed_or_unavailable", whatever the store failure was.
HostApiError queue_conflict_error();

//! Steers queued item `item_id` of the session into run `run_id`: checks,
//! the item 'steering', `steer_run` without the gate, then the item 'sent'
//! or paused with the kept steer code (else "steer_outcome_unknown").
//! Answers `steer_run`'s answer unchanged.
boost::asio::awaitable<std::expected<boost::json::object, HostApiError>> steer_queued_input(
    RunServices services, std::string session_id, std::string item_id, std::string run_id, std::int64_t revision);

platform::net::Handler list_queue_handler(RunServices services);
platform::net::Handler enqueue_input_handler(RunServices services);
platform::net::Handler resume_queue_handler(RunServices services);
platform::net::Handler hold_queue_item_handler(RunServices services);
platform::net::Handler edit_queue_item_handler(RunServices services);
platform::net::Handler remove_queue_item_handler(RunServices services);
//! Runs the steer as a task of its own, so a client that goes away leaves no
//! half-steered item; a task that dies answers 500 "steer_outcome_unknown".
platform::net::Handler steer_queue_item_handler(RunServices services);
platform::net::Handler get_async_question_handler(RunServices services);
platform::net::Handler answer_async_question_handler(RunServices services);

}  // namespace agent::host
