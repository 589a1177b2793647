#include "workspace/compiler/capabilities.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <atomic>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/race.hpp"
#include "workspace/compiler/functional.hpp"
#include "workspace/compiler/kit_typings.hpp"
#include "workspace/core/engine.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/core/runtime_identity.hpp"
#include "workspace/core/workspace_paths.hpp"
#include "workspace/protocol/errors.hpp"
#include "workspace/protocol/node_event.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::compiler {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fsys = std::filesystem;
using protocol::RuntimeIdentity;

namespace {

constexpr std::string_view kConfigName = "project.zolt.json";
constexpr std::size_t kConfigLimit = 1'048'576;

CapabilityAnswer refuse(unsigned status, std::string_view code) {
  json::object body;
  body["error"] = code;
  return CapabilityAnswer{status, json::value(std::move(body))};
}

std::string_view string_member(json::value const* object, std::string_view key) {
  auto const* map = object != nullptr ? object->if_object() : nullptr;
  auto const* member = map != nullptr ? map->if_contains(key) : nullptr;
  return member != nullptr && member->is_string() ? std::string_view(member->get_string()) : std::string_view{};
}

json::value const* member(json::value const& object, std::string_view key) {
  auto const* map = object.if_object();
  return map != nullptr ? map->if_contains(key) : nullptr;
}

bool is_live(protocol::ResourcePhase phase) {
  return phase == protocol::ResourcePhase::starting || phase == protocol::ResourcePhase::ready;
}

bool top_level_project_matches(json::value const& body, RuntimeIdentity const& identity) {
  auto const* project = member(body, "projectId");
  return project != nullptr && project->is_string() && project->get_string() == identity.project_id;
}

}  // namespace

bool is_dependency_map(json::value const& value) {
  auto const* object = value.if_object();
  if (object == nullptr || object->size() > 1024) return false;
  for (auto const& entry : *object) {
    if (entry.key().empty() || entry.key().size() > 256) return false;
    if (!entry.value().is_string() || entry.value().get_string().size() > 256) return false;
  }
  return true;
}

bool is_save_file_request(json::value const& body) {
  auto const* params = member(body, "params");
  return string_member(&body, "method") == "plugin.call" && string_member(params, "module") == "utils" &&
         string_member(params, "method") == "saveFile";
}

std::chrono::steady_clock::duration forward_timeout(CompilerTimings const& timings, json::value const& body) {
  if (is_save_file_request(body)) return timings.save_file_forward;
  auto const method = string_member(&body, "method");
  if (method == "compiler.context" || method == "compiler.functionalInfo" || method == "framework.resolve") {
    return timings.long_forward;
  }
  return timings.short_forward;
}

std::optional<std::string> check_plugin_call_lease(core::Engine const& engine, RuntimeIdentity const& identity,
                                                   std::string_view plugin, std::optional<std::string> const& lease_id) {
  if (plugin != protocol::kVirtualDevicePlugin && plugin != protocol::kMultilingualPlugin) {
    return "unknown_workspace_plugin";
  }
  if (engine.stopping) return "workspace_stopping";
  if (!engine.node_available) return "node_unavailable";
  if (engine.stopping_projects.contains(identity.project_id)) return "workspace_stopping";
  auto project = engine.resolve_project(identity.project_id);
  if (!project) return project.error().code;
  auto workspace = engine.find_workspace(identity.project_id);
  if (!workspace) return std::string("workspace_not_found");
  if (workspace->project_id != identity.project_id || workspace->checkout_id != identity.checkout_id ||
      workspace->canonical_root != identity.canonical_root) {
    return "runtime_identity_mismatch";
  }
  auto found = engine.plugin_runtimes.find(protocol::execution_scope_key(identity));
  if (found == engine.plugin_runtimes.end()) return "plugin_not_running";
  if (!(found->second.identity == identity) || found->second.plugin_id != plugin) return "runtime_identity_mismatch";
  if (found->second.phase != protocol::ResourcePhase::ready) return "plugin_not_running";
  if (!lease_id || lease_id->empty()) return "stale_plugin_lease";
  auto const* recorded = member(found->second.metadata, "leaseId");
  if (recorded == nullptr || !recorded->is_string() || recorded->get_string() != *lease_id) {
    return "stale_plugin_lease";
  }
  return std::nullopt;
}

namespace {

// ---- intake ----------------------------------------------------------------------

//! The identity checks against the workspace's engine.
asio::awaitable<std::optional<CapabilityAnswer>> check_identity(std::shared_ptr<CompilerEnv> env,
                                                                json::value const& body, RuntimeIdentity identity) {
  auto access = co_await env->workspaces->workspace_for_project(identity.project_id);
  auto const& engine = access.engine();
  if (is_save_file_request(body)) {
    auto const* params = member(body, "params");
    std::string const plugin(string_member(params, "plugin"));
    std::optional<std::string> lease;
    if (auto const* given = params != nullptr ? member(*params, "leaseId") : nullptr; given && given->is_string()) {
      lease = std::string(given->get_string());
    }
    if (string_member(params, "source") != "view") co_return refuse(403, "unsupported_plugin_capability");
    if (!top_level_project_matches(body, identity)) co_return refuse(409, "runtime_identity_mismatch");
    if (auto failed = check_plugin_call_lease(engine, identity, plugin, lease)) {
      // The code table lists neither of these two; here they are bad requests.
      unsigned const status = *failed == "unknown_workspace_plugin" || *failed == "runtime_identity_mismatch"
                                  ? 400
                                  : protocol::status_for_code(*failed);
      co_return refuse(status, *failed);
    }
    co_return std::nullopt;
  }
  if (engine.stopping || !engine.node_available) co_return refuse(409, "runtime_identity_mismatch");
  if (!top_level_project_matches(body, identity)) co_return refuse(409, "runtime_identity_mismatch");
  if (core::runtime_identity_is_current(engine, identity)) co_return std::nullopt;
  if (string_member(&body, "method") == "plugin.call") {
    for (auto const& [key, record] : engine.plugin_runtimes) {
      if (record.identity == identity && is_live(record.phase)) co_return std::nullopt;
    }
  }
  co_return refuse(409, "runtime_identity_mismatch");
}

// ---- relay -------------------------------------------------------------------------

asio::awaitable<CapabilityAnswer> forward(std::shared_ptr<CompilerEnv> env, json::value body) {
  std::string const method(string_member(&body, "method"));
  auto const timeout = forward_timeout(env->timings, body);
  std::expected<SourceReply, std::string> reply = std::unexpected(std::string("no capability source"));
  if (env->send) reply = co_await env->send(std::move(body), timeout);
  if (reply) co_return CapabilityAnswer{reply->status, std::move(reply->body)};
  log_line(*env, "Workspace", "main capability " + method + " failed: " + reply.error());
  if (reply.error().find("timed out") != std::string::npos) co_return refuse(502, "main_capability_timeout");
  if (reply.error().find("exceeds configured limit") != std::string::npos) {
    co_return refuse(502, "main_capability_too_large");
  }
  co_return refuse(502, "main_capability_unavailable");
}

// ---- compiler.kits -----------------------------------------------------------------

//! project.zolt.json as read before the kit comparison.
struct ConfigRead {
  fsys::path path;
  std::string bytes;
  json::value document;
};

using Failure = std::unexpected<std::string>;

//! Reads the configuration beneath the root: a regular file of at most 1 MiB.
std::expected<std::string, std::string> read_config_bytes(fsys::path const& root, mode_t* mode) {
  auto opened = platform::fs::open_regular_beneath(root, kConfigName);
  if (!opened || static_cast<std::uint64_t>(opened->st.st_size) > kConfigLimit) {
    return Failure("invalid_compiler_config");
  }
  auto bytes = platform::fs::read_fd(opened->fd.get(), kConfigLimit);
  if (!bytes) return Failure("invalid_compiler_config");
  if (mode != nullptr) *mode = opened->st.st_mode & 07777;
  return std::move(*bytes);
}

//! Read, compare, and when the dependencies change a
//! fsynced temporary ready to be renamed over the file.
struct KitsConfigJob {
  std::string root;
  json::value deps;
  json::value original;
  std::expected<std::shared_ptr<platform::fs::PendingReplace>, std::string> operator()() const {
    // 5.
    auto path = core::resolve_workspace_path(root, kConfigName, false);
    if (!path) return Failure("invalid_compiler_config");
    auto bytes = read_config_bytes(root, nullptr);
    if (!bytes) return Failure(bytes.error());
    auto parsed = platform::json::parse(*bytes);
    if (!parsed) return Failure("invalid_compiler_config");
    // A null document stands for an empty one; anything but an object cannot
    // take the member.
    if (parsed->is_null()) *parsed = json::object();
    if (!parsed->is_object()) return Failure("invalid_compiler_config");
    // 6.
    json::value current = json::object();
    if (auto const* found = parsed->get_object().if_contains("dependencies")) current = *found;
    if (current != original) return Failure("compiler_dependencies_changed");
    if (deps == original) return std::shared_ptr<platform::fs::PendingReplace>{};
    // 7.a
    parsed->get_object()["dependencies"] = deps;
    // 7.b-d
    mode_t mode = 0644;
    if (!read_config_bytes(root, &mode)) return Failure("invalid_compiler_config");
    auto pending = platform::fs::PendingReplace::prepare(*path, platform::json::write_pretty_sorted(*parsed), mode);
    if (!pending) return Failure("compiler_config_write_failed");
    // 7.e
    auto again = read_config_bytes(root, nullptr);
    if (!again) return Failure("invalid_compiler_config");
    if (*again != *bytes) return Failure("compiler_dependencies_changed");
    return std::make_shared<platform::fs::PendingReplace>(std::move(*pending));
  }
};

struct CommitJob {
  std::shared_ptr<platform::fs::PendingReplace> pending;
  std::expected<void, std::string> operator()() const {
    if (!pending->commit()) return Failure("compiler_config_write_failed");
    return {};
  }
};

//! The kits request, raced against the identity watcher by the caller.
asio::awaitable<CapabilityAnswer> run_kits(std::shared_ptr<CompilerEnv> env, json::value body,
                                           RuntimeIdentity identity) {
  // 2.
  auto answer = co_await main_capability_call(*env, std::move(body), env->timings.long_forward);
  if (!answer) co_return refuse(409, answer.error());
  // 3.
  auto const* deps = member(*answer, "deps");
  auto const* original = member(*answer, "originalDependencies");
  auto const* packages = member(*answer, "packages");
  if (deps == nullptr || original == nullptr || packages == nullptr || !is_dependency_map(*deps) ||
      !is_dependency_map(*original) || !packages->is_array()) {
    co_return refuse(409, "invalid_compiler_kits");
  }
  {
    // 4.
    auto lock = co_await core::project_root_lock(*env->root_locks, identity.canonical_root);
    // 5-7.e
    KitsConfigJob prepared_job{identity.canonical_root, *deps, *original};
    auto prepared = co_await env->pool->run(std::move(prepared_job));
    if (!prepared) co_return refuse(409, prepared.error());
    // 7.f
    bool const current = co_await core::runtime_identity_is_current_now(env->workspaces, identity);
    if (!current) co_return refuse(409, "runtime_identity_mismatch");
    // 7.g
    if (*prepared) {
      CommitJob committed_job{*prepared};
      auto committed = co_await env->pool->run(std::move(committed_job));
      if (!committed) co_return refuse(409, committed.error());
    }
  }
  // 8.
  if (!packages->get_array().empty()) {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, prepare_kit_typings(env, identity, *packages), asio::detached);
  }
  // 9.
  co_return CapabilityAnswer{200, std::move(*answer)};
}

asio::awaitable<CapabilityAnswer> identity_lost(std::shared_ptr<CompilerEnv> env, RuntimeIdentity identity) {
  co_await core::watch_runtime_identity(env->workspaces, identity, env->clock, env->timings.identity_watch);
  co_return refuse(409, "runtime_identity_mismatch");
}

asio::awaitable<CapabilityAnswer> timed_out(std::shared_ptr<platform::Clock> clock,
                                            std::chrono::steady_clock::duration limit) {
  co_await clock->wait_for(limit);
  co_return refuse(504, "functional_prepare_timeout");
}

// ---- compiler.prepareFunctional ------------------------------------------------------

asio::awaitable<CapabilityAnswer> run_prepare(std::shared_ptr<CompilerEnv> env, json::value body,
                                              RuntimeIdentity identity, std::optional<std::string> app_id,
                                              std::optional<std::vector<std::string>> vekpack,
                                              std::shared_ptr<std::atomic<bool>> cancel) {
  auto prepared = co_await prepare_functional_package(env, std::move(body), std::move(identity), std::move(app_id),
                                                      std::move(vekpack), std::move(cancel));
  if (!prepared) co_return refuse(409, prepared.error());
  co_return CapabilityAnswer{200, std::move(*prepared)};
}

asio::awaitable<CapabilityAnswer> prepare_functional(std::shared_ptr<CompilerEnv> env, json::value body,
                                                     RuntimeIdentity identity) {
  // 2-3.
  auto const* params = member(body, "params");
  auto const* app = params != nullptr ? member(*params, "functionalAppId") : nullptr;
  auto const* ids = params != nullptr ? member(*params, "vekpackAppIds") : nullptr;
  std::optional<std::string> app_id;
  std::optional<std::vector<std::string>> vekpack;
  if (app != nullptr) {
    if (!app->is_string() || !is_functional_app_id(app->get_string()) || ids != nullptr) {
      co_return refuse(400, "invalid_functional_appid");
    }
    app_id = std::string(app->get_string());
  }
  if (ids != nullptr) {
    auto const* list = ids->if_array();
    if (list == nullptr || list->empty() || list->size() > 64) co_return refuse(400, "invalid_functional_appid");
    vekpack.emplace();
    for (auto const& id : *list) {
      if (!id.is_string()) co_return refuse(400, "invalid_functional_appid");
      vekpack->emplace_back(id.get_string());
    }
  }
  // 4.
  body.get_object()["method"] = "compiler.functionalInfo";
  // 5.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The preparation's cancellation is set when the request ends in any way.
  CancelOnExit cancel_when_done{cancel};
  // 6.
  auto preparing = run_prepare(env, std::move(body), identity, std::move(app_id), std::move(vekpack), cancel);
  std::optional<decltype(preparing)::value_type> prepared;
  auto work = platform::result_into(std::move(preparing), prepared);
  auto watching = identity_lost(env, identity);
  std::optional<decltype(watching)::value_type> lost;
  auto watcher = platform::result_into(std::move(watching), lost);
  auto timing = timed_out(env->clock, env->timings.prepare_functional);
  std::optional<decltype(timing)::value_type> expired;
  auto timer = platform::result_into(std::move(timing), expired);
  auto const raced = co_await platform::race(std::move(work), std::move(watcher), std::move(timer));
  switch (raced) {
    case 0:
      co_return std::move(*prepared);
    case 1:
      co_return std::move(*lost);
    default:
      co_return std::move(*expired);
  }
}

}  // namespace

asio::awaitable<CapabilityAnswer> handle_node_capability(std::shared_ptr<CompilerEnv> env, json::value body) {
  // The method decides whether a runtime identity is needed.
  std::string const method(string_member(&body, "method"));
  std::optional<RuntimeIdentity> identity;
  if (method != "debug.logs") {
    auto const* context = member(body, "context");
    auto parsed = context != nullptr ? protocol::read_runtime_identity(*context)
                                     : platform::Result<RuntimeIdentity>(platform::fail("missing"));
    if (!parsed) co_return refuse(400, "runtime_identity_required");
    identity = std::move(*parsed);
    auto refused = co_await check_identity(env, body, *identity);
    if (refused) co_return std::move(*refused);
  }
  // Dispatch by method.
  if (method == "compiler.kits") {
    auto running = run_kits(env, std::move(body), *identity);
    std::optional<decltype(running)::value_type> ran;
    auto work = platform::result_into(std::move(running), ran);
    auto watching = identity_lost(env, *identity);
    std::optional<decltype(watching)::value_type> lost;
    auto watcher = platform::result_into(std::move(watching), lost);
    auto const raced = co_await platform::race(std::move(work), std::move(watcher));
    co_return raced == 0 ? std::move(*ran) : std::move(*lost);
  }
  if (method == "compiler.prepareFunctional") co_return co_await prepare_functional(env, std::move(body), *identity);
  co_return co_await forward(env, std::move(body));
}

}  // namespace workspace::compiler
