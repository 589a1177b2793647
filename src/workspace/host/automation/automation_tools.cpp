#include "workspace/host/automation/automation_tools.hpp"

#include <boost/json/value_from.hpp>

#include <utility>

#include "platform/race.hpp"
#include "workspace/core/engine.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/automation/automation_host.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/common/workspace_routes.hpp"
#include "workspace/protocol/errors.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
using core::ResourceClaim;
using protocol::ResourceKind;

namespace {

constexpr std::size_t kRequestIdMax = 128;

// ---- the call's arguments -------------------------------------------------------

struct ToolCallArgs {
  std::string tool;
  json::object arguments;
};

//! The request id, then [{"name": "ide.…", "arguments": {…}?}].
std::expected<ToolCallArgs, std::string> read_tool_call(AutomationCall const& call) {
  if (call.request_id.empty() || call.request_id.size() > kRequestIdMax) {
    return std::unexpected(std::string("INVALID_AUTOMATION"));
  }
  auto const* list = call.args.if_array();
  if (list == nullptr || list->size() != 1) return std::unexpected(std::string("INVALID_AUTOMATION_ARGUMENTS"));
  auto const* element = list->front().if_object();
  if (element == nullptr) return std::unexpected(std::string("INVALID_AUTOMATION"));
  auto const* name = element->if_contains("name");
  if (name == nullptr || !name->is_string() || !name->get_string().starts_with("ide.")) {
    return std::unexpected(std::string("INVALID_AUTOMATION"));
  }
  ToolCallArgs out{std::string(name->get_string()), {}};
  if (auto const* arguments = element->if_contains("arguments")) {
    if (!arguments->is_object()) return std::unexpected(std::string("INVALID_AUTOMATION_ARGUMENTS"));
    out.arguments = arguments->get_object();
  }
  return out;
}

//! Whether the calling operation holds `claims` on the project: its scope
//! names the project or "*", and its claims cover every one of them.
bool context_holds(std::optional<core::OperationContext> const& context, std::string const& project_id,
                   std::vector<ResourceClaim> const& claims) {
  if (!context || !context->is_alive()) return false;
  bool in_scope = false;
  for (auto const& entry : context->scope) in_scope = in_scope || entry == project_id || entry == "*";
  return in_scope && core::claims_cover_all(context->resources, claims);
}

//! The registry's stopping texts become the code the callers know.
std::string admission_code(std::string code) {
  if (code == "workspace is stopping" || code == "operation registry is shutting down") return "workspace_stopping";
  return code;
}

// ---- the tool's own operation ---------------------------------------------------

//! Where the operation's body leaves the tool's result for the waiting call.
struct ToolSlot {
  std::optional<AutomationToolResult> result;
  platform::Latch done;
};

//! Sets `done` however the body ends, a failure or a dropped task included,
//! so the waiter never waits for a result that cannot come.
struct DoneOnExit {
  explicit DoneOnExit(std::shared_ptr<ToolSlot> s) : slot(std::move(s)) {}
  DoneOnExit(DoneOnExit const&) = delete;
  DoneOnExit& operator=(DoneOnExit const&) = delete;
  ~DoneOnExit() { slot->done.set(); }
  std::shared_ptr<ToolSlot> slot;
};

asio::awaitable<core::OperationOutcome> tool_operation_body(AutomationToolCall call, std::shared_ptr<ToolSlot> slot,
                                                            core::OperationContext context) {
  DoneOnExit done{slot};
  call.context = std::move(context);
  auto result = co_await run_automation_tool(std::move(call));
  slot->result = result;
  if (!result) co_return core::outcomes::from_code(result.error());
  co_return std::move(*result);
}

//! Admits "tool.<name>" and waits for its run.
asio::awaitable<AutomationToolResult> run_as_own_operation(AutomationToolCall call,
                                                           std::optional<core::OperationContext> calling,
                                                           core::CancellationToken cancel) {
  auto host = call.host;
  auto const project_id = call.identity.project_id;
  auto claims = automation_tool_claims(call.tool, json::value(call.arguments));
  auto slot = std::make_shared<ToolSlot>();
  std::optional<core::Admission> admission;
  {
    // Held through the admission, given back right after it.
    auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(project_id);
    auto const& engine = access.engine();
    auto found = engine.runtimes.find(protocol::execution_scope_key(call.identity));
    if (found == engine.runtimes.end()) co_return std::unexpected(std::string("runtime_not_found"));
    if (found->second.identity != call.identity) co_return std::unexpected(std::string("runtime_identity_mismatch"));
    std::vector<protocol::Snapshot> workspaces;
    for (auto& snapshot : engine.list_workspaces()) {
      if (snapshot.project_id == project_id) workspaces.push_back(build_workspace_snapshot(part_of<HostCore>(*host), std::move(snapshot)));
    }
    if (!part_of<HostCore>(*host).operations) co_return std::unexpected(std::string(core::kWorkspaceStoppingCode));
    // Admitted beneath the calling operation, whose cancellation thus
    // cancels the tool's; outside one, beneath the call's own token.
    bool const in_operation = calling && calling->is_alive() && calling->cancellation;
    core::OperationContext parent;
    if (in_operation) {
      parent = *calling;
    } else {
      parent.cancellation = cancel;
    }
    core::OperationCaller owner = calling && calling->is_alive() ? calling->caller : core::OperationCaller();
    std::string const kind = std::string(kAutomationToolOperationPrefix) + call.tool;
    core::OperationBody body = [call, slot](core::OperationContext context) {
      return tool_operation_body(call, slot, std::move(context));
    };
    auto begun = part_of<HostCore>(*host).operations->begin(core::OperationScope{project_id}, std::move(claims), kind,
                                                            std::move(owner), std::move(body), std::move(parent));
    if (!begun) co_return std::unexpected(admission_code(begun.error().code));
    // Not admitted: the admission's own answer, with the project's workspaces.
    if (!begun->accepted || !begun->operation) {
      auto answer = core::admission_json(*begun);
      answer.as_object()["workspaces"] = json::value_from(workspaces);
      co_return core::sorted_json(answer);
    }
    admission = std::move(*begun);
  }
  // A cancellation of the call cancels the tool's operation (a no-op when
  // it already came through the token); the run's own result is still what
  // the call answers.
  std::string const request_id = admission->operation->request_id;
  bool asked = false;
  while (!slot->done.is_set()) {
    if (!asked && cancel.is_cancelled()) {
      (void)part_of<HostCore>(*host).operations->cancel(request_id);
      asked = true;
    }
    if (asked) {
      co_await slot->done.wait();
    } else {
      auto finished = slot->done.wait();
      auto cancelled = cancel.cancelled();
      (void)co_await platform::race(std::move(finished), std::move(cancelled));
    }
  }
  if (!slot->result) co_return std::unexpected(std::string("request_cancelled"));
  co_return std::move(*slot->result);
}

}  // namespace

bool AutomationToolGroup::handles(std::string_view tool) const {
  for (auto const& name : tools) {
    if (name == tool) return true;
  }
  return false;
}

AutomationToolGroup const* find_automation_tool(AutomationTools const& registry, std::string_view tool) {
  for (auto const& group : registry.groups) {
    if (group.handles(tool)) return &group;
  }
  return nullptr;
}

std::vector<ResourceClaim> automation_tool_claims(std::string_view tool, json::value const& arguments) {
  using K = ResourceKind;
  if (tool == "ide.device.select") return {ResourceClaim::feature(K::virtualDevice)};
  if (tool == "ide.i18n.mergeLocalI18n") return {ResourceClaim::feature(K::language)};
  if (tool == "ide.reloadSimulator") return {ResourceClaim::feature(K::compiler), ResourceClaim::feature(K::simulator)};
  if (tool == "ide.runtime.run") {
    bool ide = false;
    if (auto const* object = arguments.if_object()) {
      if (auto const* runtime = object->if_contains("runtime"); runtime && runtime->is_object()) {
        auto const* kind = runtime->get_object().if_contains("kind");
        ide = kind && kind->is_string() && kind->get_string() == "ide";
      }
    }
    if (ide) return {ResourceClaim::feature(K::compiler), ResourceClaim::feature(K::simulator)};
  }
  return {ResourceClaim::feature(K::remoteDebug)};
}

asio::awaitable<AutomationToolResult> run_automation_tool(AutomationToolCall call) {
  auto const* group =
      call.host ? find_automation_tool(part_of<AutomationHost>(*call.host).automation_tools, call.tool) : nullptr;
  if (group == nullptr || !group->run) co_return std::unexpected(std::string(kAutomationToolUnavailable));
  // A copy: the registry may change while the run is suspended.
  auto run = group->run;
  auto result = co_await run(std::move(call));
  co_return result;
}

asio::awaitable<AutomationOutcome> run_automation_invoke(AutomationCall call, protocol::RuntimeIdentity identity,
                                                         std::optional<core::OperationContext> context) {
  // Any other method is not the runner's.
  if (call.method != kAutomationInvokeMethod) co_return std::nullopt;
  auto read = read_tool_call(call);
  if (!read) co_return AutomationToolResult(std::unexpected(std::move(read.error())));
  // A tool no group names is not the runner's either.
  auto const* group = find_automation_tool(part_of<AutomationHost>(*call.host).automation_tools, read->tool);
  if (group == nullptr) co_return std::nullopt;
  auto const requirements = group->requirements ? group->requirements(read->tool, read->arguments) : ToolRequirements{};
  if (call.cancel.is_cancelled()) co_return AutomationToolResult(std::unexpected(std::string("request_cancelled")));
  AutomationToolCall tool_call{identity,
                               call.host,
                               call.request_id,
                               call.method,
                               call.args,
                               read->tool,
                               std::move(read->arguments),
                               requirements,
                               {}};
  // At once, within the calling operation (outside one, under the
  // call's own token).
  bool const at_once = !requirements.needs_claims() ||
                       context_holds(context, identity.project_id,
                                     automation_tool_claims(read->tool, json::value(tool_call.arguments)));
  if (at_once) {
    if (context && context->is_alive() && context->cancellation) {
      tool_call.context = *context;
    } else {
      tool_call.context.cancellation = call.cancel;
    }
    auto result = co_await run_automation_tool(std::move(tool_call));
    co_return result;
  }
  // Otherwise as an operation of its own, which takes the claims.
  auto result = co_await run_as_own_operation(std::move(tool_call), std::move(context), call.cancel);
  co_return result;
}

asio::awaitable<std::optional<ApiValue>> run_automation_call(protocol::RuntimeIdentity identity, RuntimeMethodRequest request,
                                                             std::shared_ptr<HostState> host,
                                                             core::CancellationToken token,
                                                             std::optional<core::OperationContext> context) {
  AutomationCall call{std::move(request.request_id), std::move(request.method), std::move(request.params),
                      std::move(token), std::move(host)};
  auto outcome = co_await run_automation_invoke(std::move(call), std::move(identity), std::move(context));
  if (!outcome) co_return std::nullopt;
  if (!*outcome) co_return ApiValue(json::value(json::object{{"error", std::move(outcome->error())}}));
  co_return ApiValue(json::value(json::object{{"result", std::move(**outcome)}}));
}

}  // namespace workspace::host
