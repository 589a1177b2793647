// Fuzz target: the upload check of images (`validate_image`), which reads the
// headers of PNG, JPEG, GIF and WebP bytes from outside through their
// libraries. The input is the decoded upload. Invariants: an accepted image
// has a media type of the four, each side 1 to 8192 and at most 20,000,000
// pixels, and its signature agrees with the type; a refusal is one of the
// four codes, at status 422. Limits: inputs above 8 MiB (the upload cap) are
// skipped.
// fuzz-link: agent_adapter agent_protocol platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/adapter/common/image_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace adapter = agent::adapter;
  if (size > adapter::kMaxImageInputBytes) return 0;
  std::string_view bytes(reinterpret_cast<char const*>(data), size);
  auto const image = adapter::validate_image(bytes);
  if (image) {
    if (image->width == 0 || image->height == 0 || image->width > adapter::kMaxImageSide ||
        image->height > adapter::kMaxImageSide) {
      std::abort();
    }
    if (std::uint64_t{image->width} * image->height > adapter::kMaxImagePixels) std::abort();
    if (image->mime.empty() || image->mime != adapter::sniff_image_mime(bytes)) std::abort();
    return 0;
  }
  auto const& code = image.error().code;
  if (image.error().status != 422) std::abort();
  if (code != "invalid_image" && code != "unsupported_image_type" && code != "invalid_or_oversized_image" &&
      code != "image_pixels_exceeded") {
    std::abort();
  }
  return 0;
}
