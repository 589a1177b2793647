#include "remote_debug_core/selectors.hpp"

#include <cmath>
#include <unordered_set>
#include <vector>

namespace remote_debug_core {
namespace {

constexpr std::size_t kSampleWalkObjects = 32;
constexpr std::size_t kSampledListMin = 32;
constexpr std::size_t kSamples = 8;
constexpr std::size_t kMaxSampledText = 65536;
constexpr std::u16string_view kMetaTag = u"[meta\\:tag=";

platform::Error rewrite_error(std::string code) { return platform::Error{std::move(code), 400, "bad matched styles"}; }

CdpJson* member(CdpJson& object, std::string_view key) { return object.get_mut(key); }

// The code units String.prototype.trim removes.
bool ecmascript_space(char16_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

std::u16string_view trim(std::u16string_view text) {
  while (!text.empty() && ecmascript_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ecmascript_space(text.back())) text.remove_suffix(1);
  return text;
}

void erase_first(std::u16string& text, std::u16string_view what) {
  auto const at = text.find(what);
  if (at != std::u16string::npos) text.erase(at, what.size());
}

// The selectorList text of a rule list entry, when it is a string.
std::u16string const* entry_selector_text(CdpJson const& entry) {
  CdpJson const* rule = entry.get("rule");
  CdpJson const* list = rule != nullptr ? rule->get("selectorList") : nullptr;
  CdpJson const* text = list != nullptr ? list->get("text") : nullptr;
  return text != nullptr ? text->if_string() : nullptr;
}

}  // namespace

platform::Result<bool> selector_memo_wanted(CdpJson const& result) {
  std::vector<CdpJson const*> stack{&result};
  std::size_t visited = 0;
  while (!stack.empty() && visited < kSampleWalkObjects) {
    CdpJson const* object = stack.back();
    stack.pop_back();
    ++visited;
    if (CdpJson const* rules = object->get("matchedCSSRules")) {
      CdpArray const* list = rules->if_array();
      if (list == nullptr) return false;
      if (list->size() >= kSampledListMin) {
        std::size_t const n = list->size();
        std::unordered_set<std::u16string_view> distinct;
        for (std::size_t k = 0; k < kSamples; ++k) {
          std::u16string const* text = entry_selector_text((*list)[k * (n - 1) / (kSamples - 1)]);
          if (text == nullptr || text->size() > kMaxSampledText) return false;
          distinct.insert(*text);
        }
        return distinct.size() < kSamples - 1;
      }
    }
    CdpJson const* inherited = object->get("inherited");
    if (json_is_truthy(inherited)) {
      CdpArray const* entries = inherited->if_array();
      if (entries == nullptr) return platform::fail(rewrite_error("Invalid CSS inherited styles"));
      if (stack.size() + entries->size() > kSampleWalkObjects) return false;
      for (auto it = entries->rbegin(); it != entries->rend(); ++it) stack.push_back(&*it);
    }
  }
  return false;
}

bool json_is_truthy(CdpJson const* value) {
  if (value == nullptr) return false;
  switch (value->kind()) {
    case CdpJson::Kind::null:
      return false;
    case CdpJson::Kind::boolean:
      return *value->if_bool();
    case CdpJson::Kind::number:
      return *value->if_number() != 0 && !std::isnan(*value->if_number());
    case CdpJson::Kind::string:
      return !value->if_string()->empty();
    case CdpJson::Kind::array:
    case CdpJson::Kind::object:
      return true;
  }
  return false;
}

std::u16string rewrite_compound_selector(std::u16string_view text) {
  if (!text.starts_with(u"zo-") && !text.starts_with(u"v-")) return std::u16string(text);
  std::u16string out(text);
  erase_first(out, u"zo-");
  erase_first(out, u"v-");
  for (std::size_t from = 0;;) {
    auto const at = out.find(kMetaTag, from);
    if (at == std::u16string::npos) break;
    auto const close = out.find(u']', at + kMetaTag.size());
    if (close != std::u16string::npos && close > at + kMetaTag.size()) {
      out.erase(close, 1);
      out.erase(at, kMetaTag.size());
      break;
    }
    from = at + kMetaTag.size();
  }
  return out;
}

std::u16string rewrite_selector_text(std::u16string_view text, bool list, SelectorMemo& memo) {
  auto& table = list ? memo.lists : memo.singles;
  std::u16string key(text);
  if (memo.enabled) {
    if (auto const hit = table.find(key); hit != table.end()) return hit->second;
  }
  std::u16string out;
  if (!list) {
    out = rewrite_compound_selector(text);
  } else {
    std::u16string whole(text);
    if (auto const body = whole.find(u"body"); body != std::u16string::npos) whole.replace(body, 4, u"page");
    std::u16string_view rest = whole;
    for (bool first = true;; first = false) {
      auto const separator = rest.find(u", ");
      if (!first) out += u", ";
      out += rewrite_compound_selector(trim(rest.substr(0, separator)));
      if (separator == std::u16string_view::npos) break;
      rest.remove_prefix(separator + 2);
    }
  }
  if (memo.enabled && memo.lists.size() + memo.singles.size() < kSelectorMemoEntries &&
      memo.units + key.size() + out.size() <= kSelectorMemoUnits) {
    memo.units += key.size() + out.size();
    table.emplace(std::move(key), out);
  }
  return out;
}

platform::Result<void> rewrite_matched_styles(CdpJson& object, SelectorMemo& memo) {
  CdpJson* rules = member(object, "matchedCSSRules");
  if (!json_is_truthy(rules)) return {};
  CdpArray* list = rules->if_array();
  if (list == nullptr) return platform::fail(rewrite_error("CDP_JSON_TYPE: invalid matchedCSSRules"));
  for (auto& entry : *list) {
    CdpJson* rule = member(entry, "rule");
    CdpJson* selector_list = rule != nullptr ? member(*rule, "selectorList") : nullptr;
    if (selector_list == nullptr) continue;
    CdpJson* text = member(*selector_list, "text");
    std::u16string const* units = text != nullptr ? text->if_string() : nullptr;
    if (units == nullptr) return platform::fail(rewrite_error("CDP_JSON_TYPE: invalid selector"));
    bool const has_body = units->find(u"body") != std::u16string::npos;
    *text = CdpJson(rewrite_selector_text(*units, true, memo));
    CdpJson* selectors = member(*selector_list, "selectors");
    if (selectors == nullptr || selectors->is_null()) continue;
    CdpArray* singles = selectors->if_array();
    if (singles == nullptr) return platform::fail(rewrite_error("CDP_JSON_TYPE: invalid selectors"));
    for (auto& single : *singles) {
      CdpJson* single_text = member(single, "text");
      std::u16string const* single_units = single_text != nullptr ? single_text->if_string() : nullptr;
      if (single_units == nullptr) return platform::fail(rewrite_error("CDP_JSON_TYPE: invalid selector"));
      std::u16string_view const source = has_body && *single_units == u"body" ? u"page" : std::u16string_view(*single_units);
      *single_text = CdpJson(rewrite_selector_text(source, false, memo));
    }
  }
  CdpJson* inherited = member(object, "inherited");
  if (!json_is_truthy(inherited)) return {};
  CdpArray* entries = inherited->if_array();
  if (entries == nullptr) return platform::fail(rewrite_error("Invalid CSS inherited styles"));
  for (auto& entry : *entries) {
    if (!json_is_truthy(entry.get("matchedCSSRules"))) continue;
    if (auto done = rewrite_matched_styles(entry, memo); !done) return done;
  }
  return {};
}

platform::Result<void> rewrite_matched_styles_result(CdpJson& result) {
  if (!json_is_truthy(result.get("matchedCSSRules"))) return {};
  auto wanted = selector_memo_wanted(result);
  if (!wanted) return platform::fail(wanted.error());
  SelectorMemo memo;
  memo.enabled = *wanted;
  return rewrite_matched_styles(result, memo);
}

}  // namespace remote_debug_core
