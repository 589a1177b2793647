// Fuzz target: git's output as the git routes read it. The input is taken
// as the output of `git status --porcelain=v1 -z` and parsed below a
// workspace prefix (the first byte picks one of a few prefixes); its records
// are also run through the diff header quoting and, as a file's content,
// through the added-file diff builder, and the name search's lower-casing.
//
// Limits: inputs above 1 MiB (the cap of one git run) are skipped. Checks:
// no crash; every parsed entry's path lies below the prefix (no "/" first);
// a quoted path is either the plain text or begins and ends with a quote.
// fuzz-link: workspace_host workspace_core workspace_protocol platform_net platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/utf8.hpp"
#include "workspace/host/files/git.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1'048'576) return 0;
  std::string_view input(reinterpret_cast<char const*>(data), size);
  static constexpr std::string_view kPrefixes[] = {"", "sub", "a/b", "sub/"};
  std::string_view const prefix = size == 0 ? "" : kPrefixes[data[0] % 4];
  auto entries = workspace::host::parse_status_records(input, prefix);
  if (entries) {
    for (auto const& entry : *entries) {
      if (!entry.path.empty() && entry.path.front() == '/' && !prefix.empty()) std::abort();
    }
  }
  for (auto record : workspace::host::split_nul_records(input)) {
    if (record.empty()) std::abort();
    std::string quoted = workspace::host::quote_git_path(record);
    if (quoted != record && (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"')) std::abort();
    (void)platform::utf8_lower(record);
  }
  std::string diff = workspace::host::added_file_diff("f", input);
  if (!diff.starts_with("diff --git a/f b/f\n")) std::abort();
  return 0;
}
