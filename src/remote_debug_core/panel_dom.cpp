// The panel DOM rewrite. Conversion recurses once per tree level and stops
// below 256 levels; the class-prefix pattern runs on PCRE2 with fixed limits.
#define PCRE2_CODE_UNIT_WIDTH 16
#include "remote_debug_core/panel_dom.hpp"

#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "remote_debug_core/utf16.hpp"

namespace remote_debug_core {

struct PanelRegex {
  pcre2_code* code = nullptr;
  ~PanelRegex() { pcre2_code_free(code); }
};

namespace {

constexpr std::array<std::u16string_view, 3> kComponentPrefixes = {u"zo-", u"v-", u"t-"};
constexpr std::array<std::u16string_view, 3> kNodeNamePrefixes = {u"ZO-", u"V-", u"T-"};
constexpr std::array<std::u16string_view, 4> kDroppedWhenEmpty = {u"style", u"class", u"id", u"hover-class"};

platform::Error panel_error(std::string text) { return platform::Error{std::move(text), 400, "panel rewrite"}; }

platform::Error regex_error(std::string_view reason) {
  return panel_error("CDP_REGEX_INVALID: " + std::string(reason));
}

std::string pcre2_message(int code) {
  std::array<PCRE2_UCHAR16, 256> buffer{};
  int const length = pcre2_get_error_message(code, buffer.data(), buffer.size());
  if (length < 0) return "error " + std::to_string(code);
  std::u16string_view units(reinterpret_cast<char16_t const*>(buffer.data()), static_cast<std::size_t>(length));
  return utf16_to_utf8(units).value_or("error " + std::to_string(code));
}

std::u16string const* string_member(CdpJson const& node, std::string_view key) {
  CdpJson const* value = node.get(key);
  return value != nullptr ? value->if_string() : nullptr;
}

bool starts_with_any(std::u16string_view text, auto const& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::u16string_view p) { return text.starts_with(p); });
}

bool is_hidden(CdpJson const& node) {
  CdpJson const* type = node.get("nodeType");
  if (type == nullptr || type->if_number() == nullptr || *type->if_number() != 1) return false;
  std::u16string const* name = string_member(node, "localName");
  return name == nullptr || !starts_with_any(*name, kComponentPrefixes);
}

void remove_member(CdpJson& node, std::u16string_view key) {
  if (CdpObject* members = node.if_object()) {
    std::erase_if(*members, [&](CdpMember const& m) { return m.key == key; });
  }
}

void remove_first(std::u16string& text, std::u16string_view what, std::u16string_view with = u"") {
  if (auto const at = text.find(what); at != std::u16string::npos) text.replace(at, what.size(), with);
}

bool names(CdpJson const& node, std::u16string_view node_name, std::u16string_view local_name) {
  std::u16string const* by_node = string_member(node, "nodeName");
  std::u16string const* by_local = string_member(node, "localName");
  return (by_node != nullptr && *by_node == node_name) || (by_local != nullptr && *by_local == local_name);
}

// Index of the first node of `list` named so, if any.
CdpJson* find_named(CdpArray& list, std::u16string_view node_name, std::u16string_view local_name) {
  for (auto& node : list) {
    if (names(node, node_name, local_name)) return &node;
  }
  return nullptr;
}

std::shared_ptr<PanelRegex const> compile(std::u16string const& pattern, platform::Error& error) {
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (context == nullptr) {
    error = regex_error("no memory");
    return nullptr;
  }
  pcre2_set_compile_extra_options(context, PCRE2_EXTRA_ALT_BSUX);
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                       PCRE2_ALT_BSUX | PCRE2_MATCH_UNSET_BACKREF, &code, &offset, context);
  pcre2_compile_context_free(context);
  if (compiled == nullptr) {
    error = regex_error(pcre2_message(code));
    return nullptr;
  }
  auto regex = std::make_shared<PanelRegex>();
  regex->code = compiled;
  return regex;
}

}  // namespace

std::int64_t json_opt_as_i64_lossy(CdpJson const* value) {
  double const* number = value != nullptr ? value->if_number() : nullptr;
  if (number == nullptr || std::isnan(*number)) return 0;
  double const truncated = std::trunc(*number);
  if (truncated >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (truncated <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(truncated);
}

platform::Result<std::u16string> remove_pattern_matches(PanelDomState& state, std::u16string const& pattern,
                                                        std::u16string const& subject) {
  if (pattern.size() > kClassPrefixMaxUnits) return platform::fail(regex_error("pattern too long"));
  std::shared_ptr<PanelRegex const> regex;
  if (state.class_prefix_regex_cache && state.class_prefix_regex_cache->source == pattern) {
    regex = state.class_prefix_regex_cache->regex;
  } else {
    platform::Error error;
    regex = compile(pattern, error);
    if (!regex) return platform::fail(std::move(error));
    state.class_prefix_regex_cache = PanelRegexCache{pattern, regex};
  }
  if (subject.size() > kClassValueMaxUnits) return platform::fail(regex_error("class value too long"));

  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(regex->code, nullptr);
  if (context == nullptr || data == nullptr) {
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
    return platform::fail(regex_error("no memory"));
  }
  pcre2_set_match_limit(context, kRegexMatchLimit);
  pcre2_set_depth_limit(context, kRegexDepthLimit);
  pcre2_set_heap_limit(context, kRegexHeapLimitKiB);
  auto const* units = reinterpret_cast<PCRE2_SPTR>(subject.data());
  std::u16string out;
  std::size_t offset = 0;
  int failure = 0;
  while (offset <= subject.size()) {
    int const rc = pcre2_match(regex->code, units, subject.size(), offset, 0, data, context);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      failure = rc;
      break;
    }
    PCRE2_SIZE const* ovector = pcre2_get_ovector_pointer(data);
    std::size_t const start = ovector[0];
    std::size_t const end = std::max<std::size_t>(ovector[1], start);
    out.append(subject, offset, start - offset);
    offset = end;
    if (start == end) {
      // An empty match keeps the unit under it and moves on by one.
      if (end >= subject.size()) break;
      out.push_back(subject[end]);
      offset = end + 1;
    }
  }
  pcre2_match_data_free(data);
  pcre2_match_context_free(context);
  if (failure != 0) return platform::fail(regex_error(pcre2_message(failure)));
  if (offset < subject.size()) out.append(subject, offset, std::u16string::npos);
  return out;
}

void register_panel_node(PanelDomState& state, CdpJson const& node, bool hidden) {
  std::int64_t const node_id = json_opt_as_i64_lossy(node.get("nodeId"));
  if (node_id == 0) return;
  std::int64_t const parent_id = json_opt_as_i64_lossy(node.get("parentId"));
  PanelNodeRecord const record{json_opt_as_i64_lossy(node.get("backendNodeId")), parent_id, hidden, false};
  state.nodes_by_id[node_id] = record;
  state.nodes_by_backend_id[record.backend_node_id] = record;
  CdpArray const* pseudo = CdpJson::as_array(node.get("pseudoElements"));
  if (pseudo == nullptr) return;
  for (auto const& entry : *pseudo) {
    PanelNodeRecord const element{json_opt_as_i64_lossy(entry.get("backendNodeId")), parent_id, hidden, true};
    state.nodes_by_id[json_opt_as_i64_lossy(entry.get("nodeId"))] = element;
    state.nodes_by_backend_id[element.backend_node_id] = element;
  }
}

platform::Result<void> rewrite_panel_attributes(PanelDomState& state, CdpJson& node) {
  if (CdpArray const* listed = CdpJson::as_array(node.get("attributes"))) {
    // A copy: "meta:tag" adds members to the node, which may move its storage.
    CdpArray const copy = *listed;
    CdpArray const* attributes = &copy;
    CdpArray kept;
    std::optional<std::u16string> pattern;
    for (std::size_t i = 0; i < attributes->size(); i += 2) {
      std::u16string const* name = (*attributes)[i].if_string();
      if (name == nullptr) return platform::fail(panel_error("CDP_JSON_TYPE: invalid attribute name"));
      std::u16string const* value = i + 1 < attributes->size() ? (*attributes)[i + 1].if_string() : nullptr;
      if (value == nullptr) return platform::fail(panel_error("CDP_JSON_TYPE: invalid attribute value"));
      if (*name == u"meta:uid" || *name == u"meta:patch-hash") continue;
      if (*name == u"meta:class-prefix") {
        pattern = *value;
        continue;
      }
      if (name->starts_with(u"meta:tag")) {
        node.object_insert("localName", CdpJson(*value));
        node.object_insert("nodeName", CdpJson(*value));
        continue;
      }
      if (value->empty() && std::find(kDroppedWhenEmpty.begin(), kDroppedWhenEmpty.end(), *name) != kDroppedWhenEmpty.end()) {
        continue;
      }
      if (name->starts_with(u"meta:")) {
        kept.push_back(CdpJson(name->substr(5)));
        kept.push_back(CdpJson(*value));
        continue;
      }
      bool duplicate = false;
      for (std::size_t k = 0; k < kept.size(); k += 2) duplicate = duplicate || *kept[k].if_string() == *name;
      if (duplicate) continue;
      kept.push_back(CdpJson(*name));
      kept.push_back(CdpJson(*value));
    }
    CdpJson* class_value = nullptr;
    for (std::size_t k = 0; k < kept.size() && class_value == nullptr; k += 2) {
      if (*kept[k].if_string() == u"class") class_value = &kept[k + 1];
    }
    if (pattern && !pattern->empty() && class_value != nullptr) {
      auto removed = remove_pattern_matches(state, *pattern, *class_value->if_string());
      if (!removed) return platform::fail(removed.error());
      std::vector<std::u16string> pieces;
      std::size_t start = 0;
      while (start <= removed->size()) {
        std::size_t const space = removed->find(u' ', start);
        std::u16string piece = removed->substr(start, space == std::u16string::npos ? std::u16string::npos : space - start);
        if (!piece.empty() && std::find(pieces.begin(), pieces.end(), piece) == pieces.end()) {
          pieces.push_back(std::move(piece));
        }
        if (space == std::u16string::npos) break;
        start = space + 1;
      }
      std::u16string joined;
      for (auto const& piece : pieces) joined += (joined.empty() ? u"" : u" ") + piece;
      *class_value = CdpJson(std::move(joined));
    }
    node.object_insert("attributes", CdpJson(std::move(kept)));
  }
  if (CdpJson* local = node.get_mut("localName"); local != nullptr && local->if_string() != nullptr) {
    std::u16string text = *local->if_string();
    for (auto prefix : kComponentPrefixes) remove_first(text, prefix);
    *local = CdpJson(std::move(text));
  }
  if (CdpJson* name = node.get_mut("nodeName"); name != nullptr && name->if_string() != nullptr) {
    std::u16string text = *name->if_string();
    for (auto prefix : kNodeNamePrefixes) remove_first(text, prefix);
    remove_first(text, u"#document", u"#Widget");
    *name = CdpJson(std::move(text));
  }
  return {};
}

platform::Result<CdpArray> convert_panel_nodes(PanelDomState& state, CdpArray nodes, std::size_t depth) {
  if (depth > kPanelMaxDepth) return platform::fail(panel_error("REMOTE_DEBUG_DOM_TOO_DEEP"));
  CdpArray out;
  for (auto& node : nodes) {
    std::u16string const* local = string_member(node, "localName");
    std::u16string const* name = string_member(node, "nodeName");
    if ((local != nullptr && (*local == u"script" || *local == u"head")) || (name != nullptr && *name == u"html")) {
      continue;
    }
    bool const hidden = is_hidden(node);
    register_panel_node(state, node, hidden);
    if (CdpJson* children = node.get_mut("children"); children != nullptr && children->if_array() != nullptr &&
                                                        !children->if_array()->empty()) {
      auto converted = convert_panel_nodes(state, std::move(*children->if_array()), depth + 1);
      if (!converted) return platform::fail(converted.error());
      node.object_insert("childNodeCount", CdpJson(static_cast<double>(converted->size())));
      node.object_insert("children", CdpJson(std::move(*converted)));
    }
    if (CdpJson const* content = node.get("contentDocument");
        content != nullptr && !content->is_null() && !(content->if_bool() != nullptr && !*content->if_bool())) {
      auto converted = convert_panel_nodes(state, CdpArray{*content}, depth + 1);
      if (!converted) return platform::fail(converted.error());
      node.object_insert("childNodeCount", CdpJson(static_cast<double>(converted->size())));
      node.object_insert("children", CdpJson(std::move(*converted)));
    }
    remove_member(node, u"shadowRoots");
    std::u16string const* local_now = string_member(node, "localName");
    if (hidden && (local_now == nullptr || *local_now != u"page")) {
      if (CdpArray* children = node.get_mut("children") != nullptr ? node.get_mut("children")->if_array() : nullptr) {
        for (auto& child : *children) out.push_back(std::move(child));
      }
      continue;
    }
    if (auto rewritten = rewrite_panel_attributes(state, node); !rewritten) return platform::fail(rewritten.error());
    out.push_back(std::move(node));
  }
  return out;
}

platform::Result<void> rewrite_panel_document(PanelDomState& state, CdpJson& result) {
  CdpJson* root = result.get_mut("root");
  CdpArray* top = root != nullptr && root->get_mut("children") != nullptr ? root->get_mut("children")->if_array()
                                                                          : nullptr;
  if (top == nullptr) return {};
  CdpJson* html = find_named(*top, u"HTML", u"html");
  CdpArray* html_children =
      html != nullptr && html->get_mut("children") != nullptr ? html->get_mut("children")->if_array() : nullptr;
  CdpJson* body = html_children != nullptr ? find_named(*html_children, u"BODY", u"body") : nullptr;
  bool const inside_html = body != nullptr;
  if (body == nullptr) body = find_named(*top, u"BODY", u"body");
  if (body == nullptr) return {};

  CdpJson page = *body;
  page.object_insert("attributes", CdpJson(CdpArray{}));
  page.object_insert("localName", CdpJson(std::u16string(u"page")));
  page.object_insert("nodeName", CdpJson(std::u16string(u"Page")));
  if (inside_html) {
    CdpJson html_copy = *html;
    html_copy.object_insert("parentId", CdpJson(static_cast<double>(json_opt_as_i64_lossy(body->get("nodeId")))));
    register_panel_node(state, html_copy, true);
  }
  register_panel_node(state, page, false);
  auto converted = convert_panel_nodes(state, CdpArray{std::move(page)}, 0);
  if (!converted) return platform::fail(converted.error());
  root->object_insert("childNodeCount", CdpJson(static_cast<double>(converted->size())));
  root->object_insert("children", CdpJson(std::move(*converted)));
  return {};
}

DomEventVerdict rewrite_dom_event(PanelDomState& state, std::string_view method, CdpJson& params) {
  if (method == "DOM.setChildNodes") {
    CdpJson* nodes = params.get_mut("nodes");
    if (nodes == nullptr || nodes->if_array() == nullptr) return DomEventVerdict::drop;
    auto converted = convert_panel_nodes(state, *nodes->if_array(), 0);
    if (!converted) return DomEventVerdict::drop;
    *nodes = CdpJson(std::move(*converted));
  } else if (method == "DOM.childNodeInserted") {
    CdpJson* node = params.get_mut("node");
    if (node == nullptr) return DomEventVerdict::drop;
    auto converted = convert_panel_nodes(state, CdpArray{*node}, 0);
    if (!converted) return DomEventVerdict::drop;
    if (!converted->empty()) *node = std::move(converted->back());
  } else if (method == "DOM.attributeModified") {
    CdpJson* name = params.get_mut("name");
    if (name != nullptr && name->if_string() != nullptr && name->if_string()->starts_with(u"meta:")) {
      *name = CdpJson(name->if_string()->substr(5));
    }
  } else if (method == "Overlay.nodeHighlightRequested") {
    auto const at = state.nodes_by_id.find(json_opt_as_i64_lossy(params.get("nodeId")));
    if (at != state.nodes_by_id.end() && at->second.hidden && at->second.parent_id != 0) {
      CdpObject members;
      members.push_back(CdpMember{u"nodeId", CdpJson(static_cast<double>(at->second.parent_id))});
      params = CdpJson(std::move(members));
    }
  } else if (method == "Overlay.inspectNodeRequested") {
    auto const at = state.nodes_by_backend_id.find(json_opt_as_i64_lossy(params.get("backendNodeId")));
    if (at != state.nodes_by_backend_id.end() && at->second.hidden) {
      auto const parent = state.nodes_by_id.find(at->second.parent_id);
      double const backend = parent != state.nodes_by_id.end() ? static_cast<double>(parent->second.backend_node_id) : -1;
      CdpObject members;
      members.push_back(CdpMember{u"backendNodeId", CdpJson(backend)});
      params = CdpJson(std::move(members));
    }
  }
  return DomEventVerdict::keep;
}

}  // namespace remote_debug_core
