#include "agent/protocol/stored_event.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

#include "agent/protocol/content_block.hpp"
#include "agent/protocol/json_members.hpp"
#include "agent/protocol/text.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace agent::protocol {
namespace {

namespace bj = boost::json;

using detail::member_of;
using detail::text_or_empty;

std::string_view adapter_data_type(bj::value const& payload) {
  return text_or_empty(member_of(member_of(&payload, "event"), "data"), "type");
}

// Adapter data types stored under their own names, in the order tested.
constexpr std::array<std::string_view, 20> kOwnNames{
    "activity",          "reasoning",          "usage",           "plan_updated",      "diagnostic",
    "tool_progress",     "media",              "text_delta",      "message_snapshot",  "file_changes",
    "tool_started",      "question_requested", "question_resolved", "question_expired", "approval_requested",
    "approval_resolved", "approval_expired",   "binding_updated", "turn_started",      "native_turn_finished"};

}  // namespace

std::string_view recorded_event_type(bj::value const& payload) {
  std::string_view const type = text_or_empty(&payload, "type");
  if (type == "starting") return "run_started";
  if (type == "recovery_started") return "recovery_started";
  if (type == "recovery_accepted") return "recovery_accepted";
  if (type == "stopping") return "run_stopping";
  if (type == "response_recorded") return "response_recorded";
  if (type == "finished") {
    std::string_view const status = text_or_empty(&payload, "status");
    if (status == "completed") return "run_completed";
    if (status == "cancelled") return "run_canceled";
    if (status == "interrupted") return "run_interrupted";
    return "run_failed";
  }
  if (type != "adapter") return "provider_event";
  std::string_view const data_type = adapter_data_type(payload);
  if (data_type == "ignored_native_event") return "native_ignored";
  if (data_type == "tool_output_delta") return "tool_output";
  if (data_type == "tool_completed") return "tool_finished";
  for (auto name : kOwnNames) {
    if (name == data_type) return name;
  }
  return "provider_event";
}

bool is_streaming_delta(bj::value const& payload) {
  if (text_or_empty(&payload, "type") != "adapter") return false;
  std::string_view const data_type = adapter_data_type(payload);
  return data_type == "text_delta" || data_type == "tool_output_delta";
}

bool is_terminal_run_status(std::string_view status) {
  return std::find(kActiveRunStatuses.begin(), kActiveRunStatuses.end(), status) == kActiveRunStatuses.end();
}

void strip_credential_members(bj::value& value) {
  if (auto* array = value.if_array()) {
    for (auto& element : *array) strip_credential_members(element);
    return;
  }
  auto* object = value.if_object();
  if (object == nullptr) return;
  for (auto it = object->begin(); it != object->end();) {
    std::string const key = text::ascii_lower(it->key());
    bool const credential =
        std::find(kCredentialMemberNames.begin(), kCredentialMemberNames.end(), key) != kCredentialMemberNames.end();
    if (credential) {
      it = object->erase(it);
    } else {
      ++it;
    }
  }
  for (auto& member : *object) strip_credential_members(member.value());
}

std::vector<StoredEventEntry> redact_payload_batch(std::vector<StoredEventEntry> entries) {
  for (auto& entry : entries) strip_credential_members(entry.payload);
  return entries;
}

std::string request_digest(std::string_view prompt, std::span<std::string const> attachment_ids) {
  if (attachment_ids.empty()) return platform::crypto::sha256_hex(prompt);
  bj::array ids;
  for (auto const& id : attachment_ids) ids.emplace_back(id);
  bj::array pair;
  pair.emplace_back(prompt);
  pair.emplace_back(std::move(ids));
  return platform::crypto::sha256_hex(platform::json::write(pair));
}

bool has_async_question(bj::value const& content) {
  auto const* blocks = member_of(&content, "blocks");
  if (blocks == nullptr || !blocks->is_array()) return false;
  for (auto const& element : blocks->get_array()) {
    if (text_or_empty(&element, "type") != "async_question") continue;
    auto block = read_content_block(element);
    if (!block) continue;
    auto const* question = block->get_if<block::AsyncQuestion>();
    if (question != nullptr && !question->questions.empty()) return true;
  }
  return false;
}

bj::value artifact_missing_placeholder(std::string_view artifact_id) {
  bj::object object;
  object.emplace("_artifact_missing", true);
  object.emplace("artifactId", artifact_id);
  return object;
}

}  // namespace agent::protocol
