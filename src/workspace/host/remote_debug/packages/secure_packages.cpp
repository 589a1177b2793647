#include "workspace/host/remote_debug/packages/secure_packages.hpp"

#include <boost/json/array.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <optional>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/race.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"

namespace workspace::host::remote_debug {

namespace json = boost::json;
namespace fsys = std::filesystem;

namespace {

std::unexpected<std::string> secure_failure(std::string_view code) { return std::unexpected(std::string(code)); }

constexpr std::string_view kReservedQueryKeys[] = {
    "miniAppId",      "extraId",           "specificId",         "routeName",    "aiPtChannel",
    "productId",      "timestamp",         "traceId",            "url",          "path",
    "uniqueCode",     "miniapp_pre_token", "miniprogramVersion", "ignoreAiPtChannelCache",
    "panelLaunchTime", "devType",          "vizudavore_launch_token"};

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string trimmed(std::string_view text) {
  auto const first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  auto const last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

json::value const* compilation_member(json::object const& info, std::string_view name) {
  auto const* mode = info.if_contains("compilationMode");
  if (mode == nullptr || !mode->is_object()) return nullptr;
  return mode->get_object().if_contains(name);
}

//! A dotted text of letters, digits, "-", ".", "_": 1 to `limit` bytes,
//! led by a letter or digit, without "..".
bool safe_version_text(std::string_view text, std::size_t limit) {
  if (text.empty() || text.size() > limit || !ascii_alnum(text.front())) return false;
  if (text.find("..") != std::string_view::npos) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

//! A form-encoded text decoded ("+" a space, "%XX" a byte); none for a
//! stray "%" or a result that is not UTF-8.
std::optional<std::string> decode_form_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char const c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= text.size() || !hex_digit(text[i + 1]) || !hex_digit(text[i + 2])) return std::nullopt;
      unsigned value = 0;
      std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += c;
    }
  }
  for (std::size_t at = 0; at < out.size();) {
    auto const decoded = platform::decode_utf8(out, at);
    if (decoded.code_point < 0) return std::nullopt;
    at += decoded.length;
  }
  return out;
}

//! The panel pair of a device panel's context, or its refusal.
std::expected<std::pair<std::string, std::string>, std::string> panel_query_pair(json::value const& context) {
  auto const* fields = context.if_object();
  if (fields == nullptr || fields->size() != 1) return secure_failure(kInvalidPanelContext);
  if (auto const* device = fields->if_contains("deviceId")) {
    if (!device->is_string()) return secure_failure(kInvalidPanelContext);
    std::string_view const id = device->get_string();
    bool const ok = !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
      return ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
    });
    if (!ok) return secure_failure(kInvalidPanelContext);
    return std::pair{std::string("deviceId"), std::string(id)};
  }
  auto const* group = fields->if_contains("groupId");
  if (group == nullptr) return secure_failure(kInvalidPanelContext);
  std::string digits;
  if (group->is_string()) {
    digits = std::string(group->get_string());
  } else if (group->is_uint64()) {
    digits = std::to_string(group->get_uint64());
  } else if (group->is_int64() && group->get_int64() >= 0) {
    digits = std::to_string(group->get_int64());
  } else {
    return secure_failure(kInvalidPanelContext);
  }
  bool const digits_only =
      !digits.empty() && digits.size() <= 19 && std::all_of(digits.begin(), digits.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
  if (!digits_only || digits.front() == '0') return secure_failure(kInvalidPanelContext);
  // 19 digits may pass the signed 64-bit maximum.
  std::int64_t value = 0;
  auto const [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value < 1) {
    return secure_failure(kInvalidPanelContext);
  }
  return std::pair{std::string("groupId"), std::move(digits)};
}

bool strings_within(json::value const* list, bool bounded) {
  if (list == nullptr || !list->is_array()) return false;
  for (auto const& item : list->get_array()) {
    if (!item.is_string()) return false;
    if (bounded && item.get_string().size() > kAuthStringLimit) return false;
  }
  return true;
}

bool whole_in_range(json::value const& value, std::uint64_t low, std::uint64_t high) {
  if (value.is_uint64()) return value.get_uint64() >= low && value.get_uint64() <= high;
  if (value.is_int64()) {
    auto const v = value.get_int64();
    return v >= 0 && static_cast<std::uint64_t>(v) >= low && static_cast<std::uint64_t>(v) <= high;
  }
  return false;
}

bool text_within(json::value const* value, std::size_t low, std::size_t high) {
  return value != nullptr && value->is_string() && value->get_string().size() >= low &&
         value->get_string().size() <= high;
}

//! Whether `text` is a dotted-quad IPv4 address; its four parts.
std::optional<std::array<unsigned, 4>> ipv4_parts(std::string_view text) {
  std::array<unsigned, 4> parts{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    auto const end = i == 3 ? text.size() : text.find('.', at);
    if (end == std::string_view::npos || end == at || end - at > 3) return std::nullopt;
    auto const piece = text.substr(at, end - at);
    if (!std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    unsigned value = 0;
    std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (value > 255) return std::nullopt;
    parts[i] = value;
    at = end + 1;
  }
  return parts;
}

}  // namespace

std::shared_ptr<SecurePackageProvider> make_secure_package_provider(std::string platform, std::string origin,
                                                                    std::shared_ptr<ResourceLease> lease) {
  auto provider = std::make_shared<SecurePackageProvider>();
  provider->platform = std::move(platform);
  provider->origin = std::move(origin);
  auto [token, link] = child_token(lease->token.get_token());
  provider->resource_token = std::move(token);
  provider->resource_token_link = std::move(link);
  provider->lease = std::move(lease);
  return provider;
}

namespace {

//! Takes `slot`, unless `abandon` (when given) fires first: none then.
boost::asio::awaitable<std::optional<platform::AsyncMutex::Guard>> lock_unless(
    platform::AsyncMutex& slot, std::optional<platform::StopReceiver> abandon) {
  if (!abandon) {
    auto guard = co_await slot.lock();
    co_return std::move(guard);
  }
  if (abandon->fired()) co_return std::nullopt;
  if (auto guard = slot.try_lock()) co_return std::move(guard);
  std::optional<platform::AsyncMutex::Guard> guard;
  auto locking = platform::result_into(slot.lock(), guard);
  auto abandoned = abandon->wait();
  (void)co_await platform::race(std::move(locking), std::move(abandoned));
  // A slot taken as the signal fired goes back with the guard.
  if (abandon->fired()) co_return std::nullopt;
  co_return std::move(guard);
}

boost::asio::awaitable<bool> reset_package_slots(std::shared_ptr<SecurePackageProvider> provider,
                                                 std::optional<platform::StopReceiver> abandon) {
  // The identity slot before the package slot, both held while the token
  // slot is taken: the one order every holder of two of them keeps.
  auto identity_guard = co_await lock_unless(provider->instance_identity_lock, abandon);
  if (!identity_guard) co_return false;
  auto package_guard = co_await lock_unless(provider->package_lock, abandon);
  if (!package_guard) co_return false;
  {
    auto token_guard = co_await provider->resource_token_lock.lock();
    provider->resource_token.request_stop();
  }
  provider->instance_identity.reset();
  provider->package.reset();
  co_await drop_lease_files(provider->lease);
  auto token_guard = co_await provider->resource_token_lock.lock();
  auto [token, link] = child_token(provider->lease->token.get_token());
  provider->resource_token = std::move(token);
  provider->resource_token_link = std::move(link);
  co_return true;
}

}  // namespace

boost::asio::awaitable<void> reset_secure_package(std::shared_ptr<SecurePackageProvider> provider) {
  (void)co_await reset_package_slots(std::move(provider), std::nullopt);
}

boost::asio::awaitable<bool> reset_secure_package_unless(std::shared_ptr<SecurePackageProvider> provider,
                                                         platform::StopReceiver abandon) {
  co_return co_await reset_package_slots(std::move(provider), std::move(abandon));
}

std::expected<void, std::string> validate_resource_origin(std::string_view transport, std::string_view platform,
                                                          std::string_view origin) {
  // 1.
  if (transport == "usb" && platform != "ios") return {};
  // 2.
  auto const mark = origin.find("://");
  if (mark == std::string_view::npos) return secure_failure(kInvalidResourceOrigin);
  auto const scheme = origin.substr(0, mark);
  auto const authority = origin.substr(mark + 3);
  if (scheme.empty() || authority.empty()) return secure_failure(kInvalidResourceOrigin);
  // 3.
  if (authority.find_first_of("/?#@") != std::string_view::npos) return secure_failure(kInvalidResourceOrigin);
  // 4.
  auto const colon = authority.rfind(':');
  if (colon == std::string_view::npos) return secure_failure(kInvalidResourceOrigin);
  auto const host = authority.substr(0, colon);
  auto const port_text = authority.substr(colon + 1);
  unsigned port = 0;
  auto const [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 ||
      port > 65535) {
    return secure_failure(kInvalidResourceOrigin);
  }
  // 5.
  if (transport == "usb") {
    if (scheme == "http" && host == "127.0.0.1") return {};
    return secure_failure(kInvalidResourceOrigin);
  }
  // 6.
  if (transport == "lan" && scheme == "https") {
    auto parts = ipv4_parts(host);
    if (!parts) return secure_failure(kInvalidResourceOrigin);
    auto const& p = *parts;
    bool const refused = p[0] == 127 || (p[0] == 169 && p[1] == 254) || (p == std::array<unsigned, 4>{0, 0, 0, 0}) ||
                         (p == std::array<unsigned, 4>{255, 255, 255, 255});
    if (refused) return secure_failure(kInvalidResourceOrigin);
    return {};
  }
  // 7.
  return secure_failure(kInvalidResourceOrigin);
}

std::expected<std::string, std::string> compose_entry_route(DebugProjectRecord const& project,
                                                            json::value const& panel_context,
                                                            std::string_view entry_page) {
  auto const& info = project.project_info;
  // 1-2.
  std::string page;
  if (auto const* given = compilation_member(info, "page"); given != nullptr && given->is_string()) {
    page = trimmed(given->get_string());
  }
  if (page.empty()) page = trimmed(entry_page);
  if (page.empty()) return secure_failure(kEntryPageRequired);
  // 3.
  std::string const path = page.starts_with('/') ? page : "/" + page;
  // 4. A "?" in the page would start the route's query early and carry
  //    launch parameters past the reserved-key check below.
  if (path.find_first_of("\\#?") != std::string::npos) return secure_failure(kInvalidRoute);
  auto const lowered = ascii_lower(path);
  for (auto const* forbidden : {"%2f", "%5c", "%2e", "%25"}) {
    if (lowered.find(forbidden) != std::string::npos) return secure_failure(kInvalidRoute);
  }
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    if (i + 2 >= path.size() || !hex_digit(path[i + 1]) || !hex_digit(path[i + 2])) return secure_failure(kInvalidRoute);
  }
  for (std::size_t at = 0; at <= path.size();) {
    auto end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    auto const segment = std::string_view(path).substr(at, end - at);
    if (segment == "." || segment == "..") return secure_failure(kInvalidRoute);
    at = end + 1;
  }
  // 5.
  std::map<std::string, std::string> query;
  if (auto const* params = compilation_member(info, "params"); params != nullptr && params->is_string()) {
    std::string_view text = params->get_string();
    if (text.starts_with('?')) text.remove_prefix(1);
    std::size_t at = 0;
    while (at <= text.size()) {
      auto end = text.find('&', at);
      if (end == std::string_view::npos) end = text.size();
      auto const piece = text.substr(at, end - at);
      at = end + 1;
      if (piece.empty()) continue;
      auto const eq = piece.find('=');
      auto key = decode_form_text(piece.substr(0, eq));
      auto value = decode_form_text(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
      if (!key || !value) return secure_failure(kInvalidRoute);
      if (!query.emplace(std::move(*key), std::move(*value)).second) return secure_failure(kInvalidRoute);
    }
  }
  // 6. Members in ascending key order (the map's).
  if (auto const* given = compilation_member(info, "queryParams"); given != nullptr && given->is_object()) {
    std::map<std::string, json::value const*> members;
    for (auto const& [key, value] : given->get_object()) members[std::string(key)] = &value;
    for (auto const& [key, value] : members) {
      if (value->is_null()) continue;
      if (value->is_array() || value->is_object()) return secure_failure(kInvalidRoute);
      query[key] = value->is_string() ? std::string(value->get_string()) : platform::json::write(*value);
    }
  }
  // 7.
  query.erase("deviceId");
  query.erase("groupId");
  // 8.
  auto const* type = info.if_contains("type");
  if (type != nullptr && type->is_string() && type->get_string() == "panel-app") {
    auto pair = panel_query_pair(panel_context);
    if (!pair) return std::unexpected(std::move(pair.error()));
    query[pair->first] = pair->second;
  }
  // 9.
  for (auto const& [key, value] : query) {
    if (std::find(std::begin(kReservedQueryKeys), std::end(kReservedQueryKeys), key) != std::end(kReservedQueryKeys)) {
      return secure_failure(kInvalidRoute);
    }
  }
  // 10-11.
  auto const project_id = validated_project_id(project);
  std::string route = "gralmoth://" + project_id + path;
  if (!query.empty()) {
    route += '?';
    bool first = true;
    for (auto const& [key, value] : query) {
      if (!first) route += '&';
      first = false;
      route += platform::url::encode_form_value(key);
      route += '=';
      route += platform::url::encode_form_value(value);
    }
  }
  // 12.
  if (project_id.size() > 128 || route.size() > kRouteLimit) return secure_failure(kInvalidRoute);
  return route;
}

std::expected<std::string, std::string> resolve_entry_route(DebugProjectRecord const& project,
                                                            json::value const& panel_context,
                                                            fsys::path const& code_folder) {
  std::string entry_page;
  auto const* given = compilation_member(project.project_info, "page");
  if (given == nullptr || !given->is_string() || trimmed(given->get_string()).empty()) {
    auto page = read_build_entry_page(code_folder);
    if (!page) return std::unexpected(std::move(page.error()));
    entry_page = std::move(*page);
  }
  return compose_entry_route(project, panel_context, entry_page);
}

std::expected<void, std::string> check_instance_identity(json::object const& identity) {
  if (identity.size() != 6) return secure_failure(kInvalidInstanceIdentity);
  auto const* version = identity.if_contains("vizudavore_v");
  auto const* generation = identity.if_contains("session_generation");
  auto const* client = identity.if_contains("client_id");
  bool const ok = version != nullptr && whole_in_range(*version, 2, 2) && generation != nullptr &&
                  whole_in_range(*generation, 1, 9007199254740991ULL) && client != nullptr &&
                  whole_in_range(*client, 1, 1) && text_within(identity.if_contains("miniapp_id"), 1, 256) &&
                  text_within(identity.if_contains("instance_id"), 1, 256) &&
                  text_within(identity.if_contains("operation_id"), 1, 256);
  if (!ok) return secure_failure(kInvalidInstanceIdentity);
  return {};
}

bool same_instance_identity(json::object const& a, json::object const& b) {
  for (auto const* name : {"vizudavore_v", "session_generation", "client_id", "miniapp_id", "instance_id",
                           "operation_id"}) {
    auto const* left = a.if_contains(name);
    auto const* right = b.if_contains(name);
    if ((left == nullptr) != (right == nullptr)) return false;
    if (left != nullptr && *left != *right) return false;
  }
  return true;
}

json::object basic_params(DebugProjectRecord const& project) {
  json::value kits = json::object();
  if (auto const* config = project.project_config.if_object()) {
    if (auto const* dependencies = config->if_contains("dependencies")) kits = *dependencies;
  }
  json::object out;
  out["ideMiniType"] = project.is_widget ? "widget" : "normal";
  out["jssdkVersion"] = project.base_library_version;
  out["kits"] = std::move(kits);
  return out;
}

std::expected<json::object, std::string> secure_basic_params(DebugProjectRecord const& project) {
  if (project.is_widget) return secure_failure(kUsbWidgetUnsupported);
  if (!safe_version_text(project.base_library_version, 128)) return secure_failure(kInvalidSdkSelection);
  json::object kits;
  json::value const* dependencies = nullptr;
  if (auto const* config = project.project_config.if_object()) dependencies = config->if_contains("dependencies");
  if (dependencies != nullptr && !dependencies->is_null()) {
    if (!dependencies->is_object() || dependencies->get_object().size() > kKitsLimit) {
      return secure_failure(kInvalidKits);
    }
    for (auto const& [name, value] : dependencies->get_object()) {
      if (name.size() > kKitTextLimit || !value.is_string() || value.get_string().size() > kKitTextLimit) {
        return secure_failure(kInvalidKits);
      }
    }
    kits = dependencies->get_object();
  }
  json::object out;
  out["ideMiniType"] = "normal";
  out["jssdkVersion"] = project.base_library_version;
  out["kits"] = std::move(kits);
  if (platform::json::write(json::value(out)).size() > kBasicParamsLimit) return secure_failure(kBasicParamsTooLarge);
  return out;
}

std::expected<json::object, std::string> assemble_auth_control(json::value const& authorization,
                                                                std::vector<std::string> const& static_domains,
                                                                json::value const& app_config,
                                                                std::string_view platform) {
  auto const* answer = authorization.if_object();
  // 13.1.
  json::object lists;
  if (auto const* given = answer ? answer->if_contains("authControlVO") : nullptr; given && given->is_object()) {
    lists = given->get_object();
  }
  // 13.2.
  auto const* cloud = answer ? answer->if_contains("cloudApi") : nullptr;
  if (!strings_within(cloud, false)) return secure_failure(kInvalidDebugAuthorization);
  json::array apis;
  if (auto const* present = lists.if_contains("authApiList"); present && present->is_array()) apis = present->get_array();
  for (auto const& entry : cloud->get_array()) {
    if (std::find(apis.begin(), apis.end(), entry) == apis.end()) apis.push_back(entry);
  }
  lists["authApiList"] = std::move(apis);
  // 13.3.
  json::array domains;
  for (auto const& domain : static_domains) domains.emplace_back(domain);
  lists["staticResourceNameList"] = std::move(domains);
  // 13.4.
  json::value routers = json::array();
  if (auto const* config = app_config.if_object()) {
    if (auto const* given = config->if_contains("routers"); given && given->is_array()) routers = *given;
  }
  lists["routerList"] = std::move(routers);
  // 13.5.
  bool const bounded = platform != "ios";
  for (auto const name : kAuthControlLists) {
    if (!lists.contains(name)) lists[name] = json::array();
    if (!strings_within(lists.if_contains(name), bounded)) return secure_failure(kInvalidAuthControl);
  }
  return lists;
}

std::string make_package_grant() {
  return platform::crypto::base64_encode(platform::crypto::random_bytes(32), platform::crypto::kBase64UrlNoPad);
}

std::expected<json::object, std::string> compose_manifest(ManifestInput const& input, SecurePackage const& package,
                                                          std::string_view language_key) {
  // 6.
  std::string key(language_key);
  if (package.language) {
    auto matched = match_language_key(package.language->language, language_key);
    if (!matched) return secure_failure(kLangMismatch);
    key = std::move(*matched);
  }
  // 7.
  std::string base = input.origin + "/";
  if (!(input.transport == "usb" && input.platform != "ios")) {
    base += input.workspace_project_id + "/remote-debug/resources/" + input.lease_id + "/";
  }
  // 8.
  if (input.platform != "ios" && input.platform != "android" && input.platform != "harmony") {
    return secure_failure(kManifestInvalidPlatform);
  }
  // 9.
  std::string version = "1.0.0";
  if (auto const* config = input.project_config.if_object()) {
    if (auto const* given = config->if_contains("version"); given && given->is_string()) {
      version = std::string(given->get_string());
    }
  }
  if (!safe_version_text(version, 64)) return secure_failure(kInvalidManifest);
  // 10.
  int dev_type = 1;
  if (auto const* type = input.project_info.if_contains("type"); type && type->is_string()) {
    if (type->get_string() == "micro-app") return secure_failure(kInvalidManifest);
    if (type->get_string() == "panel-app") dev_type = 3;
  }
  // 11.
  bool const bounded = input.platform != "ios";
  for (auto const name : kAuthControlLists) {
    if (!strings_within(package.auth_control.if_contains(name), bounded)) return secure_failure(kInvalidAuthList);
  }
  // 12. Members in ascending byte order.
  json::object info;
  info["authControlVO"] = package.auth_control;
  info["codeDownloadUrl"] = base + "code";
  info["devType"] = dev_type;
  info["incCodeDownloadUrl"] = nullptr;
  auto const* id = input.project_info.if_contains("projectId");
  info["miniProgramId"] = id ? *id : json::value(nullptr);
  auto const* name = input.project_info.if_contains("projectName");
  info["miniProgramName"] = name ? *name : json::value(nullptr);
  info["versionCode"] = version;
  json::object hashes;
  hashes["codeSha256"] = package.code.sha256;
  if (package.functional) hashes["functionalSha256"] = package.functional->sha256;
  if (package.language) hashes["langSha256"] = package.language->file.sha256;
  json::object manifest;
  manifest["debugMode"] = "dwem";
  manifest["functionalUrl"] =
      package.functional ? json::value(base + "functional?grant=" + package.grant) : json::value(nullptr);
  manifest["incFunctionalUrl"] = nullptr;
  manifest["info"] = std::move(info);
  manifest["langKey"] = key;
  manifest["langUrl"] = package.language ? base + "lang.json?grant=" + package.grant : std::string();
  manifest["packageCapability"] = package.grant;
  manifest["packageHashes"] = std::move(hashes);
  manifest["route"] = package.route;
  manifest["vizudavore_v"] = 2;
  // 13.
  if (platform::json::write(json::value(manifest)).size() > kManifestLimit) return secure_failure(kInvalidManifest);
  return manifest;
}

}  // namespace workspace::host::remote_debug
