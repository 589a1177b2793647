// Image inputs for provider turns: an image file is read, checked against
// the 8 MiB limit, recognised by its first bytes (PNG, JPEG, WebP) and
// encoded as base64 for the drivers that hand images to a program inline.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/protocol/adapter_error.hpp"

namespace agent::adapter {

inline constexpr std::size_t kMaxImageInputBytes = 8388608;

struct ImageInput {
  //! "image/png", "image/jpeg" or "image/webp".
  std::string mime_type;
  //! Standard padded base64 of the file.
  std::string data;
};

//! The type recognised from the first bytes, or empty when none fits.
std::string_view sniff_image_type(std::string_view bytes);

//! Reads and encodes one image file. Blocking file I/O: callers on the state
//! thread run it on the blocking pool. Errors (phase "prepare"):
//! "image_unavailable", "image_too_large", "unsupported_image_type".
protocol::AdapterResult<ImageInput> load_image_input(std::filesystem::path const& path);

}  // namespace agent::adapter
