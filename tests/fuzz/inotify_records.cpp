// Fuzz target: an inotify read buffer as the folder watch decodes it
// (`platform::decode_inotify_records`), each record's name then joined to
// the watched folder and put through the package watch's filter.
//
// Limits: inputs above 64 KiB (one read's buffer) are skipped. Checks, with
// the input walked again header by header beside the decoded records: each
// record's fields are its header's, its name holds no NUL and is no longer
// than its length field, no record runs past the input's end, and the
// decoding stops only where no whole record is left.
// fuzz-link: platform workspace_remote_debug
#include <sys/inotify.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "platform/dir_watch.hpp"
#include "workspace/host/remote_debug/packages/watch.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size > platform::DirectoryWatcher::kReadBuffer) return 0;
  std::string_view const bytes(reinterpret_cast<char const*>(data), size);
  auto const records = platform::decode_inotify_records(bytes);
  std::filesystem::path const watched = "/w/dev";
  std::size_t at = 0;
  for (auto const& record : records) {
    if (size - at < sizeof(inotify_event)) std::abort();
    inotify_event header;
    std::memcpy(&header, data + at, sizeof header);
    if (header.len > size - at - sizeof header) std::abort();
    if (record.wd != header.wd || record.mask != header.mask || record.cookie != header.cookie) std::abort();
    if (record.name.find('\0') != std::string_view::npos || record.name.size() > header.len) std::abort();
    at += sizeof header + header.len;
    platform::DirectoryChange change{record.name.empty() ? watched : watched / record.name,
                                     (record.mask & IN_Q_OVERFLOW) != 0, false};
    (void)workspace::host::remote_debug::filter_package_change(watched, "miniprogram", change);
  }
  // What is left is no whole record.
  if (size - at >= sizeof(inotify_event)) {
    inotify_event header;
    std::memcpy(&header, data + at, sizeof header);
    if (header.len <= size - at - sizeof header) std::abort();
  }
  return 0;
}
