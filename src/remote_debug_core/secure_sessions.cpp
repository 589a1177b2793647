// The app's dwem session list: the entry checks, the numbered change events
// and the snapshot that "Client.GetSessionList" returns.
#include <algorithm>

#include "remote_debug_core/cdp_build.hpp"
#include "remote_debug_core/secure_session.hpp"
#include "remote_debug_core/secure_support.hpp"

namespace remote_debug_core {
namespace {

using secure_support::append_actions;
using secure_support::notice_action;

constexpr std::size_t kMaxCapabilities = 256;
constexpr std::size_t kMaxCapabilityLength = 128;
constexpr std::size_t kMaxTypeLength = 32;
constexpr std::size_t kMaxBackendLength = 64;
constexpr std::size_t kMaxEntryIdUnits = 128;

bool lower_ascii(char16_t c) { return c >= u'a' && c <= u'z'; }
bool letter(char16_t c) { return lower_ascii(c) || (c >= u'A' && c <= u'Z'); }
bool digit(char16_t c) { return c >= u'0' && c <= u'9'; }

// A lower_ascii-case ASCII letter, then lower_ascii-case letters, digits, "_" or "-".
bool is_kind_word(CdpJson const* value, std::size_t max) {
  std::u16string const* units = value != nullptr ? value->if_string() : nullptr;
  if (units == nullptr || units->empty() || units->size() > max || !lower_ascii(units->front())) return false;
  return std::all_of(units->begin(), units->end(),
                     [](char16_t c) { return lower_ascii(c) || digit(c) || c == u'_' || c == u'-'; });
}

bool is_capability(CdpJson const& value) {
  std::u16string const* units = value.if_string();
  if (units == nullptr || units->empty() || units->size() > kMaxCapabilityLength || !letter(units->front())) {
    return false;
  }
  if (!std::all_of(units->begin(), units->end(), [](char16_t c) { return letter(c) || digit(c) || c == u'.'; })) {
    return false;
  }
  auto const dot = units->find(u'.');
  return dot == std::u16string::npos || (dot + 1 < units->size() && letter((*units)[dot + 1]));
}

bool text_is(CdpJson const* value, std::u16string_view expected) {
  std::u16string const* units = value != nullptr ? value->if_string() : nullptr;
  return units != nullptr && *units == expected;
}

bool same_member(CdpJson const& a, CdpJson const& b, std::string_view key) {
  CdpJson const* left = a.get(key);
  CdpJson const* right = b.get(key);
  if (left == nullptr || right == nullptr) return left == right;
  return *left == *right;
}

// Entries differ when one of the members that routing depends on differs.
bool entries_differ(CdpJson const& a, CdpJson const& b) {
  for (std::string_view key : {"session_id", "instance_id", "type", "page_id", "cdp_backend", "capabilities"}) {
    if (!same_member(a, b, key)) return true;
  }
  return false;
}

bool ios_device(SecureSession const& session) {
  return session.device_info && cdp_string(&*session.device_info, "platform") == "iOS";
}

std::uint64_t entry_id(CdpJson const& entry) { return CdpJson::opt_as_u64(entry.get("session_id")).value_or(0); }

// Relay requests of sessions that are gone, or that now belong to another
// instance than the request was made for.
void drop_orphan_relay_requests(SecureSession& session) {
  for (auto at = session.relay_requests.begin(); at != session.relay_requests.end();) {
    auto const entry = session.sessions.find(at->second.session_id);
    bool const orphan =
        entry == session.sessions.end() || cdp_string(&entry->second, "instance_id") != at->second.instance_id;
    if (orphan) {
      session.wire_ids_in_flight.erase(at->second.wire_id);
      at = session.relay_requests.erase(at);
    } else {
      ++at;
    }
  }
}

platform::Error invalid_event() {
  return platform::Error{"REMOTE_DWEM_INVALID_SESSION_EVENT", 400, "invalid session event"};
}

}  // namespace

bool is_stored_session_type(CdpJson const& entry) {
  CdpJson const* type = entry.get("type");
  return text_is(type, u"logic") || text_is(type, u"view") || text_is(type, u"web") || text_is(type, u"native");
}

bool check_session_entry(CdpJson const& entry, std::optional<std::string> const& target_miniapp_id,
                         bool allow_missing_backend) {
  if (entry.if_object() == nullptr) return false;
  if (!secure_support::positive_safe_integer(entry.get("session_id"))) return false;
  if (!secure_support::text_units_within(entry.get("instance_id"), 1, kMaxEntryIdUnits)) return false;
  auto const miniapp = cdp_string(&entry, "miniapp_id");
  if (!miniapp || !target_miniapp_id || *miniapp != *target_miniapp_id) return false;
  CdpJson const* type = entry.get("type");
  if (!is_kind_word(type, kMaxTypeLength)) return false;
  if (CdpJson const* capabilities = entry.get("capabilities")) {
    CdpArray const* list = capabilities->if_array();
    if (list == nullptr || list->size() > kMaxCapabilities) return false;
    if (!std::all_of(list->begin(), list->end(), is_capability)) return false;
  }
  CdpJson const* backend = entry.get("cdp_backend");
  if (backend != nullptr && !is_kind_word(backend, kMaxBackendLength)) return false;

  if (text_is(type, u"native")) return backend == nullptr || text_is(backend, u"lynx");
  if (text_is(type, u"view")) {
    if (backend == nullptr) return allow_missing_backend;
    return text_is(backend, u"lynx") || text_is(backend, u"synthetic");
  }
  if (text_is(type, u"logic") || text_is(type, u"web")) {
    if (backend == nullptr) return allow_missing_backend;
    return text_is(backend, u"synthetic");
  }
  return true;
}

std::vector<SecureAction> apply_session_events(SecureSession& session, std::uint64_t now) {
  auto const previous = selected_target(session);
  // Events at or below the last applied number are old.
  while (!session.session_events.empty() &&
         static_cast<std::int64_t>(session.session_events.begin()->first) <= session.last_change_seq) {
    session.session_events.erase(session.session_events.begin());
  }
  std::vector<SecureAction> out;
  bool changed = false;
  for (;;) {
    auto const expected = static_cast<std::uint64_t>(session.last_change_seq + 1);
    auto const next = session.session_events.find(expected);
    if (next == session.session_events.end()) break;
    CdpJson const params = std::move(next->second);
    session.session_events.erase(next);
    session.last_change_seq = static_cast<std::int64_t>(expected);
    CdpJson const* entry = params.get("session");
    if (entry == nullptr || !is_stored_session_type(*entry)) continue;
    std::uint64_t const id = entry_id(*entry);
    auto const stored = session.sessions.find(id);
    if (cdp_string(&params, "action") == "added") {
      if (stored != session.sessions.end() && entries_differ(stored->second, *entry)) drop_session_target(session, id);
      if (stored == session.sessions.end() || !(stored->second == *entry)) changed = true;
      session.sessions[id] = *entry;
    } else if (stored != session.sessions.end() &&
               cdp_string(&stored->second, "instance_id") == cdp_string(&params, "instance_id")) {
      session.sessions.erase(stored);
      drop_session_target(session, id);
      changed = true;
    }
    drop_orphan_relay_requests(session);
    out.push_back(notice_action("SessionsChanged"));
  }
  append_actions(out, handle_target_change(session, previous, now));
  if (changed) append_actions(out, prepare_backends(session, now));
  append_actions(out, drain_queued_commands(session, now));
  return out;
}

platform::Result<std::vector<SecureAction>> handle_session_changed(SecureSession& session, CdpJson const& params,
                                                                   std::uint64_t now) {
  if (auto identity = check_dwem_identity(session, params, false); !identity) return platform::fail(identity.error());
  auto const change_seq = CdpJson::opt_as_u64(params.get("change_seq"));
  auto const action = cdp_string(&params, "action");
  CdpJson const* entry = params.get("session");
  if (!change_seq || *change_seq > kMaxJsonSafeInteger || !action || entry == nullptr ||
      (*action != "added" && *action != "removed")) {
    return platform::fail(invalid_event());
  }
  if (!check_session_entry(*entry, session.target_miniapp_id, ios_device(session))) {
    return platform::fail(invalid_event());
  }
  CdpJson const* instance = params.get("instance_id");
  if (instance == nullptr || !(*instance == *entry->get("instance_id"))) return platform::fail(invalid_event());
  if (static_cast<std::int64_t>(*change_seq) <= session.last_change_seq) return std::vector<SecureAction>{};
  if (session.session_events.size() >= kMaxWaitingSessionEvents) {
    return platform::fail("REMOTE_DWEM_SESSION_EVENT_OVERFLOW", 429, "too many waiting session events");
  }
  session.session_events[*change_seq] = params;
  auto out = apply_session_events(session, now);
  if (!session.session_events.empty()) append_actions(out, request_session_list(session, now));
  return out;
}

std::vector<SecureAction> handle_session_snapshot(SecureSession& session, CdpJson const& result, std::uint64_t now) {
  if (!check_dwem_identity(session, result, false)) {
    session.list_in_flight = false;
    return fail_session(session, "STALE_REMOTE_DWEM_IDENTITY");
  }
  auto const change_seq = CdpJson::opt_as_u64(result.get("change_seq"));
  CdpArray const* listed = CdpJson::as_array(result.get("sessions"));
  if (!change_seq || *change_seq > kMaxJsonSafeInteger || listed == nullptr || listed->size() > kMaxSnapshotEntries) {
    session.list_in_flight = false;
    return fail_session(session, "REMOTE_DWEM_INVALID_SNAPSHOT");
  }
  if (static_cast<std::int64_t>(*change_seq) < session.last_change_seq) {
    session.list_in_flight = false;
    return {};
  }
  bool const ios = ios_device(session);
  std::map<std::uint64_t, CdpJson> fresh;
  for (auto const& entry : *listed) {
    if (!check_session_entry(entry, session.target_miniapp_id, ios) || !is_stored_session_type(entry)) continue;
    if (!fresh.emplace(entry_id(entry), entry).second) {
      session.list_in_flight = false;
      return fail_session(session, "REMOTE_DWEM_INVALID_SNAPSHOT");
    }
  }
  auto const previous = selected_target(session);
  auto const previous_path = current_page_path(session);
  for (auto const& [id, old] : session.sessions) {
    auto const now_listed = fresh.find(id);
    if (now_listed == fresh.end() || entries_differ(old, now_listed->second)) drop_session_target(session, id);
  }
  for (auto at = session.page_targets.begin(); at != session.page_targets.end();) {
    at = fresh.contains(at->first) ? std::next(at) : session.page_targets.erase(at);
  }
  session.sessions = std::move(fresh);
  session.last_change_seq = static_cast<std::int64_t>(*change_seq);
  session.list_in_flight = false;
  session.snapshot_received = true;
  secure_support::apply_snapshot_pages(session, result);

  std::vector<SecureAction> out;
  append_actions(out, handle_target_change(session, previous, now));
  append_actions(out, apply_session_events(session, now));
  if (current_page_path(session) != previous_path) out.push_back(notice_action("PageSnapshotChanged"));
  append_actions(out, prepare_backends(session, now));
  append_actions(out, drain_queued_commands(session, now));
  if (session.list_wanted || !session.session_events.empty()) append_actions(out, request_session_list(session, now));
  return out;
}

}  // namespace remote_debug_core
