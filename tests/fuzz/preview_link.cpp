// Fuzz target: the preview's deep link made of what Main answers (the
// compilation mode's page and launch query, the project type).
// Invariants: the link builder never throws; the link is printable ASCII
// without spaces (every value is encoded); the pairs after the fixed head
// read back as the launch query's pairs (a device or group value cannot
// add pairs of its own).
// Limits: one input is split at NUL bytes into page, query and type.
// fuzz-link: workspace_host workspace_remote_debug workspace_core workspace_protocol platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/url.hpp"
#include "workspace/host/toolbars/toolbar_preview.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<char const*>(data), size);
  std::string parts[3];
  for (auto& part : parts) {
    auto const end = text.find('\0');
    part = std::string(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  workspace::host::PreviewLinkInputs inputs;
  inputs.page = parts[0];
  inputs.params = parts[1];
  inputs.type = parts[2] == "p" ? "panel-app" : parts[2];
  inputs.mini_app_id = parts[2];
  inputs.project_id = "p1";
  auto const link = workspace::host::preview_link(inputs);
  for (char const c : link) {
    if (c <= 0x20 || c >= 0x7F) std::abort();
  }
  std::string_view query = parts[1];
  if (query.starts_with('?')) query.remove_prefix(1);
  auto expected = platform::url::read_form_lenient(query);
  std::string_view const marker = inputs.type == "panel-app" ? "&add_miniapp_device_type=1&" : "&token=version_99.99.99&";
  auto const at = link.find(marker);
  if (at == std::string::npos) std::abort();
  std::string_view rest = std::string_view(link).substr(at + marker.size());
  if (inputs.type == "panel-app") {
    // The device or group pair, then "&", then the rest.
    auto const end = rest.find('&');
    if (end == std::string_view::npos) std::abort();
    rest.remove_prefix(end + 1);
    std::erase_if(expected, [](auto const& pair) { return pair.first == "deviceId" || pair.first == "groupId"; });
  }
  if (platform::url::read_form_lenient(rest) != expected) std::abort();
  return 0;
}
