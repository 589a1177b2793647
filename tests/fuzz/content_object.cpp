// Fuzz target: reading a content object back (`agent::point::resolve_content_ref`).
// The input is the object file's bytes. It is stored under the name of its
// own SHA-256, so the digest check passes and the bytes reach the JSON parser
// and the file-change normalisation; a second call names the same file with
// a digest of other bytes, which must fail the integrity check.
//
// Limits: inputs above 1 MiB are skipped (the store reads objects whole; only
// the store writes them). JSON is parsed strictly (depth 128). The object
// lives in one private temporary folder, rewritten per input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "agent/point/content/content_store.hpp"
#include "platform/crypto.hpp"

namespace {

std::filesystem::path const& agent_dir() {
  static std::filesystem::path const dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz_content_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::filesystem::create_directories(std::filesystem::path(pattern) / "contents");
    return std::filesystem::path(pattern);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::string_view const bytes(reinterpret_cast<char const*>(data), size);
  std::string const digest = platform::crypto::sha256_hex(bytes);
  std::filesystem::path const file = agent_dir() / "contents" / digest;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  boost::json::object ref;
  ref["_content_ref"] = digest;
  (void)agent::point::resolve_content_ref(agent_dir(), ref);

  // Same bytes under another name: always an integrity failure.
  std::string const other = platform::crypto::sha256_hex(std::string(bytes) + "x");
  std::filesystem::rename(file, agent_dir() / "contents" / other);
  ref["_content_ref"] = other;
  auto resolved = agent::point::resolve_content_ref(agent_dir(), ref);
  if (resolved.has_value()) std::abort();
  std::filesystem::remove(agent_dir() / "contents" / other);
  return 0;
}
