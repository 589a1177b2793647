// Native content normalisation: whatever shape a coding agent gives its
// message content, it becomes a list of content blocks under fixed limits.
// Nothing here fails: an item that cannot be kept becomes an `Unknown` block
// whose metadata names the native kind and the reason. Also renders changed
// files as unified diff text.
#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/content_block.hpp"
#include "agent/protocol/limits.hpp"

namespace agent::protocol {

//! Content given as JSON text above this many bytes yields nothing.
inline constexpr std::size_t kMaxContentTextBytes = kMaxJsonFrameBytes;
//! Native items normalised per content list.
inline constexpr std::size_t kMaxContentItems = 32;
//! Scalars kept of a text item.
inline constexpr std::size_t kMaxTextScalars = 300000;
inline constexpr std::size_t kMaxDiffPathBytes = 8192;
inline constexpr std::size_t kMaxDiffTextBytes = 300000;
inline constexpr std::size_t kMaxToolNameScalars = 256;
//! Base64 text of 8 MiB.
inline constexpr std::size_t kMaxBase64Bytes = 11184812;
inline constexpr std::size_t kMaxImageBytes = 8388608;
inline constexpr std::size_t kMaxFileMimeScalars = 128;
inline constexpr std::size_t kMaxFileNameScalars = 200;
inline constexpr std::size_t kMaxResourceUriScalars = 8192;
inline constexpr std::size_t kMaxResourceNameScalars = 256;
inline constexpr std::size_t kMaxResourceTextScalars = 300000;

//! Blocks of native content (an array, an object with a "content" array, or
//! the JSON text of either); empty when nothing usable is there.
std::vector<ContentBlock> parse_message_content(boost::json::value const& value);

//! One block for each of the first 32 items.
std::vector<ContentBlock> normalize_native_content(std::span<boost::json::value const> items);

//! An `Image` block when `data` is canonical padded base64 of at most 8 MiB
//! of an accepted type ("image/png", "image/jpeg", "image/webp",
//! "image/gif", exact text) that starts with the type's signature.
std::optional<ContentBlock> image_block_from_base64(std::string_view mime_type, std::string_view data);

//! The texts of the `Text` blocks, in order.
std::vector<std::string_view> text_block_texts(std::span<ContentBlock const> blocks);

//! Unified diff text of one changed file: new-file and deleted-file forms
//! are built for "add" and "delete"; a hunk gets its headers; a diff that
//! already has headers (or holds a NUL byte) comes back unchanged.
std::string build_unified_diff_text(std::string_view path, std::string_view kind, std::string_view diff);

//! Rewrites the diffs of a stored "file_changes" payload (bare, or inside an
//! "adapter" run event) with `build_unified_diff_text`.
boost::json::value normalize_file_change_diffs(boost::json::value value);

}  // namespace agent::protocol
