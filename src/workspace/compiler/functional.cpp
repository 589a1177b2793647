#include "workspace/compiler/functional.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cerrno>
#include <set>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/net/http_client.hpp"
#include "workspace/compiler/staging.hpp"
#include "workspace/core/engine.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/core/runtime_identity.hpp"
#include "workspace/core/workspace_paths.hpp"

namespace workspace::compiler {

namespace asio = boost::asio;
namespace json = boost::json;
namespace urls = boost::urls;
namespace fsys = std::filesystem;
namespace archive = platform::archive;
using platform::fs::UniqueFd;

namespace {

using Code = std::unexpected<std::string>;
Code code(std::string_view c) { return Code(std::string(c)); }

std::optional<FunctionalPackage> read_package(json::value const& value) {
  if (auto const* array = value.if_array()) {
    if (array->size() != 2 || !(*array)[0].is_string() || !(*array)[1].is_string()) return std::nullopt;
    return FunctionalPackage{std::string((*array)[0].get_string()), std::string((*array)[1].get_string())};
  }
  auto const* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  auto const* appid = object->if_contains("appid");
  auto const* url = object->if_contains("codeDownloadUrl");
  if (appid == nullptr || url == nullptr || !appid->is_string() || !url->is_string()) return std::nullopt;
  return FunctionalPackage{std::string(appid->get_string()), std::string(url->get_string())};
}

}  // namespace

bool is_functional_app_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::expected<std::vector<FunctionalPackage>, std::string> read_functional_packages(json::value const& answer) {
  auto const* object = answer.if_object();
  auto const* packages = object != nullptr ? object->if_contains("packages") : nullptr;
  auto const* array = packages != nullptr ? packages->if_array() : nullptr;
  if (array == nullptr) return code("invalid_functional_packages");
  std::vector<FunctionalPackage> out;
  for (auto const& element : *array) {
    auto package = read_package(element);
    if (!package) return code("invalid_functional_packages");
    out.push_back(std::move(*package));
  }
  if (out.size() > kMaxFunctionalPackages) return code("invalid_functional_packages");
  std::set<std::string> seen;
  for (auto const& package : out) {
    if (!is_functional_app_id(package.appid) || !seen.insert(package.appid).second) {
      return code("invalid_functional_appid");
    }
  }
  return out;
}

std::expected<void, std::string> check_package_selection(std::vector<FunctionalPackage> const& packages,
                                                         std::optional<std::string> const& functional_app_id,
                                                         std::optional<std::vector<std::string>> const& vekpack_ids) {
  auto listed = [&packages](std::string const& id) {
    return std::any_of(packages.begin(), packages.end(), [&id](auto const& p) { return p.appid == id; });
  };
  if (vekpack_ids) {
    if (packages.size() != vekpack_ids->size()) return code("invalid_functional_packages");
    if (!std::all_of(vekpack_ids->begin(), vekpack_ids->end(), listed)) return code("invalid_functional_packages");
  }
  if (functional_app_id) {
    if (packages.size() != 1 || packages.front().appid != *functional_app_id) {
      return code("invalid_functional_packages");
    }
  }
  return {};
}

bool is_download_url(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) return false;
  return parsed->scheme_id() == urls::scheme::https && parsed->has_authority() && !parsed->encoded_host().empty() &&
         !parsed->has_userinfo();
}

std::optional<std::string> redirect_target(std::string_view current, std::string_view location, std::size_t visited) {
  if (visited > kMaxVisitedBeforeRedirect) return std::nullopt;
  auto base = urls::parse_uri(current);
  auto ref = urls::parse_uri_reference(location);
  if (!base || !ref) return std::nullopt;
  urls::url target;
  if (!urls::resolve(*base, *ref, target)) return std::nullopt;
  std::string text(target.buffer());
  if (!is_download_url(text)) return std::nullopt;
  return text;
}

std::expected<void, std::string> extract_functional_archive(fsys::path const& archive_path,
                                                            fsys::path const& destination,
                                                            std::shared_ptr<std::atomic<bool> const> cancel,
                                                            archive::Progress& progress, archive::Limits limits) {
  archive::ReadOptions options;
  options.formats = archive::kTarGzip;
  options.limits = limits;
  options.block_size = 32 * 1024;
  options.cancelled = std::move(cancel);
  auto done = archive::extract(archive_path, destination, options, progress);
  if (done) return {};
  auto const& error = done.error();
  if (error.code == archive::codes::kCancelled || error.code == archive::codes::kTooManyEntries) {
    return code("functional_extract_cancelled_or_too_many_files");
  }
  if (error.code == archive::codes::kInvalidEntry) return code("invalid_functional_archive_entry");
  if (error.code == archive::codes::kTooLarge) return code("functional_extract_too_large");
  return code(error.details.empty() ? error.code : error.details);
}

std::expected<json::value, std::string> read_package_json(int dir, std::string const& name) {
  auto st = platform::fs::stat_at(dir, name);
  if (!st || !S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) > kPackageJsonLimit) {
    return code("invalid_functional_package");
  }
  auto opened = platform::fs::open_regular_at(dir, name, O_NOFOLLOW);
  if (!opened) return code("invalid_functional_package");
  auto bytes = platform::fs::read_fd(opened->fd.get(), kPackageJsonLimit);
  if (!bytes) return code("invalid_functional_package");
  auto parsed = platform::json::parse(*bytes);
  if (!parsed) return code("invalid_functional_package");
  return std::move(*parsed);
}

FunctionalPublish publish_functional(int data_dir, int staging, std::optional<std::string> const& app_id) {
  auto failed = [](std::string_view c) { return FunctionalPublish{std::string(c), false}; };
  // b.
  struct stat st {};
  if (::fstatat(data_dir, "functional", &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISDIR(st.st_mode)) return failed("invalid_functional_directory");
  } else if (errno != ENOENT) {
    return failed("functional_publish_failed");
  }
  // c.
  UniqueFd packages;
  UniqueFd target_parent;
  std::string source_name;
  std::string target_name;
  int source_parent = staging;
  if (app_id) {
    if (::mkdirat(data_dir, "functional", 0777) != 0 && errno != EEXIST) return failed("functional_publish_failed");
    auto functional = platform::fs::open_dir_at(data_dir, "functional");
    auto opened = platform::fs::open_dir_at(staging, "packages");
    if (!functional || !opened) return failed("functional_publish_failed");
    target_parent = std::move(*functional);
    packages = std::move(*opened);
    source_parent = packages.get();
    source_name = *app_id;
    target_name = *app_id;
  } else {
    target_parent.reset(::dup(data_dir));
    if (!target_parent) return failed("functional_publish_failed");
    source_name = "packages";
    target_name = "functional";
  }
  // d.
  bool moved = false;
  if (::fstatat(target_parent.get(), target_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (::renameat(target_parent.get(), target_name.c_str(), staging, "previous") != 0) {
      return failed("functional_publish_failed");
    }
    moved = true;
  }
  // e.
  if (::renameat(source_parent, source_name.c_str(), target_parent.get(), target_name.c_str()) != 0) {
    if (moved && ::renameat(staging, "previous", target_parent.get(), target_name.c_str()) != 0) {
      // The old content now lives only in the staging folder: keep it.
      return FunctionalPublish{"functional_publish_failed", true};
    }
    return failed("functional_publish_failed");
  }
  return FunctionalPublish{};
}

// ---- the preparation -------------------------------------------------------------

namespace {

struct StageJob {
  std::optional<fsys::path> data_root;
  std::string project_id;
  platform::BlockingPool* pool;
  struct Staged {
    std::shared_ptr<UniqueFd> data_dir;
    std::shared_ptr<StagingFolder> staging;
  };
  std::expected<Staged, std::string> operator()() const {
    // 6.
    auto dir = core::project_data_directory(data_root, project_id);
    if (!dir) return code("invalid_functional_directory");
    // 7. A data folder that does not exist yet cannot take the staging folder.
    auto data_dir = std::make_shared<UniqueFd>(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!*data_dir) return code("functional_stage_failed");
    auto staging = StagingFolder::create(data_dir->get(), *dir, ".functional-", pool);
    if (!staging) return code("functional_stage_failed");
    // 8.
    if (::mkdirat((*staging)->fd(), "packages", 0777) != 0) return code("functional_stage_failed");
    return Staged{std::move(data_dir), std::move(*staging)};
  }
};

//! Gives a staging permit back on its home executor, from any thread.
struct PermitReturn {
  std::shared_ptr<platform::AsyncSemaphore::Permit> permit;
  asio::any_io_executor home;
  void operator()() const {
    auto held = permit;
    asio::post(home, [held] { held->release(); });
  }
};

struct ExtractJob {
  //! Let go at the end of the run, so that the preparation's sole-ownership
  //! check does not depend on when the pool destroys the job object.
  mutable std::shared_ptr<StagingFolder> staging;
  std::string appid;
  std::shared_ptr<std::atomic<bool> const> cancel;
  archive::Progress progress;
  archive::Limits limits;
  PermitReturn permit;
  std::expected<archive::Progress, std::string> operator()() const {
    // The staging folder and the permit stay held until the extraction
    // returns, even when the preparation has been dropped meanwhile.
    archive::Progress counted = progress;
    auto done = extract_functional_archive(staging->path() / "package.tgz", staging->path() / "packages" / appid,
                                           cancel, counted, limits);
    staging.reset();
    permit();
    if (!done) return code(done.error());
    return counted;
  }
};

struct CheckPackageJob {
  mutable std::shared_ptr<StagingFolder> staging;
  std::string appid;
  bool vekpack = false;
  bool single = false;
  std::expected<void, std::string> operator()() const {
    auto checked = check();
    staging.reset();
    return checked;
  }
  std::expected<void, std::string> check() const {
    auto packages = platform::fs::open_dir_at(staging->fd(), "packages");
    if (!packages) return code("invalid_functional_package");
    auto dir = platform::fs::open_dir_at(packages->get(), appid);
    if (!dir) return code("invalid_functional_package");
    if (vekpack) {
      auto st = platform::fs::stat_at(dir->get(), "app-config.json");
      if (!st || !S_ISREG(st->st_mode)) return code("invalid_functional_package");
    }
    if (single) {
      auto config = read_package_json(dir->get(), "app-config.json");
      auto service = read_package_json(dir->get(), "app-service.json");
      if (!config || !service || !config->is_object()) return code("invalid_functional_package");
      auto const* object = service->if_object();
      auto const* scripts = object != nullptr ? object->if_contains("scripts") : nullptr;
      if (scripts == nullptr || !scripts->is_array()) return code("invalid_functional_package");
      for (auto const& script : scripts->get_array()) {
        if (!script.is_string()) return code("invalid_functional_package");
      }
    }
    return {};
  }
};

//! The download of one package into staging/"package.tgz", following the
//! redirect rule. Writes happen in the response's sink: pieces of at most
//! 64 KiB to a local file, on the state thread, which is cheaper than a
//! hand-off to the pool for each piece.
asio::awaitable<std::expected<void, std::string>> download(platform::net::HttpClient const& client,
                                                           std::shared_ptr<StagingFolder> staging, std::string url,
                                                           std::chrono::steady_clock::duration timeout) {
  std::size_t visited = 1;
  for (;;) {
    struct Flow {
      bool stage_failed = false;
      bool too_large = false;
      bool announced_too_large = false;
      std::uint64_t received = 0;
      UniqueFd file;
    };
    auto flow = std::make_shared<Flow>();
    platform::net::StreamSink sink;
    int const staging_fd = staging->fd();
    sink.on_head = [flow, staging_fd](platform::net::StreamHead const& head) -> platform::Result<bool> {
      if (head.status < 200 || head.status > 299) return false;
      if (head.content_length && *head.content_length > kDownloadLimit) {
        flow->announced_too_large = true;
        return false;
      }
      flow->file.reset(::openat(staging_fd, "package.tgz", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!flow->file) {
        flow->stage_failed = true;
        return platform::fail("functional_stage_failed");
      }
      return true;
    };
    sink.on_body = [flow](std::string_view piece) -> platform::Result<void> {
      flow->received += piece.size();
      if (flow->received > kDownloadLimit) {
        flow->too_large = true;
        return platform::fail("functional_archive_too_large");
      }
      if (!platform::fs::write_all(flow->file.get(), piece)) {
        flow->stage_failed = true;
        return platform::fail("functional_stage_failed");
      }
      return {};
    };
    platform::net::ClientRequest request;
    request.method = "GET";
    request.url = url;
    request.timeout = timeout;
    auto head = co_await client.request_streamed(std::move(request), std::move(sink));
    if (!head) {
      if (flow->stage_failed) co_return code("functional_stage_failed");
      if (flow->too_large) co_return code("functional_archive_too_large");
      co_return code("functional_download_failed");
    }
    if (flow->announced_too_large) co_return code("functional_download_failed");
    if (head->status >= 300 && head->status <= 399) {
      auto location = head->headers.find("location");
      std::optional<std::string> next;
      if (location) next = redirect_target(url, *location, visited);
      if (!next) co_return code("functional_download_failed");
      url = std::move(*next);
      ++visited;
      continue;
    }
    if (head->status < 200 || head->status > 299 || !flow->file) co_return code("functional_download_failed");
    // Closed here, before the extraction opens it.
    flow->file.reset();
    co_return std::expected<void, std::string>{};
  }
}

}  // namespace

asio::awaitable<std::expected<json::value, std::string>> prepare_functional_package(
    std::shared_ptr<CompilerEnv> env, json::value body, protocol::RuntimeIdentity identity,
    std::optional<std::string> functional_app_id, std::optional<std::vector<std::string>> vekpack_ids,
    std::shared_ptr<std::atomic<bool>> cancel) {
  // 1.
  auto permit = co_await env->permits->prepare.acquire();
  // 2.
  auto answer = co_await main_capability_call(*env, std::move(body), env->timings.functional_info);
  if (!answer) co_return code(answer.error());
  // 3-5.
  auto packages = read_functional_packages(*answer);
  if (!packages) co_return code(packages.error());
  auto selected = check_package_selection(*packages, functional_app_id, vekpack_ids);
  if (!selected) co_return code(selected.error());
  // 6-8.
  StageJob staged_job{env->data_root, identity.project_id, env->pool};
  auto staged = co_await env->pool->run(std::move(staged_job));
  if (!staged) co_return code(staged.error());
  auto staging = std::move(staged->staging);
  auto data_dir = std::move(staged->data_dir);
  // 9.
  auto client = platform::net::HttpClient::create();
  if (!client) co_return code("functional_download_unavailable");
  archive::Progress progress;
  auto const home = co_await asio::this_coro::executor;
  // 10.
  for (auto const& package : *packages) {
    if (!is_download_url(package.url)) co_return code("invalid_functional_url");
    auto fetched = co_await download(*client, staging, package.url, env->timings.download);
    if (!fetched) co_return code(fetched.error());
    auto staging_permit = co_await env->permits->staging.acquire();
    auto held = std::make_shared<platform::AsyncSemaphore::Permit>(std::move(staging_permit));
    ExtractJob job{staging, package.appid, cancel, progress, archive::Limits{}, PermitReturn{held, home}};
    auto extracted = co_await env->pool->run(std::move(job));
    if (!extracted) co_return code("functional_extract_failed");
    progress = *extracted;
    if (vekpack_ids || functional_app_id) {
      CheckPackageJob checked_job{staging, package.appid, vekpack_ids.has_value(), functional_app_id.has_value()};
      auto checked = co_await env->pool->run(std::move(checked_job));
      if (!checked) co_return code(checked.error());
    }
  }
  // 11.
  if (staging.use_count() != 1) co_return code("functional_stage_failed");
  // 12. A handful of renames: they run here, with the workspace held.
  auto access = co_await env->workspaces->workspace_for_project(identity.project_id);
  if (!core::runtime_identity_is_current(access.engine(), identity)) co_return code("runtime_identity_mismatch");
  auto published = publish_functional(data_dir->get(), staging->fd(), functional_app_id);
  access.release();
  if (published.keep_staging) {
    staging->keep();
    log_line(*env, "Compiler", "functional publish rollback incomplete: " + staging->path().string());
  }
  if (!published.code.empty()) co_return code(published.code);
  // 12.f, 13. The staging folder goes with its last holder, on the pool.
  co_return std::move(*answer);
}

}  // namespace workspace::compiler
