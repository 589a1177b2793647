// crewhall's view of the skill bundle. The agent daemon never serves the
// skill documents; it carries the same compiled-in bundle as toolgate only
// so that the context it hands a provider can name that bundle by digest,
// next to the workflow routing text the coding agent follows.
#pragma once

#include <string>

#include "agent/protocol/provider.hpp"

namespace agent::host {

//! "sha256:" and 64 lower-case hex digits naming the compiled-in skill
//! bundle; the same value toolgate reports. Computed once per process.
std::string const& skill_bundle_digest();

//! The skill routing block of a run's context preamble: the workflow
//! routing text, an empty line, then "IDE skill bundle 0.1.0 digest ", the
//! digest and ". Provenance is re-sent on native session start and resume;
//! document bodies are read on demand." Built once per process.
std::string const& skill_routing_block();

//! The context preamble handed to every native start and resume: the
//! confidentiality rules, the skill routing block (only when the run has an
//! MCP server of its own) and the provider's question guidance, joined by
//! an empty line.
std::string context_preamble(protocol::Provider provider, bool with_skill_routing);

}  // namespace agent::host
