#include "platform/net/headers.hpp"

#include <algorithm>

namespace platform::net {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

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
