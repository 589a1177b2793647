#include "agent/adapter/common/image_input.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"

namespace agent::adapter {

namespace {

struct SignatureRow {
  ImageSignature signature;
  //! Bytes at the start; '?' in `any` positions matches every byte.
  std::string_view bytes;
  std::string_view any;
};

// In the order they are tried: the accepted formats first.
constexpr SignatureRow kSignatures[] = {
    {ImageSignature::png, std::string_view("\x89PNG\r\n\x1a\n", 8), {}},
    {ImageSignature::jpeg, "\xFF\xD8\xFF", {}},
    {ImageSignature::gif, "GIF89a", {}},
    {ImageSignature::gif, "GIF87a", {}},
    {ImageSignature::webp, "RIFF????WEBP", "....xxxx...."},
    {ImageSignature::tiff, std::string_view("MM\0*", 4), {}},
    {ImageSignature::tiff, std::string_view("II*\0", 4), {}},
    {ImageSignature::dds, "DDS ", {}},
    {ImageSignature::bmp, "BM", {}},
    {ImageSignature::ico, std::string_view("\0\0\1\0", 4), {}},
    {ImageSignature::radiance_hdr, "#?RADIANCE", {}},
    {ImageSignature::avif, std::string_view("\0\0??ftypavif", 12), "..xx........"},
    {ImageSignature::open_exr, "v/1\x01", {}},
    {ImageSignature::qoi, "qoif", {}},
    {ImageSignature::pnm, "P1", {}},
    {ImageSignature::pnm, "P2", {}},
    {ImageSignature::pnm, "P3", {}},
    {ImageSignature::pnm, "P4", {}},
    {ImageSignature::pnm, "P5", {}},
    {ImageSignature::pnm, "P6", {}},
    {ImageSignature::pnm, "P7", {}},
    {ImageSignature::farbfeld, "farbfeld", {}},
};

bool fits(SignatureRow const& row, std::string_view bytes) {
  if (bytes.size() < row.bytes.size()) return false;
  for (std::size_t i = 0; i < row.bytes.size(); ++i) {
    if (!row.any.empty() && row.any[i] == 'x') continue;
    if (bytes[i] != row.bytes[i]) return false;
  }
  return true;
}

std::unexpected<platform::Error> image_refusal(std::string_view code) {
  return platform::fail(std::string(code), 422, std::string());
}

constexpr std::string_view kOversized = "invalid_or_oversized_image";

// ---- PNG: the signature and IHDR through libpng, no row is read ----------

struct PngSource {
  std::string_view bytes;
  std::size_t at = 0;
};

void png_read_from(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (length > source->bytes.size() - source->at) png_error(png, "truncated");
  std::memcpy(out, source->bytes.data() + source->at, length);
  source->at += length;
}

[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

//! Only plain values live in this frame: a longjmp out of libpng skips no
//! destructor.
bool png_dimensions(std::string_view bytes, std::uint32_t& width, std::uint32_t& height) {
  PngSource source{bytes};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  bool ok = false;
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
    png_set_chunk_malloc_max(png, kMaxImageDecoderBytes);
    png_set_read_fn(png, &source, png_read_from);
    png_read_info(png, info);
    width = png_get_image_width(png, info);
    height = png_get_image_height(png, info);
    ok = true;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}

// ---- JPEG: the markers up to the frame header through libjpeg -------------

struct JpegErrors {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }
void jpeg_quiet(j_common_ptr, int) {}

bool jpeg_dimensions(std::string_view bytes, std::uint32_t& width, std::uint32_t& height) {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = jpeg_fail;
  errors.base.emit_message = jpeg_quiet;
  bool ok = false;
  if (setjmp(errors.jump) == 0) {
    jpeg_create_decompress(&info);
    info.mem->max_memory_to_use = static_cast<long>(kMaxImageDecoderBytes);
    jpeg_mem_src(&info, reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) {
      width = info.image_width;
      height = info.image_height;
      ok = true;
    }
  }
  jpeg_destroy_decompress(&info);
  return ok;
}

// ---- GIF: the logical screen descriptor through giflib --------------------

struct GifSource {
  std::string_view bytes;
  std::size_t at = 0;
};

int gif_read_from(GifFileType* gif, GifByteType* out, int length) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  std::size_t const wanted = length < 0 ? 0 : static_cast<std::size_t>(length);
  std::size_t const n = std::min(wanted, source->bytes.size() - source->at);
  std::memcpy(out, source->bytes.data() + source->at, n);
  source->at += n;
  return static_cast<int>(n);
}

bool gif_dimensions(std::string_view bytes, std::uint32_t& width, std::uint32_t& height) {
  GifSource source{bytes};
  int error = 0;
  GifFileType* gif = DGifOpen(&source, gif_read_from, &error);
  if (gif == nullptr) return false;
  bool const ok = gif->SWidth > 0 && gif->SHeight > 0;
  width = static_cast<std::uint32_t>(gif->SWidth);
  height = static_cast<std::uint32_t>(gif->SHeight);
  DGifCloseFile(gif, &error);
  return ok;
}

// ---- WebP: the RIFF and VP8/VP8L/VP8X headers through libwebp -------------

bool webp_dimensions(std::string_view bytes, std::uint32_t& width, std::uint32_t& height) {
  int w = 0;
  int h = 0;
  if (WebPGetInfo(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size(), &w, &h) == 0) return false;
  if (w <= 0 || h <= 0) return false;
  width = static_cast<std::uint32_t>(w);
  height = static_cast<std::uint32_t>(h);
  return true;
}

}  // namespace

ImageSignature image_signature(std::string_view bytes) {
  for (auto const& row : kSignatures) {
    if (fits(row, bytes)) return row.signature;
  }
  return ImageSignature::none;
}

std::string_view image_signature_mime(ImageSignature signature) {
  switch (signature) {
    case ImageSignature::png: return "image/png";
    case ImageSignature::jpeg: return "image/jpeg";
    case ImageSignature::gif: return "image/gif";
    case ImageSignature::webp: return "image/webp";
    default: return {};
  }
}

std::string_view sniff_image_type(std::string_view bytes) {
  auto const signature = image_signature(bytes);
  return signature == ImageSignature::gif ? std::string_view() : image_signature_mime(signature);
}

std::string_view sniff_image_mime(std::string_view bytes) { return image_signature_mime(image_signature(bytes)); }

protocol::AdapterResult<ImageInput> load_image_input(std::filesystem::path const& path) {
  // A FIFO or a device in place of an attachment must not hold the reading
  // thread: the platform opens it without blocking and checks the descriptor.
  // Bounded by the cap, so an oversized file is never held whole.
  auto read = platform::fs::read_regular_file(path, kMaxImageInputBytes);
  if (!read) {
    if (platform::fs::is_file_too_large(read.error())) return protocol::adapter_failure("image_too_large", "prepare");
    return protocol::adapter_failure("image_unavailable", "prepare");
  }
  std::string const& bytes = *read;
  std::string_view const type = sniff_image_type(bytes);
  if (type.empty()) return protocol::adapter_failure("unsupported_image_type", "prepare");
  return ImageInput{std::string(type), platform::crypto::base64_encode(bytes)};
}

platform::Result<ValidatedImage> validate_image(std::string_view bytes) {
  auto const signature = image_signature(bytes);
  if (signature == ImageSignature::none) return image_refusal("invalid_image");
  ValidatedImage image;
  image.mime = image_signature_mime(signature);
  if (image.mime.empty()) return image_refusal("unsupported_image_type");
  bool read = false;
  switch (signature) {
    case ImageSignature::png: read = png_dimensions(bytes, image.width, image.height); break;
    case ImageSignature::jpeg: read = jpeg_dimensions(bytes, image.width, image.height); break;
    case ImageSignature::gif: read = gif_dimensions(bytes, image.width, image.height); break;
    default: read = webp_dimensions(bytes, image.width, image.height); break;
  }
  if (!read || image.width == 0 || image.height == 0 || image.width > kMaxImageSide ||
      image.height > kMaxImageSide) {
    return image_refusal(kOversized);
  }
  if (std::uint64_t{image.width} * image.height > kMaxImagePixels) return image_refusal("image_pixels_exceeded");
  return image;
}

}  // namespace agent::adapter
