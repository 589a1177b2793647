// The skill bundle: 23 Markdown documents that teach a coding agent to work
// on mini-program projects through the IDE's tools, compiled into every
// program that links this library (the MCP daemon serves them; the agent
// daemon only names them by digest). This library owns the documents in
// their fixed order, their kinds and titles, the workflow routing text taken
// from one of them at build time, the bundle's version, digest and
// provenance sentence, and the JSON results of the four skill tools. All of
// it is read-only data; only the digest and provenance are computed, once,
// on first use, and any thread may ask for them.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace mcp::skill_bundle {

//! One skill document as compiled in.
struct SkillDocument {
  //! Exact id, such as "miniapp.dev".
  std::string_view id;
  //! UTF-8 Markdown body, byte for byte as in its source file.
  std::string_view body;
};

inline constexpr std::string_view kBundleVersion = "0.1.0";
inline constexpr std::string_view kEntryId = "miniapp";
//! The four sub-workflow documents, in the order agents are offered them.
inline constexpr std::array<std::string_view, 4> kCategoryIds = {"miniapp.init", "miniapp.dev", "miniapp.test",
                                                                 "miniapp.publish"};
inline constexpr std::string_view kCatalogTool = "ide.skill.catalog";
inline constexpr std::string_view kBootstrapTool = "ide.skill.bootstrap";
inline constexpr std::string_view kReadTool = "ide.skill.read";
inline constexpr std::string_view kResolveTool = "ide.skill.resolve";
inline constexpr std::array<std::string_view, 4> kSkillToolNames = {kCatalogTool, kBootstrapTool, kReadTool,
                                                                    kResolveTool};
//! Info string of the fenced block that holds the routing text.
inline constexpr std::string_view kRoutingInfoString = "workflow-routing";
//! The document that holds the routing block.
inline constexpr std::string_view kRoutingDocumentId = "miniapp.references.workflow";

//! The compiled-in documents in bundle order (23 entries).
std::span<SkillDocument const> skill_documents();

//! The body of the document whose id equals `id` exactly, or the error text
//! "Unknown skill document ID: " followed by `id`.
std::expected<std::string_view, std::string> read_skill_document(std::string_view id);

//! "skill" for the entry document, "subprocess" for the four category ids,
//! "reference" for every other id (known or not).
std::string_view skill_document_kind(std::string_view id);

//! The rest of the first line that begins with "# " (lines split at line
//! feeds; a line ending in a line feed also loses one carriage return before
//! it, a last line without a line feed is kept as it is); `id` when no line
//! qualifies.
std::string_view skill_document_title(std::string_view id, std::string_view body);

//! The workflow routing text: the lines of the routing document's fenced
//! block tagged "workflow-routing", without the line feed before the closing
//! fence. Taken from the document when the library is compiled.
std::string_view workflow_routing_text();

//! "sha256:" and 64 lower-case hex digits: SHA-256 over, for each document
//! in bundle order, the id's byte length (unsigned 64-bit big-endian), the
//! id, the body's byte length (same form) and the body. Computed once.
std::string const& skill_bundle_digest();

//! `skill_bundle_digest`'s rule applied to any list of documents.
std::string bundle_digest_of(std::span<SkillDocument const> documents);

//! The routing text, two line feeds, then "IDE skill bundle 0.1.0 digest ",
//! the digest and ". Provenance is re-sent on native session start and
//! resume; document bodies are read on demand." Computed once.
std::string const& skill_bundle_provenance();

//! True for exactly the four skill tool names.
bool is_skill_tool(std::string_view tool_name);

//! A skill tool's JSON result (members of every object in ascending key
//! order, with "bundleVersion" and "digest"), or the error text the tool
//! service reports as a failed call: "id is required", "Unknown skill
//! document ID: <id>", "Unknown skill intent", "Unknown skill tool: <name>".
std::expected<boost::json::value, std::string> skill_tool_result(std::string_view tool_name,
                                                                 boost::json::object const& arguments);

//! Finds the fenced block whose info string is "workflow-routing" and gives
//! its inner text without the final line feed; nothing when no such block
//! is opened and closed. Exposed so that its rule can be checked on small
//! bodies; usable at compile time.
constexpr std::optional<std::string_view> extract_routing_block(std::string_view body) {
  // A fence line: three or more backticks (or tildes), then the info string.
  auto fence_of = [](std::string_view line) -> std::string_view {
    if (line.empty() || (line[0] != '`' && line[0] != '~')) return {};
    std::size_t n = 0;
    while (n < line.size() && line[n] == line[0]) ++n;
    return n >= 3 ? line.substr(0, n) : std::string_view{};
  };
  auto trim = [](std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
  };
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t const end = body.find('\n', pos);
    if (end == std::string_view::npos) return std::nullopt;  // an opener needs a line after it
    std::string_view const line = body.substr(pos, end - pos);
    std::string_view const fence = fence_of(line);
    pos = end + 1;
    if (fence.empty() || trim(line.substr(fence.size())) != kRoutingInfoString) continue;
    // Inside the block: find the closing fence (same character, at least as
    // long, nothing but blanks after it).
    std::size_t const start = pos;
    while (pos < body.size()) {
      std::size_t line_end = body.find('\n', pos);
      if (line_end == std::string_view::npos) line_end = body.size();
      std::string_view const inner = body.substr(pos, line_end - pos);
      std::string_view const closing = fence_of(inner);
      if (!closing.empty() && closing[0] == fence[0] && closing.size() >= fence.size() &&
          trim(inner.substr(closing.size())).empty()) {
        if (pos == start) return std::string_view{};
        return body.substr(start, pos - 1 - start);
      }
      pos = line_end + 1;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace mcp::skill_bundle
