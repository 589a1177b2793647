#include "workspace/host/remote_debug/packages/packages.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <system_error>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/url.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"

namespace workspace::host::remote_debug {

namespace json = boost::json;
namespace fsys = std::filesystem;

namespace {

std::unexpected<std::string> package_failure(std::string_view code) { return std::unexpected(std::string(code)); }

//! A member of `object` when `object` is one; null otherwise.
json::value const* member_of(json::value const* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  return object->as_object().if_contains(key);
}

std::string_view package_text_member(json::object const& object, std::string_view key) {
  auto const* found = object.if_contains(key);
  return found != nullptr && found->is_string() ? std::string_view(found->get_string()) : std::string_view{};
}

//! The panel's pair for the query: its device, else its group.
std::optional<std::pair<std::string, std::string>> panel_pair(json::object const& info) {
  if (package_text_member(info, "type") != "panel-app") return std::nullopt;
  auto const* context = info.if_contains("hostRemotePanelContext");
  if (context == nullptr || !context->is_object()) return std::nullopt;
  auto const& fields = context->as_object();
  if (auto device = package_text_member(fields, "deviceId"); !device.empty()) {
    return std::pair<std::string, std::string>{"deviceId", std::string(device)};
  }
  auto const* group = fields.if_contains("groupId");
  if (group == nullptr) return std::nullopt;
  if (group->is_string() && !group->get_string().empty()) {
    return std::pair<std::string, std::string>{"groupId", std::string(group->get_string())};
  }
  if (group->is_uint64()) return std::pair<std::string, std::string>{"groupId", std::to_string(group->get_uint64())};
  if (group->is_int64() && group->get_int64() >= 0) {
    return std::pair<std::string, std::string>{"groupId", std::to_string(group->get_int64())};
  }
  return std::nullopt;
}

//! A list of texts, or none when the value is no list or holds another kind.
std::optional<std::vector<std::string>> text_list(json::value const* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (auto const& element : value->as_array()) {
    if (!element.is_string()) return std::nullopt;
    out.emplace_back(element.get_string());
  }
  return out;
}

}  // namespace

std::pair<std::stop_source, std::shared_ptr<void>> child_token(std::stop_token parent) {
  std::pair<std::stop_source, std::shared_ptr<void>> out;
  auto stop = [source = out.first]() mutable { source.request_stop(); };
  out.second = std::make_shared<std::stop_callback<decltype(stop)>>(std::move(parent), std::move(stop));
  return out;
}

boost::asio::awaitable<void> register_package_resource(std::shared_ptr<ResourceLease> lease,
                                                       std::shared_ptr<PackageResource const> resource) {
  std::shared_ptr<PackageResource const> replaced;
  {
    auto guard = co_await lease->files_lock.lock();
    auto& slot = lease->files[resource->name];
    replaced = std::exchange(slot, std::move(resource));
  }
  // A reader still holding the old entry sees it revoked.
  if (replaced) replaced->token.request_stop();
}

bool path_within(fsys::path const& inner, fsys::path const& outer) {
  auto in = inner.begin();
  for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
    if (in == inner.end() || *in != *out) return false;
  }
  return true;
}

boost::asio::awaitable<void> drop_lease_files(std::shared_ptr<ResourceLease> lease) {
  std::map<std::string, std::shared_ptr<PackageResource const>> files;
  {
    auto guard = co_await lease->files_lock.lock();
    files = std::exchange(lease->files, {});
  }
  for (auto const& [name, entry] : files) entry->token.request_stop();
}

boost::asio::awaitable<void> release_stored_package(std::shared_ptr<ResourceLease> lease) {
  co_await drop_lease_files(lease);
  {
    auto guard = co_await lease->instance_identity_lock.lock();
    lease->instance_identity.reset();
  }
  {
    auto guard = co_await lease->package_lock.lock();
    lease->package.reset();
  }
  auto guard = co_await lease->package_fingerprint_lock.lock();
  lease->package_fingerprint.reset();
}

boost::asio::awaitable<void> clear_incremental_downloads(std::shared_ptr<ResourceLease> lease) {
  auto guard = co_await lease->incremental_lock.lock();
  lease->incremental_downloads.reset();
}

std::string validated_project_id(DebugProjectRecord const& project) {
  return std::string(package_text_member(project.project_info, "projectId"));
}

std::string_view code_folder_name(DebugProjectRecord const& project) {
  return project.is_widget ? "widget" : "miniprogram";
}

bool is_vekpack_dev_mode(DebugProjectRecord const& project) {
  auto const* mode = member_of(&project.project_config, "devMode");
  return mode != nullptr && mode->is_string() && mode->get_string() == "vekpack";
}

int package_dev_type(json::object const& project_info) {
  auto const type = package_text_member(project_info, "type");
  if (type == "panel-app") return 3;
  if (type == "micro-app") return 2;
  return 1;
}

std::expected<std::string, std::string> build_debug_route(DebugProjectRecord const& project,
                                                          std::string_view default_page) {
  auto const& info = project.project_info;
  auto const* mode = info.if_contains("compilationMode");
  std::string page(default_page);
  std::string query;
  if (auto const* given = member_of(mode, "page"); given != nullptr && given->is_string() && !given->get_string().empty()) {
    page = std::string(given->get_string());
  }
  if (auto const* params = member_of(mode, "params"); params != nullptr && params->is_string()) {
    query = std::string(params->get_string());
  }
  if (auto pair = panel_pair(info)) {
    std::string_view text = query;
    if (text.starts_with('?')) text.remove_prefix(1);
    // The page parameters are what the user typed: read as a form reads them
    // (a space, a stray "%" or UTF-8 text kept), never refused.
    auto pairs = platform::url::read_form_lenient(text);
    platform::url::FormPairs kept;
    for (auto& [key, value] : pairs) {
      if (key != "deviceId" && key != "groupId") kept.emplace_back(std::move(key), std::move(value));
    }
    kept.push_back(std::move(*pair));
    query = platform::url::write_form(kept);
  }
  std::string route = "gralmoth://";
  route += validated_project_id(project);
  if (!page.empty() && !page.starts_with('/')) route += '/';
  route += page;
  if (!query.empty() && !query.starts_with('?')) route += '?';
  route += query;
  if (route.size() > kRouteLimit) return package_failure(kInvalidRoute);
  return route;
}

std::expected<void, std::string> require_package_config_files(fsys::path const& folder) {
  for (char const* name : {"app-config.json", "app-service.json"}) {
    struct stat status {};
    if (::lstat((folder / name).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      return package_failure(kPackageConfigRequired);
    }
  }
  return {};
}

std::expected<std::string, std::string> read_build_entry_page(fsys::path const& code_folder) {
  auto config = read_build_config_json(code_folder / "app-config.json", kBuildConfigLimit);
  if (!config) return std::unexpected(std::move(config.error()));
  return entry_page_path(*config);
}

bool config_is_native(json::value const& config) {
  auto const* renderer = member_of(&config, "renderer");
  if (renderer != nullptr && renderer->is_string() && renderer->get_string() == "native") return true;
  auto const* pages = member_of(&config, "pages");
  if (pages == nullptr || !pages->is_object()) return false;
  for (auto const& [name, page] : pages->as_object()) {
    auto const* page_renderer = member_of(&page, "renderer");
    if (page_renderer != nullptr && page_renderer->is_string() && page_renderer->get_string() == "native") return true;
  }
  return false;
}

std::expected<std::vector<std::string>, std::string> find_native_build_folders(DebugProjectRecord const& project,
                                                                               fsys::path const& data_directory) {
  std::vector<std::string> native;
  for (std::string_view folder : {code_folder_name(project), std::string_view("functional")}) {
    auto const path = data_directory / "dev" / folder / "app-config.json";
    // Written by the runtime's build, which a project can steer: never a blocking open.
    auto text = platform::fs::read_regular_file(path, kBuildConfigLimit);
    if (!text) {
      if (platform::fs::is_file_too_large(text.error())) return package_failure(kInvalidBuildConfigRemote);
      continue;
    }
    auto config = platform::json::parse(*text);
    if (!config) return package_failure(kInvalidBuildConfigRemote);
    if (config_is_native(*config)) native.emplace_back(folder);
  }
  return native;
}

std::expected<std::vector<std::string>, std::string> list_native_pages(fsys::path const& output,
                                                                       std::string_view code_folder) {
  std::vector<std::string> native;
  for (std::string_view folder : {code_folder, std::string_view("functional")}) {
    auto const path = output / folder / "app-config.json";
    std::error_code error;
    bool const present = fsys::exists(path, error);
    if (error) return package_failure(kUsbCompileRequired);
    if (!present) continue;
    auto config = read_build_config_json(path, kBuildConfigLimit);
    if (!config) return std::unexpected(std::move(config.error()));
    if (config_is_native(*config)) native.emplace_back(folder);
  }
  return native;
}

std::expected<std::vector<std::string>, std::string> authorization_static_domains(json::value const& answer) {
  if (!text_list(member_of(&answer, "cloudApi"))) return package_failure(kInvalidDebugAuthorizationLower);
  auto listed = text_list(member_of(&answer, "legalStaticDomains"));
  if (!listed) return package_failure(kInvalidDebugAuthorization);
  std::vector<std::string> domains;
  for (auto& domain : *listed) {
    if (std::find(domains.begin(), domains.end(), domain) == domains.end()) domains.push_back(std::move(domain));
  }
  return domains;
}

std::expected<void, std::string> check_functional_authorization(json::value const& answer,
                                                                json::value const& app_config) {
  auto const* pages = member_of(&app_config, "functionalPages");
  if (pages == nullptr || !pages->is_object() || pages->as_object().empty()) return {};
  auto const* state = member_of(&answer, "functionalAuthorization");
  if (state != nullptr && state->is_string() && state->get_string() == "loaded") return {};
  return package_failure(kFunctionalAuthorizationNotLoaded);
}

std::expected<std::vector<std::string>, std::string> validate_debug_authorization(DebugProjectRecord const& project,
                                                                                  json::value const& answer,
                                                                                  fsys::path const& build_folder) {
  auto domains = authorization_static_domains(answer);
  if (!domains) return domains;
  auto data = platform::fs::canonical(project.data_directory);
  if (!data) return package_failure(kProjectUnavailable);
  // The folder's own links are resolved too, so none can lead out of the data folder.
  auto folder = platform::fs::canonical(build_folder);
  if (!folder) return package_failure(kProjectUnavailable);
  if (!path_within(*folder, *data)) return package_failure(kDebugBuildOutsideProject);
  auto config = read_project_json(*folder / "app-config.json");
  if (!config) return std::unexpected(std::move(config.error()));
  if (auto checked = check_functional_authorization(answer, *config); !checked) return std::unexpected(checked.error());
  return domains;
}

std::expected<std::string, std::string> parse_native_build_id(fsys::path const& native_folder) {
  std::string const name = native_folder.filename().string();
  if (!name.starts_with(kNativeBuildPrefix)) return package_failure(kDebugBuildFailed);
  std::string id = name.substr(kNativeBuildPrefix.size());
  if (!platform::crypto::parse_uuid(id)) return package_failure(kDebugBuildFailed);
  return id;
}

json::object authorization_params(std::optional<NativeSnapshot> const& snapshot) {
  json::object params;
  if (snapshot) params["snapshot"] = json::object{{"buildId", snapshot->build_id}, {"leaseId", snapshot->lease_id}};
  return params;
}

json::object localization_params(DebugProjectRecord const& project, std::optional<NativeSnapshot> const& snapshot) {
  json::object params;
  if (snapshot && is_vekpack_dev_mode(project)) params["artifactOnly"] = true;
  if (snapshot) params["snapshot"] = json::object{{"buildId", snapshot->build_id}, {"leaseId", snapshot->lease_id}};
  params["target"] = project.is_widget ? "widget" : "miniprogram";
  return params;
}

std::expected<std::optional<json::object>, std::string> language_resource_of(json::value const& answer) {
  auto const* language = member_of(&answer, "language");
  if (language == nullptr) return package_failure(kInvalidLanguageResource);
  if (language->is_null()) return std::optional<json::object>{};
  if (!language->is_object()) return package_failure(kInvalidLanguageResource);
  return std::optional<json::object>{language->as_object()};
}

std::string archive_file_name(std::string_view project_id, std::string_view label) {
  std::string name(project_id);
  name += '-';
  name += label;
  name += '-';
  name += platform::crypto::uuid_v4();
  name += ".tar.gz";
  return name;
}

std::string language_file_name(std::string_view project_id) {
  std::string name(project_id);
  name += "-lang-";
  name += platform::crypto::uuid_v4();
  name += ".json";
  return name;
}

std::string language_file_text(std::optional<json::object> const& language) {
  if (!language) return std::string(kDefaultLanguageFile);
  return platform::json::write(json::value(*language));
}

std::string package_resource_url(std::string_view origin, std::string_view workspace_project_id,
                                 std::string_view lease_id, std::string_view name) {
  std::string url(origin);
  url += '/';
  url += workspace_project_id;
  url += "/remote-debug/resources/";
  url += lease_id;
  url += "/remotedebug/";
  url += name;
  return url;
}

json::object upload_params(fsys::path const& file, std::string_view miniprogram_id) {
  return json::object{{"filePath", file.string()}, {"miniProgramId", miniprogram_id}};
}

std::expected<std::string, std::string> upload_answer_url(json::value const& answer) {
  auto const* url = member_of(&answer, "url");
  if (url == nullptr || !url->is_string() || !std::string_view(url->get_string()).starts_with("https://")) {
    return package_failure(kDebugUploadFailed);
  }
  return std::string(url->get_string());
}

}  // namespace workspace::host::remote_debug
