#include "mcp/skill_bundle/skill_bundle.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include <boost/json/array.hpp>

#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace mcp::skill_bundle {
namespace {

namespace json = boost::json;

constexpr SkillDocument kDocuments[] = {
#include "skill_documents_data.inc"
};

constexpr std::string_view routing_document_body() {
  for (SkillDocument const& document : kDocuments) {
    if (document.id == kRoutingDocumentId) return document.body;
  }
  return {};
}

// Pulled out while compiling, so the routing text can never drift from its
// document, and a document without the block does not build.
constexpr std::optional<std::string_view> kRoutingText = extract_routing_block(routing_document_body());
static_assert(kRoutingText.has_value(), "the workflow document must hold a closed workflow-routing block");
static_assert(kRoutingText->starts_with("# IDE 默认工作流路由"), "the routing text starts with its heading");
static_assert(std::size(kDocuments) == 23, "the bundle has 23 documents");

constexpr std::string_view kDigestPrefix = "sha256:";
constexpr std::string_view kProvenanceLead = "IDE skill bundle ";
constexpr std::string_view kProvenanceDigestWord = " digest ";
constexpr std::string_view kProvenanceTail =
    ". Provenance is re-sent on native session start and resume; document bodies are read on demand.";

constexpr std::string_view kIdRequired = "id is required";
constexpr std::string_view kUnknownDocument = "Unknown skill document ID: ";
constexpr std::string_view kUnknownIntent = "Unknown skill intent";
constexpr std::string_view kUnknownTool = "Unknown skill tool: ";

//! One row of the intent table.
struct Resolution {
  std::string_view intent;
  std::string_view category;
  std::string_view id;
  std::string_view mode;  //!< empty: no mode member
  std::string_view reference_id;
};

constexpr Resolution kResolutions[] = {
    {"init", "init", "miniapp.init", "", "miniapp.references.create"},
    {"create", "init", "miniapp.init", "", "miniapp.references.create"},
    {"dev", "dev", "miniapp.dev", "", "miniapp.references.development"},
    {"develop", "dev", "miniapp.dev", "develop", "miniapp.references.development"},
    {"development", "dev", "miniapp.dev", "develop", "miniapp.references.development"},
    {"debug", "dev", "miniapp.dev", "debug", "miniapp.references.runtime-connection"},
    {"preview", "dev", "miniapp.dev", "debug", "miniapp.references.runtime-connection"},
    {"remote-debug", "dev", "miniapp.dev", "debug", "miniapp.references.runtime-connection"},
    {"workspace", "dev", "miniapp.dev", "debug", "miniapp.references.workspace-tools"},
    {"device-preview", "dev", "miniapp.dev", "debug", "miniapp.references.device-preview"},
    {"test", "test", "miniapp.test", "", "miniapp.references.test"},
    {"publish", "publish", "miniapp.publish", "", "miniapp.references.publish"},
};
constexpr std::string_view kLegacyIntent = "workflow";

void feed_length(platform::crypto::Sha256& hash, std::uint64_t length) {
  char bytes[8];
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<char>(length & 0xffu);
    length >>= 8;
  }
  hash.update(std::string_view(bytes, sizeof bytes));
}

//! Adds the two members every successful result carries and puts every
//! object's members in key order.
json::value finish(json::object result) {
  result["bundleVersion"] = kBundleVersion;
  result["digest"] = skill_bundle_digest();
  return platform::json::sorted(json::value(std::move(result)));
}

//! The string member `name`, or nothing when absent or not a string.
std::optional<std::string_view> string_member(json::object const& arguments, std::string_view name) {
  auto const* value = arguments.if_contains(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  json::string const& text = value->get_string();
  return std::string_view(text.data(), text.size());
}

json::value catalog_result() {
  json::array documents;
  for (SkillDocument const& document : kDocuments) {
    documents.push_back(json::object{{"id", document.id},
                                     {"kind", skill_document_kind(document.id)},
                                     {"title", skill_document_title(document.id, document.body)}});
  }
  return finish(json::object{{"documents", std::move(documents)}});
}

json::value bootstrap_result() {
  json::array categories;
  for (std::string_view id : kCategoryIds) categories.emplace_back(id);
  return finish(json::object{{"categoryIds", std::move(categories)},
                             {"entryId", kEntryId},
                             {"instructions", skill_bundle_provenance()}});
}

std::expected<json::value, std::string> read_result(json::object const& arguments) {
  auto const id = string_member(arguments, "id");
  if (!id) return std::unexpected(std::string(kIdRequired));
  auto body = read_skill_document(*id);
  if (!body) return std::unexpected(std::move(body.error()));
  return finish(json::object{{"content", *body}, {"id", *id}, {"kind", skill_document_kind(*id)}});
}

std::expected<json::value, std::string> resolve_result(json::object const& arguments) {
  auto const intent = string_member(arguments, "intent");
  if (!intent) return std::unexpected(std::string(kUnknownIntent));
  if (*intent == kLegacyIntent) {
    if (auto found = read_skill_document(kRoutingDocumentId); !found) return std::unexpected(std::move(found.error()));
    return finish(json::object{
        {"entryId", kEntryId}, {"id", kRoutingDocumentId}, {"legacy", true}, {"referenceId", kRoutingDocumentId}});
  }
  auto const row = std::ranges::find(kResolutions, *intent, &Resolution::intent);
  if (row == std::end(kResolutions)) return std::unexpected(std::string(kUnknownIntent));
  for (std::string_view id : {row->id, row->reference_id}) {
    if (auto found = read_skill_document(id); !found) return std::unexpected(std::move(found.error()));
  }
  json::object result{
      {"category", row->category}, {"entryId", kEntryId}, {"id", row->id}, {"referenceId", row->reference_id}};
  if (!row->mode.empty()) result["mode"] = row->mode;
  return finish(std::move(result));
}

}  // namespace

std::span<SkillDocument const> skill_documents() { return kDocuments; }

std::expected<std::string_view, std::string> read_skill_document(std::string_view id) {
  auto const found = std::ranges::find(kDocuments, id, &SkillDocument::id);
  if (found == std::end(kDocuments)) return std::unexpected(std::string(kUnknownDocument) + std::string(id));
  return found->body;
}

std::string_view skill_document_kind(std::string_view id) {
  if (id == kEntryId) return "skill";
  if (std::ranges::find(kCategoryIds, id) != kCategoryIds.end()) return "subprocess";
  return "reference";
}

std::string_view skill_document_title(std::string_view id, std::string_view body) {
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t const end = body.find('\n', pos);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = body.substr(pos);
      pos = body.size();
    } else {
      line = body.substr(pos, end - pos);
      if (line.ends_with('\r')) line.remove_suffix(1);
      pos = end + 1;
    }
    if (line.starts_with("# ")) return line.substr(2);
  }
  return id;
}

std::string_view workflow_routing_text() { return *kRoutingText; }

std::string bundle_digest_of(std::span<SkillDocument const> documents) {
  platform::crypto::Sha256 hash;
  for (SkillDocument const& document : documents) {
    feed_length(hash, document.id.size());
    hash.update(document.id);
    feed_length(hash, document.body.size());
    hash.update(document.body);
  }
  return std::string(kDigestPrefix) + hash.finish_hex();
}

std::string const& skill_bundle_digest() {
  // A function-local static: the first caller computes, concurrent first
  // callers wait for it, and every later call reads the kept text.
  static std::string const digest = bundle_digest_of(kDocuments);
  return digest;
}

std::string const& skill_bundle_provenance() {
  static std::string const provenance = [] {
    std::string text(workflow_routing_text());
    text += "\n\n";
    text += kProvenanceLead;
    text += kBundleVersion;
    text += kProvenanceDigestWord;
    text += skill_bundle_digest();
    text += kProvenanceTail;
    return text;
  }();
  return provenance;
}

bool is_skill_tool(std::string_view tool_name) {
  return std::ranges::find(kSkillToolNames, tool_name) != kSkillToolNames.end();
}

std::expected<json::value, std::string> skill_tool_result(std::string_view tool_name, json::object const& arguments) {
  if (tool_name == kCatalogTool) return catalog_result();
  if (tool_name == kBootstrapTool) return bootstrap_result();
  if (tool_name == kReadTool) return read_result(arguments);
  if (tool_name == kResolveTool) return resolve_result(arguments);
  return std::unexpected(std::string(kUnknownTool) + std::string(tool_name));
}

}  // namespace mcp::skill_bundle
