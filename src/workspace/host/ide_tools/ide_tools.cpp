#include "workspace/host/ide_tools/ide_tools.hpp"

#include <boost/json/value_from.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/net/extract.hpp"
#include "platform/race.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/core/runtimes.hpp"
#include "workspace/core/workspace_paths.hpp"
#include "workspace/host/common/engine_waits.hpp"
#include "workspace/host/common/route_answers.hpp"
#include "workspace/host/compiler_routes/compiler_log_route.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/settings/settings_host.hpp"
#include "workspace/host/automation/automation_host.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/ide_tools/ide_tools_host.hpp"
#include "workspace/host/ide_tools/ide_tool_groups.hpp"
#include "workspace/host/operations/operation_routes.hpp"
#include "workspace/host/settings/settings_routes.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace net = platform::net;
namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kWorkspaceTools[] = {
    "ide.listWorkspaces",         "ide.openWorkspace",           "ide.ensureWorkspace",
    "ide.attachWorkspace",        "ide.getWorkspaceRuntime",     "ide.startWatch",
    "ide.waitWorkspaceReady",     "ide.waitRuntimeReady",        "ide.getCompilationDiagnostics",
    "ide.getCompilationLog",      "ide.release.getContext",      "ide.release.getVersions",
    "ide.release.prepareUpload",  "ide.release.confirmUpload",   "ide.release.getUploadStatus",
};

//! The runtime answers these while it is getting ready; a wait tries again.
constexpr std::string_view kRuntimeNotReadyCodes[] = {"RUNTIME_NOT_FOUND", "RUNTIME_BUSY", "compile_not_ready",
                                                      "REMOTE_DEBUG_NOT_READY", "REMOTE_DEBUG_PAGE_NOT_READY"};
constexpr std::string_view kRuntimeTargets[] = {"page", "service"};

constexpr std::int64_t kDefaultWaitMs = 120'000;
constexpr std::int64_t kMaxWaitMs = 300'000;
constexpr std::chrono::milliseconds kRuntimeRetry{500};
//! The longest single sleep of a wait: a change made without a
//! notification is still seen this soon.
constexpr std::chrono::milliseconds kWaitSlice{1'000};

using ToolResult = platform::Result<json::value>;

std::unexpected<platform::Error> invalid_tool_request() { return fail_code(kInvalidToolRequest); }

template <std::size_t N>
bool named_in(std::string_view const (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// ---- argument readers -----------------------------------------------------------------

//! A text member: absent → none; present and not a text → invalid.
platform::Result<std::optional<std::string>> optional_text(json::object const& args, std::string_view name) {
  auto const* value = args.if_contains(name);
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) return invalid_tool_request();
  return std::optional<std::string>(std::string(value->get_string()));
}

platform::Result<std::string> required_text(json::object const& args, std::string_view name) {
  auto text = optional_text(args, name);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return invalid_tool_request();
  return std::move(**text);
}

//! A non-negative integer member.
platform::Result<std::optional<std::uint64_t>> optional_count(json::object const& args, std::string_view name) {
  auto const* value = args.if_contains(name);
  if (value == nullptr) return std::optional<std::uint64_t>();
  if (value->is_uint64()) return std::optional<std::uint64_t>(value->get_uint64());
  if (value->is_int64() && value->get_int64() >= 0) {
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(value->get_int64()));
  }
  return invalid_tool_request();
}

//! "timeoutMs": an integer of 1 to 300,000, 120,000 when absent.
platform::Result<std::chrono::milliseconds> wait_timeout(json::object const& args) {
  auto const* value = args.if_contains("timeoutMs");
  if (value == nullptr) return std::chrono::milliseconds(kDefaultWaitMs);
  std::int64_t ms = 0;
  if (value->is_int64()) {
    ms = value->get_int64();
  } else if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(kMaxWaitMs)) {
    ms = static_cast<std::int64_t>(value->get_uint64());
  } else {
    return invalid_tool_request();
  }
  if (ms < 1 || ms > kMaxWaitMs) return invalid_tool_request();
  return std::chrono::milliseconds(ms);
}

//! "targets": absent → page then service; otherwise a non-empty array of
//! known target names.
platform::Result<std::vector<std::string>> runtime_targets(json::object const& args) {
  auto const* value = args.if_contains("targets");
  if (value == nullptr) return std::vector<std::string>{"page", "service"};
  if (!value->is_array() || value->get_array().empty()) return fail_code("invalid_runtime_targets");
  std::vector<std::string> out;
  for (auto const& element : value->get_array()) {
    if (!element.is_string()) return fail_code("invalid_runtime_targets");
    if (!named_in(kRuntimeTargets, element.get_string())) return fail_code("unsupported_runtime_target");
    out.emplace_back(element.get_string());
  }
  return out;
}

// ---- the call's project ----------------------------------------------------------------

struct CanonicalJob {
  std::string path;
  std::optional<std::string> operator()() const {
    std::error_code ec;
    auto canonical = fsys::canonical(path, ec);
    if (ec) return std::nullopt;
    return canonical.string();
  }
};

struct RootsJob {
  std::vector<core::Project> projects;
  std::string wanted;
  std::optional<std::string> operator()() const {
    for (auto const& project : projects) {
      std::error_code ec;
      auto canonical = fsys::canonical(project.root, ec);
      if (!ec && canonical.string() == wanted) return project.project_id;
    }
    return std::nullopt;
  }
};

// ---- the live compiler runtime -----------------------------------------------------------

asio::awaitable<std::optional<core::RuntimeRecord>> compiler_runtime(HostState& host, std::string project_id) {
  auto access = co_await part_of<HostCore>(host).workspaces->workspace_for_project(project_id);
  auto record = core::live_compiler_runtime(access.engine(), project_id);
  access.release();
  co_return record;
}

bool record_ready(std::optional<core::RuntimeRecord> const& record) {
  return record && compile_ready(record->phase, std::string_view(record->compile_status));
}

//! Waits until the project's compiled runtime is ready: "workspace_not_ready"
//! at `deadline`, "request_cancelled" when the call is cancelled.
asio::awaitable<platform::Result<void>> wait_compile_ready(std::shared_ptr<HostState> host, std::string project_id,
                                                           core::CancellationToken token,
                                                           platform::Clock::time_point deadline) {
  for (;;) {
    auto record = co_await compiler_runtime(*host, project_id);
    if (record_ready(record)) co_return platform::Result<void>();
    if (token.is_cancelled()) co_return fail_code("request_cancelled");
    auto const now = part_of<HostCore>(*host).clock->now();
    if (now >= deadline) co_return fail_code("workspace_not_ready");
    auto const until = std::min(deadline, now + kWaitSlice);
    auto wake = co_await wait_engine_change(part_of<HostCore>(host), token, until);
    if (wake == EngineWake::cancelled) co_return fail_code("request_cancelled");
  }
}

//! Sleeps until `until` or the call's cancellation (engine changes only
//! shorten a slice; the loop sleeps again). False when cancelled.
asio::awaitable<bool> sleep_until(std::shared_ptr<HostState> host, core::CancellationToken token,
                                  platform::Clock::time_point until) {
  while (part_of<HostCore>(*host).clock->now() < until) {
    auto wake = co_await wait_engine_change(part_of<HostCore>(host), token, until);
    if (wake == EngineWake::cancelled) co_return false;
  }
  co_return !token.is_cancelled();
}

// ---- the tools -----------------------------------------------------------------------

struct ToolRun {
  std::shared_ptr<HostState> host;
  platform::BlockingPool* pool = nullptr;
  std::string project_id;
  std::string name;
  json::object arguments;
  IdeToolCallEntry entry;
};

ToolResult from_tool(AutomationToolResult result) {
  if (!result) return fail_code(result.error());
  return std::move(*result);
}

asio::awaitable<ToolResult> list_workspaces(std::shared_ptr<HostState> host) {
  auto registry = part_of<HostCore>(*host).workspaces;
  json::array out;
  for (auto const& id : registry->project_ids()) {
    auto access = co_await registry->workspace_for_project(id);
    for (auto const& snapshot : access.engine().list_workspaces()) out.push_back(json::value_from(snapshot));
  }
  co_return json::value(json::object{{"workspaces", std::move(out)}});
}

asio::awaitable<ToolResult> open_workspace(ToolRun run, bool forced) {
  if (forced) {
    auto refreshed = co_await reload_catalog(part_of<HostCore>(*run.host));
    if (refreshed) co_return fail_code(refreshed->code);
  }
  auto access = co_await part_of<HostCore>(*run.host).workspaces->workspace_for_project(run.project_id);
  auto opened = core::ensure_project_workspace(access, platform::crypto::uuid_v4);
  access.release();
  if (!opened) co_return fail_code(opened.error().code);
  co_return json::value_from(*opened);
}

asio::awaitable<ToolResult> attach_workspace(ToolRun run) {
  auto access = co_await part_of<HostCore>(*run.host).workspaces->workspace_for_project(run.project_id);
  auto found = access.engine().find_workspace(access.project_id());
  access.release();
  if (!found) co_return fail_code(found.error().code);
  co_return json::value_from(build_workspace_snapshot(part_of<HostCore>(*run.host), std::move(*found)));
}

asio::awaitable<ToolResult> workspace_runtime(ToolRun run) {
  auto record = co_await compiler_runtime(*run.host, run.project_id);
  json::value runtime = record ? json::value(core::runtime_json(*record)) : json::value(nullptr);
  co_return json::value(json::object{{"runtime", std::move(runtime)}});
}

asio::awaitable<ToolResult> compilation_diagnostics(ToolRun run) {
  auto record = co_await compiler_runtime(*run.host, run.project_id);
  json::object out;
  out["compileStatus"] = record && !record->compile_status.empty() ? json::value(record->compile_status)
                                                                   : json::value(nullptr);
  json::object const* metadata = record ? record->metadata.if_object() : nullptr;
  for (std::string_view member : {"compileFailure", "runtimeFailure", "lastExit"}) {
    json::value const* found = metadata ? metadata->if_contains(member) : nullptr;
    out[member] = found ? *found : json::value(nullptr);
  }
  co_return json::value(std::move(out));
}

asio::awaitable<ToolResult> compilation_log(ToolRun run) {
  auto cursor = optional_text(run.arguments, "cursor");
  auto after = optional_count(run.arguments, "afterOffset");
  auto limit = optional_count(run.arguments, "limitBytes");
  if (!cursor || !after || !limit) co_return invalid_tool_request();
  CompilerLogPageQuery query{std::move(*cursor), *after, *limit};
  auto page = co_await compiler_log_page(part_of<HostCore>(run.host), *run.pool, run.project_id, std::move(query));
  if (!page) co_return fail_code(page.error().code);
  co_return json::value_from(*page);
}

asio::awaitable<ToolResult> start_watch(ToolRun run) {
  StartRuntime start;
  start.project_id = run.project_id;
  start.request_id = platform::crypto::uuid_v4();
  start.compiler = "auto";
  core::OperationCaller anonymous;
  auto answer = co_await start_runtime_operation(run.host, std::move(start), std::move(anonymous));
  if (!answer) co_return fail_code(answer.error().code);
  co_return json::value(std::move(*answer));
}

asio::awaitable<ToolResult> wait_workspace_ready(ToolRun run) {
  auto timeout = wait_timeout(run.arguments);
  if (!timeout) co_return std::unexpected(std::move(timeout.error()));
  auto const deadline = part_of<HostCore>(*run.host).clock->now() + *timeout;
  auto ready = co_await wait_compile_ready(run.host, run.project_id, run.entry.token, deadline);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  co_return json::value(json::object());
}

//! One "ide.runtime.select" of the wait, given only the time left: at
//! `deadline` the wait for it is dropped ("runtime_not_ready"), and a cancel
//! of the call ends it at once ("request_cancelled"). The road's own bound is
//! the tool limit, far longer than a wait may last; an abandoned select's
//! runtime command runs to its end on its own task.
asio::awaitable<ToolResult> select_runtime_target(ToolRun const& run, std::string target,
                                                  platform::Clock::time_point deadline) {
  json::object arguments{{"kind", "ide"}, {"target", std::move(target)}};
  std::string tool = "ide.runtime.select";
  std::optional<AutomationToolResult> answer;
  auto select = platform::result_into(invoke_runtime_tool(run.host, run.project_id, std::move(tool),
                                                          std::move(arguments), run.entry.token),
                                      answer);
  auto clock = part_of<HostCore>(*run.host).clock;
  auto time_up = clock->wait_until(deadline);
  auto cancelled = run.entry.token.cancelled();
  auto const winner = co_await platform::race(std::move(select), std::move(time_up), std::move(cancelled));
  if (winner == 0 && answer) co_return from_tool(std::move(*answer));
  if (winner == 2 || run.entry.token.is_cancelled()) co_return fail_code("request_cancelled");
  co_return fail_code("runtime_not_ready");
}

asio::awaitable<ToolResult> wait_runtime_ready(ToolRun run) {
  auto targets = runtime_targets(run.arguments);
  if (!targets) co_return std::unexpected(std::move(targets.error()));
  auto timeout = wait_timeout(run.arguments);
  if (!timeout) co_return std::unexpected(std::move(timeout.error()));
  auto const deadline = part_of<HostCore>(*run.host).clock->now() + *timeout;
  auto ready = co_await wait_compile_ready(run.host, run.project_id, run.entry.token, deadline);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  json::array results;
  for (auto const& target : *targets) {
    for (;;) {
      auto selected = co_await select_runtime_target(run, target, deadline);
      if (selected) {
        results.push_back(json::object{{"target", target}, {"result", std::move(*selected)}});
        break;
      }
      if (run.entry.token.is_cancelled()) co_return fail_code("request_cancelled");
      // The deadline's own "runtime_not_ready" is not a code to retry.
      if (!named_in(kRuntimeNotReadyCodes, selected.error().code)) co_return std::unexpected(std::move(selected.error()));
      auto const now = part_of<HostCore>(*run.host).clock->now();
      if (now >= deadline) co_return fail_code("runtime_not_ready");
      auto const retry = std::min(deadline, now + kRuntimeRetry);
      if (!co_await sleep_until(run.host, run.entry.token, retry)) co_return fail_code("request_cancelled");
    }
  }
  co_return json::value(json::object{{"targets", std::move(results)}});
}

asio::awaitable<ToolResult> release_tool(ToolRun run) {
  std::string method;
  json::array args;
  bool as_owner = true;
  if (run.name == "ide.release.getContext") {
    method = "release.getContext";
  } else if (run.name == "ide.release.getVersions") {
    method = "release.getVersions";
  } else if (run.name == "ide.release.prepareUpload") {
    auto version = required_text(run.arguments, "version");
    if (!version) co_return std::unexpected(std::move(version.error()));
    method = "release.checkVersion";
    args.emplace_back(*version);
  } else {
    auto version = required_text(run.arguments, "version");
    auto description = required_text(run.arguments, "description");
    if (!version || !description) co_return invalid_tool_request();
    method = "release.release";
    args.emplace_back(*version);
    args.emplace_back(*description);
    // The job it starts belongs to the tool call, which may cancel it.
    as_owner = false;
  }
  auto answer = co_await tool_toolbar_call(run.host, run.project_id, std::move(method), std::move(args), as_owner,
                                           run.entry.token);
  co_return from_tool(std::move(answer));
}

asio::awaitable<ToolResult> upload_status(ToolRun run) {
  auto request_id = required_text(run.arguments, "requestId");
  if (!request_id) co_return std::unexpected(std::move(request_id.error()));
  if (!part_of<HostCore>(*run.host).operations) co_return fail_code("operation_not_found");
  auto record = part_of<HostCore>(*run.host).operations->snapshot(*request_id);
  bool const ours = record && record->kind == "production.release" &&
                    std::find(record->scope.begin(), record->scope.end(), run.project_id) != record->scope.end();
  if (!ours) co_return fail_code("operation_not_found");
  co_return json::value(json::object{{"operation", core::snapshot_json(*record)}});
}

asio::awaitable<ToolResult> run_workspace_tool(ToolRun run) {
  auto const& name = run.name;
  if (name == "ide.openWorkspace") co_return co_await open_workspace(std::move(run), true);
  if (name == "ide.ensureWorkspace") co_return co_await open_workspace(std::move(run), false);
  if (name == "ide.attachWorkspace") co_return co_await attach_workspace(std::move(run));
  if (name == "ide.getWorkspaceRuntime") co_return co_await workspace_runtime(std::move(run));
  if (name == "ide.startWatch") co_return co_await start_watch(std::move(run));
  if (name == "ide.waitWorkspaceReady") co_return co_await wait_workspace_ready(std::move(run));
  if (name == "ide.waitRuntimeReady") co_return co_await wait_runtime_ready(std::move(run));
  if (name == "ide.getCompilationDiagnostics") co_return co_await compilation_diagnostics(std::move(run));
  if (name == "ide.getCompilationLog") co_return co_await compilation_log(std::move(run));
  if (name == "ide.release.getUploadStatus") co_return co_await upload_status(std::move(run));
  co_return co_await release_tool(std::move(run));
}

//! Tools that open or start the named project themselves: its root is
//! checked after they ran.
bool opens_project(std::string_view name) {
  return name == "ide.openWorkspace" || name == "ide.ensureWorkspace" || name == "ide.startWatch";
}

// ---- answers ----------------------------------------------------------------------------

struct ToolCancel {
  std::string session_id;
  std::string request_id;
};

platform::Result<ToolCancel> tag_invoke(platform::json::decode_tag<ToolCancel>, json::value const& value) {
  ToolCancel cancel;
  platform::json::ObjectReader reader(value, "Cancel");
  reader.required("sessionId", cancel.session_id).required("requestId", cancel.request_id);
  return reader.finish(std::move(cancel));
}

bool id_fits(std::string const& id) { return !id.empty() && id.size() <= kMaxToolCallIdBytes; }

//! Holds a call's entry in the in-flight table, and its argument bytes in
//! the in-flight sum, while the call runs.
class InFlightCall {
 public:
  InFlightCall(std::shared_ptr<HostState> host, std::pair<std::string, std::string> key,
               std::shared_ptr<IdeToolCallEntry> entry, std::size_t argument_bytes)
      : host_(std::move(host)), key_(std::move(key)), entry_(std::move(entry)), argument_bytes_(argument_bytes) {
    auto& tools = part_of<IdeToolsHost>(*host_);
    tools.tool_calls.emplace(key_, entry_);
    tools.tool_call_argument_bytes += argument_bytes_;
  }
  InFlightCall(InFlightCall const&) = delete;
  InFlightCall& operator=(InFlightCall const&) = delete;
  ~InFlightCall() {
    auto& tools = part_of<IdeToolsHost>(*host_);
    tools.tool_call_argument_bytes -= std::min(argument_bytes_, tools.tool_call_argument_bytes);
    auto found = tools.tool_calls.find(key_);
    if (found != tools.tool_calls.end() && found->second == entry_) tools.tool_calls.erase(found);
  }

 private:
  std::shared_ptr<HostState> host_;
  std::pair<std::string, std::string> key_;
  std::shared_ptr<IdeToolCallEntry> entry_;
  std::size_t argument_bytes_;
};

asio::awaitable<net::Response> handle_tool_call(IdeToolEnv env, net::Request& request) {
  auto call = co_await net::json_body<ToolCall>(request);
  if (!call) co_return net::rejection(call.error());
  if (auto checked = check_tool_call(*call); !checked) co_return sorted_result_answer(std::unexpected(checked.error()));
  std::pair<std::string, std::string> key{call->session_id, call->request_id};
  if (part_of<IdeToolsHost>(*env.host).tool_calls.contains(key)) co_return refusal_answer(409, "request_conflict");
  // The body stays in memory, with the value parsed from it, until the call ends.
  auto const body = co_await request.read_body();
  std::size_t const argument_bytes = body ? body->size() : 0;
  auto const& tools = part_of<IdeToolsHost>(*env.host);
  if (tools.tool_calls.size() >= kMaxToolCallsInFlight ||
      argument_bytes > kMaxToolCallArgumentBytes - std::min(tools.tool_call_argument_bytes, kMaxToolCallArgumentBytes)) {
    co_return refusal_answer(429, "mcp_concurrency_limit");
  }
  auto entry = std::make_shared<IdeToolCallEntry>();
  InFlightCall in_flight(env.host, std::move(key), entry, argument_bytes);
  auto result = co_await dispatch_ide_tool(env, std::move(*call), *entry);
  co_return sorted_result_answer(result);
}

asio::awaitable<net::Response> handle_tool_cancel(IdeToolEnv env, net::Request& request) {
  auto body = co_await net::json_body<ToolCancel>(request);
  if (!body) co_return net::rejection(body.error());
  if (!id_fits(body->session_id) || !id_fits(body->request_id)) co_return sorted_result_answer(invalid_tool_request());
  auto found = part_of<IdeToolsHost>(*env.host).tool_calls.find({body->session_id, body->request_id});
  bool const cancelled = found != part_of<IdeToolsHost>(*env.host).tool_calls.end();
  if (cancelled) found->second->cancel();
  co_return net::sorted_json_response(200, json::object{{"cancelled", cancelled}});
}

asio::awaitable<net::Response> handle_tool_list(IdeToolEnv env) {
  json::array names;
  for (auto& name : served_tool_names(part_of<AutomationHost>(*env.host).automation_tools)) names.emplace_back(name);
  json::object body;
  body["names"] = std::move(names);
  body["prefixes"] = json::array();
  co_return net::json_response(200, json::value(std::move(body)));
}

}  // namespace

std::vector<std::string> served_tool_names(AutomationTools const& registry) {
  std::vector<std::string> names;
  for (auto const& group : registry.groups) {
    for (auto const& tool : group.tools) names.push_back(tool);
  }
  for (auto name : kWorkspaceTools) names.emplace_back(name);
  for (auto name : settings_tool_names()) names.emplace_back(name);
  return names;
}

bool is_workspace_tool(std::string_view name) { return named_in(kWorkspaceTools, name); }

platform::Result<ToolCall> tag_invoke(platform::json::decode_tag<ToolCall>, json::value const& value) {
  ToolCall call;
  platform::json::ObjectReader reader(value, "Call");
  reader.required("sessionId", call.session_id)
      .required("requestId", call.request_id)
      .required("name", call.name)
      .required("arguments", call.arguments)
      .required("projectId", call.project_id)
      .ignore("confirmationOwner");
  return reader.finish(std::move(call));
}

platform::Result<void> check_tool_call(ToolCall& call) {
  if (!id_fits(call.session_id) || !id_fits(call.request_id)) return invalid_tool_request();
  if (call.arguments.is_null()) call.arguments = json::object();
  if (!call.arguments.is_object()) return invalid_tool_request();
  return {};
}

asio::awaitable<platform::Result<std::string>> tool_call_project(HostState& host, platform::BlockingPool& pool,
                                                                ToolCall const& call) {
  // The call's own project is its scope's binding: the arguments do not
  // get to pick another.
  if (call.project_id) co_return *call.project_id;
  json::object const& args = call.arguments.get_object();
  for (std::string_view name : {"projectId", "workspaceId"}) {
    if (auto const* value = args.if_contains(name); value != nullptr && value->is_string()) {
      co_return std::string(value->get_string());
    }
  }
  auto const* path = args.if_contains("workspacePath");
  if (path == nullptr || !path->is_string()) co_return invalid_tool_request();
  CanonicalJob canonical{std::string(path->get_string())};
  auto wanted = co_await pool.run(std::move(canonical));
  if (!wanted) co_return fail_code("workspace_not_found");
  RootsJob roots{part_of<HostCore>(host).workspaces->catalog().entries, std::move(*wanted)};
  auto found = co_await pool.run(std::move(roots));
  if (!found) co_return fail_code("workspace_not_found");
  co_return std::move(*found);
}

asio::awaitable<void> add_workspace_summary(HostState& host, json::object& result, std::string project_id,
                                            fsys::path workspace_path) {
  auto record = co_await compiler_runtime(host, project_id);
  result["projectId"] = project_id;
  result["workspacePath"] = workspace_path.string();
  result["identity"] = record ? json::value_from(record->identity) : json::value(nullptr);
  result["compileReady"] = record_ready(record);
  result["phase"] = record ? json::value(protocol::to_string(record->phase)) : json::value(nullptr);
}

asio::awaitable<platform::Result<json::value>> dispatch_ide_tool(IdeToolEnv env, ToolCall call,
                                                               IdeToolCallEntry entry) {
  auto const* automation = find_automation_tool(part_of<AutomationHost>(*env.host).automation_tools, call.name);
  bool const settings = is_settings_tool(call.name);
  if (automation == nullptr && !settings && !is_workspace_tool(call.name)) co_return fail_code("unsupported_tool");
  if (auto refreshed = co_await ensure_catalog_fresh(part_of<HostCore>(*env.host))) co_return fail_code(refreshed->code);
  if (call.name == "ide.listWorkspaces") co_return co_await list_workspaces(env.host);
  auto project = co_await tool_call_project(*env.host, *env.pool, call);
  if (!project) co_return std::unexpected(std::move(project.error()));
  std::optional<fsys::path> root;
  if (!opens_project(call.name)) {
    auto resolved =
        co_await core::resolve_workspace_root(*part_of<HostCore>(*env.host).workspaces, *env.pool, *project);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    root = std::move(*resolved);
  }
  ToolResult result = json::value(nullptr);
  if (settings) {
    SettingsEnv settings_env{part_of<SettingsHost>(env.host), env.pool};
    result = co_await run_settings_tool(std::move(settings_env), *project, call.name, call.arguments, entry.settings);
  } else if (automation != nullptr) {
    auto answer = co_await invoke_runtime_tool(env.host, *project, call.name, call.arguments.get_object(), entry.token);
    result = from_tool(std::move(answer));
  } else {
    ToolRun run{env.host, env.pool, *project, call.name, call.arguments.get_object(), entry};
    result = co_await run_workspace_tool(std::move(run));
  }
  if (!result || !result->is_object()) co_return result;
  if (!root) {
    auto resolved =
        co_await core::resolve_workspace_root(*part_of<HostCore>(*env.host).workspaces, *env.pool, *project);
    if (!resolved) co_return result;
    root = std::move(*resolved);
  }
  co_await add_workspace_summary(*env.host, result->get_object(), *project, *root);
  co_return result;
}

std::vector<RouteHandler> ide_tool_route_handlers(std::shared_ptr<HostState> const& host, platform::BlockingPool& pool) {
  std::weak_ptr<HostState> const weak = host;
  platform::BlockingPool* const pool_ptr = &pool;
  auto with_env = [weak, pool_ptr](auto handle) {
    return with_host(weak, [pool_ptr, handle](std::shared_ptr<HostState> strong, net::Request& request) {
      return handle(IdeToolEnv{std::move(strong), pool_ptr}, request);
    });
  };
  return {
      {"GET", "/api/v1/mcp/tools", with_env([](IdeToolEnv env, net::Request&) { return handle_tool_list(std::move(env)); })},
      {"POST", "/api/v1/mcp/call", with_env(handle_tool_call)},
      {"POST", "/api/v1/mcp/cancel", with_env(handle_tool_cancel)},
  };
}

}  // namespace workspace::host
