#include "agent/adapter/stream_json/stream_answers.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <span>
#include <utility>

#include "agent/adapter/common/native_helpers.hpp"
#include "agent/protocol/question.hpp"

namespace agent::adapter {

namespace bj = boost::json;
using protocol::AdapterError;
using protocol::make_adapter_error;

namespace {

//! One "control_response" success line answering `native_id` with `inner`.
std::string answer_success_line(std::string_view native_id, bj::object inner) {
  bj::object response;
  response["subtype"] = "success";
  response["request_id"] = native_id;
  response["response"] = std::move(inner);
  bj::object line;
  line["type"] = "control_response";
  line["response"] = std::move(response);
  std::string text = json_compact_text(line);
  text.push_back('\n');
  return text;
}

bj::object answer_deny(std::string_view message, std::optional<std::string> const& tool_use_id) {
  bj::object inner;
  inner["behavior"] = "deny";
  inner["message"] = message;
  inner["interrupt"] = false;
  if (tool_use_id) inner["toolUseID"] = *tool_use_id;
  return inner;
}

std::optional<std::string_view> answer_text_member(bj::object const& object, std::string_view name) {
  auto const* member = object.if_contains(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string_view(member->get_string());
}

std::optional<std::string_view> answer_text_at(bj::value const* value, std::string_view name) {
  auto const* object = value == nullptr ? nullptr : value->if_object();
  return object == nullptr ? std::nullopt : answer_text_member(*object, name);
}

}  // namespace

std::expected<AnswerWrite, AdapterError> plan_approval_answer(StreamTranslator& translator,
                                                              ApprovalAnswerCommand const& command) {
  auto pending = translator.take_approval(command.request_id);
  if (!pending) return std::unexpected(make_adapter_error("stale_approval", "control"));
  bj::object inner;
  if (command.decision == "decline") {
    inner = answer_deny(kDeclinedMessage, pending->tool_use_id);
  } else {
    inner["behavior"] = "allow";
    if (pending->tool_use_id) inner["toolUseID"] = *pending->tool_use_id;
    if (command.decision == "accept_and_persist") {
      std::size_t const index = command.persist_index.value_or(pending->suggestions.size());
      if (index >= pending->suggestions.size() || index >= pending->native_suggestions.size()) {
        return std::unexpected(make_adapter_error("unknown_approval_action", "control"));
      }
      if (pending->suggestions[index].unsupported) {
        return std::unexpected(make_adapter_error("approval_action_unavailable", "control"));
      }
      inner["updatedPermissions"] = bj::array{pending->native_suggestions[index]};
    }
  }
  protocol::ApprovalResolved resolved;
  resolved.request_id = command.request_id;
  resolved.accepted = command.decision != "decline";
  return AnswerWrite{answer_success_line(pending->native_request_id, std::move(inner)),
                     protocol::EventData{std::move(resolved)}};
}

std::expected<AnswerWrite, AdapterError> plan_question_answer(StreamTranslator& translator,
                                                              QuestionAnswerCommand const& command) {
  auto pending = translator.take_question(command.request_id);
  if (!pending) return std::unexpected(make_adapter_error("stale_question", "control"));
  protocol::QuestionAnswer answer;
  if (auto const* object = command.answers.if_object()) answer.answers = *object;
  answer.cancelled = command.cancelled;
  if (!command.answers.is_object() && !command.answers.is_null()) {
    return std::unexpected(make_adapter_error("invalid_question_answer", "question"));
  }
  if (!protocol::validate_answer_object(answer, std::span<protocol::QuestionField const>(pending->fields))) {
    return std::unexpected(make_adapter_error("invalid_question_answer", "question"));
  }
  auto const* input = pending->input.if_object();
  if (input == nullptr) return std::unexpected(make_adapter_error("invalid_question", "question"));

  bj::object inner;
  if (command.cancelled) {
    inner = answer_deny(kDismissedMessage, pending->tool_use_id);
  } else {
    bj::object answers;
    for (auto const& field : pending->fields) {
      auto const* value = answer.answers.if_contains(field.key);
      if (value == nullptr) continue;
      if (value->is_string()) {
        answers[field.key] = value->get_string();
      } else if (value->is_array()) {
        bj::array texts;
        for (auto const& element : value->get_array()) {
          if (element.is_string()) texts.push_back(element);
        }
        if (value->get_array().empty()) continue;
        answers[field.key] = std::move(texts);
      } else {
        answers[field.key] = bj::serialize(*value);
      }
    }
    bj::object updated = *input;
    updated["answers"] = std::move(answers);
    inner["behavior"] = "allow";
    inner["updatedInput"] = std::move(updated);
    if (pending->tool_use_id) inner["toolUseID"] = *pending->tool_use_id;
  }
  protocol::QuestionResolved resolved;
  resolved.request_id = command.request_id;
  resolved.cancelled = command.cancelled;
  return AnswerWrite{answer_success_line(pending->native_request_id, std::move(inner)),
                     protocol::EventData{std::move(resolved)}};
}

std::optional<std::string> claude_native_mode(std::string_view mode) {
  if (mode == "manual") return std::string("default");
  for (std::string_view known : {"acceptEdits", "auto", "dontAsk", "plan", "bypassPermissions"}) {
    if (mode == known) return std::string(known);
  }
  return std::nullopt;
}

// ---- permission switch ------------------------------------------------------------------

std::optional<std::string> StreamControlState::begin_switch(PermissionSwitchCommand command, std::string control_id) {
  auto refuse = [&](std::string code, std::string message = {}) -> std::optional<std::string> {
    if (command.reply) command.reply->answer(PermissionSwitchOutcome::rejected(std::move(code), std::move(message)));
    return std::nullopt;
  };
  auto native = claude_native_mode(command.mode);
  if (!native) return refuse("unsupported_permission");
  if (*native == "bypassPermissions" && !bypass_permitted_) {
    return refuse("bypass_not_launched", std::string(kBypassNotLaunchedMessage));
  }
  if (switch_) {
    // A switch whose caller is gone gives way to the new one.
    if (switch_->reply && switch_->reply->awaited()) return refuse("permission_switch_in_flight");
    settle_switch(PermissionSwitchOutcome::unknown("permission_switch_outcome_unknown"));
  }
  bj::object request;
  request["subtype"] = "set_permission_mode";
  request["mode"] = *native;
  bj::object line;
  line["type"] = "control_request";
  line["request_id"] = control_id;
  line["request"] = std::move(request);
  switch_ = Switch{std::move(control_id), std::move(command.mode), std::move(*native), std::move(command.reply)};
  std::string text = json_compact_text(line);
  text.push_back('\n');
  return text;
}

void StreamControlState::switch_write_failed() {
  settle_switch(PermissionSwitchOutcome::unknown("permission_switch_outcome_unknown"));
}

void StreamControlState::settle_switch(PermissionSwitchOutcome outcome) {
  if (!switch_) return;
  auto reply = std::move(switch_->reply);
  switch_.reset();
  if (reply) reply->answer(std::move(outcome));
}

// ---- steering ---------------------------------------------------------------------------

std::optional<std::string> StreamControlState::begin_steer(SteerCommand command, std::string uuid) {
  if (!command.reply || command.reply->dropped) return std::nullopt;
  if (steer_ || steer_unknown_) {
    command.reply->answer(protocol::adapter_failure("steer_outcome_unknown", "steer"));
    return std::nullopt;
  }
  bj::object message;
  message["role"] = "user";
  message["content"] = command.text;
  bj::object line;
  line["type"] = "user";
  line["uuid"] = uuid;
  line["message"] = std::move(message);
  line["parent_tool_use_id"] = nullptr;
  line["priority"] = "next";
  unacknowledged_.insert(uuid);
  steer_ = PendingSteer{std::move(uuid), std::move(command.reply)};
  std::string text = json_compact_text(line);
  text.push_back('\n');
  return text;
}

void StreamControlState::steer_write_failed() {
  steer_unknown_ = true;
  if (!steer_) return;
  auto reply = std::move(steer_->reply);
  steer_.reset();
  if (reply) reply->answer(protocol::adapter_failure("steer_outcome_unknown", "steer"));
}

void StreamControlState::settle_steer(std::string const& uuid, protocol::AdapterResult<void> result) {
  if (!steer_ || steer_->uuid != uuid) return;
  auto reply = std::move(steer_->reply);
  steer_.reset();
  if (reply) reply->answer(std::move(result));
}

bool StreamControlState::observe(bj::object const& line, std::set<std::string> const& capabilities) {
  auto const type = answer_text_member(line, "type");
  if (!type) return false;

  if (*type == "control_response" && switch_) {
    auto const* response = line.if_contains("response");
    if (answer_text_at(response, "request_id") == switch_->control_id) {
      auto const& object = response->get_object();
      auto bounded = [](std::optional<std::string_view> text) {
        return text && !text->empty() && text->size() <= 4096 ? std::optional<std::string>(*text) : std::nullopt;
      };
      if (answer_text_member(object, "subtype") != "success") {
        auto code = bounded(answer_text_member(object, "error_code")).value_or("native_permission_switch_failed");
        auto message = bounded(answer_text_member(object, "error")).value_or("");
        settle_switch(PermissionSwitchOutcome::rejected(std::move(code), std::move(message)));
        return false;
      }
      auto const reported = answer_text_at(object.if_contains("response"), "mode");
      if (reported && *reported != switch_->native_mode) {
        settle_switch(PermissionSwitchOutcome::rejected(
            "permission_mode_mismatch",
            "native acknowledged " + switch_->native_mode + " but reported " + std::string(*reported)));
        return false;
      }
      switch_->acknowledged = true;
      if (switch_->reported) {
        settle_switch(PermissionSwitchOutcome::confirmed(switch_->mode, switch_->native_mode));
      }
    }
    return false;
  }

  if (*type == "system") {
    auto const mode = answer_text_member(line, "permissionMode");
    if (switch_ && answer_text_member(line, "subtype") != "init" && mode && !mode->empty()) {
      if (*mode == switch_->native_mode) {
        if (switch_->acknowledged) {
          settle_switch(PermissionSwitchOutcome::confirmed(switch_->mode, switch_->native_mode));
        } else {
          switch_->reported = true;
        }
      } else if (switch_->acknowledged) {
        settle_switch(PermissionSwitchOutcome::rejected("permission_mode_not_applied",
                                                        "native reported " + std::string(*mode)));
      }
    }
    return false;
  }

  if (*type == "command_lifecycle") {
    if (!capabilities.contains("msg_lifecycle_v1")) return false;
    auto const uuid = answer_text_member(line, "command_uuid");
    auto const state = answer_text_member(line, "state");
    if (uuid && state) {
      std::string const id(*uuid);
      if (*state == "refused" || *state == "discarded" || *state == "cancelled") {
        settle_steer(id, protocol::adapter_failure("steer_rejected", "steer"));
        unacknowledged_.erase(id);
      } else if (*state == "queued" || *state == "started") {
        settle_steer(id, {});
      } else if (*state == "completed") {
        settle_steer(id, {});
        unacknowledged_.erase(id);
      }
    }
    return unacknowledged_.empty();
  }

  if (*type == "user") {
    auto const* replay = line.if_contains("isReplay");
    auto const uuid = answer_text_member(line, "uuid");
    if (replay != nullptr && replay->is_bool() && replay->get_bool() && uuid) settle_steer(std::string(*uuid), {});
    return false;
  }

  if (*type == "result") {
    std::vector<std::string> listed;
    if (auto const* many = line.if_contains("user_message_uuids"); many != nullptr && many->is_array()) {
      for (auto const& uuid : many->get_array()) {
        if (uuid.is_string()) listed.emplace_back(uuid.get_string());
      }
    }
    if (auto const one = answer_text_member(line, "user_message_uuid")) listed.emplace_back(*one);
    for (auto const& uuid : listed) {
      settle_steer(uuid, {});
      unacknowledged_.erase(uuid);
    }
  }
  return false;
}

void StreamControlState::end() {
  if (switch_) {
    auto reply = std::move(switch_->reply);
    switch_.reset();
    if (reply) reply->drop();
  }
  if (steer_) {
    auto reply = std::move(steer_->reply);
    steer_.reset();
    if (reply) reply->drop();
  }
}

}  // namespace agent::adapter
