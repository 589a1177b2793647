// Images as the agent daemon meets them: one signature table for every
// caller, each keeping its own accepted set. Provider turns take PNG, JPEG
// and WebP files (read, checked against the 8 MiB limit and encoded as
// base64 for the drivers that hand images to a program inline); the
// workspace image read adds GIF; the upload check (`validate_image`, which
// the agent's own images pass too before they are stored) also names the
// formats it refuses and reads the dimensions from the headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/protocol/adapter_error.hpp"
#include "platform/error.hpp"

namespace agent::adapter {

inline constexpr std::size_t kMaxImageInputBytes = 8388608;

//! What the first bytes say a file is.
enum class ImageSignature {
  none,
  png,
  jpeg,
  gif,
  webp,
  // Recognised, never accepted.
  tiff,
  dds,
  bmp,
  ico,
  radiance_hdr,
  avif,
  open_exr,
  qoi,
  pnm,
  farbfeld,
};

//! The first signature of the table that fits: PNG, JPEG, GIF, WebP, then the
//! refused formats. A signature fits only data at least as long as it.
ImageSignature image_signature(std::string_view bytes);

//! "image/png", "image/jpeg", "image/gif", "image/webp"; empty otherwise.
std::string_view image_signature_mime(ImageSignature signature);

struct ImageInput {
  //! "image/png", "image/jpeg" or "image/webp".
  std::string mime_type;
  //! Standard padded base64 of the file.
  std::string data;
};

//! The type recognised from the first bytes for a provider turn (PNG, JPEG,
//! WebP), or empty when none fits.
std::string_view sniff_image_type(std::string_view bytes);

//! The type for the workspace image read: PNG, JPEG, GIF or WebP, or empty.
std::string_view sniff_image_mime(std::string_view bytes);

//! Reads and encodes one image file. Blocking file I/O: callers on the state
//! thread run it on the blocking pool. Errors (phase "prepare"):
//! "image_unavailable", "image_too_large", "unsupported_image_type".
protocol::AdapterResult<ImageInput> load_image_input(std::filesystem::path const& path);

//! Limits of `validate_image`.
inline constexpr std::uint32_t kMaxImageSide = 8192;
inline constexpr std::uint64_t kMaxImagePixels = 20000000;
inline constexpr std::size_t kMaxImageDecoderBytes = 104857600;

//! An accepted upload.
struct ValidatedImage {
  std::string_view mime;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

//! Checks uploaded bytes (outside input, any length) without decoding a
//! pixel: the signature, then the dimensions from the format's headers read
//! by its library (libpng, libjpeg, giflib, libwebp) with width and height at
//! most 8192 and the decoder's allocations at most 100 MiB, then at most
//! 20,000,000 pixels. CPU only: run it on the blocking pool. Error codes:
//! "invalid_image" (no signature), "unsupported_image_type" (a refused
//! format), "invalid_or_oversized_image" (a header that does not read, or a
//! limit passed), "image_pixels_exceeded".
platform::Result<ValidatedImage> validate_image(std::string_view bytes);

}  // namespace agent::adapter
