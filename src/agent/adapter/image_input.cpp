#include "agent/adapter/image_input.hpp"

#include <fstream>
#include <system_error>

#include "platform/crypto.hpp"

namespace agent::adapter {

std::string_view sniff_image_type(std::string_view bytes) {
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return {};
}

protocol::AdapterResult<ImageInput> load_image_input(std::filesystem::path const& path) {
  std::error_code ec;
  // A folder opens as a stream on some systems and then reads as empty.
  if (std::filesystem::is_directory(path, ec)) return protocol::adapter_failure("image_unavailable", "prepare");
  std::ifstream file(path, std::ios::binary);
  if (!file) return protocol::adapter_failure("image_unavailable", "prepare");
  // Read through a limit of one byte more than allowed, so an oversized file
  // is never held whole.
  std::string bytes(kMaxImageInputBytes + 1, '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (file.bad()) return protocol::adapter_failure("image_unavailable", "prepare");
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  if (bytes.size() > kMaxImageInputBytes) return protocol::adapter_failure("image_too_large", "prepare");
  std::string_view const type = sniff_image_type(bytes);
  if (type.empty()) return protocol::adapter_failure("unsupported_image_type", "prepare");
  return ImageInput{std::string(type), platform::crypto::base64_encode(bytes)};
}

}  // namespace agent::adapter
