// Fuzz target: the bodies and path texts the desktop front end sends to the
// desktop hold, the auth command route and the resource terminal routes:
// `ProjectMutation` (object or list form), `ClientCommand` with the argument
// rules of its auth op, the gate id form and the resource kind of a path
// segment.
// Invariants: a body either decodes or is refused with a parse or shape
// error; a decoded mutation from a list of three values has "verify" false;
// an auth op's arguments are accepted (a bind's project id 1 to 128 bytes,
// an invoke's account arguments an array) or refused 400 with one of the
// rules' codes; an accepted gate id is 36 bytes with hyphens at 8, 13, 18 and 23; an
// accepted kind names itself, and a refused one is a plain 400.
// Limits: one input is used whole as each body and as each path text.
// fuzz-link: workspace_host workspace_core workspace_protocol platform_net platform
#include <cstddef>
#include <cstdint>
#include <array>
#include <cstdlib>
#include <string_view>

#include "platform/json.hpp"
#include "workspace/host/retirement/project_mutation.hpp"
#include "workspace/host/terminals/resource_terminals.hpp"
#include "workspace/host/toolbars/toolbar_auth.hpp"

namespace {

void check_refusal(platform::Error const& error) {
  if (error.code != platform::json::kShapeErrorCode && error.code != platform::json::kSyntaxErrorCode) std::abort();
}

constexpr std::array<std::string_view, 7> kAuthArgumentCodes{
    "unsupported_auth_operation", "invalid_toolbar_arguments", "invalid_project_id",    "invalid_auth_session",
    "invalid_auth_method",        "unsupported_auth_method",   "invalid_auth_arguments"};

void check_auth_op(workspace::host::ClientCommand const& command) {
  auto op = workspace::host::read_auth_op(command.op, command.args);
  if (!op) {
    if (op.error().status != 400) std::abort();
    for (auto const code : kAuthArgumentCodes) {
      if (op.error().code == code) return;
    }
    std::abort();
  }
  using Kind = workspace::host::AuthOp::Kind;
  if (op->kind == Kind::bind && (op->target.empty() || op->target.size() > workspace::host::kMaxAuthProjectIdBytes)) {
    std::abort();
  }
  if (op->kind == Kind::invoke && op->account_method.rfind("cauth.", 0) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  auto mutation = platform::json::decode_text<workspace::host::ProjectMutation>(text);
  if (!mutation) {
    check_refusal(mutation.error());
  } else {
    auto value = platform::json::parse(text);
    if (!value) std::abort();
    if (value->is_array() && value->as_array().size() == 3 && mutation->verify) std::abort();
  }
  auto command = platform::json::decode_text<workspace::host::ClientCommand>(text);
  if (!command) {
    check_refusal(command.error());
  } else {
    check_auth_op(*command);
  }
  if (workspace::host::is_gate_id(text)) {
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') std::abort();
  }
  auto kind = workspace::host::resource_kind_param(text);
  if (kind) {
    if (workspace::protocol::to_string(*kind) != text) std::abort();
  } else if (kind.error().status != 400 || kind.error().details.empty()) {
    std::abort();
  }
  return 0;
}
