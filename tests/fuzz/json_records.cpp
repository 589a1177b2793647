// Fuzz target: the platform's strict JSON parser and `decode<T>` of the
// records read from outside: the workspace catalog, the daemons' bootstrap
// records, siteward's client registrations and revocations, toolgate's tool catalog and agent-scope requests, and the agent
// provider names.
// Invariants: accepted JSON is written back to text that parses to the same
// value and never nests deeper than the parser's limit; a limit on the
// elements of a top-level array only refuses such arrays over it; the check
// without a tree refuses exactly what the parser refuses, with the same
// message, and the raw members of an accepted object or array read as its
// members in order; a catalog that
// decodes is written and decoded back unchanged; a refusal is a parse error
// or a shape error, never anything else.
// Limits: one JSON text per input.
// fuzz-link: module_transport workspace_host agent_host mcp_host agent_protocol platform
#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string_view>

#include "agent/host/common/config.hpp"
#include "agent/protocol/provider.hpp"
#include "mcp/host/agent_scope_requests.hpp"
#include "mcp/host/bootstrap.hpp"
#include "mcp/host/tool_catalog.hpp"
#include "module_transport/catalog.hpp"
#include "platform/json.hpp"
#include "platform/json_raw.hpp"
#include "workspace/host/common/config.hpp"
#include "workspace/host/clients/desktop_clients.hpp"

namespace json = platform::json;

namespace {

std::size_t depth(boost::json::value const& value) {
  std::size_t deepest = 0;
  if (auto const* array = value.if_array()) {
    for (auto const& item : *array) deepest = std::max(deepest, depth(item));
    return deepest + 1;
  }
  if (auto const* object = value.if_object()) {
    for (auto const& member : *object) deepest = std::max(deepest, depth(member.value()));
    return deepest + 1;
  }
  return 0;
}

template <class T>
void decode_only(boost::json::value const& value) {
  auto decoded = json::decode<T>(value);
  if (!decoded && decoded.error().code != json::kShapeErrorCode) {
    std::fprintf(stderr, "unexpected decode error code %s\n", decoded.error().code.c_str());
    std::abort();
  }
}

template <class T>
void decode_round_trip(boost::json::value const& value) {
  decode_only<T>(value);
  auto decoded = json::decode<T>(value);
  if (!decoded) return;
  auto again = json::decode<T>(boost::json::value_from(*decoded));
  if (!again || !(*again == *decoded)) std::abort();
}

//! The element limit agrees with the plain reader: what it accepts is the
//! same value, and it refuses for its own reason only a top-level array over it.
void check_element_limit(std::string_view text, std::expected<boost::json::value, json::ParseError> const& plain) {
  constexpr std::size_t kLimit = 3;
  auto const limited = json::parse(text, {.max_top_level_elements = kLimit});
  if (limited) {
    if (!plain || *plain != *limited) std::abort();
    if (limited->is_array() && limited->get_array().size() > kLimit) std::abort();
    return;
  }
  if (limited.error().kind != json::ParseErrorKind::too_many_elements) {
    if (plain) std::abort();
    return;
  }
  if (plain && !(plain->is_array() && plain->get_array().size() > kLimit)) std::abort();
}

//! `validate` agrees with `parse`, and the raw members of what both accept
//! are the tree's members, in order.
void check_raw_reading(std::string_view text, std::expected<boost::json::value, json::ParseError> const& plain) {
  auto const checked = json::validate(text);
  if (checked.has_value() != plain.has_value()) std::abort();
  if (!plain) {
    if (checked.error().kind != plain.error().kind || checked.error().message != plain.error().message) std::abort();
    return;
  }
  json::RawMembers members(text);
  if (auto const* object = plain->if_object()) {
    if (!members.is_object()) std::abort();
    for (auto const& [key, value] : *object) {
      auto const member = members.next();
      if (!member || !json::raw_name_is(member->name, key)) std::abort();
      auto const read = json::parse(member->value);
      if (!read || *read != value) std::abort();
    }
  } else if (auto const* array = plain->if_array()) {
    if (!members.is_array()) std::abort();
    for (auto const& value : *array) {
      auto const member = members.next();
      if (!member || !member->name.empty()) std::abort();
      auto const read = json::parse(member->value);
      if (!read || *read != value) std::abort();
    }
  }
  if (members.next()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  auto parsed = json::parse(text);
  check_element_limit(text, parsed);
  check_raw_reading(text, parsed);
  if (!parsed) return 0;
  if (depth(*parsed) > json::kMaxDepth) std::abort();
  auto reparsed = json::parse(json::write(*parsed));
  if (!reparsed || *reparsed != *parsed) std::abort();

  decode_round_trip<module_transport::CatalogBody>(*parsed);
  decode_round_trip<module_transport::WorkspaceEntry>(*parsed);
  if (auto body = json::decode<module_transport::CatalogBody>(*parsed)) {
    (void)module_transport::validate_catalog(body->workspaces);
  }
  decode_only<workspace::host::HostConfig>(*parsed);
  decode_only<workspace::host::ClientRegistration>(*parsed);
  decode_only<workspace::host::ClientRevocation>(*parsed);
  decode_only<agent::host::Bootstrap>(*parsed);
  decode_only<agent::host::ProviderConfig>(*parsed);
  decode_only<agent::protocol::Provider>(*parsed);
  decode_only<mcp::host::McpBootstrap>(*parsed);
  decode_only<mcp::host::ToolCatalog>(*parsed);
  decode_only<mcp::host::AgentScopeRequest>(*parsed);
  decode_only<mcp::host::LeaseRequest>(*parsed);
  decode_only<mcp::host::RevokeRequest>(*parsed);
  return 0;
}
