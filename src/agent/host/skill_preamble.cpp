#include "agent/host/skill_preamble.hpp"

#include "mcp/skill_bundle/skill_bundle.hpp"

namespace agent::host {

namespace bundle = mcp::skill_bundle;

std::string const& skill_bundle_digest() { return bundle::skill_bundle_digest(); }

std::string const& skill_routing_block() {
  // Assembled here from the bundle's parts rather than borrowed from
  // toolgate's provenance text, so a test comparing the two sees a drift in
  // either. Static initialisation makes concurrent first calls safe.
  static std::string const block = [] {
    std::string text(bundle::workflow_routing_text());
    text += "\n\nIDE skill bundle ";
    text += bundle::kBundleVersion;
    text += " digest ";
    text += bundle::skill_bundle_digest();
    text += ". Provenance is re-sent on native session start and resume; document bodies are read on demand.";
    return text;
  }();
  return block;
}

}  // namespace agent::host
