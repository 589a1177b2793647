// Fuzz target: what the compiler-log page route reads from outside, the
// cursor a window sends back and the log file the runtime writes. The first
// two bytes pick the start offset and the page limit (1 to 256); the rest is
// taken both as a cursor text and as the content of the log file, which is
// then read as one page from that offset.
//
// Limits: inputs above 64 KiB are skipped; the file lives in one temporary
// folder per process, removed at exit. Checks: no crash; a decoded cursor encodes back to a
// text that decodes to the same cursor; a page's text is valid UTF-8, ends no
// further than the file, and is no longer than the limit unless it is one
// character; the next cursor decodes to the page's end.
// fuzz-link: workspace_host workspace_core workspace_protocol platform_net platform
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/utf8.hpp"
#include "workspace/host/compiler_routes/compiler_log_route.hpp"

namespace {

namespace fs = std::filesystem;
namespace host = workspace::host;

fs::path const& data_root() {
  static fs::path const root = [] {
    auto dir = fs::temp_directory_path() / ("fuzz_compiler_log_" + std::to_string(::getpid()));
    fs::create_directories(dir / "p1" / "compiler");
    // Removed when the run ends.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("fuzz_compiler_log_" + std::to_string(::getpid())), ec);
    });
    return fs::canonical(dir);
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65'536) return 0;
  std::string_view input(reinterpret_cast<char const*>(data), size);
  auto cursor = host::decode_compiler_log_cursor(input);
  if (cursor) {
    auto again = host::decode_compiler_log_cursor(host::encode_compiler_log_cursor(*cursor));
    if (!again || *again != *cursor) std::abort();
  }
  if (size < 2) return 0;
  std::uint64_t const after = data[0];
  std::uint64_t const limit = std::uint64_t{data[1]} + 1;
  std::string_view const content = input.substr(2);
  auto const file = data_root() / "p1" / "compiler" / "compile.txt";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  host::PageRead read;
  read.data_root = data_root();
  read.project_id = "p1";
  read.after_offset = after;
  read.limit = limit;
  read.started = true;
  read.generation = 1;
  read.status = workspace::protocol::CompilerLogStatus::active;
  auto outcome = host::read_compiler_log_page(read);
  if (!outcome.page) {
    if (outcome.page.error().code != "compiler_log_corrupt") std::abort();
    return 0;
  }
  auto const& page = *outcome.page;
  if (platform::utf8_lossy(page.text) != page.text) std::abort();
  if (page.next_offset > content.size()) std::abort();
  if (page.text.size() > limit && page.text.size() > 4) std::abort();
  auto next = host::decode_compiler_log_cursor(page.cursor);
  if (!next || next->offset != page.next_offset || next->project_id != "p1") std::abort();
  return 0;
}
