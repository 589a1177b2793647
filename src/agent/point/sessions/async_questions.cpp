#include "agent/point/sessions/async_questions.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <shared_mutex>
#include <utility>

#include "agent/point/content/content_store.hpp"
#include "agent/point/records/sessions.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace agent::point {

namespace bj = boost::json;
namespace sql = platform::sqlite;
using platform::fail;
using platform::Result;

std::string question_input_id(std::string_view session_id, std::string_view run_id, std::string_view item_id) {
  bj::array address;
  address.emplace_back("async_question");
  address.emplace_back(session_id);
  address.emplace_back(run_id);
  address.emplace_back(item_id);
  // The first half of the digest, written as a UUID is.
  auto const digest = platform::crypto::sha256(platform::json::write_sorted(bj::value(std::move(address))));
  platform::crypto::Uuid id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return platform::crypto::format_uuid(id);
}

Result<FoundAsyncQuestion> find_async_question(PointStore& store, std::string_view session_id,
                                               std::string_view run_id, std::string_view item_id,
                                               bool check_revision) {
  std::shared_lock lifecycle(store.lifecycle_lock);
  if (auto session = load_session_record(store, session_id); !session) return fail(std::move(session.error()));
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  auto row = (*connection)->query_one(
      "SELECT m.content_json,s.provider_revision AS current_revision,CASE WHEN r.scope='unbound' AND "
      "s.scope='workspace' AND s.provider_revision=r.provider_revision+1 AND s.provider=r.provider AND "
      "COALESCE(s.model,'')=COALESCE(r.model,'') AND s.permission_mode=r.permission_mode AND "
      "b.session_id=m.session_id AND b.provider=r.provider AND b.status='superseded' AND m.created_at>b.updated_at "
      "THEN s.provider_revision ELSE r.provider_revision END AS legacy_revision FROM messages m JOIN runs r ON "
      "r.id=m.run_id JOIN sessions s ON s.id=m.session_id LEFT JOIN provider_bindings b ON b.id=r.binding_id WHERE "
      "m.session_id=? AND m.run_id=? AND m.native_id=? AND m.role='assistant' AND EXISTS(SELECT 1 FROM "
      "branch_turns bt WHERE bt.branch_id=s.active_branch_id AND bt.turn_id=r.turn_id)",
      session_id, run_id, item_id);
  if (!row) return fail(std::move(row.error()));
  auto const* content_text = std::get_if<std::string>(&(*row)[0]);
  auto const* current = std::get_if<std::int64_t>(&(*row)[1]);
  auto const* legacy = std::get_if<std::int64_t>(&(*row)[2]);
  if (content_text == nullptr || current == nullptr || legacy == nullptr) {
    return fail(std::string(async_question_codes::kNotFound), 409, {});
  }
  auto parsed = platform::json::parse(*content_text);
  if (!parsed) return fail(platform::json::to_error(parsed.error()));
  auto content = resolve_content_ref(store.paths.agent_dir, std::move(*parsed));
  if (!content) return fail(std::move(content.error()));

  std::int64_t revision = *legacy;
  auto const* object = content->if_object();
  if (object != nullptr) {
    if (auto const* marker = object->if_contains("_async_question_revision")) {
      if (!marker->is_int64() && !marker->is_uint64()) {
        return fail(std::string(async_question_codes::kInvalidRevision), 409, {});
      }
      revision = marker->is_int64() ? marker->as_int64() : static_cast<std::int64_t>(marker->as_uint64());
    }
  }
  if (check_revision && revision != *current) {
    return fail(std::string(async_question_codes::kRevisionMismatch), 409, {});
  }
  bj::array const* blocks = nullptr;
  if (object != nullptr) {
    if (auto const* found = object->if_contains("blocks")) blocks = found->if_array();
  }
  if (blocks != nullptr) {
    for (auto const& value : *blocks) {
      auto block = protocol::read_content_block(value);
      if (!block) continue;
      auto const* question = block->get_if<protocol::block::AsyncQuestion>();
      if (question == nullptr || question->native_item_id != item_id || question->questions.empty()) continue;
      return FoundAsyncQuestion{question_input_id(session_id, run_id, item_id), question->questions};
    }
  }
  return fail(std::string(async_question_codes::kNotFound), 409, {});
}

Result<bj::value> load_answer_receipt(PointStore& store, std::string_view session_id, std::string_view input_id) {
  if (auto session = load_session_record(store, session_id); !session) return fail(std::move(session.error()));
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  auto row = (*connection)->query_optional(
      "SELECT status,error,question_response,input_digest FROM queued_inputs WHERE session_id=? AND id=?", session_id,
      input_id);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return bj::value(nullptr);
  auto const& cells = **row;
  auto text = [&](std::size_t i) -> std::optional<std::string> {
    if (auto const* value = std::get_if<std::string>(&cells[i])) return *value;
    return std::nullopt;
  };
  // Members in byte order of their names.
  bj::object receipt;
  std::optional<bj::array> answers;
  if (auto response_text = text(2)) {
    auto response = platform::json::parse(*response_text);
    if (!response) return fail(platform::json::to_error(response.error()));
    auto const* response_object = response->if_object();
    auto const* digest = response_object == nullptr ? nullptr : response_object->if_contains("input_digest");
    if (digest != nullptr && digest->is_string() && text(3) && digest->get_string() == *text(3)) {
      answers.emplace();
      auto const* entries = response_object->if_contains("answers");
      if (entries != nullptr && entries->is_array()) {
        for (auto const& entry : entries->get_array()) {
          auto const* entry_object = entry.if_object();
          auto const* answer = entry_object == nullptr ? nullptr : entry_object->if_contains("answer");
          answers->push_back(answer == nullptr ? bj::value(nullptr) : *answer);
        }
      }
    }
  }
  if (answers) receipt["answers"] = std::move(*answers);
  auto error = text(1);
  receipt["error"] = error ? bj::value(*error) : bj::value(nullptr);
  receipt["status"] = text(0).value_or("");
  return bj::value(std::move(receipt));
}

}  // namespace agent::point
