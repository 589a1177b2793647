// Fuzz target: the panel DOM rewrite of the phone's documents and DOM events,
// with class-prefix patterns from the same input.
//
// Input: one JSON text, read with the DevTools reader's limits; inputs above
// 1 MiB are skipped. The value is taken as a "DOM.getDocument" result, then
// (from a fresh copy) as the params of each DOM and overlay event the panel
// rewrites, all on one panel state. Aborts when a failed document rewrite
// changes the result, when a converted root's child count disagrees with its
// children, or when the regex cache holds a pattern above its length cap.
// PCRE2 limits bound each match and conversion stops 256 levels down, so
// every input ends.
// fuzz-link: remote_debug_core platform
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remote_debug_core/cdp_json.hpp"
#include "remote_debug_core/panel_dom.hpp"

namespace rd = remote_debug_core;

namespace {

constexpr std::size_t kMaxInput = 1 << 20;

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  auto parsed = rd::CdpJson::parse(std::string_view(reinterpret_cast<char const*>(data), size));
  if (!parsed) return 0;
  rd::PanelDomState state;
  rd::CdpJson result = *parsed;
  auto const done = rd::rewrite_panel_document(state, result);
  if (!done) {
    require(result == *parsed);
  } else if (rd::CdpJson const* root = result.get("root"); root != nullptr && !(result == *parsed)) {
    rd::CdpArray const* children = rd::CdpJson::as_array(root->get("children"));
    require(children != nullptr);
    require(rd::CdpJson::opt_as_u64(root->get("childNodeCount")) == children->size());
  }
  for (std::string_view method : {"DOM.setChildNodes", "DOM.childNodeInserted", "DOM.attributeModified",
                                  "Overlay.nodeHighlightRequested", "Overlay.inspectNodeRequested"}) {
    rd::CdpJson params = *parsed;
    rd::rewrite_dom_event(state, method, params);
  }
  if (state.class_prefix_regex_cache) {
    require(state.class_prefix_regex_cache->source.size() <= rd::kClassPrefixMaxUnits);
  }
  return 0;
}
