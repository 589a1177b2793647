#include "workspace/host/plugins/plugin_calls.hpp"

#include <boost/json/object.hpp>

#include <utility>

#include "workspace/core/engine.hpp"
#include "workspace/core/operations.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/operations/operation_runners.hpp"
#include "workspace/host/plugins/plugin_runtime.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
using platform::Result;

namespace {

Result<json::value> call_failed(std::string code) { return platform::fail(std::move(code)); }

//! The registry's stopping texts become one code.
std::string registry_code(std::string code) {
  if (core::is_stopping_refusal(code)) return std::string(core::kWorkspaceStoppingCode);
  return code;
}

//! The "plugin.start" kind runner with the command's payload, in `context`.
asio::awaitable<core::OperationOutcome> run_start(std::shared_ptr<HostState> host, std::string project_id,
                                                  std::string plugin_id, json::value payload,
                                                  core::OperationContext context) {
  OperationSubmission submission;
  submission.kind = "plugin.start";
  submission.automation = !context.caller.has_value();
  submission.project_id = std::move(project_id);
  submission.plugin_id = std::move(plugin_id);
  submission.parameters = json::object{{"payload", std::move(payload)}};
  auto outcome = co_await run_operation(std::move(host), std::move(submission), std::move(context));
  co_return outcome;
}

Result<json::value> from_outcome(core::OperationOutcome outcome) {
  if (!outcome) return call_failed(outcome.error().message);
  return std::move(*outcome);
}

bool holds_claim(core::OperationContext const& context, std::string const& project_id, protocol::ResourceKind kind) {
  bool in_scope = false;
  for (auto const& entry : context.scope) in_scope = in_scope || entry == project_id || entry == "*";
  return in_scope && core::claims_cover_all(context.resources, {core::ResourceClaim::feature(kind)});
}

asio::awaitable<Result<json::value>> start_plugin_operation(std::shared_ptr<HostState> host, std::string project_id,
                                                            std::string plugin_id, json::value payload,
                                                            std::optional<core::OperationContext> current,
                                                            std::optional<core::CancellationToken> cancel) {
  auto const cancelled = [&] { return cancel && cancel->is_cancelled(); };
  // 1-2.
  if (cancelled()) co_return call_failed("request_cancelled");
  auto const kind = plugin_resource_kind(plugin_id);
  if (!kind) co_return call_failed("invalid_request");
  Result<json::value> outcome = call_failed("plugin_unavailable");
  if (current && current->is_alive() && holds_claim(*current, project_id, *kind)) {
    // 3. The caller's operation holds the resource already.
    auto ran = co_await run_start(host, project_id, plugin_id, std::move(payload), *current);
    outcome = from_outcome(std::move(ran));
  } else {
    // 4.
    if (!part_of<HostCore>(*host).operations) co_return call_failed("workspace_stopping");
    core::OperationCaller caller;
    if (current && current->is_alive()) caller = current->caller;
    core::OperationBody body = [host, project_id, plugin_id, payload](core::OperationContext context) {
      return run_start(host, project_id, plugin_id, payload, std::move(context));
    };
    auto admission = part_of<HostCore>(*host).operations->begin(
        {project_id}, {core::ResourceClaim::feature(*kind)}, "plugin.start", std::move(caller), std::move(body),
        current && current->is_alive() ? current : std::nullopt);
    if (!admission) co_return call_failed(registry_code(admission.error().code));
    // 5. A registry that is shutting down refuses every start.
    if (!admission->accepted && admission->coordination.shutting_down) co_return call_failed("workspace_stopping");
    if (!admission->accepted) co_return core::admission_json(*admission);
    auto record = co_await part_of<HostCore>(*host).operations->wait_finished(admission->operation->request_id);
    if (!record) {
      outcome = call_failed("outcome_unknown");
    } else if (record->state == core::OperationState::succeeded) {
      outcome = record->result.value_or(json::value(nullptr));
    } else {
      outcome = call_failed(record->error ? record->error->message : std::string("outcome_unknown"));
    }
  }
  // 6.
  if (cancelled()) co_return call_failed("request_cancelled");
  co_return outcome;
}

}  // namespace

std::optional<protocol::ResourceKind> plugin_resource_kind(std::string_view plugin_id) {
  auto claim = plugin_feature_claim(plugin_id);
  if (!claim) return std::nullopt;
  return *claim;
}

asio::awaitable<ApiResult<json::value>> call_plugin(std::shared_ptr<HostState> host, std::string project_id,
                                                    std::string plugin_id, PluginCommand command,
                                                    std::optional<core::OperationContext> current,
                                                    std::optional<core::CancellationToken> cancel) {
  if (command.kind != "start") {
    // A token of its own: the command runs to its end even when the request
    // that asked for it goes away.
    PluginRequest request{std::move(command.request_id), std::move(command.kind), std::move(command.payload)};
    core::CancellationToken own;
    auto run = co_await run_plugin_command(std::move(host), std::move(project_id), std::move(plugin_id),
                                           std::move(request), own);
    if (!run.answer) co_return std::unexpected(protocol::error_for_code(run.answer.error()));
    co_return std::move(*run.answer);
  }
  auto answer = co_await start_plugin_operation(std::move(host), std::move(project_id), std::move(plugin_id),
                                           std::move(command.payload), std::move(current), std::move(cancel));
  if (!answer) co_return std::unexpected(protocol::error_for_code(answer.error().code));
  if (auto const* object = answer->if_object()) {
    if (auto const* accepted = object->if_contains("accepted"); accepted != nullptr && *accepted == json::value(false)) {
      co_return std::move(*answer);
    }
  }
  co_return json::value(json::object{{"result", std::move(*answer)}});
}

}  // namespace workspace::host
