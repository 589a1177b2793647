// Content blocks: one piece of message content in provider-neutral form
// (text, image, file, resource, diff, tool reference, async question,
// attachment, or an unknown remainder). A block is an internally tagged JSON
// object; reading checks shapes only, never sizes (limits are applied where
// blocks are made, see normalize.hpp).
#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json.hpp"

namespace agent::protocol {

//! One question asked without waiting for the answer (closed record).
struct AsyncUserInputQuestion {
  //! The question as shown to the user.
  std::string title;
  //! The answer choices; absent when the provider gave none.
  std::optional<std::vector<std::string>> options;

  static void describe(auto& f, auto& v) {
    f.always("title", v.title);
    f.always("options", v.options);
  }
  friend bool operator==(AsyncUserInputQuestion const&, AsyncUserInputQuestion const&) = default;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, AsyncUserInputQuestion const& question);
platform::Result<AsyncUserInputQuestion> tag_invoke(platform::json::decode_tag<AsyncUserInputQuestion>,
                                                    boost::json::value const& value);

namespace block {

struct AsyncQuestion {
  static constexpr std::string_view kTag = "async_question";
  static constexpr std::string_view kName = "AsyncQuestion";
  std::string native_item_id;
  std::vector<AsyncUserInputQuestion> questions;
  static void describe(auto& f, auto& v) {
    f.always("native_item_id", v.native_item_id);
    f.always("questions", v.questions);
  }
  friend bool operator==(AsyncQuestion const&, AsyncQuestion const&) = default;
};

struct Diff {
  static constexpr std::string_view kTag = "diff";
  static constexpr std::string_view kName = "Diff";
  std::string path;
  std::optional<std::string> old_text;
  std::string new_text;
  static void describe(auto& f, auto& v) {
    f.always("path", v.path);
    f.always("old_text", v.old_text);
    f.always("new_text", v.new_text);
  }
  friend bool operator==(Diff const&, Diff const&) = default;
};

struct Text {
  static constexpr std::string_view kTag = "text";
  static constexpr std::string_view kName = "Text";
  std::string text;
  static void describe(auto& f, auto& v) { f.always("text", v.text); }
  friend bool operator==(Text const&, Text const&) = default;
};

struct Image {
  static constexpr std::string_view kTag = "image";
  static constexpr std::string_view kName = "Image";
  std::string mime_type;
  //! Standard padded base64, kept as made.
  std::string data;
  static void describe(auto& f, auto& v) {
    f.always("mime_type", v.mime_type);
    f.always("data", v.data);
  }
  friend bool operator==(Image const&, Image const&) = default;
};

struct File {
  static constexpr std::string_view kTag = "file";
  static constexpr std::string_view kName = "File";
  std::string mime_type;
  std::string data;
  std::string name;
  static void describe(auto& f, auto& v) {
    f.always("mime_type", v.mime_type);
    f.always("data", v.data);
    f.always("name", v.name);
  }
  friend bool operator==(File const&, File const&) = default;
};

struct Attachment {
  static constexpr std::string_view kTag = "attachment";
  static constexpr std::string_view kName = "Attachment";
  std::string id;
  std::string mime_type;
  std::string name;
  static void describe(auto& f, auto& v) {
    f.always("id", v.id);
    f.always("mime_type", v.mime_type);
    f.always("name", v.name);
  }
  friend bool operator==(Attachment const&, Attachment const&) = default;
};

struct Resource {
  static constexpr std::string_view kTag = "resource";
  static constexpr std::string_view kName = "Resource";
  //! "file" or "directory" when made by normalisation.
  std::string kind;
  std::string uri;
  std::string name;
  std::optional<std::string> mime_type;
  std::optional<std::string> text;
  static void describe(auto& f, auto& v) {
    f.always("kind", v.kind);
    f.always("uri", v.uri);
    f.always("name", v.name);
    f.always("mime_type", v.mime_type);
    f.always("text", v.text);
  }
  friend bool operator==(Resource const&, Resource const&) = default;
};

struct ToolReference {
  static constexpr std::string_view kTag = "tool_reference";
  static constexpr std::string_view kName = "ToolReference";
  std::string tool_name;
  static void describe(auto& f, auto& v) { f.always("tool_name", v.tool_name); }
  friend bool operator==(ToolReference const&, ToolReference const&) = default;
};

struct Unknown {
  static constexpr std::string_view kTag = "unknown";
  static constexpr std::string_view kName = "Unknown";
  //! Any JSON value, null included; required.
  boost::json::value metadata;
  static void describe(auto& f, auto& v) { f.always("metadata", v.metadata); }
  friend bool operator==(Unknown const&, Unknown const&) = default;
};

}  // namespace block

struct ContentBlock {
  using Kind = std::variant<block::AsyncQuestion, block::Diff, block::Text, block::Image, block::File,
                            block::Attachment, block::Resource, block::ToolReference, block::Unknown>;
  Kind kind;

  template <class T>
  T const* get_if() const {
    return std::get_if<T>(&kind);
  }
  friend bool operator==(ContentBlock const&, ContentBlock const&) = default;
};

//! The block's object: "type" first, then its members in declared order.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, ContentBlock const& block);
platform::Result<ContentBlock> tag_invoke(platform::json::decode_tag<ContentBlock>, boost::json::value const& value);

//! Reads one block from a JSON tree.
platform::Result<ContentBlock> read_content_block(boost::json::value const& value);

//! The reference-block copy of one stored block (attachment, resource with
//! its text nulled, tool reference, or an unknown block that stands for a
//! refused tool reference), taken from the stored JSON as it is; nothing for
//! every other block.
std::optional<boost::json::value> as_reference_block(boost::json::value const& stored);

}  // namespace agent::protocol
