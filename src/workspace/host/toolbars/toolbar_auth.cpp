#include "workspace/host/toolbars/toolbar_auth.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/core/toolbars.hpp"
#include "workspace/host/clients/desktop_clients.hpp"
#include "workspace/host/clients/host_parts.hpp"
#include "workspace/host/clients/releases.hpp"
#include "workspace/host/common/json_members.hpp"
#include "workspace/host/node/node_commands.hpp"
#include "workspace/host/node/runtime_method_entries.hpp"
#include "workspace/protocol/errors.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view kGetAuthInfo = "cauth.getCAuthInfo";
constexpr std::string_view kCheckQrCode = "cauth.checkCAuthQRCode";
constexpr std::string_view kNotifyPlugins = "cauth.notifyPlugins";
constexpr std::array<std::string_view, 5> kAccountMethods{kGetAuthInfo, "cauth.createCAuthQRCode", kCheckQrCode,
                                                          "cauth.clearCAuth", kNotifyPlugins};

bool is_account_method(std::string_view method) {
  for (auto const name : kAccountMethods) {
    if (name == method) return true;
  }
  return false;
}

//! The account arguments each method takes.
bool account_args_fit(std::string_view method, json::array const& args) {
  if (method == kCheckQrCode) {
    if (args.size() != 1 || !args[0].is_string()) return false;
    auto const size = args[0].get_string().size();
    return size >= 1 && size <= kMaxQrCodeIdBytes;
  }
  if (method == kNotifyPlugins) {
    return args.size() == 1 && args[0].is_string() &&
           (args[0].get_string() == "authorized" || args[0].get_string() == "unauthorized");
  }
  return args.empty();
}

//! Blocking: the canonical text of a path (symbolic links resolved), or
//! nothing when the path cannot be resolved.
struct CanonicalText {
  std::string path;
  std::optional<std::string> operator()() const {
    auto canonical = platform::fs::canonical(path);
    if (!canonical) return std::nullopt;
    return canonical->string();
  }
};

//! Whether `root` is still its own canonical form, byte for byte; on the
//! blocking pool when the host has one.
asio::awaitable<bool> root_is_canonical(platform::BlockingPool* pool, std::string root) {
  CanonicalText resolve{root};
  auto const canonical = co_await run_on_pool(pool, std::move(resolve));
  co_return canonical && *canonical == root;
}

//! The session exists, for this client and project.
bool session_holds(core::Toolbars const& record, AuthStateChange const& change) {
  auto found = record.auth_sessions.find(change.session_id);
  return found != record.auth_sessions.end() && found->second.client_token == change.client_token &&
         found->second.project_id == change.project_id;
}

//! A failed bind: the session leaves the record (when it still is this
//! client's), its release is queued and the project's releases flushed,
//! and the bind answers `code`.
asio::awaitable<ApiResult<json::value>> fail_bind(std::shared_ptr<HostState> host,
                                                  std::shared_ptr<core::Toolbars> record, std::string client_token,
                                                  std::string session_id, protocol::WorkspaceApiError error) {
  auto found = record->auth_sessions.find(session_id);
  if (found != record->auth_sessions.end() && found->second.client_token == client_token) {
    record->auth_sessions.erase(found);
  }
  record->queue_release(core::PendingRelease{client_token, core::kAuthReleaseOp, session_id});
  co_await toolbars::flush_releases(host, record);
  co_return std::unexpected(std::move(error));
}

asio::awaitable<ApiResult<json::value>> bind_session(std::shared_ptr<HostState> host, std::string client_token,
                                                     std::string project_id) {
  auto parts = host_parts(*host);
  // A project outside the catalog can never serve a toolbar call; refused
  // before a workspace state is made for it or Main is asked.
  if (!parts.workspaces.catalog().entry(project_id)) co_return api_refusal("project_not_found");
  // 1.
  auto state = parts.workspaces.get_or_create(project_id);
  auto record = state->toolbars;
  // 2. Held until the bind ends: a retirement and a bind exclude each other.
  auto hold = record->project_change_lock.try_acquire();
  if (!hold) co_return api_refusal("project_mutating");
  // 3.
  if (state->is_mutating()) co_return api_refusal("project_mutating");
  // 4.
  auto const session_id = platform::crypto::uuid_v4();
  record->auth_sessions[session_id] = core::AuthSession{project_id, client_token, std::nullopt, 0};
  // 5.
  json::array args{json::value(session_id), json::value(project_id)};
  std::string op = "tool.auth.bind";
  auto answer = co_await request_main_view(clients_part(*host), std::move(args), client_token, std::move(op));
  // 6.
  if (!answer) {
    auto failed = co_await fail_bind(host, record, client_token, session_id, std::move(answer.error()));
    co_return failed;
  }
  // 7.
  auto const* context = member(*answer, "context");
  auto const named = string_value(member(context, "projectId"));
  auto const root = string_value(member(context, "canonicalRoot"));
  bool const fits = named == project_id && root && !root->empty();
  if (!fits) {
    auto error = protocol::error_for_code("invalid_auth_context");
    auto failed = co_await fail_bind(host, record, client_token, session_id, std::move(error));
    co_return failed;
  }
  std::string const canonical_root(*root);
  // 8.
  bool const canonical = co_await root_is_canonical(parts.blocking_pool, canonical_root);
  if (!canonical) {
    auto error = protocol::error_for_code("auth_session_released");
    auto failed = co_await fail_bind(host, record, client_token, session_id, std::move(error));
    co_return failed;
  }
  // 9. The owner check's own code is not the answer.
  if (!host_parts(*host).clients.require_workspace_owner(client_token)) {
    auto error = protocol::error_for_code("auth_session_released");
    auto failed = co_await fail_bind(host, record, client_token, session_id, std::move(error));
    co_return failed;
  }
  // 10.
  auto found = record->auth_sessions.find(session_id);
  if (found == record->auth_sessions.end() || found->second.client_token != client_token ||
      found->second.project_id != project_id || found->second.canonical_root) {
    auto error = protocol::error_for_code("auth_session_released");
    auto failed = co_await fail_bind(host, record, client_token, session_id, std::move(error));
    co_return failed;
  }
  found->second.canonical_root = canonical_root;
  // A fixed record: "sessionId" first; the context exactly as Main sent it.
  json::object out;
  out["sessionId"] = session_id;
  out["context"] = *context;
  co_return json::value(std::move(out));
}

//! The session as an invoke finds it: its project and root.
struct FoundSession {
  std::shared_ptr<core::Toolbars> record;
  std::string project_id;
  std::optional<std::string> canonical_root;
};

std::optional<FoundSession> client_session(HostState& host, std::string const& client_token,
                                           std::string const& session_id) {
  auto record = toolbars::find_auth_session(host, session_id);
  if (!record) return std::nullopt;
  auto found = record->auth_sessions.find(session_id);
  if (found == record->auth_sessions.end() || found->second.client_token != client_token) return std::nullopt;
  return FoundSession{record, found->second.project_id, found->second.canonical_root};
}

asio::awaitable<ApiResult<json::value>> invoke_account(std::shared_ptr<HostState> host, std::string client_token,
                                                       AuthOp op) {
  auto const& session_id = op.target;
  // 1.
  auto session = client_session(*host, client_token, session_id);
  if (!session) co_return api_refusal("auth_session_not_found");
  if (!session->canonical_root) co_return api_refusal("auth_session_pending");
  auto const root = *session->canonical_root;
  auto* const pool = host_parts(*host).blocking_pool;
  // 2.
  bool const unchanged = co_await root_is_canonical(pool, root);
  if (!unchanged) co_return api_refusal("auth_project_root_changed");
  // 3.
  json::value result(nullptr);
  if (op.account_method == kNotifyPlugins) {
    // The state is Main's, not the toolbar's: its argument only had to be valid.
    json::array args{json::value(session_id), json::value(kGetAuthInfo), json::value(json::array{})};
    std::string invoke = "tool.auth.invoke";
    auto info = co_await request_main_view(clients_part(*host), std::move(args), client_token, std::move(invoke));
    if (!info) co_return std::unexpected(std::move(info.error()));
    auto const* user = member(*info, "userInfo");
    std::string state = user != nullptr && !user->is_null() ? "authorized" : "unauthorized";
    AuthStateChange change{client_token, session_id, session->project_id, std::move(state)};
    co_await notify_auth_state(host, std::move(change));
  } else {
    json::array args{json::value(session_id), json::value(op.account_method), json::value(std::move(op.account_args))};
    std::string invoke = "tool.auth.invoke";
    auto answer = co_await request_main_view(clients_part(*host), std::move(args), client_token, std::move(invoke));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    result = std::move(*answer);
  }
  // 4. An answer for a session that ended or moved meanwhile is dropped; the
  // session itself is left as it is.
  auto again = client_session(*host, client_token, session_id);
  if (!again || again->canonical_root != session->canonical_root) co_return api_refusal("auth_session_released");
  if (!host_parts(*host).clients.require_workspace_owner(client_token)) co_return api_refusal("auth_session_released");
  bool const still = co_await root_is_canonical(pool, root);
  if (!still) co_return api_refusal("auth_session_released");
  // 5.
  co_return result;
}

//! A "ready" runtime or plugin runtime as the notification collected it.
struct ReadyRuntime {
  std::string key;
  protocol::RuntimeIdentity identity;
  std::string plugin_id;
};

std::vector<ReadyRuntime> collect_ready(std::map<std::string, core::RuntimeRecord> const& table,
                                        std::string const& project_id) {
  std::vector<ReadyRuntime> out;
  for (auto const& [key, record] : table) {
    if (record.identity.project_id == project_id && record.phase == protocol::ResourcePhase::ready) {
      out.push_back(ReadyRuntime{key, record.identity, record.plugin_id});
    }
  }
  return out;
}

//! Whether the runtime is still there with the same identity, "ready".
asio::awaitable<bool> still_ready(std::shared_ptr<core::WorkspaceRegistry> workspaces, std::string project_id,
                                  bool plugin, ReadyRuntime runtime) {
  auto access = co_await workspaces->workspace_for_project(std::move(project_id));
  auto const& table = plugin ? access.engine().plugin_runtimes : access.engine().runtimes;
  auto found = table.find(runtime.key);
  co_return found != table.end() && found->second.identity == runtime.identity &&
      found->second.phase == protocol::ResourcePhase::ready;
}

//! One runtime method on a runtime, its outcome dropped.
asio::awaitable<void> deliver_runtime_method(std::shared_ptr<HostState> host, std::string key, std::string method,
                                             json::array params) {
  RuntimeMethodRequest request{platform::crypto::uuid_v4(), std::move(method), json::value(std::move(params))};
  (void)co_await spawn_operation_scoped_task(std::move(host), std::nullopt, std::move(key), std::move(request),
                                             kAuthStateDeliveryLimit);
}

//! "auth.release" made while failing: its outcome is dropped, the first
//! error stays the answer.
asio::awaitable<void> release_quietly(std::shared_ptr<HostState> host, std::string client_token,
                                      std::string session_id) {
  std::string op = "auth.release";
  json::value args(json::array{json::value(std::move(session_id))});
  (void)co_await toolbar_auth(std::move(host), std::move(client_token), std::move(op), std::move(args));
}

}  // namespace

ApiResult<AuthOp> read_auth_op(std::string_view op, json::value const& args) {
  AuthOp out;
  std::size_t count = 0;
  if (op == "auth.bind" || op == "auth.release") {
    out.kind = op == "auth.bind" ? AuthOp::Kind::bind : AuthOp::Kind::release;
    count = 1;
  } else if (op == "auth.invoke") {
    out.kind = AuthOp::Kind::invoke;
    count = 3;
  } else {
    return api_refusal("unsupported_auth_operation");
  }
  // A value that is not an array has no right count.
  auto const* list = args.if_array();
  if (list == nullptr || list->size() != count) return api_refusal("invalid_toolbar_arguments");
  auto const& first = (*list)[0];
  if (out.kind == AuthOp::Kind::bind) {
    bool const fits = first.is_string() && !first.get_string().empty() &&
                      first.get_string().size() <= kMaxAuthProjectIdBytes;
    if (!fits) return api_refusal("invalid_project_id");
    out.target = std::string(first.get_string());
    return out;
  }
  if (!first.is_string()) return api_refusal("invalid_auth_session");
  out.target = std::string(first.get_string());
  if (out.kind == AuthOp::Kind::release) return out;
  auto const& method = (*list)[1];
  if (!method.is_string()) return api_refusal("invalid_auth_method");
  if (!is_account_method(method.get_string())) return api_refusal("unsupported_auth_method");
  out.account_method = std::string(method.get_string());
  auto const* account_args = (*list)[2].if_array();
  if (account_args == nullptr || !account_args_fit(out.account_method, *account_args)) {
    return api_refusal("invalid_auth_arguments");
  }
  out.account_args = *account_args;
  return out;
}

asio::awaitable<ApiResult<json::value>> toolbar_auth(std::shared_ptr<HostState> host, std::string client_token,
                                                     std::string op, json::value args) {
  auto checked = read_auth_op(op, args);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  switch (checked->kind) {
    case AuthOp::Kind::bind: {
      auto answer = co_await bind_session(std::move(host), std::move(client_token), std::move(checked->target));
      co_return answer;
    }
    case AuthOp::Kind::invoke: {
      auto answer = co_await invoke_account(std::move(host), std::move(client_token), std::move(*checked));
      co_return answer;
    }
    case AuthOp::Kind::release: {
      auto answer =
          co_await toolbars::release_auth_session(std::move(host), std::move(client_token), std::move(checked->target));
      co_return answer;
    }
  }
  co_return api_refusal("unsupported_auth_operation");
}

asio::awaitable<void> notify_auth_state(std::shared_ptr<HostState> host, AuthStateChange change) {
  // 1.
  auto record = toolbars::for_project(*host, change.project_id);
  auto const workspaces = host_parts(*host).workspaces.shared_from_this();
  // 2.
  std::vector<ReadyRuntime> plugins;
  {
    auto access = co_await workspaces->workspace_for_project(change.project_id);
    plugins = collect_ready(access.engine().plugin_runtimes, change.project_id);
  }
  // 3.
  for (auto& plugin : plugins) {
    if (!session_holds(*record, change)) co_return;
    bool const ready = co_await still_ready(workspaces, change.project_id, true, plugin);
    if (!ready) continue;
    NodeCommand command;
    command.request_id = platform::crypto::uuid_v4();
    command.kind = "plugin.authStateChanged";
    command.identity = plugin.identity;
    command.scope_key = plugin.key;
    command.payload = json::object{{"plugin", plugin.plugin_id}, {"state", change.state}};
    // A refused registration skips this plugin; the others are still told.
    (void)co_await register_and_send_node_command(host, std::move(command), kAuthStateDeliveryLimit);
  }
  // 4.
  std::vector<ReadyRuntime> runtimes;
  {
    auto access = co_await workspaces->workspace_for_project(change.project_id);
    runtimes = collect_ready(access.engine().runtimes, change.project_id);
  }
  // 5.
  for (auto& runtime : runtimes) {
    if (!session_holds(*record, change)) co_return;
    bool const ready = co_await still_ready(workspaces, change.project_id, false, runtime);
    if (!ready) continue;
    if (!session_holds(*record, change)) co_return;
    json::array told{json::value(change.state)};
    std::string method = "plugin.authStateChanged";
    co_await deliver_runtime_method(host, runtime.key, std::move(method), std::move(told));
    if (change.state != "authorized") continue;
    auto& clients = host_parts(*host).clients;
    bool shown = false;
    for (auto const& token : clients.views().simulator_clients_of_runtime(runtime.identity)) {
      if (clients.resolve_client(token)) {
        shown = true;
        break;
      }
    }
    if (!shown || !session_holds(*record, change)) continue;
    bool const again = co_await still_ready(workspaces, change.project_id, false, runtime);
    if (!again) continue;
    json::array reload{json::value(true)};
    std::string load = "loadUrl";
    co_await deliver_runtime_method(host, runtime.key, std::move(load), std::move(reload));
  }
}

asio::awaitable<ApiResult<std::string>> view_auth_session(ToolbarCall const& call) {
  // 1.
  auto record = toolbars::for_project(*call.host, call.identity.project_id);
  // 2.
  auto refused =
      co_await check_view_command_target(clients_part(*call.host), call.client_token, call.view_id, call.identity);
  if (refused) co_return std::unexpected(std::move(*refused));
  // 3. The map's entry, or a new empty one; the map is left at once.
  std::pair<std::string, std::string> const key{call.client_token, call.view_id};
  auto& slot = record->auth_bindings[key];
  if (!slot) slot = std::make_shared<core::ToolbarAuthBinding>();
  auto const binding = slot;
  // 4.
  if (!binding->auth_bound) {
    auto permit = co_await binding->permit.acquire();
    // Another call of the view may have bound while this one waited.
    if (!binding->auth_bound) {
      // 4.1
      std::string bind = "auth.bind";
      json::value bind_args(json::array{json::value(call.identity.project_id)});
      auto bound = co_await toolbar_auth(call.host, call.client_token, std::move(bind), std::move(bind_args));
      if (!bound) co_return std::unexpected(std::move(bound.error()));
      // 4.2
      auto const* members = bound->if_object();
      auto const* id = members != nullptr ? members->if_contains("sessionId") : nullptr;
      if (id == nullptr || !id->is_string()) co_return api_refusal("invalid_auth_context");
      std::string const session_id(id->get_string());
      // 4.3
      refused =
          co_await check_view_command_target(clients_part(*call.host), call.client_token, call.view_id, call.identity);
      if (refused) {
        co_await release_quietly(call.host, call.client_token, session_id);
        co_return std::unexpected(std::move(*refused));
      }
      // 4.4
      binding->session_id = session_id;
      binding->auth_bound = true;
    }
  }
  // 5.
  refused =
      co_await check_view_command_target(clients_part(*call.host), call.client_token, call.view_id, call.identity);
  if (refused) {
    // Only this very record: a newer binding of the view is left alone.
    auto found = record->auth_bindings.find(key);
    if (found != record->auth_bindings.end() && found->second == binding) record->auth_bindings.erase(found);
    co_await release_quietly(call.host, call.client_token, *binding->session_id);
    co_return std::unexpected(std::move(*refused));
  }
  // 6.
  co_return *binding->session_id;
}

}  // namespace workspace::host
