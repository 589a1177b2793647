// The panel's view of the page: the rendering layer's DOM (html, head, body,
// scripts, plain wrappers, "zo-"/"v-"/"t-" component elements) rewritten
// into the mini-program's component tree before front ends see it, and a
// registry of the app's node ids so that requests and events naming a node
// that the panel hides can be redirected to its parent.
//
// Bounds: conversion nests at most 256 levels below the page (deeper is
// "REMOTE_DEBUG_DOM_TOO_DEEP"). The class-prefix pattern comes from the phone
// and runs on PCRE2 (16-bit, ECMAScript-like options) with a match limit of
// 10000, a depth limit of 1000 and a heap limit of 1 MiB per match; patterns
// above 256 UTF-16 units and class values above 2048 units are refused. Every
// refusal or limit is a "CDP_REGEX_INVALID: <reason>" error, never a hang.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error.hpp"
#include "remote_debug_core/cdp_json.hpp"

namespace remote_debug_core {

inline constexpr std::size_t kPanelMaxDepth = kPageElementLevels;
inline constexpr std::size_t kClassPrefixMaxUnits = 256;
inline constexpr std::size_t kClassValueMaxUnits = 2048;
inline constexpr std::uint32_t kRegexMatchLimit = 10000;
inline constexpr std::uint32_t kRegexDepthLimit = 1000;
inline constexpr std::size_t kRegexHeapLimitKiB = 1024;

struct PanelNodeRecord {
  std::int64_t backend_node_id = 0;
  std::int64_t parent_id = 0;
  bool hidden = false;
  bool pseudo = false;
};

//! A compiled class-prefix pattern (opaque; owned by the cache).
struct PanelRegex;

struct PanelRegexCache {
  std::u16string source;
  std::shared_ptr<PanelRegex const> regex;
};

//! One per relay; reset with the page, the session, and the first front end.
struct PanelDomState {
  std::optional<PanelRegexCache> class_prefix_regex_cache;
  std::unordered_map<std::int64_t, PanelNodeRecord> nodes_by_id;
  std::unordered_map<std::int64_t, PanelNodeRecord> nodes_by_backend_id;
};

//! A number truncated toward zero and saturated; NaN, absent and other kinds 0.
std::int64_t json_opt_as_i64_lossy(CdpJson const* value);

//! The document step of a "DOM.getDocument" result, in place.
platform::Result<void> rewrite_panel_document(PanelDomState& state, CdpJson& result);
platform::Result<CdpArray> convert_panel_nodes(PanelDomState& state, CdpArray nodes, std::size_t depth);
void register_panel_node(PanelDomState& state, CdpJson const& node, bool hidden);
platform::Result<void> rewrite_panel_attributes(PanelDomState& state, CdpJson& node);

enum class DomEventVerdict : std::uint8_t { keep, drop };
//! The panel's rules for a DOM or overlay event, `params` changed in place.
DomEventVerdict rewrite_dom_event(PanelDomState& state, std::string_view method, CdpJson& params);

//! Removes every match of `pattern` from `subject` as a global replace with
//! an empty replacement does (an empty match advances one unit), under the
//! limits above; the cache keeps the last pattern that compiled.
platform::Result<std::u16string> remove_pattern_matches(PanelDomState& state, std::u16string const& pattern,
                                                        std::u16string const& subject);

}  // namespace remote_debug_core
