#include "workspace/host/toolbars/toolbar_preview.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/race.hpp"
#include "platform/url.hpp"
#include "workspace/core/workspace_paths.hpp"
#include "workspace/host/clients/desktop_clients.hpp"
#include "workspace/host/clients/host_parts.hpp"
#include "workspace/host/clients/releases.hpp"
#include "workspace/host/common/json_members.hpp"
#include "workspace/host/remote_debug/transports/pairing.hpp"
#include "workspace/host/toolbars/toolbar_dispatch.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fsys = std::filesystem;

namespace {

//! project.zolt.json is read whole within this cap, as by its other readers.
constexpr std::size_t kProjectConfigCap = 1024 * 1024;

constexpr std::array<std::string_view, 4> kExcludedNames{"node_modules", ".git", ".buildHash", ".zoltQuzIde"};

bool excluded(std::string_view relative) {
  while (!relative.empty()) {
    auto const slash = relative.find('/');
    auto const component = relative.substr(0, slash);
    if (std::find(kExcludedNames.begin(), kExcludedNames.end(), component) != kExcludedNames.end()) return true;
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return false;
}

//! Component by component, each by its bytes: "/" sorts below every byte.
bool component_less(std::string const& a, std::string const& b) {
  auto rank = [](char c) { return c == '/' ? 0u : static_cast<unsigned>(static_cast<unsigned char>(c)) + 1u; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return rank(x) < rank(y); });
}

void feed_u64(platform::crypto::Sha256& hash, std::uint64_t value) {
  std::array<char, 8> bytes{};
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
  hash.update(std::string_view(bytes.data(), bytes.size()));
}

std::unexpected<std::string> hash_failure(std::string_view code) { return std::unexpected(std::string(code)); }

struct FingerprintJob {
  std::string root;
  std::shared_ptr<std::atomic<bool>> stop;
  std::expected<std::string, std::string> operator()() const { return compute_toolbar_fingerprint(root, *stop); }
};

struct FingerprintWait {
  std::optional<std::expected<std::string, std::string>> value;
  platform::Latch done;
};

asio::awaitable<void> run_fingerprint_task(platform::BlockingPool* pool, FingerprintJob job,
                                           std::shared_ptr<FingerprintWait> wait) {
  try {
    wait->value = co_await run_on_pool(pool, std::move(job));
  } catch (std::exception const&) {
    // Ended abnormally: no value.
  }
  wait->done.set();
}

std::string text_member(json::value const& value, std::string_view name) {
  return string_copy(member(value, name)).value_or(std::string());
}

//! One "tool.project" request to Main about the job's project.
asio::awaitable<ApiResult<json::value>> project_request(ToolbarJobRun const& run, std::string method,
                                                        json::array params) {
  json::array args{json::value(toolbar_identity_json(run.identity)), json::value(std::move(method)),
                   json::value(std::move(params))};
  std::string op = "tool.project";
  auto answer = co_await request_main_view(clients_part(*run.host), std::move(args), run.client_token, std::move(op));
  co_return answer;
}

asio::awaitable<std::optional<protocol::WorkspaceApiError>> view_check(ToolbarJobRun const& run) {
  auto refused =
      co_await check_view_command_target(clients_part(*run.host), run.client_token, run.view_id, run.identity);
  co_return refused;
}

ApiResult<void> emit(ToolbarJobRun const& run, int percent, std::string_view message) {
  return emit_toolbar_event(host_parts(*run.host).clients, run.client_token, run.view_id, "preview.onProgress",
                            progress_payload(percent, message));
}

//! project.zolt.json's "compileType", or the code that ends the preview.
struct ProjectConfigJob {
  fsys::path root;
  std::expected<std::string, std::string> operator()() const {
    auto path = core::resolve_workspace_path(root, "project.zolt.json", true);
    if (!path) return std::unexpected(path.error().code);
    // A FIFO or device in its place fails here rather than holding the thread.
    auto const text = platform::fs::read_regular_file(*path, kProjectConfigCap);
    if (!text) return hash_failure("project_config_unavailable");
    boost::system::error_code parse_error;
    auto const value = json::parse(*text, parse_error);
    if (parse_error) return hash_failure("project_config_invalid");
    return text_member(value, "compileType");
  }
};

}  // namespace

std::expected<std::string, std::string> compute_toolbar_fingerprint(std::string const& canonical_root,
                                                                    std::atomic<bool> const& stop) {
  std::error_code ec;
  // 1.
  auto const root = fsys::canonical(fsys::path(canonical_root), ec);
  if (ec) return hash_failure("root_unavailable");
  if (root.string() != canonical_root) return hash_failure("root_changed");
  // 2. The walk, whole, before any file is read.
  struct Kept {
    std::string relative;
    fsys::path full;
  };
  std::vector<Kept> files;
  fsys::recursive_directory_iterator it(root, fsys::directory_options::none, ec);
  if (ec) return hash_failure("hash_walk_failed");
  for (fsys::recursive_directory_iterator const end; it != end;) {
    auto const full = it->path();
    auto relative = full.lexically_relative(root).generic_string();
    if (excluded(relative)) {
      it.disable_recursion_pending();
    } else {
      if (stop.load()) return hash_failure("cancelled");
      struct stat own {};
      if (::lstat(full.c_str(), &own) != 0) return hash_failure("hash_stat_failed");
      if (S_ISLNK(own.st_mode)) return hash_failure("symlink_present");
      if (S_ISREG(own.st_mode)) {
        if (!core::path_is_within(root, full) || relative.empty() || relative.starts_with("..")) {
          return hash_failure("path_invalid");
        }
        files.push_back(Kept{std::move(relative), full});
      }
    }
    it.increment(ec);
    if (ec) return hash_failure("hash_walk_failed");
  }
  // 3.
  std::sort(files.begin(), files.end(), [](Kept const& a, Kept const& b) { return component_less(a.relative, b.relative); });
  // 4.
  platform::crypto::Sha256 hash;
  std::vector<char> buffer(kFingerprintChunk);
  for (auto const& file : files) {
    if (stop.load()) return hash_failure("cancelled");
    // Swapped for a FIFO since the walk: refused, not waited on.
    auto const opened = platform::fs::open_regular(file.full, O_NOFOLLOW);
    if (!opened) return hash_failure("hash_read_failed");
    feed_u64(hash, file.relative.size());
    hash.update(file.relative);
    feed_u64(hash, static_cast<std::uint64_t>(opened->st.st_size));
    while (true) {
      if (stop.load()) return hash_failure("cancelled");
      auto const got = ::read(opened->fd.get(), buffer.data(), buffer.size());
      if (got < 0) return hash_failure("hash_read_failed");
      if (got == 0) break;
      hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
  }
  // 5.
  return hash.finish_hex();
}

asio::awaitable<FingerprintOutcome> fingerprint_project(ToolbarJobRun const& run,
                                                        std::shared_ptr<core::Toolbars> record,
                                                        std::string scope_key) {
  auto parts = host_parts(*run.host);
  // 1. A running entry of the same scope is replaced; its flag stays as it is.
  core::FingerprintStop entry{run.client_token, run.view_id};
  auto const stop = entry.stop;
  record->fingerprint_stops[scope_key] = std::move(entry);
  // 2.
  auto wait = std::make_shared<FingerprintWait>();
  FingerprintJob job{run.identity.canonical_root, stop};
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_fingerprint_task(parts.blocking_pool, std::move(job), wait), asio::detached);
  // 3.
  FingerprintOutcome outcome{hash_failure("hash_read_failed")};
  auto const& token = run.job->cancel;
  bool timed_out = false;
  if (!wait->done.is_set() && !token.is_cancelled()) {
    auto finished = wait->done.wait();
    auto cancelled = token.cancelled();
    auto expired = parts.clock->wait_for(kFingerprintLimit);
    auto const won = co_await platform::race(std::move(finished), std::move(cancelled), std::move(expired));
    timed_out = won == 2 && !wait->done.is_set();
  }
  if (!wait->done.is_set()) {
    // Told to stop, and waited for: the task reads the flag at each chunk.
    stop->store(true);
    co_await wait->done.wait();
  }
  if (token.is_cancelled() && !timed_out) {
    outcome.cancelled = true;
  } else if (timed_out) {
    outcome.digest = hash_failure("hash_timeout");
  } else if (wait->value) {
    outcome.digest = *wait->value;
  }
  // 4. A newer run's entry is left alone.
  if (auto found = record->fingerprint_stops.find(scope_key);
      found != record->fingerprint_stops.end() && found->second.stop == stop) {
    record->fingerprint_stops.erase(found);
  }
  co_return outcome;
}

std::string preview_link(PreviewLinkInputs const& in) {
  using platform::url::encode_form_value;
  using platform::url::encode_uri_component;
  std::string joined;
  if (!in.page.empty()) {
    joined = in.page;
    if (!in.params.empty()) {
      if (!in.params.starts_with('?')) joined += '?';
      joined += in.params;
    }
  }
  std::string_view query = in.params;
  if (query.starts_with('?')) query.remove_prefix(1);
  auto const pairs = platform::url::read_form_lenient(query);
  auto const id = encode_uri_component(in.mini_app_id.value_or(in.project_id));
  auto const path = encode_uri_component(joined);
  bool const widget = in.compile_type == "widget";
  bool const panel = !widget && in.type == "panel-app";
  platform::url::FormPairs kept;
  for (auto const& pair : pairs) {
    if (!panel || (pair.first != "deviceId" && pair.first != "groupId")) kept.push_back(pair);
  }
  auto const rest = platform::url::write_form(kept);
  if (widget) return "zoltWorks--miniWidget?miniAppId=" + id + "&path=" + path + "&miniWidgetType=version_99.99.99&" + rest;
  std::string link = "zoltWorks--addMiniApp?miniAppId=" + id + "&path=" + path + "&token=version_99.99.99&";
  if (panel) {
    std::optional<std::string> group;
    std::optional<std::string> device;
    for (auto const& [name, value] : pairs) {
      if (name == "groupId" && !group) group = value;
      if (name == "deviceId" && !device) device = value;
    }
    // The device or group value is written with the form encoding, so a
    // value holding "&" cannot add pairs to the link.
    if (group && !group->empty()) {
      link += "add_miniapp_device_type=1&groupId=" + encode_form_value(*group) + "&";
    } else {
      link += "add_miniapp_device_type=1&deviceId=" + encode_form_value(device.value_or("")) + "&";
    }
  }
  return link + rest;
}

//! project.zolt.json's "compileType", read on the pool; the wait ends with the job's token.
asio::awaitable<ApiResult<std::string>> read_compile_type(ToolbarJobRun const& run) {
  auto parts = host_parts(*run.host);
  // File work on the pool (in tests without one, on a pool of its own).
  std::optional<platform::BlockingPool> own_pool;
  platform::BlockingPool* pool = parts.blocking_pool;
  if (pool == nullptr) pool = &own_pool.emplace(1, "siteward-ws");
  auto root = co_await core::resolve_workspace_root(parts.workspaces, *pool, run.identity.project_id);
  if (!root) co_return api_refusal(root.error().code);
  if (root->string() != run.identity.canonical_root) co_return api_refusal("root_changed");
  ProjectConfigJob read{*root};
  auto compile_type = co_await run_on_pool_until(pool, run.job->cancel, std::move(read));
  if (!compile_type) co_return api_refusal("request_cancelled");
  if (!*compile_type) co_return api_refusal(compile_type->error());
  co_return std::move(**compile_type);
}

asio::awaitable<ApiResult<json::value>> make_preview_code(ToolbarJobRun const& run) {
  // 1.
  std::string info_method = "getInfo";
  std::string mode_method = "getCompilationMode";
  json::array const no_params;
  auto info = co_await project_request(run, std::move(info_method), no_params);
  if (!info) co_return std::unexpected(std::move(info.error()));
  auto mode = co_await project_request(run, std::move(mode_method), no_params);
  if (!mode) co_return std::unexpected(std::move(mode.error()));
  // 2.
  if (auto refused = co_await view_check(run)) co_return std::unexpected(std::move(*refused));
  // 3-4.
  auto compile_type = co_await read_compile_type(run);
  if (!compile_type) co_return std::unexpected(std::move(compile_type.error()));
  // 5.
  if (auto refused = co_await view_check(run)) co_return std::unexpected(std::move(*refused));
  // 6.
  PreviewLinkInputs inputs;
  inputs.type = text_member(*info, "type");
  if (auto const* object = info->if_object()) {
    if (auto const* id = object->if_contains("projectId"); id != nullptr && id->is_string()) {
      inputs.mini_app_id = std::string(id->get_string());
    }
  }
  inputs.page = text_member(*mode, "page");
  inputs.params = text_member(*mode, "params");
  inputs.compile_type = std::move(*compile_type);
  inputs.project_id = run.identity.project_id;
  auto link = preview_link(inputs);
  // 7.
  auto image = remote_debug::render_pairing_qr(link);
  if (!image) co_return api_refusal("qr_generation_failed");
  // 8.
  if (auto refused = co_await view_check(run)) co_return std::unexpected(std::move(*refused));
  // 9.
  if (auto sent = emit(run, 100, "完成"); !sent) co_return std::unexpected(std::move(sent.error()));
  // 10.
  co_return json::value(json::object{{"qrCode", std::move(link)}, {"qrcodeBase64", std::move(*image)}});
}

asio::awaitable<ApiResult<json::value>> run_preview(ToolbarJobRun run) {
  auto const& job = run.job;
  auto const& token = job->cancel;
  auto const* force_member = run.payload.if_contains("force");
  bool const force = force_member != nullptr && force_member->is_bool() && force_member->get_bool();
  // 1-2.
  if (token.is_cancelled()) co_return api_refusal("request_cancelled");
  auto record = toolbars::for_project(*run.host, run.identity.project_id);
  auto const scope_key = protocol::execution_scope_key(run.identity);
  auto const record_key = "preview:" + scope_key;
  // 3.
  if (auto sent = emit(run, 10, "检查项目变更"); !sent) co_return std::unexpected(std::move(sent.error()));
  // 4. A fingerprint that fails leaves none.
  auto printed = co_await fingerprint_project(run, record, scope_key);
  if (printed.cancelled || token.is_cancelled()) co_return api_refusal("request_cancelled");
  std::optional<std::string> fingerprint;
  if (printed.digest) fingerprint = *printed.digest;
  // 5.
  if (auto refused = co_await view_check(run)) co_return std::unexpected(std::move(*refused));
  // 6.
  std::optional<std::string> remote;
  std::string get_method = "getPreviewHash";
  json::array const no_params;
  auto stored = co_await project_request(run, std::move(get_method), no_params);
  if (!stored) {
    if (auto refused = co_await view_check(run)) co_return std::unexpected(std::move(*refused));
  } else if (stored->is_string()) {
    remote = std::string(stored->get_string());
  }
  // 7.
  if (token.is_cancelled()) co_return api_refusal("request_cancelled");
  // 8-9.
  bool changed = force || !fingerprint;
  if (!changed) {
    auto found = record->previews.find(record_key);
    bool const local = found != record->previews.end() && found->second.client_token == run.client_token &&
                       found->second.fingerprint == *fingerprint;
    changed = remote != fingerprint || !local;
  }
  if (changed) {
    // The configuration is needed for the link at the end: a project without
    // a readable one fails now, before anything is built or uploaded, rather
    // than after an upload whose outcome then holds the project.
    if (auto config = co_await read_compile_type(run); !config) co_return std::unexpected(std::move(config.error()));
    // 10.
    if (auto sent = emit(run, 30, "构建中"); !sent) co_return std::unexpected(std::move(sent.error()));
    auto started_at = co_await run_toolbar_build(run, false);
    if (!started_at) co_return std::unexpected(std::move(started_at.error()));
    // 11.
    if (auto sent = emit(run, 70, "上传中"); !sent) co_return std::unexpected(std::move(sent.error()));
    if (token.is_cancelled()) co_return api_refusal("request_cancelled");
    // 12.
    json::object details{{"startedAt", *started_at}, {"version", "99.99.99"}, {"description", "预览版本"}};
    auto receipt = co_await upload_production(run, std::move(details));
    if (!receipt) co_return std::unexpected(std::move(receipt.error()));
    // 13. The runner reports this as an outcome that may have uploaded.
    if (token.is_cancelled()) {
      co_return json::value(json::object{{"cancelledAfterUpload", true}, {"uploadReceipt", std::move(*receipt)}});
    }
    // 14.
    if (auto refused = co_await view_check(run)) co_return std::unexpected(std::move(*refused));
    if (auto sent = emit(run, 90, "云端同步完成"); !sent) co_return std::unexpected(std::move(sent.error()));
    // 15. Remembered only once Main has stored the same fingerprint.
    if (fingerprint) {
      std::string set_method = "setPreviewHash";
      json::array const set_params{json::value(*fingerprint)};
      auto kept = co_await project_request(run, std::move(set_method), set_params);
      if (auto refused = co_await view_check(run)) co_return std::unexpected(std::move(*refused));
      if (kept) record->previews[record_key] = core::PreviewRecord{run.client_token, *fingerprint};
    }
  }
  // 16.
  auto code = co_await make_preview_code(run);
  co_return code;
}

}  // namespace workspace::host
