#include "platform/net/headers.hpp"

#include <algorithm>

namespace platform::net {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

//! The q parameter of one media range's parameters (";"-separated); 1 when
//! absent, 0 when it does not read as a weight.
double media_range_weight(std::string_view params) {
  while (!params.empty()) {
    auto const semicolon = params.find(';');
    auto const param = trim_blanks(params.substr(0, semicolon));
    params = semicolon == std::string_view::npos ? std::string_view{} : params.substr(semicolon + 1);
    if (param.size() < 2 || ascii_lower(param[0]) != 'q' || param[1] != '=') continue;
    auto const value = param.substr(2);
    // A weight is "0" or "1", optionally with up to three decimals.
    if (value.empty() || (value[0] != '0' && value[0] != '1')) return 0;
    if (value.size() > 1 && value[1] != '.') return 0;
    double weight = value[0] - '0';
    double scale = 0.1;
    for (char c : value.substr(std::min<std::size_t>(2, value.size()))) {
      if (c < '0' || c > '9') return 0;
      weight += (c - '0') * scale;
      scale /= 10;
    }
    return weight;
  }
  return 1;
}

}  // namespace

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool accepts_media_type(Headers const& headers, std::string_view media_type) {
  auto const slash = media_type.find('/');
  auto const main_type = media_type.substr(0, slash);
  int best = -1;
  double weight = 0;
  for (auto field : headers.find_all("accept")) {
    while (!field.empty()) {
      auto const comma = field.find(',');
      auto const range = field.substr(0, comma);
      field = comma == std::string_view::npos ? std::string_view{} : field.substr(comma + 1);
      auto const semicolon = range.find(';');
      auto const name = trim_blanks(range.substr(0, semicolon));
      int specificity = -1;
      if (iequals(name, media_type)) {
        specificity = 2;
      } else if (name.size() == main_type.size() + 2 && iequals(name.substr(0, main_type.size()), main_type) &&
                 name.substr(main_type.size()) == "/*") {
        specificity = 1;
      } else if (name == "*/*") {
        specificity = 0;
      }
      if (specificity <= best) continue;
      best = specificity;
      weight = semicolon == std::string_view::npos ? 1 : media_range_weight(range.substr(semicolon + 1));
    }
  }
  return best >= 0 && weight > 0;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (auto const& field : fields_) {
    if (iequals(field.name, name)) return std::string_view(field.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::find_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (auto const& field : fields_) {
    if (iequals(field.name, name)) out.emplace_back(field.value);
  }
  return out;
}

bool Headers::contains(std::string_view name) const { return find(name).has_value(); }

void Headers::add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }

void Headers::set(std::string_view name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](Header const& h) { return iequals(h.name, name); });
  if (first == fields_.end()) {
    fields_.push_back({std::string(name), std::move(value)});
    return;
  }
  // Keep the position of the first field, so a replaced header stays where it was.
  first->value = std::move(value);
  auto rest = std::remove_if(first + 1, fields_.end(), [&](Header const& h) { return iequals(h.name, name); });
  fields_.erase(rest, fields_.end());
}

std::size_t Headers::erase(std::string_view name) {
  auto rest = std::remove_if(fields_.begin(), fields_.end(), [&](Header const& h) { return iequals(h.name, name); });
  auto const removed = static_cast<std::size_t>(fields_.end() - rest);
  fields_.erase(rest, fields_.end());
  return removed;
}

}  // namespace platform::net
