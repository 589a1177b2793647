// Small helpers shared by the handlers of the secure session's sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote_debug_core/secure_session.hpp"
#include "remote_debug_core/timing_recorder.hpp"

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

//! The sum, or the largest value where it would overflow.
inline std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

//! Timing ids that name only the frontend.
inline TimingIds frontend_ids(std::uint64_t frontend_id) {
  TimingIds ids;
  ids.frontend_id = frontend_id;
  return ids;
}

//! The methods a frontend sends when it attaches, answered from the session's
//! own state.
inline bool is_warm_up_method(std::string_view method) {
  for (std::string_view name : {"Runtime.enable", "DOM.enable", "CSS.enable", "Overlay.enable", "Page.enable",
                                "Page.getResourceTree", "DOM.getDocument"}) {
    if (method == name) return true;
  }
  return false;
}

//! The page part of a session-list snapshot.
void apply_snapshot_pages(SecureSession& session, CdpJson const& result);

}  // namespace remote_debug_core::secure_support
