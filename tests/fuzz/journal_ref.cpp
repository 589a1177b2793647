// Fuzz target: reading a run journal back through a `JournalRef`
// (`agent::point::read_journal_ref`). The input is split at its first NUL
// byte: the part before is the `JournalRef` JSON text, the part after is the
// journal file's bytes. Without a NUL the whole input is the journal and the
// reference is {"_journal":<name>,"offset":0,"length":<size>,"sha256":<digest>}
// of its first line, so the JSON parser of the slice is reached.
//
// Limits: inputs above 1 MiB are skipped; the decoder itself refuses slices
// above 64 MiB before it allocates, and parses JSON strictly (depth 128).
// The journal lives in one private temporary folder, rewritten per input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "agent/point/content/content_store.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace {

std::filesystem::path const& agent_dir() {
  static std::filesystem::path const dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz_journal_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::filesystem::create_directories(std::filesystem::path(pattern) / "journals");
    return std::filesystem::path(pattern);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::string_view const input(reinterpret_cast<char const*>(data), size);
  std::string const name = platform::crypto::sha256_hex("run");
  std::string ref_text;
  std::string_view journal = input;
  if (auto const nul = input.find('\0'); nul != std::string_view::npos) {
    ref_text = std::string(input.substr(0, nul));
    journal = input.substr(nul + 1);
  } else {
    std::string_view const line = journal.substr(0, journal.find('\n'));
    ref_text = "{\"_journal\":\"" + name + "\",\"offset\":0,\"length\":" + std::to_string(line.size()) +
               ",\"sha256\":\"" + platform::crypto::sha256_hex(line) + "\"}";
  }
  {
    std::ofstream out(agent_dir() / "journals" / name, std::ios::binary | std::ios::trunc);
    out.write(journal.data(), static_cast<std::streamsize>(journal.size()));
  }
  auto ref = platform::json::parse(ref_text);
  if (!ref) return 0;
  (void)agent::point::read_journal_ref(agent_dir(), *ref);
  return 0;
}
