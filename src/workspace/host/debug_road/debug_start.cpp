#include "workspace/host/debug_road/debug_start.hpp"
#include "workspace/host/debug_road/cloud_start.hpp"
#include "workspace/host/debug_road/debug_build.hpp"
#include "workspace/host/debug_road/usb_start.hpp"
#include "workspace/host/debug_road/view_notices.hpp"

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/blocking_pool.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "workspace/core/workspace_paths.hpp"
#include "workspace/host/common/guard.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/clients/clients_host.hpp"
#include "workspace/host/debug_road/debug_host.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/common/json_members.hpp"
#include "workspace/host/common/timing_records.hpp"
#include "workspace/host/plugins/plugin_runtime.hpp"
#include "workspace/host/debug_road/package_requests.hpp"
#include "workspace/host/debug_road/package_watch_start.hpp"
#include "workspace/host/debug_road/prepared_package.hpp"
#include "workspace/host/debug_road/remote_debug_shutdown.hpp"
#include "workspace/host/remote_debug/packages/packages.hpp"
#include "workspace/host/remote_debug/runtime/runtime.hpp"
#include "workspace/host/remote_debug/transports/session_helpers.hpp"
#include "workspace/host/remote_debug/session/step_failure.hpp"
#include "workspace/host/remote_debug/session/transport_queue.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fsys = std::filesystem;
namespace rd = remote_debug;
using protocol::RuntimeIdentity;

namespace {

// ---- blocking steps ----

struct ProjectFileJob {
  fsys::path path;
  std::expected<json::value, std::string> operator()() const { return rd::read_project_json(path); }
};

struct DataDirectoryJob {
  std::optional<fsys::path> root;
  std::string project_id;
  std::expected<fsys::path, std::string> operator()() const {
    auto found = core::project_data_directory(root, project_id);
    if (!found) return std::unexpected(found.error().code);
    std::error_code ec;
    fsys::create_directory(*found, ec);
    if (ec) return rd::fail_with(core::kDataDirectoryUnavailable);
    // Made now: checked again as an existing folder.
    auto again = core::project_data_directory(root, project_id);
    if (!again) return std::unexpected(again.error().code);
    return *again;
  }
};

bool lies_under(fsys::path const& path, fsys::path const& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

struct ResourceFolderJob {
  fsys::path data_directory;
  std::expected<fsys::path, std::string> operator()() const {
    std::error_code ec;
    // 1-3.
    auto const parent = data_directory.parent_path();
    auto const name = data_directory.filename();
    if (parent.empty() || parent == data_directory) return rd::fail_with(core::kDataDirectoryUnavailable);
    auto const canonical_parent = fsys::canonical(parent, ec);
    if (ec) return rd::fail_with(core::kDataRootUnavailable);
    if (name.empty() || name == "." || name == "..") return rd::fail_with(core::kDataDirectoryUnavailable);
    auto const c = canonical_parent / name;
    // 4-8.
    fsys::create_directory(c, ec);
    if (ec) return rd::fail_with(core::kDataDirectoryUnavailable);
    auto const canonical_c = fsys::canonical(c, ec);
    if (ec) return rd::fail_with(core::kDataDirectoryUnavailable);
    struct stat link_info{};
    if (::lstat(c.c_str(), &link_info) != 0) return rd::fail_with(core::kDataDirectoryUnavailable);
    if (S_ISLNK(link_info.st_mode)) return rd::fail_with(core::kDataDirectoryOutsideRoot);
    if (canonical_c != c || !lies_under(canonical_c, canonical_parent) || canonical_c.parent_path() != canonical_parent) {
      return rd::fail_with(core::kDataDirectoryOutsideRoot);
    }
    struct stat info{};
    if (::stat(c.c_str(), &info) != 0) return rd::fail_with(core::kDataDirectoryUnavailable);
    if (!S_ISDIR(info.st_mode)) return rd::fail_with(core::kDataDirectoryOutsideRoot);
    // 9.
    auto current = canonical_c;
    for (auto const& component : fsys::path("temp/remote-debug-pkg")) {
      if (component.empty() || component == "." || component == ".." || component.has_root_path()) {
        return rd::fail_with(kInvalidResourceDirectory);
      }
      auto const next = current / component;
      // Something already there (a file, a link) is judged by where it
      // resolves and what it is, below.
      fsys::create_directory(next, ec);
      if (ec && ec != std::errc::file_exists) return rd::fail_with(kResourceDirectoryUnavailable);
      auto const resolved = fsys::canonical(next, ec);
      if (ec) return rd::fail_with(kResourceDirectoryUnavailable);
      if (!lies_under(resolved, canonical_c)) return rd::fail_with(kResourceDirectoryOutsideProject);
      struct stat folder{};
      if (::stat(resolved.c_str(), &folder) != 0) return rd::fail_with(kResourceDirectoryUnavailable);
      if (!S_ISDIR(folder.st_mode)) return rd::fail_with(kResourceDirectoryOutsideProject);
      current = resolved;
    }
    // 10.
    auto const lease = current / platform::crypto::uuid_v4();
    if (::mkdir(lease.c_str(), 0700) != 0) return rd::fail_with(kResourceDirectoryUnavailable);
    return lease;
  }
};

bool is_true(json::value const& value) { return value.is_bool() && value.get_bool(); }

//! What the project's virtual-device plugin records allow: the first record
//! of the identity's checkout that is not lost decides.
enum class PluginStanding { none, startable, running, busy };

PluginStanding virtual_device_standing(core::Engine const& engine, RuntimeIdentity const& identity) {
  bool any = false;
  for (auto const& [key, record] : engine.plugin_runtimes) {
    if (record.plugin_id != protocol::kVirtualDevicePlugin || record.identity.project_id != identity.project_id ||
        record.identity.checkout_id != identity.checkout_id) {
      continue;
    }
    any = true;
    // A lost record is passed over while another one is there.
    if (record.phase == protocol::ResourcePhase::unknown) continue;
    // Only a stopped plugin may be started again: a failed one holds its
    // place until it is stopped (the plugin road answers "plugin_busy").
    switch (record.phase) {
      case protocol::ResourcePhase::stopped:
        return PluginStanding::startable;
      case protocol::ResourcePhase::ready:
        return PluginStanding::running;
      default:
        return PluginStanding::busy;
    }
  }
  return any ? PluginStanding::busy : PluginStanding::none;
}

//! A start answer refuses with an "error", or with "accepted" false (in its
//! result, or at the top when it has none).
bool start_accepted(json::value const& answer) {
  if (!member_or_null(answer, "error").is_null()) return false;
  auto const result = member_or_null(answer, "result");
  auto const accepted = member_or_null(result.is_object() ? result : answer, "accepted");
  return !(accepted.is_bool() && !accepted.get_bool());
}

//! The call itself, through the plugin's command road: a start first when
//! the plugin may be started, then the method as a plugin "call" under the
//! plugin's lease. The plugin's answer, or the road's refusal code.
asio::awaitable<DebugOutcome> virtual_device_plugin_call(std::shared_ptr<HostState> host, RuntimeIdentity identity,
                                                         std::string method, json::array params) {
  std::string const plugin(protocol::kVirtualDevicePlugin);
  PluginStanding standing = PluginStanding::none;
  {
    auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(identity.project_id);
    standing = virtual_device_standing(access.engine(), identity);
  }
  if (standing == PluginStanding::none || standing == PluginStanding::busy) {
    co_return rd::fail_with(kVirtualDevicePluginUnavailable);
  }
  if (standing == PluginStanding::startable) {
    PluginRequest start{platform::crypto::uuid_v4(), "start", json::object()};
    auto started = co_await run_plugin_command(host, identity.project_id, plugin, std::move(start),
                                               core::CancellationToken());
    if (!started.answer || !start_accepted(*started.answer)) co_return rd::fail_with(kVirtualDevicePluginUnavailable);
  }
  // A call names the lease the plugin holds, as every caller of a plugin must.
  json::value lease = nullptr;
  {
    auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(identity.project_id);
    if (auto const* current = access.engine().current_plugin(identity.project_id, plugin)) {
      lease = member_or_null(current->metadata, "leaseId");
    }
  }
  PluginRequest call{platform::crypto::uuid_v4(), "call",
                     json::object{{"leaseId", std::move(lease)}, {"method", std::move(method)},
                                  {"params", std::move(params)}}};
  auto called = co_await run_plugin_command(host, identity.project_id, plugin, std::move(call),
                                            core::CancellationToken());
  if (!called.answer) co_return std::unexpected(std::move(called.answer.error()));
  co_return std::move(*called.answer);
}

}  // namespace

asio::awaitable<DebugOutcome> request_virtual_device(std::shared_ptr<HostState> host, RuntimeIdentity identity,
                                                     std::string method, json::array params) {
  if (auto current = co_await check_runtime_current(host, identity); !current) co_return rd::fail_with(rd::kStaleRuntime);
  // A test's fake plugin, when set, answers in place of the road.
  DebugOutcome answer;
  if (auto const& plugin = part_of<DebugHost>(*host).debug_stand_ins.virtual_device_call) {
    answer = co_await plugin(identity, std::move(method), std::move(params));
  } else {
    answer = co_await virtual_device_plugin_call(host, identity, std::move(method), std::move(params));
  }
  // The runtime may have been replaced while the plugin answered.
  if (auto current = co_await check_runtime_current(host, identity); !current) co_return rd::fail_with(rd::kStaleRuntime);
  if (!answer) co_return std::unexpected(map_virtual_device_error(answer.error()));
  co_return virtual_device_answer(*answer);
}

// ---- capability calls ----

bool is_upper_snake_code(std::string_view code) {
  if (code.size() < 2 || code.size() > 128 || code.front() < 'A' || code.front() > 'Z') return false;
  for (char c : code) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

json::object capability_body(std::string_view method, RuntimeIdentity const& identity, json::value params) {
  // Main reads by name; the members keep the request's own order.
  json::object out;
  out["method"] = method;
  out["projectId"] = identity.project_id;
  out["context"] = rd::identity_json(identity);
  out["params"] = std::move(params);
  return out;
}

asio::awaitable<std::expected<void, std::string>> check_runtime_current(std::shared_ptr<HostState> host,
                                                                      RuntimeIdentity identity) {
  if (!part_of<HostCore>(*host).workspaces) co_return rd::fail_with(rd::kStaleRuntime);
  auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(identity.project_id);
  auto const& engine = access.engine();
  bool current = !engine.stopping && !engine.stopping_projects.contains(identity.project_id) &&
                 !access.state()->is_mutating();
  if (current) {
    auto found = engine.runtimes.find(protocol::execution_scope_key(identity));
    current = found != engine.runtimes.end() && found->second.identity == identity &&
              (found->second.phase == protocol::ResourcePhase::starting ||
               found->second.phase == protocol::ResourcePhase::ready);
  }
  access.release();
  if (!current) co_return rd::fail_with(rd::kStaleRuntime);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<json::value, std::string>> call_main_capability(std::shared_ptr<HostState> host,
                                                                             RuntimeIdentity identity,
                                                                             std::string method, json::value params) {
  // 1.
  auto before = co_await check_runtime_current(host, identity);
  if (!before) co_return std::unexpected(before.error());
  // 2-3.
  module_transport::MainRequest request;
  request.method = "POST";
  request.path = std::string(kCapabilitiesPath);
  request.timeout = method == "debug.usbDriver" ? part_of<DebugHost>(*host).remote_debug_timings.usb_driver_timeout
                                                : part_of<DebugHost>(*host).remote_debug_timings.capability_timeout;
  request.clock = part_of<DebugHost>(*host).remote_debug_timings.clock;
  request.response_limit = kCapabilityResponseLimit;
  request.body = json::value(capability_body(method, identity, std::move(params)));
  auto bridge = part_of<HostCore>(*host).main_bridge;
  auto reply = co_await bridge->request_json(std::move(request));
  // The transport's own text is dropped: it may quote what Main sent.
  if (!reply || module_transport::is_main_unavailable(*reply)) co_return rd::fail_with(kDesktopUnavailable);
  // 4.
  auto after = co_await check_runtime_current(host, identity);
  if (!after) co_return std::unexpected(after.error());
  // 5-6.
  auto const* object = reply->value.if_object();
  auto const* error = object ? object->if_contains("error") : nullptr;
  if (reply->status >= 200 && reply->status <= 299 && !error) co_return std::move(reply->value);
  if (error && error->is_string() && is_upper_snake_code(error->get_string())) {
    co_return std::unexpected(std::string(error->get_string()));
  }
  co_return rd::fail_with(kCapabilityFailed);
}

// ---- project loading ----

asio::awaitable<std::expected<fsys::path, std::string>> workspace_data_directory(std::shared_ptr<HostState> host,
                                                                               std::string project_id) {
  DataDirectoryJob job{part_of<HostCore>(*host).fixed.workspace_data_root, std::move(project_id)};
  auto found = co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(job));
  co_return found;
}

asio::awaitable<std::expected<rd::DebugProjectRecord, std::string>> load_remote_debug_project(
    std::shared_ptr<HostState> host, RuntimeIdentity identity) {
  // 1-3.
  auto context = co_await call_main_capability(host, identity, "compiler.context", json::object());
  if (!context) co_return std::unexpected(context.error());
  auto info = member_or_null(*context, "projectInfo");
  if (!info.is_object()) co_return rd::fail_with(rd::kProjectUnavailable);
  auto const* project_id = info.get_object().if_contains("projectId");
  if (!project_id || !rd::is_valid_miniapp_id(*project_id)) co_return rd::fail_with(rd::kMiniappIdMissing);
  // 4.
  ProjectFileJob read{fsys::path(identity.canonical_root) / rd::kProjectFileName};
  auto config = co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(read));
  if (!config) co_return std::unexpected(config.error());
  // 5.
  auto data = co_await workspace_data_directory(host, identity.project_id);
  if (!data) co_return std::unexpected(data.error());
  // 6.
  auto framework = co_await call_main_capability(host, identity, "framework.resolve", json::object());
  if (!framework) co_return std::unexpected(framework.error());
  auto version = member_or_null(*framework, "version");
  if (!version.is_string() || version.get_string().empty()) co_return rd::fail_with(rd::kBaseLibraryRequired);
  // 7.
  rd::DebugProjectRecord record;
  record.identity = identity;
  record.data_directory = std::move(*data);
  record.base_library_version = std::string(version.get_string());
  record.project_info = std::move(info.get_object());
  record.project_info["debugBaseLibVersion"] = version;
  record.project_config = std::move(*config);
  auto compile_type = member_or_null(record.project_config, "compileType");
  record.is_widget = compile_type.is_string() && compile_type.get_string() == "widget";
  co_return record;
}

asio::awaitable<std::expected<void, std::string>> ensure_panel_device(std::shared_ptr<HostState> host,
                                                                    rd::DebugProjectRecord& project) {
  // 1.
  auto const* type = project.project_info.if_contains("type");
  if (!type || !type->is_string() || type->get_string() != "panel-app") co_return std::expected<void, std::string>{};
  auto const identity = project.identity;
  // 2.
  auto auth = co_await call_main_capability(host, identity, "miniapp.authState", json::object());
  if (!auth) co_return std::unexpected(auth.error());
  if (auth->is_string() && auth->get_string() == "unauthorized") co_return rd::fail_with(kPanelAuthRequired);
  // 3.
  auto current = co_await request_virtual_device(host, identity, "virtualDevice.current", json::array());
  if (!current) co_return std::unexpected(current.error());
  auto kind_value = member_or_null(*current, "kind");
  auto id_value = member_or_null(*current, "deviceId");
  std::string const kind = kind_value.is_string() ? std::string(kind_value.get_string()) : std::string();
  std::string const device_id = id_value.is_string() ? std::string(id_value.get_string()) : std::string();
  bool const known_kind = kind == "real" || kind == "group" || kind == "virtual";
  if (!is_true(member_or_null(*current, "selected")) || device_id.empty() || device_id.size() > 128 || !known_kind) {
    co_return rd::fail_with(kPanelNotSelected);
  }
  // 4-8.
  if (!is_true(member_or_null(*current, "ready"))) {
    auto listed = co_await request_virtual_device(host, identity, "virtualDevice.list", json::array());
    if (!listed) co_return std::unexpected(listed.error());
    auto status = member_or_null(*listed, "authStatus");
    if (status.is_string() && status.get_string() == "unauthorized") co_return rd::fail_with(kPanelAuthRequired);
    if (!device_list_has(*listed, device_id, kind)) co_return rd::fail_with(kPanelUnavailable);
    json::array select{json::object{{"deviceId", id_value}}};
    auto selected = co_await request_virtual_device(host, identity, "virtualDevice.select", std::move(select));
    if (!selected) co_return std::unexpected(selected.error());
    auto again = co_await request_virtual_device(host, identity, "virtualDevice.current", json::array());
    if (!again) co_return std::unexpected(again.error());
    if (member_or_null(*again, "deviceId") != id_value || member_or_null(*again, "kind") != kind_value) {
      co_return rd::fail_with(kPanelBindingMismatch);
    }
    if (!is_true(member_or_null(*again, "selected")) || !is_true(member_or_null(*again, "ready"))) {
      co_return rd::fail_with(kPanelNotReady);
    }
  }
  // 9.
  json::object context;
  context[kind == "group" ? "groupId" : "deviceId"] = device_id;
  project.project_info["hostRemotePanelContext"] = std::move(context);
  project.project_info["hostRemotePanelKind"] = kind;
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> check_panel_device(std::shared_ptr<HostState> host,
                                                                   rd::DebugProjectRecord const& project) {
  auto const* type = project.project_info.if_contains("type");
  if (!type || !type->is_string() || type->get_string() != "panel-app") co_return std::expected<void, std::string>{};
  auto const identity = project.identity;
  // 1.
  auto current = co_await request_virtual_device(host, identity, "virtualDevice.current", json::array());
  if (!current) co_return std::unexpected(current.error());
  // 2.
  auto const context = member_or_null(json::value(project.project_info), "hostRemotePanelContext");
  json::value want = member_or_null(context, "deviceId");
  if (want.is_null()) want = member_or_null(context, "groupId");
  if (!context.is_object() || want.is_null()) co_return rd::fail_with("INVALID_PANEL_CONTEXT");
  // 3.
  auto const panel_kind = member_or_null(json::value(project.project_info), "hostRemotePanelKind");
  bool const match = member_or_null(*current, "deviceId") == want && member_or_null(*current, "kind") == panel_kind;
  bool const selected = is_true(member_or_null(*current, "selected"));
  bool const ready = is_true(member_or_null(*current, "ready"));
  // 4.
  if (selected && match && !ready) {
    auto listed = co_await request_virtual_device(host, identity, "virtualDevice.list", json::array());
    if (!listed) co_return std::unexpected(listed.error());
    auto status = member_or_null(*listed, "authStatus");
    if (status.is_string() && status.get_string() == "unauthorized") co_return rd::fail_with(kPanelAuthRequired);
    if (want.is_string()) {
      std::optional<std::string_view> kind;
      if (panel_kind.is_string()) kind = panel_kind.get_string();
      if (!device_list_has(*listed, want.get_string(), kind)) co_return rd::fail_with(kPanelUnavailable);
    }
  }
  // 5.
  if (selected && ready && match) co_return std::expected<void, std::string>{};
  co_return rd::fail_with(kPanelBindingMismatch);
}

asio::awaitable<std::expected<std::shared_ptr<rd::ResourceLease>, std::string>> prepare_resource_directory(
    std::shared_ptr<HostState> host, std::string origin, std::shared_ptr<rd::DebugProjectRecord const> project,
    std::string transport, std::stop_source token) {
  ResourceFolderJob job{project->data_directory};
  auto folder = co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(job));
  if (!folder) co_return std::unexpected(folder.error());
  auto lease = std::make_shared<rd::ResourceLease>();
  lease->lease_id = folder->filename().string();
  lease->origin = std::move(origin);
  lease->transport = std::move(transport);
  lease->directory = std::move(*folder);
  lease->project = std::move(project);
  lease->token = std::move(token);
  co_return lease;
}

// ---- cloud pairing ----

std::uint64_t wall_clock_ms() {
  auto const now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

asio::awaitable<std::expected<rd::CloudPairingGrant, std::string>> create_cloud_pairing(std::shared_ptr<HostState> host,
                                                                                      RuntimeIdentity identity) {
  auto const t0 = wall_clock_ms();
  auto answer = co_await call_main_capability(host, identity, "debug.cloudRequest", json::value(rd::cloud_session_request()));
  if (!answer) co_return std::unexpected(answer.error());
  auto grant = rd::read_cloud_pairing_answer(*answer, t0, wall_clock_ms);
  // The answer carries the session id and the secret: dropped at once.
  *answer = nullptr;
  co_return grant;
}

std::string listener_authority(HostDescription const& fixed) {
  return fixed.identity ? fixed.identity->host_authority : std::string();
}

std::expected<std::string, std::string> lan_endpoint(HostState const& host) {
  auto const& given = part_of<DebugHost>(host).debug_stand_ins.interface_lister;
  rd::InterfaceLister lister = given ? given : rd::InterfaceLister(rd::system_interfaces);
  return rd::choose_lan_endpoint(listener_authority(part_of<HostCore>(host).fixed), lister);
}

asio::awaitable<std::expected<PairingDraft, std::string>> make_pairing(std::shared_ptr<HostState> host,
                                                                     RuntimeIdentity identity, std::string transport,
                                                                     std::string platform, std::string device_id) {
  if (transport != "lan" && transport != "usb") co_return rd::fail_with(kInvalidDebugArguments);
  auto grant = co_await create_cloud_pairing(host, identity);
  if (!grant) co_return std::unexpected(grant.error());
  std::string link;
  if (transport == "lan") {
    auto endpoint = lan_endpoint(*host);
    if (!endpoint) co_return std::unexpected(endpoint.error());
    link = rd::lan_pairing_link(*endpoint, identity.project_id, grant->session_id);
    platform.clear();
    device_id.clear();
  } else {
    auto made = rd::usb_pairing_link(platform, grant->session_id, listener_authority(part_of<HostCore>(*host).fixed));
    if (!made) co_return std::unexpected(made.error());
    link = std::move(*made);
  }
  auto pairing = rd::make_pairing_object(platform::crypto::uuid_v4(), transport, platform, device_id, grant->expires_at,
                                         link);
  grant->secret.wipe();
  if (!pairing) co_return std::unexpected(pairing.error());
  co_return PairingDraft{std::move(link), std::move(*pairing)};
}

// ---- "debug.start" ----

json::object normalized_start(json::value const& args) {
  json::object out;
  auto const* array = args.if_array();
  std::string mode = array && !array->empty() && (*array)[0].is_string() ? std::string((*array)[0].get_string()) : "";
  json::object const* options = array && array->size() > 1 ? (*array)[1].if_object() : nullptr;
  out["mode"] = mode;
  json::value selection;
  if (options && options->contains("pairingId")) {
    selection = json::object{{"pairingId", options->at("pairingId")}};
  } else if (mode == "usb") {
    auto copy = [&](std::string_view name) -> json::value {
      auto const* found = options ? options->if_contains(name) : nullptr;
      return found ? *found : json::value();
    };
    selection = json::object{{"deviceId", copy("deviceId")}, {"platform", copy("platform")}};
  }
  out["selection"] = std::move(selection);
  return out;
}

namespace {

//! The start's inputs as the router hands them to the local start.
struct LocalStart {
  std::shared_ptr<HostState> host;
  RuntimeIdentity identity;
  std::shared_ptr<rd::RuntimeRecord> record;
  std::string transport;
  json::value options;
  std::uint64_t start_token = 0;
  std::stop_source cancel;
};

bool start_cancelled(LocalStart const& start) {
  return start.cancel.stop_requested() || start.record->revoked ||
         part_of<DebugHost>(*start.host).remote_debug.stopping;
}

//! The local transport start ("lan", "usb") up to the session spawn.
asio::awaitable<DebugOutcome> start_local_debug_session(LocalStart start) {
  auto host = start.host;
  // 1-2.
  auto loaded = co_await load_remote_debug_project(host, start.identity);
  if (!loaded) co_return std::unexpected(loaded.error());
  auto panel = co_await ensure_panel_device(host, *loaded);
  if (!panel) co_return std::unexpected(panel.error());
  auto project = std::make_shared<rd::DebugProjectRecord const>(std::move(*loaded));
  // 3.
  if (start_cancelled(start)) co_return rd::fail_with(kDebugCancelled);
  // 4. A local start always makes a new pairing.
  if (auto const* options = start.options.if_object(); options && options->contains("pairingId")) {
    co_return rd::fail_with(kPairingNotFound);
  }
  // 5.
  bool const usb = start.transport == "usb";
  std::optional<UsbSelection> selection;
  if (usb) {
    auto selecting = select_usb_device(host, start.options, start.identity);
    auto selected = co_await std::move(selecting);
    if (!selected) co_return std::unexpected(std::move(selected.error()));
    selection = std::move(*selected);
  }
  // 6.
  auto grant = co_await create_cloud_pairing(host, start.identity);
  if (!grant) co_return std::unexpected(grant.error());
  // 7.
  if (start_cancelled(start)) co_return rd::fail_with(kDebugCancelled);
  // 8. For "usb" the phone reaches the listener through its USB link.
  auto const authority = listener_authority(part_of<HostCore>(*host).fixed);
  auto endpoint = usb ? std::expected<std::string, std::string>("http://" + authority) : lan_endpoint(*host);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  // 9.
  auto const pairing_id = platform::crypto::uuid_v4();
  std::string link;
  if (usb) {
    auto made = rd::usb_pairing_link(selection->platform, grant->session_id, authority);
    if (!made) co_return std::unexpected(made.error());
    link = std::move(*made);
  } else {
    link = rd::lan_pairing_link(*endpoint, start.identity.project_id, grant->session_id);
  }
  auto pairing = usb ? rd::make_pairing_object(pairing_id, "usb", selection->platform, selection->device_id,
                                               grant->expires_at, std::move(link))
                     : rd::make_pairing_object(pairing_id, "lan", "", "", grant->expires_at, std::move(link));
  if (!pairing) co_return std::unexpected(pairing.error());
  // 10. The registration's token is a child of the start's: cancelling the
  // start cancels it, not the other way round. The lease's origin is the
  // endpoint the package side forms its addresses from: the LAN endpoint,
  // or for "usb" the listener the phone reaches over its USB link.
  auto registration = std::make_shared<rd::RuntimeRegistration>();
  std::stop_callback child(start.cancel.get_token(), [token = registration->token]() mutable { token.request_stop(); });
  auto lease = co_await prepare_resource_directory(host, *endpoint, project, start.transport, registration->token);
  if (!lease) co_return std::unexpected(lease.error());
  registration->lease = std::move(*lease);
  // 11.
  auto& record = *start.record;
  if (record.start_counter != start.start_token || start_cancelled(start)) {
    registration->token.request_stop();
    co_return rd::fail_with(kDebugCancelled);
  }
  if (record.runtime_handle && record.runtime_handle != registration) record.runtime_handle->token.request_stop();
  record.runtime_handle = registration;
  // 12. The session runtime that serves the pairing.
  std::uint16_t port = 0;
  if (usb) {
    auto parsed = rd::parse_authority_port(authority);
    if (!parsed) co_return std::unexpected(std::string(parsed.error().code));
    port = *parsed;
  }
  rd::SessionRuntimeOptions options;
  options.transport = start.transport;
  if (auto const heartbeat = part_of<DebugHost>(*host).remote_debug_timings.heartbeat) {
    options.heartbeat_ms = static_cast<std::uint64_t>(heartbeat->count());
  }
  options.device_information_channel = usb;
  options.usb_link_slots = usb;
  if (usb && selection->platform == "ios") {
    options.platform_label = "iOS";
    options.usb_http_port = port;
  }
  options.project_id = start.identity.project_id;
  options.miniapp_id = rd::validated_project_id(*project);
  if (auto const* name = project->project_info.if_contains("projectName"); name && name->is_string()) {
    options.project_name = std::string(name->get_string());
  }
  options.widget_targets = project->is_widget;
  if (!usb) options.lan_token = grant->session_id;
  // A USB app seals under the same session id, which is no LAN token there.
  options.pairing_session_id = grant->session_id;
  auto const& key = grant->secret.bytes();
  options.secret.assign(key.begin(), key.end());
  grant->secret.wipe();
  options.pairing_expires_at = grant->expires_at;
  options.clock = part_of<DebugHost>(*host).remote_debug.clock;
  options.lease = registration->lease;
  options.host_requests = package_request_body(host);
  options.pairing = *pairing;
  options.session_trace = platform::crypto::uuid_v4();
  if (auto* pool = part_of<HostCore>(*host).blocking_pool) {
    options.blocking_post = [pool](std::function<void()> job) { pool->post(std::move(job)); };
  }
  options.blocking_pool = part_of<HostCore>(*host).blocking_pool;
  auto const executor = co_await asio::this_coro::executor;
  options.notify_views = make_view_notifier(part_of<ClientsHost>(host), start.identity, executor);
  // USB sessions forward their log records to Main, as cloud sessions do.
  std::shared_ptr<rd::RemoteDebugLogSink> sink;
  if (usb) {
    sink = rd::make_log_sink("usb", part_of<DebugHost>(*host).remote_debug.clock);
    options.log_channel = sink->records;
    options.log_dropped = sink->dropped;
  }
  options.control_hooks = runtime_control_hooks(host, project, registration->lease);
  auto session = rd::spawn_session_runtime(executor, std::move(options));
  if (sink) rd::start_log_forwarder(*sink, executor, log_batch_sender(host), session->token.get_token());
  if (usb) {
    auto opening = open_usb_link(host, session, std::move(*selection), port, start.cancel.get_token(),
                                 start.identity.project_id, registration->lease->lease_id);
    auto opened = co_await std::move(opening);
    if (!opened) {
      // Whatever the close's outcome, the link's own failure is reported.
      auto closing = close_debug_session_tasks(session, std::string(kUsbOpenFailedReason),
                                               part_of<DebugHost>(*host).remote_debug_timings);
      (void)co_await std::move(closing);
      if (opened.error() == rd::kAccessoryCleanupUnconfirmed) {
        registration->token.request_stop();
        record.stage = std::string(rd::kStageUnknown);
        co_return rd::fail_with(rd::kCleanupUnconfirmed);
      }
      co_return std::unexpected(std::move(opened.error()));
    }
    // A USB session's phone reloads when the compiled output changes, as a
    // cloud session's does.
    start_session_package_watch(host, executor, session, registration->lease);
  }
  // 13-14. The session stands only when the start is still current.
  if (record.start_counter == start.start_token && !start_cancelled(start)) {
    record.session = session;
    record.stage = "QRcode";
    co_return json::value(std::move(*pairing));
  }
  auto discarded =
      co_await discard_start_candidate(start.record, session, part_of<DebugHost>(*host).remote_debug_timings);
  if (discarded) co_return std::unexpected(*discarded);
  co_return rd::fail_with(kDebugCancelled);
}

//! Admission of a start (step 4): an error, or admitted with its token.
std::expected<std::uint64_t, DebugOutcome> admit_start(HostState& host, rd::RuntimeRecord& record,
                                                      json::value const& params, std::string const& transport,
                                                      std::uint64_t generation) {
  auto refuse = [](std::string_view code) { return std::unexpected(DebugOutcome(rd::fail_with(code))); };
  if (record.revoked || part_of<DebugHost>(host).remote_debug.stopping ||
      generation < record.request_generation_floor) {
    return refuse(rd::kStaleRuntime);
  }
  if (record.closing) return refuse(kDebugClosing);
  if (record.stage == rd::kStageUnknown) return refuse(rd::kCleanupUnconfirmed);
  if (record.inflight_token) {
    if (!record.inflight_params || *record.inflight_params != params) return refuse(kStartConflict);
    if (record.inflight_token->stop_requested()) return refuse(kDebugClosing);
    return refuse(kResourceBusy);
  }
  if (record.session && !record.session->closed()) {
    if (record.last_params && *record.last_params == params) {
      if (record.last_result) return std::unexpected(*record.last_result);
      return refuse(rd::kDebugClosed);
    }
    return refuse(kStartConflict);
  }
  if (record.fence->holds_write()) {
    if (auto unknown = record.fence->unknown_error()) return std::unexpected(DebugOutcome(std::unexpected(*unknown)));
    return refuse(rd::kRuntimeBusy);
  }
  record.inflight_token.emplace();
  record.start_counter = rd::advance_counter(record.start_counter);
  record.inflight_params = params;
  record.stage = "Preparing";
  record.transport = transport;
  return record.start_counter;
}

//! Whether another runtime of the project debugs over the LAN (step 3).
bool lan_busy_elsewhere(HostState& host, rd::RuntimeRecord const& self) {
  auto table = part_of<DebugHost>(host).remote_debug.lookup_session(self.identity.project_id);
  if (!table) return false;
  for (auto const& [key, other] : *table) {
    if (other.get() == &self || other->revoked || other->identity.project_id != self.identity.project_id) continue;
    if (other->transport != "lan") continue;
    bool const starting = other->inflight_token && !other->inflight_token->stop_requested();
    bool const live = other->session && !other->session->closed();
    if (starting || live) return true;
  }
  return false;
}

//! Step 2: the kept pairing object when the requested one is live.
DebugOutcome resume_pairing(HostState& host, rd::RuntimeRecord& record, std::string const& transport,
                            json::value const& pairing_id, std::uint64_t generation) {
  if (!pairing_id.is_string() || !platform::crypto::parse_uuid(pairing_id.get_string())) {
    return rd::fail_with(kPairingNotFound);
  }
  if (record.revoked || part_of<DebugHost>(host).remote_debug.stopping ||
      generation < record.request_generation_floor) {
    return rd::fail_with(rd::kStaleRuntime);
  }
  if (record.closing) return rd::fail_with(kDebugClosing);
  auto snapshot = rd::session_project_snapshot(record);
  if (!snapshot || snapshot->transport != transport || snapshot->stage == rd::kStageClosed) {
    return rd::fail_with(kPairingNotFound);
  }
  auto kept = member_or_null(snapshot->pairing, "pairingId");
  // The pairing id lets a caller back into a live session: compared in
  // constant time.
  if (!kept.is_string() || !platform::crypto::constant_time_equal(kept.get_string(), pairing_id.get_string())) {
    return rd::fail_with(kPairingNotFound);
  }
  return snapshot->pairing;
}

//! Whether a failed start leaves a teardown to confirm: a session that the
//! start installed, or one that still lives. A session that had ended by
//! itself before the start (the phone gone, its heartbeat missed) has
//! nothing left to tear down.
bool failed_start_leaves_session(rd::RuntimeRecord const& record, std::shared_ptr<rd::DebugSession> const& before) {
  auto const& session = record.session;
  return session && (session != before || !session->closed());
}

//! Steps 11 and 12: the outcome recorded in the record; `before` is the
//! session attached when the start began.
DebugOutcome finish_start(rd::RuntimeRecord& record, std::uint64_t start_token, json::value const& params,
                          DebugOutcome outcome, std::shared_ptr<rd::DebugSession> const& before) {
  if (record.start_counter != start_token) {
    return rd::fail_with(kDebugCancelled);
  }
  if (outcome) {
    record.last_params = params;
    record.last_result = outcome;
  } else if (record.stage == rd::kStageUnknown || failed_start_leaves_session(record, before)) {
    record.stage = std::string(rd::kStageUnknown);
  } else {
    if (auto handle = std::exchange(record.runtime_handle, nullptr)) handle->token.request_stop();
    record.last_params.reset();
    record.last_result.reset();
    record.stage = std::string(rd::kStageClosed);
  }
  record.inflight_token.reset();
  record.inflight_params.reset();
  if (auto waiter = std::exchange(record.inflight_waiter, std::nullopt)) waiter->publish(outcome);
  return outcome;
}

//! Steps 5 to 10 of an admitted start.
asio::awaitable<DebugOutcome> run_admitted_start(DebugRequest request, std::shared_ptr<rd::RuntimeRecord> record,
                                                 std::uint64_t generation, std::string transport, json::value options,
                                                 std::uint64_t start_token, std::stop_source cancel) {
  auto host = request.host;
  // 5. The runtime gate, then the runtime call scope.
  auto permit = record->permit.try_acquire();
  if (!permit) co_return rd::fail_with(kResourceBusy);
  // No live session yet, as for most starts: the runtime is still claimed
  // for this call, unless another call holds it.
  auto held = claim_runtime_for_call(part_of<DebugHost>(*host).remote_debug, record, request.identity);
  if (!held) co_return std::unexpected(held.error());
  auto ide = co_await ide_automation_active(host, request.identity);
  if (!ide) co_return std::unexpected(ide.error());
  if (*ide) co_return rd::fail_with(rd::kRuntimeBusy);
  auto guard = rd::acquire_write_fence(record->fence, request.kind, rd::identity_json(request.identity));
  if (!guard) co_return std::unexpected(guard.error());
  // 6.
  std::optional<platform::AsyncMutex::Guard> usb_lock;
  if (transport == "usb") {
    usb_lock = part_of<DebugHost>(*host).remote_debug.usb_start_lock.try_lock();
    if (!usb_lock) co_return rd::fail_with(kResourceBusy);
  }
  auto session_lock = record->session_lock.try_lock();
  if (!session_lock) co_return rd::fail_with(kResourceBusy);
  if (cancel.stop_requested() || record->revoked || part_of<DebugHost>(*host).remote_debug.stopping)
    co_return rd::fail_with(kDebugCancelled);
  if (generation < record->request_generation_floor) co_return rd::fail_with(kDebugCancelled);
  // 7. The previous session goes.
  if (auto watcher = std::exchange(record->watcher, nullptr)) watcher->stop();
  auto previous = record->session;
  auto previous_handle = record->runtime_handle;
  if (previous_handle) previous_handle->token.request_stop();
  if (previous) {
    auto closed = co_await close_debug_session_tasks(previous, "debug_session_replaced",
                                                     part_of<DebugHost>(*host).remote_debug_timings);
    if (closed) {
      record->stage = std::string(rd::kStageUnknown);
      co_return std::unexpected(*closed);
    }
  }
  rd::detach_session(*record, previous, previous_handle);
  // 8.
  auto current = co_await check_runtime_current(host, request.identity);
  if (!current) co_return std::unexpected(current.error());
  // 9.
  if (record->start_counter == start_token) record->stage = "StartServer";
  // 10.
  DebugOutcome outcome;
  if (auto const& transport_start = part_of<DebugHost>(*host).debug_stand_ins.debug_transport_start) {
    outcome = co_await transport_start(transport, options, cancel.get_token());
  } else if (transport == "mqtt") {
    auto starting = start_cloud_debug_session(host, request.identity, record, start_token, cancel);
    outcome = co_await std::move(starting);
  } else {
    LocalStart start{host, request.identity, record, transport, options, start_token, cancel};
    outcome = co_await start_local_debug_session(std::move(start));
  }
  guard->release();
  co_return outcome;
}

}  // namespace

asio::awaitable<DebugOutcome> debug_start_command(DebugRequest request, std::shared_ptr<rd::RuntimeRecord> record,
                                                  std::uint64_t generation) {
  auto host = request.host;
  auto const& args = request.args.as_array();
  std::string const transport(args[0].get_string());
  json::value options = args.size() > 1 ? args[1] : json::value();
  // 1.
  auto params = json::value(normalized_start(request.args));
  // 2.
  auto const& selection = params.as_object().at("selection");
  if (auto const* chosen = selection.if_object(); chosen && chosen->contains("pairingId")) {
    co_return resume_pairing(*host, *record, transport, chosen->at("pairingId"), generation);
  }
  // 3.
  if (transport == "lan" && lan_busy_elsewhere(*host, *record)) co_return rd::fail_with(kProjectBusy);
  // 4.
  auto admitted = admit_start(*host, *record, params, transport, generation);
  if (!admitted) co_return admitted.error();
  auto const start_token = *admitted;
  auto cancel = *record->inflight_token;
  auto const attached = record->session;
  // 5-10, then 11-12.
  auto outcome = co_await run_admitted_start(request, record, generation, transport, std::move(options), start_token,
                                             cancel);
  if (!outcome && record->start_counter == start_token) {
    // 11.
    if (record->stage == rd::kStageUnknown || failed_start_leaves_session(*record, attached)) {
      record->stage = std::string(rd::kStageUnknown);
    } else if (record->runtime_handle) {
      record->runtime_handle->token.request_stop();
    }
  }
  co_return finish_start(*record, start_token, params, std::move(outcome), attached);
}

}  // namespace workspace::host
