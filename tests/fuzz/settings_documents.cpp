// Fuzz target: the settings' readers of outside bytes. The input is taken as
// the bytes of a project's `project.zolt.json` and, split at the first NUL,
// as Main's answer to "settings.catalogs" and the command body of the
// settings route ([method, args] or {"method","args"}). The document goes
// through the file checks, the catalog plan, the local environment and the
// project file writer; the body through the command argument rules.
//
// Limits: inputs above 1 MiB (the file's own limit) are skipped. Checks: no
// crash; a rewritten document parses back to the same value and is still a
// valid configuration; a catalog's versions are valid version texts.
// fuzz-link: workspace_host workspace_core workspace_protocol platform_net platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json.hpp"
#include "workspace/host/settings/settings_catalog.hpp"
#include "workspace/host/settings/settings_config.hpp"
#include "workspace/host/settings/settings_methods.hpp"

namespace wh = workspace::host;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > wh::kProjectConfigLimit) return 0;
  std::string_view const input(reinterpret_cast<char const*>(data), size);
  std::string_view const first = input.substr(0, input.find('\0'));
  std::string_view const rest = first.size() < input.size() ? input.substr(first.size() + 1) : std::string_view();

  auto document = wh::parse_project_config(first);
  if (document) {
    auto const written = platform::json::write_pretty_sorted(*document);
    auto again = wh::parse_project_config(written);
    if (!again || *again != *document) std::abort();
    (void)wh::local_environment(*document);
    (void)wh::configuration_section(*document);
    if (auto catalog = platform::json::parse(rest)) {
      auto plan = wh::plan_settings_catalog(*catalog, *document);
      if (plan.environment && plan.changed_document) {
        auto const& release = plan.environment->at("releaseVersion");
        if (!release.is_string() || !wh::is_valid_version_text(release.get_string())) std::abort();
      }
    }
  }
  if (auto request = platform::json::decode_text<wh::SettingsRequest>(rest)) {
    (void)wh::parse_settings_command(*request);
    (void)wh::is_restart_class(*request);
  }
  return 0;
}
