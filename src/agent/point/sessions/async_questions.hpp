// Questions an agent left in an assistant message without waiting for the
// answer: the lookup of the question by its address (session, run, item)
// with its revision rule, the id its answer takes in the input queue, and
// the receipt that tells what became of that answer.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "agent/point/store/point_store.hpp"
#include "agent/protocol/content_block.hpp"
#include "platform/error.hpp"

namespace agent::point {

namespace async_question_codes {
inline constexpr std::string_view kNotFound = "async_question_not_found";
inline constexpr std::string_view kRevisionMismatch = "async_question_revision_mismatch";
inline constexpr std::string_view kInvalidRevision = "invalid_async_question_revision";
}  // namespace async_question_codes

//! The answer's queue id: the first 32 hex digits of the SHA-256 of the
//! compact ["async_question",session,run,item], grouped 8-4-4-4-12.
std::string question_input_id(std::string_view session_id, std::string_view run_id, std::string_view item_id);

struct FoundAsyncQuestion {
  std::string input_id;
  std::vector<protocol::AsyncUserInputQuestion> questions;
};

//! The first non-empty "async_question" block of item `item_id` in the run's
//! assistant message of that native id, while the run's turn lies on the
//! session's active branch; with `check_revision`, only while the question's
//! revision is the session's provider revision. Holds the lifecycle lock
//! shared throughout. Errors: the session load's, "sqlite_no_row", the
//! content's, and the codes above.
platform::Result<FoundAsyncQuestion> find_async_question(PointStore& store, std::string_view session_id,
                                                         std::string_view run_id, std::string_view item_id,
                                                         bool check_revision);

//! null when the session has no queued input `input_id`; else {"error",
//! "status"} and, while the stored answer's digest is the input's,
//! "answers". Errors: the session load's, SQLite's, a stored answer that is
//! not JSON.
platform::Result<boost::json::value> load_answer_receipt(PointStore& store, std::string_view session_id,
                                                         std::string_view input_id);

}  // namespace agent::point
