// Fuzz target: the readers of a provider program's "--version" output. The
// input is the output itself, trimmed as the probe trims it, read for every
// provider. Invariants: a version found is a part of the output; apart from
// agy's free first line it has the version shape; the shape test never
// accepts more than 63 bytes. Limits: one output per input.
// fuzz-link: agent_adapter agent_protocol platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/adapter/common/cli_probe.hpp"
#include "agent/protocol/provider.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<char const*>(data), size);
  auto const is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (agent::adapter::is_version_like(text) && text.size() > 63) std::abort();
  for (auto provider : agent::protocol::kProviders) {
    auto const version = agent::adapter::parse_version_output(provider, text);
    if (!version) continue;
    if (version->empty() || version->size() > 63) std::abort();
    if (text.find(*version) == std::string_view::npos) std::abort();
    if (provider != agent::protocol::Provider::agy && !agent::adapter::is_version_like(*version)) std::abort();
  }
  return 0;
}
