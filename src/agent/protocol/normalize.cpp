#include "agent/protocol/normalize.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

#include "agent/protocol/json_members.hpp"
#include "agent/protocol/text.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace agent::protocol {
namespace {

namespace bj = boost::json;
using detail::text_member;

//! The same read on a value that may not be an object.
std::optional<std::string_view> text_member(bj::value const& value, std::string_view name) {
  auto const* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  return text_member(*object, name);
}

std::string cut(std::string_view value, std::size_t scalars) { return std::string(text::first_scalars(value, scalars)); }

ContentBlock refused(std::string_view type, std::string_view error) {
  // Written in byte order of the member names, as every free-form object.
  bj::object metadata;
  metadata.emplace("error", error);
  metadata.emplace("type", type);
  return ContentBlock{block::Unknown{bj::value(std::move(metadata))}};
}

bool has_signature(std::string_view mime_type, std::string_view bytes) {
  if (mime_type == "image/png") return bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8));
  if (mime_type == "image/jpeg") return bytes.starts_with("\xFF\xD8\xFF");
  if (mime_type == "image/webp") return bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
  if (mime_type == "image/gif") return bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a");
  return false;
}

ContentBlock diff_block(bj::object const& item) {
  auto path = text_member(item, "path");
  auto new_text = text_member(item, "newText");
  if (!path || !new_text) return refused("diff", "invalid_diff");
  auto const* old_value = item.if_contains("oldText");
  std::optional<std::string_view> old_text = text_member(item, "oldText");
  bool const old_wrong_type = old_value != nullptr && !old_value->is_string() && !old_value->is_null();
  if (path->size() > kMaxDiffPathBytes || new_text->size() > kMaxDiffTextBytes ||
      (old_text && old_text->size() > kMaxDiffTextBytes) || old_wrong_type) {
    return refused("diff", "invalid_or_oversized_diff");
  }
  block::Diff diff;
  diff.path = std::string(*path);
  if (old_text) diff.old_text = std::string(*old_text);
  diff.new_text = std::string(*new_text);
  return ContentBlock{std::move(diff)};
}

ContentBlock tool_reference_block(bj::object const& item) {
  auto const* name_value = item.if_contains("tool_name");
  if (name_value == nullptr || name_value->is_null()) return refused("tool_reference", "tool_reference_name_missing");
  if (!name_value->is_string()) return refused("tool_reference", "tool_reference_name_not_string");
  std::string_view const name = name_value->get_string();
  if (text::trim(name).empty()) return refused("tool_reference", "tool_reference_name_blank");
  if (text::scalar_count(name) > kMaxToolNameScalars) return refused("tool_reference", "tool_reference_name_too_long");
  if (text::any_scalar(name, text::is_control)) return refused("tool_reference", "tool_reference_name_invalid");
  return ContentBlock{block::ToolReference{std::string(name)}};
}

ContentBlock image_item_block(bj::object const& item) {
  bj::object const* source = nullptr;
  if (auto const* value = item.if_contains("source")) source = value->if_object();
  std::string_view mime_type;
  if (auto direct = text_member(item, "mimeType")) {
    mime_type = *direct;
  } else if (source != nullptr) {
    mime_type = text_member(*source, "media_type").value_or("");
  }
  std::string_view data;
  if (auto direct = text_member(item, "data")) {
    data = *direct;
  } else if (source != nullptr) {
    data = text_member(*source, "data").value_or("");
  }
  auto image = image_block_from_base64(mime_type, data);
  if (!image) return refused("image", "invalid_or_oversized_image");
  return std::move(*image);
}

ContentBlock resource_block(bj::object const& item, std::string_view kind) {
  bj::object const* resource = &item;
  bj::object const empty;
  if (kind == "resource") {
    auto const* inner = item.if_contains("resource");
    resource = inner != nullptr && inner->is_object() ? &inner->get_object() : &empty;
  }
  std::optional<std::string_view> mime_type = text_member(*resource, "mimeType");
  if (!mime_type) mime_type = text_member(*resource, "mime");
  auto const blob = text_member(*resource, "blob");

  if (mime_type && blob) {
    if (auto image = image_block_from_base64(*mime_type, *blob)) return std::move(*image);
    if (mime_type->starts_with("image/")) return refused("image", "invalid_or_oversized_image");
    if (blob->size() <= kMaxBase64Bytes) {
      block::File file;
      file.mime_type = cut(*mime_type, kMaxFileMimeScalars);
      file.data = std::string(*blob);
      file.name = cut(text_member(*resource, "name").value_or("resource"), kMaxFileNameScalars);
      return ContentBlock{std::move(file)};
    }
  }

  auto const url = text_member(*resource, "url");
  if (url && url->starts_with("data:")) {
    auto const comma = url->find(',');
    if (comma == std::string_view::npos) return refused("file", "invalid_resource");
    std::string_view header = url->substr(0, comma);
    std::string_view const payload = url->substr(comma + 1);
    if (!header.ends_with(";base64")) return refused("file", "invalid_resource");
    while (header.starts_with("data:")) header.remove_prefix(5);
    while (header.ends_with(";base64")) header.remove_suffix(7);
    if (auto image = image_block_from_base64(header, payload)) return std::move(*image);
    if (payload.size() <= kMaxBase64Bytes && !header.starts_with("image/")) {
      block::File file;
      file.mime_type = cut(header, kMaxFileMimeScalars);
      file.data = std::string(payload);
      file.name = cut(text_member(*resource, "filename").value_or("resource"), kMaxFileNameScalars);
      return ContentBlock{std::move(file)};
    }
    return refused("file", "invalid_resource");
  }

  block::Resource out;
  out.kind = kind == "directory" || mime_type == "inode/directory" ? "directory" : "file";
  std::optional<std::string_view> uri = text_member(*resource, "uri");
  if (!uri) uri = url;
  if (!uri) uri = text_member(*resource, "path");
  out.uri = cut(uri.value_or(""), kMaxResourceUriScalars);
  std::optional<std::string_view> name = text_member(*resource, "name");
  if (!name) name = text_member(*resource, "filename");
  out.name = cut(name.value_or(""), kMaxResourceNameScalars);
  if (mime_type) out.mime_type = std::string(*mime_type);
  if (auto resource_text = text_member(*resource, "text")) out.text = cut(*resource_text, kMaxResourceTextScalars);
  return ContentBlock{std::move(out)};
}

ContentBlock normalize_item(bj::value const& original) {
  bj::value const* item = &original;
  bj::value const null_value;
  if (text_member(original, "type") == std::string_view("content")) {
    auto const* inner = original.get_object().if_contains("content");
    item = inner != nullptr ? inner : &null_value;
  }
  auto const kind_text = text_member(*item, "type");
  std::string_view const kind = kind_text.value_or("");
  auto const* object = item->if_object();
  if (object != nullptr) {
    if (kind == "diff") return diff_block(*object);
    if (kind == "text") {
      return ContentBlock{block::Text{cut(text_member(*object, "text").value_or(""), kMaxTextScalars)}};
    }
    if (kind == "tool_reference") return tool_reference_block(*object);
    if (kind == "image") return image_item_block(*object);
    if (kind == "resource" || kind == "resource_link" || kind == "file" || kind == "directory") {
      return resource_block(*object, kind);
    }
  }
  return refused(kind_text.value_or("unknown"), "unsupported_content_block");
}

}  // namespace

std::vector<ContentBlock> parse_message_content(bj::value const& value) {
  bj::value parsed;
  bj::value const* current = &value;
  if (value.is_string()) {
    std::string_view const body = value.get_string();
    if (body.size() > kMaxContentTextBytes) return {};
    auto result = platform::json::parse(body);
    if (!result || result->is_string()) return {};
    parsed = std::move(*result);
    current = &parsed;
  }
  bj::array const* items = current->if_array();
  if (items == nullptr) {
    if (auto const* object = current->if_object()) {
      if (auto const* content = object->if_contains("content")) items = content->if_array();
    }
  }
  if (items == nullptr) return {};
  bool typed = false;
  for (auto const& item : *items) {
    if (text_member(item, "type")) {
      typed = true;
      break;
    }
  }
  if (!typed) return {};
  return normalize_native_content(std::span<bj::value const>(items->data(), items->size()));
}

std::vector<ContentBlock> normalize_native_content(std::span<bj::value const> items) {
  std::vector<ContentBlock> blocks;
  std::size_t const count = std::min(items.size(), kMaxContentItems);
  blocks.reserve(count);
  for (std::size_t i = 0; i < count; ++i) blocks.push_back(normalize_item(items[i]));
  return blocks;
}

std::optional<ContentBlock> image_block_from_base64(std::string_view mime_type, std::string_view data) {
  if (data.size() > kMaxBase64Bytes) return std::nullopt;
  if (mime_type != "image/png" && mime_type != "image/jpeg" && mime_type != "image/webp" && mime_type != "image/gif") {
    return std::nullopt;
  }
  auto bytes = platform::crypto::base64_decode(data, platform::crypto::kBase64);
  if (!bytes) return std::nullopt;
  if (!has_signature(mime_type, *bytes)) return std::nullopt;
  if (bytes->size() > kMaxImageBytes) return std::nullopt;
  return ContentBlock{block::Image{std::string(mime_type), std::string(data)}};
}

std::vector<std::string_view> text_block_texts(std::span<ContentBlock const> blocks) {
  std::vector<std::string_view> texts;
  for (auto const& item : blocks) {
    if (auto const* text_block = item.get_if<block::Text>()) texts.push_back(text_block->text);
  }
  return texts;
}

namespace {

//! Lines of `diff`: pieces between line feeds; a final line feed starts none.
std::vector<std::string_view> diff_lines(std::string_view diff) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < diff.size()) {
    auto const end = diff.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(diff.substr(start));
      break;
    }
    lines.push_back(diff.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool has_own_headers(std::string_view diff) {
  if (diff.starts_with("diff --git ")) return true;
  if (diff.find('\0') != std::string_view::npos) return true;
  if (!diff.starts_with("--- ")) return false;
  auto const first_end = diff.find('\n');
  if (first_end == std::string_view::npos) return false;
  return diff.substr(first_end + 1).starts_with("+++ ");
}

}  // namespace

std::string build_unified_diff_text(std::string_view path, std::string_view kind, std::string_view diff) {
  if (has_own_headers(diff)) return std::string(diff);
  std::string display(path);
  for (char& c : display) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  display.erase(0, std::min(display.find_first_not_of('/'), display.size()));

  if (diff.starts_with("@@ ")) return "--- a/" + display + "\n+++ b/" + display + "\n" + std::string(diff);
  bool const add = kind == "add";
  if (add && diff.empty()) return {};
  if (!add && !(kind == "delete" && !diff.empty())) return std::string(diff);

  auto const lines = diff_lines(diff);
  std::string const count = std::to_string(lines.size());
  std::string out;
  out.reserve(diff.size() + lines.size() + display.size() * 2 + 64);
  if (add) {
    out += "--- /dev/null\n+++ b/" + display + "\n@@ -0,0 +1," + count + " @@\n";
  } else {
    out += "--- a/" + display + "\n+++ /dev/null\n@@ -1," + count + " +0,0 @@\n";
  }
  char const sign = add ? '+' : '-';
  for (auto line : lines) {
    out += sign;
    out += line;
    out += '\n';
  }
  if (!diff.ends_with('\n')) out += "\\ No newline at end of file\n";
  return out;
}

namespace {

void rewrite_changes(bj::object& data) {
  auto const* type = data.if_contains("type");
  if (type == nullptr || !type->is_string() || type->get_string() != "file_changes") return;
  auto* changes = data.if_contains("changes");
  if (changes == nullptr || !changes->is_array()) return;
  for (auto& element : changes->get_array()) {
    auto* change = element.if_object();
    if (change == nullptr) continue;
    auto* diff = change->if_contains("diff");
    if (diff == nullptr || !diff->is_string()) continue;
    std::string_view const path = text_member(*change, "path").value_or("file");
    std::string_view const kind = text_member(*change, "kind").value_or("update");
    *diff = build_unified_diff_text(path, kind, diff->get_string());
  }
}

}  // namespace

bj::value normalize_file_change_diffs(bj::value value) {
  auto* object = value.if_object();
  if (object == nullptr) return value;
  if (text_member(*object, "type") == std::string_view("adapter")) {
    if (auto* event = object->if_contains("event"); event != nullptr && event->is_object()) {
      if (auto* data = event->get_object().if_contains("data"); data != nullptr && data->is_object()) {
        rewrite_changes(data->get_object());
      }
    }
  }
  rewrite_changes(*object);
  return value;
}

}  // namespace agent::protocol
