// The pages of the running instance: the page entry and record, the current
// page and the session that serves it (the selected target), the page part of
// a snapshot, the page events and what a change of the selected target drops.
#include <algorithm>
#include <set>

#include "remote_debug_core/cdp_build.hpp"
#include "remote_debug_core/method_support.hpp"
#include "remote_debug_core/secure_session.hpp"
#include "remote_debug_core/secure_support.hpp"

namespace remote_debug_core {
namespace {

using secure_support::append_actions;
using secure_support::notice_action;

constexpr std::size_t kMaxPageIdUnits = 128;
constexpr std::size_t kMaxPageTypeLength = 32;

bool lower(char16_t c) { return c >= u'a' && c <= u'z'; }

bool is_page_type(CdpJson const& value) {
  std::u16string const* units = value.if_string();
  if (units == nullptr || units->empty() || units->size() > kMaxPageTypeLength || !lower(units->front())) return false;
  bool const word = std::all_of(units->begin(), units->end(), [](char16_t c) {
    return lower(c) || (c >= u'0' && c <= u'9') || c == u'_' || c == u'-';
  });
  return word && *units != u"logic";
}

// A present member's text: a string's own text, any other value as compact JSON.
std::optional<std::string> member_as_text(CdpJson const& entry, std::string_view key) {
  CdpJson const* value = entry.get(key);
  if (value == nullptr) return std::nullopt;
  if (value->if_string() != nullptr) return CdpJson::as_string(value);
  return value->to_string();
}

std::vector<CdpJson const*> serving_entries(SecureSession const& session, PageRecord const& page) {
  std::vector<CdpJson const*> out;
  for (auto const& [id, entry] : session.sessions) {
    if (session_serves_page(page, entry)) out.push_back(&entry);
  }
  return out;
}

bool in_current_instance(SecureSession const& session, CdpJson const& entry) {
  return session.current_instance && cdp_string(&entry, "instance_id") == session.current_instance->instance_id;
}

bool trim_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<std::string_view> page_backend_kind(CdpJson const& entry) { return target_backend_kind(entry); }

bool check_page_entry(CdpJson const& entry, std::optional<std::string> const& target_miniapp_id) {
  if (entry.if_object() == nullptr) return false;
  if (!secure_support::text_units_within(entry.get("page_id"), 1, kMaxPageIdUnits)) return false;
  if (!secure_support::text_units_within(entry.get("instance_id"), 1, kMaxPageIdUnits)) return false;
  if (!secure_support::positive_safe_integer(entry.get("page_seq"))) return false;
  CdpJson const* session_id = entry.get("session_id");
  if (session_id == nullptr || (!session_id->is_null() && !secure_support::positive_safe_integer(session_id))) {
    return false;
  }
  if (CdpJson const* type = entry.get("type"); type != nullptr && !is_page_type(*type)) return false;
  CdpJson const* miniapp = entry.get("miniapp_id");
  bool const miniapp_matches =
      miniapp == nullptr ? !target_miniapp_id
                         : (target_miniapp_id.has_value() && CdpJson::as_string(miniapp) == target_miniapp_id);
  if (!miniapp_matches) return false;
  CdpJson const* visible = entry.get("visible");
  return visible != nullptr && visible->if_bool() != nullptr;
}

std::optional<PageRecord> read_page_record(CdpJson const& entry) {
  PageRecord page;
  auto instance = cdp_string(&entry, "instance_id");
  auto page_id = cdp_string(&entry, "page_id");
  auto page_seq = CdpJson::opt_as_u64(entry.get("page_seq"));
  CdpJson const* visible = entry.get("visible");
  if (!instance || !page_id || !page_seq || visible == nullptr || visible->if_bool() == nullptr) return std::nullopt;
  page.instance_id = std::move(*instance);
  page.page_id = std::move(*page_id);
  page.session_id = CdpJson::opt_as_u64(entry.get("session_id"));
  page.page_seq = *page_seq;
  page.visible = *visible->if_bool();
  page.type = cdp_string(&entry, "type");
  return page;
}

PageRecord const* current_page(SecureSession const& session) {
  if (!session.current_instance) return nullptr;
  PageRecord const* best = nullptr;
  for (auto const& [key, page] : session.pages) {
    if (page.instance_id != session.current_instance->instance_id || !page.visible) continue;
    if (best == nullptr || page.page_seq >= best->page_seq) best = &page;
  }
  return best;
}

bool session_serves_page(PageRecord const& page, CdpJson const& entry) {
  if (cdp_string(&entry, "instance_id") != page.instance_id) return false;
  auto const kind = page_backend_kind(entry);
  if (!kind) return false;
  if (member_as_text(entry, "page_id") != page.page_id) return false;
  if (page.session_id && CdpJson::opt_as_u64(entry.get("session_id")) != page.session_id) return false;
  return !page.type || *page.type == "view" || *page.type == *kind;
}

std::optional<CdpJson> current_page_json(SecureSession const& session) {
  PageRecord const* page = current_page(session);
  if (page == nullptr) return std::nullopt;
  auto const serving = serving_entries(session, *page);
  CdpJson session_id;
  if (serving.size() == 1) {
    if (CdpJson const* stored = serving.front()->get("session_id")) session_id = *stored;
  }
  std::string type;
  if (page->type && *page->type != "view") {
    type = *page->type;
  } else if (serving.size() == 1) {
    type = std::string(*page_backend_kind(*serving.front()));
  } else {
    type = page->type.value_or("");
  }
  return cdp_object({{"instance_id", cdp_text(page->instance_id)},
                     {"page_id", cdp_text(page->page_id)},
                     {"session_id", std::move(session_id)},
                     {"page_seq", cdp_number(page->page_seq)},
                     {"visible", CdpJson(page->visible)},
                     {"type", cdp_text(type)}});
}

std::vector<std::uint64_t> target_session_candidates(SecureSession const& session, PageRecord const* page) {
  std::vector<std::uint64_t> out;
  if (!session.current_instance) return out;
  if (page != nullptr && !page->session_id) return out;
  if (page == nullptr && (!session.snapshot_received || session.page_seen ||
                          session.page_seen_instance == session.current_instance->instance_id)) {
    return out;
  }
  for (auto const& [id, entry] : session.sessions) {
    if (!in_current_instance(session, entry)) continue;
    if (page != nullptr ? session_serves_page(*page, entry) : page_backend_kind(entry).has_value()) out.push_back(id);
  }
  return out;
}

std::vector<std::uint64_t> current_logic_sessions(SecureSession const& session) {
  std::vector<std::uint64_t> out;
  for (auto const& [id, entry] : session.sessions) {
    if (in_current_instance(session, entry) && cdp_string(&entry, "type") == "logic") out.push_back(id);
  }
  return out;
}

std::optional<SelectedTarget> selected_target(SecureSession const& session) {
  if (!session.current_instance) return std::nullopt;
  // The current page is read back from its JSON, so that its session_id is
  // the one the JSON names.
  auto const json = current_page_json(session);
  std::optional<PageRecord> page;
  if (json) {
    page = read_page_record(*json);
    if (!page) return std::nullopt;
  }
  auto const candidates = target_session_candidates(session, page ? &*page : nullptr);
  if (candidates.size() != 1) return std::nullopt;
  return SelectedTarget{session.current_instance->instance_id, candidates.front(), page.has_value(),
                        page ? page->page_seq : 0};
}

std::optional<std::string> current_page_path(SecureSession const& session) {
  if (!session.link_ready || session.closed) return std::nullopt;
  auto const target = selected_target(session);
  if (!target) return std::nullopt;
  auto const entry = session.sessions.find(target->session_id);
  if (entry == session.sessions.end()) return std::nullopt;
  auto path = cdp_string(&entry->second, "path");
  if (!path) return std::nullopt;
  std::string_view text = *path;
  text = text.substr(0, text.find_first_of("?#"));
  while (!text.empty() && trim_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && trim_space(text.back())) text.remove_suffix(1);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  if (text.empty() || text.find("://") != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

std::optional<PageRef> current_page_ref(SecureSession const& session) {
  PageRecord const* page = current_page(session);
  if (page == nullptr) return std::nullopt;
  return PageRef{page->instance_id, page->page_id, page->session_id, page->page_seq};
}

std::vector<SecureAction> handle_target_change(SecureSession& session, std::optional<SelectedTarget> const& previous,
                                               std::uint64_t) {
  if (!previous) return {};
  auto const now_selected = selected_target(session);
  if (now_selected && now_selected->instance_id == previous->instance_id &&
      now_selected->session_id == previous->session_id && now_selected->has_page == previous->has_page &&
      (!previous->has_page || now_selected->page_seq == previous->page_seq)) {
    return {};
  }
  drop_session_target(session, previous->session_id);
  fail_direct_requests(session, "REMOTE_DWEM_PAGE_CHANGED");
  session.app_events = {};
  return relay_page_changed(session, false);
}

std::vector<SecureAction> prepare_backends(SecureSession& session, std::uint64_t now) {
  std::set<std::uint64_t> ids;
  if (auto const logic = current_logic_sessions(session); logic.size() == 1) ids.insert(logic.front());
  if (auto const target = selected_target(session)) ids.insert(target->session_id);
  std::vector<SecureAction> out;
  for (std::uint64_t const id : ids) append_actions(out, prepare_backend(session, id, now));
  return out;
}

void secure_support::apply_snapshot_pages(SecureSession& session, CdpJson const& result) {
  auto const page_seq = CdpJson::opt_as_u64(result.get("page_seq"));
  CdpArray const* listed = CdpJson::as_array(result.get("pages"));
  if (!page_seq || *page_seq > kMaxJsonSafeInteger || listed == nullptr || listed->size() > kMaxSnapshotEntries) {
    return;
  }
  if (static_cast<std::int64_t>(*page_seq) < session.last_page_seq || !session.current_instance) return;
  std::string const& instance = session.current_instance->instance_id;
  std::map<PageKey, PageRecord> fresh;
  for (auto const& entry : *listed) {
    if (!check_page_entry(entry, session.target_miniapp_id)) continue;
    auto page = read_page_record(entry);
    if (!page || page->instance_id != instance || page->page_seq > *page_seq) continue;
    PageKey key{page->instance_id, page->page_id};
    fresh.insert_or_assign(std::move(key), std::move(*page));
  }
  // Pages reported after the snapshot was taken stay.
  for (auto const& [key, page] : session.pages) {
    if (page.instance_id == instance && page.page_seq > *page_seq) fresh.insert_or_assign(key, page);
  }
  session.pages = std::move(fresh);
  session.last_page_seq = static_cast<std::int64_t>(*page_seq);
  if (listed->empty() || !session.pages.empty()) {
    session.page_seen = true;
    session.page_seen_instance = instance;
  }
}

platform::Result<std::vector<SecureAction>> handle_page_event(SecureSession& session, CdpJson const& params,
                                                              bool visible, std::uint64_t now) {
  if (auto identity = check_dwem_identity(session, params, true); !identity) return platform::fail(identity.error());
  CdpJson copy = params;
  copy.object_insert("visible", CdpJson(visible));
  auto const invalid = [] { return platform::fail("REMOTE_DWEM_INVALID_PAGE_EVENT", 400, "invalid page event"); };
  if (!check_page_entry(copy, session.target_miniapp_id)) return invalid();
  auto page = read_page_record(copy);
  if (!page) return invalid();

  bool const current = session.current_instance && session.current_instance->instance_id == page->instance_id;
  bool const launching = session.launch && session.launch->confirmed_ids &&
                         session.launch->confirmed_ids->instance_id == page->instance_id;
  if (!current && !launching) return platform::fail("STALE_REMOTE_DWEM_PAGE", 409, "page of another instance");

  PageKey key{page->instance_id, page->page_id};
  if (static_cast<std::int64_t>(page->page_seq) <= session.last_page_seq) return std::vector<SecureAction>{};
  if (auto const stored = session.pages.find(key); stored != session.pages.end() &&
                                                   page->page_seq <= stored->second.page_seq) {
    return std::vector<SecureAction>{};
  }
  if (page->session_id) {
    auto const entry = session.sessions.find(*page->session_id);
    if (entry != session.sessions.end() && !session_serves_page(*page, entry->second)) {
      return platform::fail("REMOTE_DWEM_PAGE_TARGET_MISMATCH", 409, "the page does not fit its session");
    }
  }
  auto const previous = selected_target(session);
  session.page_seen = true;
  session.page_seen_instance = page->instance_id;
  session.pages.insert_or_assign(std::move(key), std::move(*page));

  std::vector<SecureAction> out;
  out.push_back(notice_action(visible ? "PageShown" : "PageHidden"));
  append_actions(out, handle_target_change(session, previous, now));
  if (visible) append_actions(out, prepare_backends(session, now));
  append_actions(out, drain_queued_commands(session, now));
  return out;
}

}  // namespace remote_debug_core
