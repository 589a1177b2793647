// The upload check of images: the signature table decides the format (the
// accepted four first, then the refused ones), and the dimensions come from
// headers that the formats' own encoders wrote, so a limit off by one or a
// header read wrongly shows here.
#include <gtest/gtest.h>

#include <jpeglib.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/adapter/common/image_input.hpp"

namespace agent::adapter {
namespace {

//! A greyscale baseline JPEG of `width` × `height` written by libjpeg.
std::string encoded_jpeg(unsigned width, unsigned height) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(width, 0x80);
  while (info.next_scanline < info.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string bytes(reinterpret_cast<char*>(out), size);
  std::free(out);
  return bytes;
}

//! `jpeg` with the frame header's height and width replaced (the check never
//! reads the scan, so a small image stands in for a large one).
std::string with_frame_size(std::string jpeg, unsigned width, unsigned height) {
  auto const frame = jpeg.find("\xFF\xC0");
  EXPECT_NE(frame, std::string::npos);
  jpeg[frame + 5] = static_cast<char>(height >> 8);
  jpeg[frame + 6] = static_cast<char>(height & 0xFF);
  jpeg[frame + 7] = static_cast<char>(width >> 8);
  jpeg[frame + 8] = static_cast<char>(width & 0xFF);
  return jpeg;
}

//! A lossless WebP of `width` × `height` written by libwebp.
std::string encoded_webp(int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3, 0x40);
  std::uint8_t* out = nullptr;
  auto const size = WebPEncodeLosslessRGB(pixels.data(), width, height, width * 3, &out);
  std::string bytes(reinterpret_cast<char*>(out), size);
  WebPFree(out);
  return bytes;
}

//! A GIF's header and logical screen descriptor (what the check reads), a
//! trailer after it.
std::string gif_screen(std::uint16_t width, std::uint16_t height) {
  std::string bytes = "GIF89a";
  bytes += static_cast<char>(width & 0xFF);
  bytes += static_cast<char>(width >> 8);
  bytes += static_cast<char>(height & 0xFF);
  bytes += static_cast<char>(height >> 8);
  bytes += std::string("\0\0\0;", 4);
  return bytes;
}

struct ImageCase {
  std::string_view label;
  std::string bytes;
  std::string_view outcome;
};

TEST(ImageValidation, FormatsAndDimensionsFromTheirEncoders) {
  std::vector<ImageCase> const cases = {
      {"jpeg 1x1", encoded_jpeg(1, 1), "image/jpeg"},
      {"jpeg 8192 wide", encoded_jpeg(8192, 1), "image/jpeg"},
      {"jpeg 8193 wide", encoded_jpeg(8193, 1), "invalid_or_oversized_image"},
      {"jpeg 5000x4000", with_frame_size(encoded_jpeg(8, 8), 5000, 4000), "image/jpeg"},
      {"jpeg 5000x4001", with_frame_size(encoded_jpeg(8, 8), 5000, 4001), "image_pixels_exceeded"},
      {"jpeg cut before its frame", encoded_jpeg(4, 4).substr(0, 20), "invalid_or_oversized_image"},
      {"webp 3x2", encoded_webp(3, 2), "image/webp"},
      {"webp cut", encoded_webp(3, 2).substr(0, 14), "invalid_or_oversized_image"},
      {"gif 1x1", gif_screen(1, 1), "image/gif"},
      {"gif 8192x8192", gif_screen(8192, 8192), "image_pixels_exceeded"},
      {"gif 8193x1", gif_screen(8193, 1), "invalid_or_oversized_image"},
      {"gif 0x1", gif_screen(0, 1), "invalid_or_oversized_image"},
      {"gif header only", "GIF87a", "invalid_or_oversized_image"},
  };
  for (auto const& c : cases) {
    auto const image = validate_image(c.bytes);
    std::string const got = image ? std::string(image->mime) : image.error().code;
    EXPECT_EQ(got, c.outcome) << c.label;
    if (!image) {
      EXPECT_EQ(image.error().status, 422u) << c.label;
    }
  }
}

TEST(ImageValidation, SignatureTableDecidesTheFormat) {
  using std::string_view_literals::operator""sv;
  struct SignatureCase {
    std::string_view bytes;
    ImageSignature signature;
    std::string_view turn_type;  // what a provider turn accepts
  };
  std::vector<SignatureCase> const cases = {
      {"\x89PNG\r\n\x1a\n"sv, ImageSignature::png, "image/png"},
      {"\x89PNG\r\n\x1a"sv, ImageSignature::none, ""},
      {"\xFF\xD8\xFF"sv, ImageSignature::jpeg, "image/jpeg"},
      {"GIF87a"sv, ImageSignature::gif, ""},
      {"RIFF\xFF\xFF\xFF\xFFWEBP"sv, ImageSignature::webp, "image/webp"},
      {"RIFF\0\0\0\0WEB"sv, ImageSignature::none, ""},
      {"MM\0*"sv, ImageSignature::tiff, ""},
      {"II*\0"sv, ImageSignature::tiff, ""},
      {"DDS "sv, ImageSignature::dds, ""},
      {"BM"sv, ImageSignature::bmp, ""},
      {"\0\0\1\0"sv, ImageSignature::ico, ""},
      {"#?RADIANCE\n"sv, ImageSignature::radiance_hdr, ""},
      {"\0\0\0\x1C" "ftypavif"sv, ImageSignature::avif, ""},
      {"\0\0\0\x1C" "ftypheic"sv, ImageSignature::none, ""},
      {"v/1\x01"sv, ImageSignature::open_exr, ""},
      {"qoif"sv, ImageSignature::qoi, ""},
      {"P7"sv, ImageSignature::pnm, ""},
      {"P8"sv, ImageSignature::none, ""},
      {"farbfeld"sv, ImageSignature::farbfeld, ""},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(image_signature(c.bytes), c.signature) << c.bytes.size() << " bytes";
    EXPECT_EQ(sniff_image_type(c.bytes), c.turn_type);
    auto const validated = validate_image(c.bytes);
    ASSERT_FALSE(validated.has_value());
    std::string_view const expected = c.signature == ImageSignature::none ? "invalid_image"
                                      : image_signature_mime(c.signature).empty() ? "unsupported_image_type"
                                                                                  : "invalid_or_oversized_image";
    EXPECT_EQ(validated.error().code, expected) << c.bytes.size() << " bytes";
  }
}

}  // namespace
}  // namespace agent::adapter
