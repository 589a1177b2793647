#include "agent/host/runs/skill_preamble.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "mcp/skill_bundle/skill_bundle.hpp"
#include "platform/crypto.hpp"

namespace agent::host {
namespace {

// The bundle's order, written out here rather than taken from the library,
// so that a reordered or missing document shows as a different digest.
constexpr std::array<std::string_view, 23> kOrder = {
    "miniapp",
    "miniapp.dev",
    "miniapp.init",
    "miniapp.publish",
    "miniapp.references.broker-connection",
    "miniapp.references.capabilities",
    "miniapp.references.cloud-release",
    "miniapp.references.context",
    "miniapp.references.create",
    "miniapp.references.development",
    "miniapp.references.device-preview",
    "miniapp.references.host-interaction",
    "miniapp.references.legacy-runtime",
    "miniapp.references.preconditions",
    "miniapp.references.project-creation",
    "miniapp.references.publish",
    "miniapp.references.release-options",
    "miniapp.references.runtime-connection",
    "miniapp.references.runtime",
    "miniapp.references.test",
    "miniapp.references.workflow",
    "miniapp.references.workspace-tools",
    "miniapp.test",
};

std::filesystem::path document_dir() {
  return std::filesystem::path(BACKEND_SOURCE_DIR) / "src" / "mcp" / "skill_bundle" / "documents";
}

// A source file's bytes as they are on disk (no newline translation).
std::string read_source(std::string_view id) {
  std::filesystem::path const path = document_dir() / (std::string(id) + ".md");
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void append_u64_be(std::string& out, std::uint64_t n) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
}

// The digest rule done from the files in one pass over one buffer, apart
// from the library's incremental hashing.
std::string digest_from_sources() {
  std::string message;
  for (std::string_view id : kOrder) {
    std::string const body = read_source(id);
    append_u64_be(message, id.size());
    message += id;
    append_u64_be(message, body.size());
    message += body;
  }
  return "sha256:" + platform::crypto::sha256_hex(message);
}

// The routing document's block tagged "workflow-routing", cut out by hand:
// the lines after its opening fence up to the line feed before the closing one.
std::string routing_text_from_source() {
  std::string const body = read_source("miniapp.references.workflow");
  std::string const opener = "```workflow-routing\n";
  std::size_t const start = body.find(opener);
  EXPECT_NE(start, std::string::npos);
  if (start == std::string::npos) return {};
  std::size_t const inner = start + opener.size();
  std::size_t const close = body.find("\n```", inner);
  EXPECT_NE(close, std::string::npos);
  return body.substr(inner, close - inner);
}

std::string toolgate_member(std::string_view tool, char const* member) {
  auto result = mcp::skill_bundle::skill_tool_result(tool, boost::json::object{});
  EXPECT_TRUE(result.has_value()) << tool;
  if (!result) return {};
  return std::string(result->at(member).as_string());
}

TEST(SkillPreamble, DigestIsTheSameForBothDaemonsAndMatchesTheFiles) {
  std::string const independent = digest_from_sources();
  ASSERT_EQ(independent.size(), 71u);
  EXPECT_EQ(skill_bundle_digest(), independent);
  // What toolgate hands the coding agents in every skill tool result.
  EXPECT_EQ(toolgate_member("ide.skill.catalog", "digest"), independent);
}

TEST(SkillPreamble, RoutingBlockIsToolgatesProvenanceWordForWord) {
  std::string const expected = routing_text_from_source() + "\n\nIDE skill bundle 0.1.0 digest " +
                               digest_from_sources() +
                               ". Provenance is re-sent on native session start and resume; document bodies are "
                               "read on demand.";
  EXPECT_EQ(skill_routing_block(), expected);
  EXPECT_EQ(toolgate_member("ide.skill.bootstrap", "instructions"), expected);
  EXPECT_TRUE(expected.starts_with("# IDE 默认工作流路由\n")) << expected.substr(0, 60);
  for (std::string_view category : mcp::skill_bundle::kCategoryIds) {
    EXPECT_NE(expected.find(category), std::string::npos) << category;
  }
}

}  // namespace
}  // namespace agent::host
