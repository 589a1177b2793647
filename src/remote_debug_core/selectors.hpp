// The rewrite of the selector texts of a "CSS.getMatchedStylesForNode" result
// into the mini-program's terms (the page body is the page, component tags
// lose their "zo-" and "v-" prefixes, a component's `meta:tag` attribute
// selector becomes its tag), so that rules read like the panel's tree. Only
// selector texts change. Texts are UTF-16; no selector is parsed.
//
// Bounds: the sampling walk visits at most 32 objects and reads at most 8
// selector texts of at most 65536 units; the memo of one result holds at most
// 512 entries and 65536 units of keys and values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error.hpp"
#include "remote_debug_core/cdp_json.hpp"

namespace remote_debug_core {

inline constexpr std::size_t kSelectorMemoEntries = 512;
inline constexpr std::size_t kSelectorMemoUnits = 65536;

//! Rewritten selector texts of one result, keyed by the text and whether it is
//! a whole selector list.
struct SelectorMemo {
  bool enabled = false;
  std::unordered_map<std::u16string, std::u16string> lists;
  std::unordered_map<std::u16string, std::u16string> singles;
  std::size_t units = 0;
};

//! ECMAScript truthiness: absent and null false, a bool its value, a number
//! unless 0 or NaN, a string unless empty, arrays and objects true.
bool json_is_truthy(CdpJson const* value);

//! "zo-x[meta\:tag=button]" -> "xbutton"; texts without a component prefix
//! stay as they are.
std::u16string rewrite_compound_selector(std::u16string_view text);

//! A whole selector list (`list`) or one selector, through the memo.
std::u16string rewrite_selector_text(std::u16string_view text, bool list, SelectorMemo& memo);

//! Whether the memo pays for a result: a rule list of 32 or more entries
//! whose 8 sampled selector texts hold fewer than 7 distinct ones. Err
//! "Invalid CSS inherited styles" when an inherited member is no array.
platform::Result<bool> selector_memo_wanted(CdpJson const& result);

//! Rewrites the selector texts of a matched-styles result in place (sampling
//! decides whether the memo is used). Errors: "CDP_JSON_TYPE: invalid
//! matchedCSSRules", "CDP_JSON_TYPE: invalid selector", "CDP_JSON_TYPE: invalid
//! selectors", "Invalid CSS inherited styles"; parts already rewritten stay.
platform::Result<void> rewrite_matched_styles_result(CdpJson& result);

//! One object of the result (and its inherited entries) with a given memo.
platform::Result<void> rewrite_matched_styles(CdpJson& object, SelectorMemo& memo);

}  // namespace remote_debug_core
