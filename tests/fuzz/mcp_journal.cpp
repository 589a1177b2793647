// Fuzz target: the MCP configuration journal beside a provider's project
// configuration file (the whole input is the journal's text).
// Invariants: every refusal is the one conflict code; an accepted journal,
// written again in the object form, reads back to the same members.
// Limits: inputs over 64 KiB are skipped.
// fuzz-link: agent_adapter agent_protocol platform_net platform
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "agent/adapter/common/mcp_config_journal.hpp"
#include "platform/crypto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  auto const journal = agent::adapter::read_mcp_journal(text);
  if (!journal) {
    if (journal.error().code != "mcp_project_config_conflict" || journal.error().phase != "prepare") std::abort();
    return 0;
  }
  auto const content = [](std::optional<std::string> const& bytes) -> boost::json::value {
    if (!bytes) return nullptr;
    return boost::json::value(platform::crypto::base64_encode(*bytes));
  };
  boost::json::object written;
  written["inserted"] = journal->inserted;
  written["installed"] = content(journal->installed);
  written["original"] = content(journal->original);
  written["version"] = journal->version;
  auto const again = agent::adapter::read_mcp_journal(boost::json::serialize(written));
  if (!again || again->version != journal->version || again->original != journal->original ||
      again->installed != journal->installed || again->inserted != journal->inserted) {
    std::abort();
  }
  return 0;
}
