// Small helpers shared by the handlers of the secure session's sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "remote_debug_core/secure_session.hpp"

namespace remote_debug_core::secure_support {

inline SecureAction notice_action(std::string text) {
  SecureAction action;
  action.tag = SecureActionTag::notice;
  action.text = std::move(text);
  return action;
}

inline SecureAction to_app_action(CdpJson message) {
  SecureAction action;
  action.tag = SecureActionTag::to_app;
  action.message = std::move(message);
  return action;
}

inline SecureAction to_frontend_action(std::uint64_t frontend_id, CdpJson message) {
  SecureAction action;
  action.tag = SecureActionTag::to_frontend;
  action.frontend_id = frontend_id;
  action.message = std::move(message);
  return action;
}

inline void append_actions(std::vector<SecureAction>& out, std::vector<SecureAction> more) {
  for (auto& item : more) out.push_back(std::move(item));
}

//! An integer from 1 to 2^53 - 1.
inline std::optional<std::uint64_t> positive_safe_integer(CdpJson const* value) {
  auto number = CdpJson::opt_as_u64(value);
  if (!number || *number < 1 || *number > kMaxJsonSafeInteger) return std::nullopt;
  return number;
}

//! A text of `min`..`max` UTF-16 units (as stored).
inline bool text_units_within(CdpJson const* value, std::size_t min, std::size_t max) {
  std::u16string const* units = value != nullptr ? value->if_string() : nullptr;
  return units != nullptr && units->size() >= min && units->size() <= max;
}

//! "DOM.", "CSS.", "Page.", "Input.", "Overlay." methods go to the page.
inline bool is_page_level_method(std::string_view method) {
  for (std::string_view prefix : {"DOM.", "CSS.", "Page.", "Input.", "Overlay."}) {
    if (method.starts_with(prefix)) return true;
  }
  return false;
}

//! The page part of a session-list snapshot.
void apply_snapshot_pages(SecureSession& session, CdpJson const& result);

}  // namespace remote_debug_core::secure_support
