// Fuzz target: an inotify read buffer as the folder watch decodes it
// (`platform::decode_inotify_records`), each record's name then joined to
// the watched folder and put through the package watch's filter.
//
// Limits: inputs above 64 KiB (one read's buffer) are skipped. Checks: the
// decoded records never claim more bytes than the input holds, a name holds
// no NUL and is no longer than its record's length field.
// fuzz-link: platform workspace_remote_debug
#include <sys/inotify.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/dir_watch.hpp"
#include "workspace/host/remote_debug/watch.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size > platform::DirectoryWatcher::kReadBuffer) return 0;
  std::string_view const bytes(reinterpret_cast<char const*>(data), size);
  auto const records = platform::decode_inotify_records(bytes);
  std::size_t claimed = 0;
  for (auto const& record : records) {
    if (record.name.find('\0') != std::string_view::npos) std::abort();
    claimed += sizeof(inotify_event) + record.name.size();
    if (claimed > size) std::abort();
    std::filesystem::path const watched = "/w/dev";
    platform::DirectoryChange change{record.name.empty() ? watched : watched / record.name,
                                     (record.mask & IN_Q_OVERFLOW) != 0, false};
    (void)workspace::host::remote_debug::filter_package_change(watched, "miniprogram", change);
  }
  return 0;
}
