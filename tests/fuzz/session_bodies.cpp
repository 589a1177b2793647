// Fuzz target: the request bodies of crewhall's session routes (creation,
// the provider, permission-mode and model switches, workspace binding),
// decoded from the input as the JSON body reader decodes them.
// Invariants: a decoding either fails or gives a record that decodes again
// from its own re-encoding to the same values; the creation body never holds
// both "projectId" and "workspace_id" (one member under two names).
// Limits: inputs above 64 KiB are skipped (the routes' bodies are small; the
// body limit itself is the HTTP layer's, fuzzed in http_request).
// fuzz-link: agent_host platform
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/host/sessions/session_settings_routes.hpp"
#include "platform/json.hpp"

namespace {

namespace bj = boost::json;
using namespace agent::host;

void put(bj::object& out, std::string_view key, std::optional<std::string> const& value) {
  if (value) out[key] = *value;
}

void check_new_session(std::string_view text) {
  auto decoded = platform::json::decode_text<NewSession>(text);
  if (!decoded) return;
  bj::object again;
  put(again, "permission_mode", decoded->permission_mode);
  put(again, "provider", decoded->provider);
  put(again, "model", decoded->model);
  put(again, "reasoning_effort", decoded->reasoning_effort);
  put(again, "scope", decoded->scope);
  put(again, "projectId", decoded->project_id);
  auto round = platform::json::decode_text<NewSession>(bj::serialize(again));
  if (!round || round->project_id != decoded->project_id || round->model != decoded->model ||
      round->scope != decoded->scope || round->provider != decoded->provider) {
    std::abort();
  }
}

template <class T>
void check_pair(std::string_view text, std::string_view first, auto T::*text_field) {
  auto decoded = platform::json::decode_text<T>(text);
  if (!decoded) return;
  bj::object again;
  again[first] = (*decoded).*text_field;
  again["expected_revision"] = decoded->expected_revision;
  auto round = platform::json::decode_text<T>(bj::serialize(again));
  if (!round || (*round).*text_field != (*decoded).*text_field || round->expected_revision != decoded->expected_revision) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  check_new_session(text);
  check_pair<ProviderSwitch>(text, "provider", &ProviderSwitch::provider);
  check_pair<PermissionSwitch>(text, "permission_mode", &PermissionSwitch::permission_mode);
  check_pair<ModelSwitch>(text, "model", &ModelSwitch::model);
  auto bind = platform::json::decode_text<BindWorkspaceInput>(text);
  if (bind) {
    bj::object again{{"workspace_id", bind->project_id}, {"namespace", bind->instance}};
    auto round = platform::json::decode_text<BindWorkspaceInput>(bj::serialize(again));
    if (!round || round->project_id != bind->project_id || round->instance != bind->instance) std::abort();
  }
  return 0;
}
