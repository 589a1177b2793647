// Fuzz target: the platform archive reader on untrusted archive bytes, as a
// downloaded functional package reaches it. The first byte picks the formats
// the reader accepts (gzip-compressed tar, plain tar, zip, or all three);
// the rest is the archive. Every admitted entry's data is read and dropped.
//
// Limits: inputs above 1 MiB are skipped; the reader runs with 64 entries
// and 4 MiB of entry data. Checks: no crash; every admitted path passes
// `is_safe_entry_path` (or is empty for the archive's root); the counts
// never pass the limits.
// fuzz-link: platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::archive;
  if (size < 1 || size > 1'048'576) return 0;
  static constexpr unsigned kFormats[] = {kTarGzip, kTar, kZip, kTarGzip | kTar | kZip};
  ReadOptions options;
  options.formats = kFormats[data[0] % 4];
  options.limits = Limits{64, 4 * 1024 * 1024};
  std::string_view const bytes(reinterpret_cast<char const*>(data) + 1, size - 1);
  auto reader = Reader::open_memory(bytes, options);
  if (!reader) return 0;
  for (;;) {
    auto entry = reader->next();
    if (!entry || !*entry) break;
    if (!(*entry)->path.empty() && !is_safe_entry_path((*entry)->path)) std::abort();
    auto read = reader->read_data([](std::string_view) -> platform::Result<void> { return {}; });
    if (reader->progress().entries > 64 || reader->progress().total_bytes > 4u * 1024 * 1024) std::abort();
    if (!read) break;
  }
  return 0;
}
