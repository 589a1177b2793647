#include "workspace/host/remote_debug/packages/project.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "workspace/host/remote_debug/session/step_failure.hpp"

namespace workspace::host::remote_debug {

namespace json = boost::json;
namespace fsys = std::filesystem;

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string normalized_tag(std::string_view tag) {
  std::string out;
  out.reserve(tag.size());
  for (char c : tag) out.push_back(c == '-' ? '_' : ascii_lower(c));
  return out;
}

bool holds_table(json::object const& object, std::string_view key) {
  auto const* found = object.if_contains(key);
  return found && found->is_object() && !found->get_object().empty();
}

//! The first key, in ascending byte order, whose normalised form is `want`
//! and that holds a table.
std::optional<std::string> scan_normalized(json::object const& object, std::string const& want) {
  std::vector<std::string_view> keys;
  keys.reserve(object.size());
  for (auto const& member : object) keys.push_back(member.key());
  std::sort(keys.begin(), keys.end());
  for (auto key : keys) {
    if (normalized_tag(key) == want && holds_table(object, key)) return std::string(key);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> decimal_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

//! Unicode white space as the trim of the entry page knows it: the ASCII
//! spaces and the multi-byte spaces of UTF-8 (U+0085, U+00A0, U+1680,
//! U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::size_t space_prefix(std::string_view text) {
  if (text.empty()) return 0;
  auto const c = static_cast<unsigned char>(text[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto const at = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
  if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
  if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;
  if (c == 0xe2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8a) || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf)) {
    return 3;
  }
  if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;
  if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

std::size_t space_suffix(std::string_view text) {
  for (std::size_t width : {std::size_t(3), std::size_t(2), std::size_t(1)}) {
    if (text.size() < width) continue;
    auto tail = text.substr(text.size() - width);
    if (space_prefix(tail) == width) return width;
  }
  return 0;
}

}  // namespace

bool is_valid_miniapp_id(json::value const& value) {
  if (!value.is_string()) return false;
  auto const text = std::string_view(value.get_string());
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

ResourceLease::~ResourceLease() {
  if (directory.empty()) return;
  // A failure to remove the folder is ignored: nothing can be done about it.
  std::error_code ignored;
  fsys::remove_all(directory, ignored);
}

namespace {

//! Metadata (following links), type and size, content, parse: `unreadable`
//! when the file cannot be read, `invalid` otherwise.
std::expected<json::value, std::string> read_json_file(fsys::path const& path, std::uint64_t limit,
                                                      std::string_view unreadable, std::string_view invalid) {
  // Opened without blocking and checked on the descriptor: a FIFO in the
  // project is refused rather than waited on.
  auto opened = platform::fs::open_regular(path);
  if (!opened) return fail_with(platform::fs::is_not_regular_file(opened.error()) ? invalid : unreadable);
  if (static_cast<std::uint64_t>(opened->st.st_size) > limit) return fail_with(invalid);
  auto text = platform::fs::read_fd(opened->fd.get(), static_cast<std::size_t>(limit));
  if (!text) {
    // Grown past the limit since the size check: still too large.
    if (platform::fs::is_file_too_large(text.error())) return fail_with(invalid);
    return fail_with(unreadable);
  }
  auto parsed = platform::json::parse(*text);
  if (!parsed) return fail_with(invalid);
  return std::move(*parsed);
}

}  // namespace

std::expected<json::value, std::string> read_project_json(fsys::path const& path) {
  return read_json_file(path, kProjectFileLimit, kProjectUnavailable, kInvalidProject);
}

std::expected<json::value, std::string> read_build_config_json(fsys::path const& path, std::uint64_t limit) {
  return read_json_file(path, limit, kUsbCompileRequired, kInvalidBuildConfig);
}

std::string entry_page_path(json::value const& config) {
  auto const* object = config.if_object();
  auto const* found = object ? object->if_contains("entryPagePath") : nullptr;
  if (!found || !found->is_string()) return {};
  std::string_view text = found->get_string();
  for (auto n = space_prefix(text); n > 0; n = space_prefix(text)) text.remove_prefix(n);
  for (auto n = space_suffix(text); n > 0; n = space_suffix(text)) text.remove_suffix(n);
  return std::string(text);
}

std::optional<std::string> match_language_key(json::value const& resource, std::string_view tag) {
  auto const* object = resource.if_object();
  if (!object) return std::nullopt;
  if (holds_table(*object, tag)) return std::string(tag);
  if (auto found = scan_normalized(*object, normalized_tag(tag))) return found;
  auto const cut = tag.find_first_of("-_");
  auto const primary = cut == std::string_view::npos ? tag : tag.substr(0, cut);
  if (holds_table(*object, primary)) return std::string(primary);
  return scan_normalized(*object, normalized_tag(primary));
}

bool version_at_least(std::string_view text, std::uint64_t major, std::uint64_t minor, std::uint64_t patch) {
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::optional<std::string_view> label;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    label = text.substr(dash + 1);
    text = text.substr(0, dash);
  }
  std::uint64_t parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    auto const dot = text.find('.');
    auto const piece = i < 2 ? text.substr(0, dot) : text;
    if (i < 2 && dot == std::string_view::npos) return false;
    auto value = decimal_u64(piece);
    if (!value) return false;
    parts[i] = *value;
    if (i < 2) text = text.substr(dot + 1);
  }
  std::uint64_t const floor[3] = {major, minor, patch};
  for (int i = 0; i < 3; ++i) {
    if (parts[i] != floor[i]) return parts[i] > floor[i];
  }
  return !label || label->empty();
}

std::expected<json::object, std::string> normalize_usb_arguments(json::value const& value) {
  if (value.is_object()) return value.get_object();
  if (value.is_null()) return json::object();
  if (auto const* list = value.if_array()) {
    if (list->empty()) return json::object();
    if (list->size() == 1) {
      if ((*list)[0].is_object()) return (*list)[0].get_object();
      if ((*list)[0].is_null()) return json::object();
    }
  }
  return fail_with(kInvalidUsbArguments);
}

std::expected<void, std::string> check_usb_arguments(json::value const& arguments, std::string_view target_member) {
  auto const* object = arguments.if_object();
  if (!object) return fail_with(kInvalidUsbArguments);
  if (auto const* timeout = object->if_contains("timeoutMs")) {
    bool ok = false;
    if (timeout->is_uint64()) ok = timeout->get_uint64() >= 1 && timeout->get_uint64() <= 60000;
    if (timeout->is_int64()) ok = timeout->get_int64() >= 1 && timeout->get_int64() <= 60000;
    if (!ok) return fail_with(kInvalidTimeout);
  }
  if (auto const* target = object->if_contains(target_member)) {
    bool const ok = target->is_string() &&
                    (target->get_string() == "page" || target->get_string() == "service" || target->get_string() == "widget");
    if (!ok) return fail_with(kInvalidRuntimeTarget);
  }
  auto text_of = [&](std::string_view name, std::size_t max) {
    auto const* found = object->if_contains(name);
    return !found || (found->is_string() && !found->get_string().empty() && found->get_string().size() <= max);
  };
  if (!text_of("sessionId", 128)) return fail_with(kUsbSessionIdRequired);
  if (!text_of("expectedConnectionGeneration", 256) || !text_of("expectedMiniappId", 256)) {
    return fail_with(kInvalidUsbArguments);
  }
  return {};
}

}  // namespace workspace::host::remote_debug
