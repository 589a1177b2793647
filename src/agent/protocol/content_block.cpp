#include "agent/protocol/content_block.hpp"

#include "agent/protocol/json_fields.hpp"

namespace agent::protocol {

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, AsyncUserInputQuestion const& question) {
  out = detail::write_record(question);
}

platform::Result<AsyncUserInputQuestion> tag_invoke(platform::json::decode_tag<AsyncUserInputQuestion>,
                                                    boost::json::value const& value) {
  return detail::read_record<AsyncUserInputQuestion>(value, "AsyncUserInputQuestion", detail::Members::closed);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, ContentBlock const& block) {
  out = detail::write_tagged(block.kind);
}

platform::Result<ContentBlock> tag_invoke(platform::json::decode_tag<ContentBlock>, boost::json::value const& value) {
  auto kind = detail::read_tagged<ContentBlock::Kind>(value, "ContentBlock");
  if (!kind) return platform::fail(std::move(kind.error()));
  return ContentBlock{std::move(*kind)};
}

platform::Result<ContentBlock> read_content_block(boost::json::value const& value) {
  return platform::json::decode<ContentBlock>(value);
}

std::optional<boost::json::value> as_reference_block(boost::json::value const& stored) {
  auto const* object = stored.if_object();
  if (object == nullptr) return std::nullopt;
  auto const* tag_value = object->if_contains("type");
  if (tag_value == nullptr || !tag_value->is_string()) return std::nullopt;
  std::string_view const tag = tag_value->get_string();
  if (tag == "attachment" || tag == "tool_reference") return stored;
  if (tag == "resource") {
    boost::json::object copy = *object;
    copy["text"] = nullptr;
    return boost::json::value(std::move(copy));
  }
  if (tag == "unknown") {
    auto const* metadata = object->if_contains("metadata");
    if (metadata == nullptr || !metadata->is_object()) return std::nullopt;
    auto const* inner = metadata->get_object().if_contains("type");
    if (inner != nullptr && inner->is_string() && inner->get_string() == "tool_reference") return stored;
  }
  return std::nullopt;
}

}  // namespace agent::protocol
