// Fuzz target: what a remote-debug start reads from a project's files. The
// first byte picks the build configuration's size limit (0 to 65,280 bytes,
// in steps of 256); the rest is written as the file, which is then read as
// the project file and as the build configuration. A parsed file is then
// read for its entry page, its language table (for the text of its "tag"
// member and a few fixed tags) and its "version" against a ladder of floors.
//
// Invariants: each reader gives the strict JSON parser's value, or its
// "invalid" code when the text is no JSON or over the limit; the entry page
// is a piece of the file's text with no ASCII space at either end, and reads
// back as itself; a language key names a non-empty table whose normalised
// name is the tag's or its primary part's; a version that fails a floor
// fails every higher one.
// Limits: inputs above 64 KiB are skipped (the project file's own limit, 4
// MiB, is not reached); the file lives in one temporary folder per process,
// removed at exit.
// fuzz-link: workspace_remote_debug workspace_protocol usb_core platform
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace rd = workspace::host::remote_debug;

fs::path folder_name() { return fs::temp_directory_path() / ("fuzz_debug_project_" + std::to_string(::getpid())); }

fs::path const& project_file() {
  static fs::path const file = [] {
    fs::create_directories(folder_name());
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(folder_name(), ec);
    });
    return folder_name() / rd::kProjectFileName;
  }();
  return file;
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string normalized(std::string_view tag) {
  std::string out;
  for (char c : tag) out.push_back(c == '-' ? '_' : (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c));
  return out;
}

void check_language_key(json::value const& resource, std::string_view tag) {
  auto const key = rd::match_language_key(resource, tag);
  if (!key) return;
  auto const* table = resource.as_object().if_contains(*key);
  if (table == nullptr || !table->is_object() || table->get_object().empty()) std::abort();
  auto const cut = tag.find_first_of("-_");
  auto const primary = cut == std::string_view::npos ? tag : tag.substr(0, cut);
  if (normalized(*key) != normalized(tag) && normalized(*key) != normalized(primary)) std::abort();
}

void check_version(std::string_view text) {
  struct Floor {
    std::uint64_t major, minor, patch;
  };
  static constexpr std::array<Floor, 6> kLadder = {
      {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {3, 41, 4}, {3, 41, 5}, {UINT64_MAX, 0, 0}}};
  bool passed = true;
  for (auto const& floor : kLadder) {
    bool const at_least = rd::version_at_least(text, floor.major, floor.minor, floor.patch);
    if (at_least && !passed) std::abort();
    passed = at_least;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  std::uint64_t const limit = std::uint64_t{data[0]} * 256;
  std::string_view const text(reinterpret_cast<char const*>(data) + 1, size - 1);
  std::ofstream(project_file(), std::ios::binary | std::ios::trunc) << text;
  auto const parsed = platform::json::parse(text);

  auto const project = rd::read_project_json(project_file());
  if (parsed.has_value() != project.has_value()) std::abort();
  if (project ? *project != *parsed : project.error() != rd::kInvalidProject) std::abort();

  auto const config = rd::read_build_config_json(project_file(), limit);
  bool const fits = text.size() <= limit;
  if (config.has_value() != (fits && parsed.has_value())) std::abort();
  if (config ? *config != *parsed : config.error() != rd::kInvalidBuildConfig) std::abort();

  if (!parsed) return 0;
  auto const entry = rd::entry_page_path(*parsed);
  if (!entry.empty()) {
    auto const& given = parsed->as_object().at("entryPagePath").as_string();
    if (std::string_view(given).find(entry) == std::string_view::npos) std::abort();
    if (is_ascii_space(entry.front()) || is_ascii_space(entry.back())) std::abort();
    if (rd::entry_page_path(json::object{{"entryPagePath", entry}}) != entry) std::abort();
  }
  if (parsed->is_object()) {
    for (std::string_view tag : {"en", "zh-CN", "zh_hk", "EN-us", ""}) check_language_key(*parsed, tag);
    if (auto const* tag = parsed->as_object().if_contains("tag"); tag && tag->is_string()) {
      check_language_key(*parsed, tag->get_string());
    }
    if (auto const* version = parsed->as_object().if_contains("version"); version && version->is_string()) {
      check_version(version->get_string());
    }
  }
  if (text.size() <= 64) check_version(text);
  return 0;
}
