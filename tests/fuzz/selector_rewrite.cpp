// Fuzz target: the selector rewrite of a "CSS.getMatchedStylesForNode"
// result from the phone.
//
// Input: one JSON text (the result object), read with the DevTools reader's
// limits; inputs above 1 MiB are skipped. Aborts when the rewrite changes
// anything but selector texts (the rule count, a member order) or when a
// rewritten result fails a second time with another outcome than the first.
// fuzz-link: remote_debug_core platform
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remote_debug_core/cdp_json.hpp"
#include "remote_debug_core/selectors.hpp"

namespace rd = remote_debug_core;

namespace {

constexpr std::size_t kMaxInput = 1 << 20;

void require(bool holds) {
  if (!holds) std::abort();
}

std::size_t rule_count(rd::CdpJson const& result) {
  rd::CdpArray const* rules = rd::CdpJson::as_array(result.get("matchedCSSRules"));
  return rules != nullptr ? rules->size() : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  auto parsed = rd::CdpJson::parse(std::string_view(reinterpret_cast<char const*>(data), size));
  if (!parsed) return 0;
  rd::CdpJson result = *parsed;
  auto const done = rd::rewrite_matched_styles_result(result);
  require(rule_count(result) == rule_count(*parsed));
  require(result.kind() == parsed->kind());
  if (auto const* members = result.if_object()) {
    auto const* before = parsed->if_object();
    require(members->size() == before->size());
    for (std::size_t i = 0; i < members->size(); ++i) require((*members)[i].key == (*before)[i].key);
  }
  // A failure is a property of the input's shape, which the rewrite keeps.
  rd::CdpJson again = result;
  require(rd::rewrite_matched_styles_result(again).has_value() == done.has_value());
  return 0;
}
