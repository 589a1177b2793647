#include "workspace/compiler/kit_typings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <cerrno>
#include <set>

#include "platform/json.hpp"
#include "platform/race.hpp"
#include "workspace/compiler/staging.hpp"
#include "workspace/core/engine.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/core/runtime_identity.hpp"
#include "workspace/core/workspace_paths.hpp"

namespace workspace::compiler {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fsys = std::filesystem;
using platform::fs::UniqueFd;

namespace {

constexpr std::string_view kScope = "@zolt-miniapp/";
constexpr std::string_view kTsconfig = "tsconfig.json";

using Code = std::unexpected<std::string>;
Code failed_with(std::string_view c) { return Code(std::string(c)); }

bool is_kit_name(std::string_view name) {
  if (!name.starts_with(kScope) || name.size() == kScope.size()) return false;
  for (char c : name.substr(kScope.size())) {
    bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<KitPackage> read_kit_package(json::value const& value) {
  KitPackage out;
  if (auto const* array = value.if_array()) {
    if (array->size() != 2 || !(*array)[0].is_string() || !(*array)[1].is_string()) return std::nullopt;
    out.name = std::string((*array)[0].get_string());
    out.module = std::string((*array)[1].get_string());
    return out;
  }
  auto const* object = value.if_object();
  // Both members and nothing else; a member given twice never gets here,
  // since the strict parser refuses repeated members.
  if (object == nullptr || object->size() != 2) return std::nullopt;
  auto const* name = object->if_contains("name");
  auto const* module = object->if_contains("module");
  if (name == nullptr || module == nullptr || !name->is_string() || !module->is_string()) return std::nullopt;
  out.name = std::string(name->get_string());
  out.module = std::string(module->get_string());
  return out;
}

}  // namespace

std::optional<std::vector<KitPackage>> read_kit_packages(json::value const& packages) {
  auto const* array = packages.if_array();
  if (array == nullptr || array->size() > kMaxKitPackages) return std::nullopt;
  std::vector<KitPackage> out;
  std::set<std::string> names;
  for (auto const& element : *array) {
    auto package = read_kit_package(element);
    if (!package || !is_kit_name(package->name) || package->module.empty() || package->module.front() != '/') {
      return std::nullopt;
    }
    if (!names.insert(package->name).second) return std::nullopt;
    out.push_back(std::move(*package));
  }
  return out;
}

std::string kit_folder_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '@') continue;
    if (c == '/') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

std::expected<std::optional<std::string>, std::string> patch_tsconfig(std::string_view text) {
  auto parsed = platform::json::parse(text);
  if (!parsed || !parsed->is_object()) return failed_with("invalid_tsconfig");
  auto& root = parsed->get_object();
  json::value& options = root["compilerOptions"];
  if (options.is_null()) options = json::object();
  if (!options.is_object()) return failed_with("invalid_tsconfig");
  json::value& roots = options.get_object()["typeRoots"];
  if (roots.is_null()) roots = json::array();
  if (!roots.is_array()) return failed_with("invalid_tsconfig");
  for (auto const& element : roots.get_array()) {
    if (element.is_string() && element.get_string() == "./typings") return std::optional<std::string>{};
  }
  roots.get_array().emplace_back("./typings");
  return std::optional<std::string>(platform::json::write_pretty_sorted(*parsed));
}

// ---- the tree copy ------------------------------------------------------------

namespace {

std::expected<void, std::string> copy_file(int source_parent, std::string const& source_name, struct stat const& seen,
                                           int dest_parent, std::string const& dest_name,
                                           std::atomic<bool> const& cancel, CopyBudget& budget) {
  // A FIFO swapped in is refused rather than waited on; the opened file must
  // be the one that was looked at.
  auto opened = platform::fs::open_regular_at(source_parent, source_name, O_NOFOLLOW);
  if (!opened || opened->st.st_ino != seen.st_ino || opened->st.st_dev != seen.st_dev) {
    return failed_with("kit_types_copy_failed");
  }
  UniqueFd const in = std::move(opened->fd);
  auto const st = opened->st;
  UniqueFd out(::openat(dest_parent, dest_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return failed_with("kit_types_copy_failed");
  std::array<char, 65'536> chunk{};
  for (;;) {
    if (cancel.load()) return failed_with("kit_types_copy_cancelled");
    ssize_t const n = ::read(in.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed_with("kit_types_copy_failed");
    if (n == 0) break;
    auto const got = static_cast<std::uint64_t>(n);
    if (budget.bytes + got > budget.max_bytes) return failed_with("kit_types_copy_failed");
    budget.bytes += got;
    if (!platform::fs::write_all(out.get(), std::string_view(chunk.data(), static_cast<std::size_t>(n)))) {
      return failed_with("kit_types_copy_failed");
    }
  }
  // Permission bits only: a kit's setuid or sticky bit has no business in a project.
  if (::fchmod(out.get(), st.st_mode & 0777) != 0) return failed_with("kit_types_copy_failed");
  return {};
}

}  // namespace

std::expected<void, std::string> copy_tree(int source_parent, std::string const& source_name, int dest_parent,
                                           std::string const& dest_name, std::atomic<bool> const& cancel,
                                           CopyBudget& budget) {
  if (cancel.load()) return failed_with("kit_types_copy_cancelled");
  auto seen = platform::fs::stat_at(source_parent, source_name);
  if (!seen) return failed_with("kit_types_copy_failed");
  if (++budget.entries > budget.max_entries) return failed_with("kit_types_copy_failed");
  if (S_ISREG(seen->st_mode)) {
    return copy_file(source_parent, source_name, *seen, dest_parent, dest_name, cancel, budget);
  }
  if (!S_ISDIR(seen->st_mode)) return failed_with("kit_types_copy_failed");
  auto source = platform::fs::open_dir_at(source_parent, source_name);
  if (!source) return failed_with("kit_types_copy_failed");
  if (::mkdirat(dest_parent, dest_name.c_str(), 0777) != 0) return failed_with("kit_types_copy_failed");
  auto dest = platform::fs::open_dir_at(dest_parent, dest_name);
  if (!dest) return failed_with("kit_types_copy_failed");
  int const dest_fd = dest->get();
  auto listing = platform::fs::DirStream::open(std::move(*source));
  if (!listing) return failed_with("kit_types_copy_failed");
  for (;;) {
    auto entry = listing->next();
    if (!entry) return failed_with("kit_types_copy_failed");
    if (!*entry) return {};
    std::string const name((*entry)->name);
    auto copied = copy_tree(listing->fd(), name, dest_fd, name, cancel, budget);
    if (!copied) return copied;
  }
}

std::expected<void, std::string> copy_kit_packages(int new_dir, std::vector<KitPackage> const& packages,
                                                   std::atomic<bool> const& cancel, CopyBudget& budget) {
  for (auto const& package : packages) {
    if (cancel.load()) return failed_with("kit_types_copy_cancelled");
    // The module's own entry is not followed when it is a link; `@types` is
    // then looked at from the module's descriptor.
    UniqueFd module(::open(package.module.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!module) return failed_with("kit_types_copy_failed");
    auto types = platform::fs::stat_at(module.get(), "@types");
    if (!types || !S_ISDIR(types->st_mode)) return failed_with("kit_types_copy_failed");
    auto copied = copy_tree(module.get(), "@types", new_dir, kit_folder_name(package.name), cancel, budget);
    if (!copied) return copied;
  }
  return {};
}

// ---- publication ---------------------------------------------------------------

namespace {

struct Published {
  std::string folder;
  bool backed_up = false;
};

//! Newest first: each destination back to `new`, then its backup back in place.
bool roll_back(int target, int new_dir, int old_dir, std::vector<Published> const& published) {
  bool complete = true;
  for (auto it = published.rbegin(); it != published.rend(); ++it) {
    char const* name = it->folder.c_str();
    if (::renameat(target, name, new_dir, name) != 0) {
      complete = false;
      continue;
    }
    if (it->backed_up && ::renameat(old_dir, name, target, name) != 0) complete = false;
  }
  return complete;
}

}  // namespace

PublishOutcome publish_kit_folders(int target, int new_dir, int old_dir, std::vector<std::string> const& folders,
                                   platform::fs::PendingReplace* tsconfig) {
  std::vector<Published> published;
  auto failed = [&](std::string_view failure) {
    bool const complete = roll_back(target, new_dir, old_dir, published);
    return PublishOutcome{std::string(failure), !complete};
  };
  for (auto const& folder : folders) {
    char const* name = folder.c_str();
    struct stat st {};
    bool backed_up = false;
    if (::fstatat(target, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISDIR(st.st_mode)) return failed("kit_types_path_invalid");
      if (::renameat(target, name, old_dir, name) != 0) return failed("kit_types_publish_failed");
      backed_up = true;
    } else if (errno != ENOENT) {
      return failed("kit_types_publish_failed");
    }
    if (::renameat(new_dir, name, target, name) != 0) {
      if (backed_up && ::renameat(old_dir, name, target, name) != 0) {
        // This package's own backup cannot go back: the earlier ones stay as
        // published and the staging folder is kept for repair.
        return PublishOutcome{"kit_types_publish_failed", true};
      }
      return failed("kit_types_publish_failed");
    }
    published.push_back(Published{folder, backed_up});
  }
  if (tsconfig != nullptr) {
    if (auto committed = tsconfig->commit(); !committed) return failed("kit_types_publish_failed");
  }
  return PublishOutcome{};
}

// ---- the task ------------------------------------------------------------------

namespace {

//! What the preparation found, handed from the blocking job to the task.
struct KitPlan {
  fsys::path root;
  std::shared_ptr<UniqueFd> root_fd;
  //! tsconfig.json as first read, and its permission bits.
  std::optional<std::string> tsconfig;
  mode_t tsconfig_mode = 0644;
  std::optional<std::string> patched;
  std::string target;
  std::shared_ptr<StagingFolder> staging;
};

std::expected<std::optional<std::string>, std::string> read_tsconfig(int root_fd, mode_t* mode) {
  struct stat st {};
  if (::fstatat(root_fd, kTsconfig.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return failed_with("invalid_tsconfig");
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kTsconfigLimit) return failed_with("invalid_tsconfig");
  auto opened = platform::fs::open_regular_at(root_fd, std::string(kTsconfig), O_NOFOLLOW);
  if (!opened) return failed_with("invalid_tsconfig");
  auto bytes = platform::fs::read_fd(opened->fd.get(), kTsconfigLimit);
  if (!bytes) return failed_with("invalid_tsconfig");
  if (mode != nullptr) *mode = opened->st.st_mode & 07777;
  return std::optional<std::string>(std::move(*bytes));
}

struct PrepareKitJob {
  std::string canonical_root;
  platform::BlockingPool* pool;
  std::expected<KitPlan, std::string> operator()() const {
    KitPlan plan;
    // 5.
    auto canonical = platform::fs::canonical(canonical_root);
    if (!canonical) return failed_with("kit_types_path_invalid");
    if (canonical->string() != canonical_root) return failed_with("runtime_identity_mismatch");
    plan.root = *canonical;
    plan.root_fd = std::make_shared<UniqueFd>(::open(plan.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!*plan.root_fd) return failed_with("kit_types_path_invalid");
    int const root = plan.root_fd->get();
    // 6-7.
    auto tsconfig = read_tsconfig(root, &plan.tsconfig_mode);
    if (!tsconfig) return failed_with(tsconfig.error());
    plan.tsconfig = std::move(*tsconfig);
    if (plan.tsconfig) {
      auto patched = patch_tsconfig(*plan.tsconfig);
      if (!patched) return failed_with(patched.error());
      plan.patched = std::move(*patched);
    }
    // 8-10.
    plan.target = plan.tsconfig ? "typings" : "node_modules/@types";
    struct stat st {};
    if (::lstat((plan.root / plan.target).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return failed_with("kit_types_path_invalid");
    }
    if (!core::resolve_workspace_path(plan.root, plan.target, true)) return failed_with("kit_types_path_invalid");
    // 11.
    auto staging = StagingFolder::create(root, plan.root, ".kit-types-", pool);
    if (!staging) return failed_with("kit_types_stage_failed");
    plan.staging = std::move(*staging);
    return plan;
  }
};

struct CopyKitJob {
  std::shared_ptr<StagingFolder> staging;
  std::vector<KitPackage> packages;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::expected<void, std::string> operator()() const {
    if (::mkdirat(staging->fd(), "new", 0777) != 0) return failed_with("kit_types_copy_failed");
    auto new_dir = platform::fs::open_dir_at(staging->fd(), "new");
    if (!new_dir) return failed_with("kit_types_copy_failed");
    CopyBudget budget;
    return copy_kit_packages(new_dir->get(), packages, *cancel, budget);
  }
};

struct PrepareTsconfigJob {
  fsys::path root;
  std::string text;
  mode_t mode;
  std::expected<std::shared_ptr<platform::fs::PendingReplace>, std::string> operator()() const {
    auto pending = platform::fs::PendingReplace::prepare(root / kTsconfig, text, mode);
    if (!pending) return failed_with("kit_types_publish_failed");
    return std::make_shared<platform::fs::PendingReplace>(std::move(*pending));
  }
};

struct CheckDestinationsJob {
  fsys::path root;
  std::string target;
  std::vector<std::string> folders;
  std::expected<void, std::string> operator()() const {
    for (auto const& folder : folders) {
      std::string const rel = target + "/" + folder;
      struct stat st {};
      if (::lstat((root / rel).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return failed_with("kit_types_path_invalid");
      auto resolved = core::resolve_workspace_path(root, rel, true);
      if (!resolved) return failed_with("kit_types_path_invalid");
      if (::stat(resolved->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return failed_with("kit_types_path_invalid");
    }
    return {};
  }
};

struct RereadTsconfigJob {
  std::shared_ptr<UniqueFd> root_fd;
  std::string first;
  std::expected<void, std::string> operator()() const {
    auto again = read_tsconfig(root_fd->get(), nullptr);
    if (!again || !*again || **again != first) return failed_with("tsconfig_changed");
    return {};
  }
};

//! Creates `relative` beneath `root` folder by folder, never through a link.
std::expected<UniqueFd, std::string> make_dirs_beneath(int root, std::string const& relative) {
  UniqueFd current(::dup(root));
  if (!current) return failed_with("kit_types_path_invalid");
  std::size_t start = 0;
  while (start < relative.size()) {
    auto end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string const name = relative.substr(start, end - start);
    start = end + 1;
    if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return failed_with("kit_types_path_invalid");
    auto next = platform::fs::open_dir_at(current.get(), name);
    if (!next) return failed_with("kit_types_path_invalid");
    current = std::move(*next);
  }
  return current;
}

asio::awaitable<std::string> stage_and_publish(std::shared_ptr<CompilerEnv> env, protocol::RuntimeIdentity identity,
                                               std::vector<KitPackage> packages, KitPlan plan) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  CancelOnExit cancel_on_exit{cancel};
  // 1-2.
  auto permit = co_await env->permits->staging.acquire();
  CopyKitJob copied_job{plan.staging, packages, cancel};
  auto copied = co_await env->pool->run(std::move(copied_job));
  if (!copied) co_return copied.error();
  // 3.
  std::shared_ptr<platform::fs::PendingReplace> pending;
  if (plan.patched) {
    PrepareTsconfigJob prepared_job{plan.root, *plan.patched, plan.tsconfig_mode};
    auto prepared = co_await env->pool->run(std::move(prepared_job));
    if (!prepared) co_return prepared.error();
    pending = std::move(*prepared);
  }
  // 4.
  std::vector<std::string> folders;
  for (auto const& package : packages) folders.push_back(kit_folder_name(package.name));
  CheckDestinationsJob checked_job{plan.root, plan.target, folders};
  auto checked = co_await env->pool->run(std::move(checked_job));
  if (!checked) co_return checked.error();
  // 5-7.
  if (plan.tsconfig) {
    RereadTsconfigJob same_job{plan.root_fd, *plan.tsconfig};
    auto same = co_await env->pool->run(std::move(same_job));
    if (!same) co_return same.error();
  }
  std::string const root_text = plan.root.string();
  auto lock = co_await core::project_root_lock(*env->root_locks, root_text);
  if (plan.tsconfig) {
    RereadTsconfigJob same_job{plan.root_fd, *plan.tsconfig};
    auto same = co_await env->pool->run(std::move(same_job));
    if (!same) co_return same.error();
  }
  // 8.
  bool const current = co_await core::runtime_identity_is_current_now(env->workspaces, identity);
  if (!current) co_return "runtime_identity_mismatch";
  // The moves below are a handful of renames on descriptors: they run here,
  // on the state thread, so the workspace stays held across them.
  auto target = make_dirs_beneath(plan.root_fd->get(), plan.target);
  if (!target) co_return target.error();
  auto new_dir = platform::fs::open_dir_at(plan.staging->fd(), "new");
  if (!new_dir) co_return "kit_types_publish_failed";
  if (::mkdirat(plan.staging->fd(), "old", 0777) != 0) co_return "kit_types_publish_failed";
  auto old_dir = platform::fs::open_dir_at(plan.staging->fd(), "old");
  if (!old_dir) co_return "kit_types_publish_failed";
  // 9.
  auto access = co_await env->workspaces->workspace_for_project(identity.project_id);
  if (!core::runtime_identity_is_current(access.engine(), identity)) co_return "runtime_identity_mismatch";
  auto outcome = publish_kit_folders(target->get(), new_dir->get(), old_dir->get(), folders, pending.get());
  access.release();
  if (outcome.rollback_incomplete) {
    plan.staging->keep();
    log_line(*env, "", "kit_types_rollback_incomplete: " + plan.staging->path().string());
  }
  co_return outcome.code;
}

asio::awaitable<std::string> watch_then_fail(std::shared_ptr<CompilerEnv> env, protocol::RuntimeIdentity identity) {
  co_await core::watch_runtime_identity(env->workspaces, identity, env->clock, env->timings.identity_watch);
  co_return "runtime_identity_mismatch";
}

}  // namespace

asio::awaitable<std::string> run_kit_typings(std::shared_ptr<CompilerEnv> env, protocol::RuntimeIdentity identity,
                                             json::value packages) {
  // 1-2.
  auto list = read_kit_packages(packages);
  if (!list) co_return "invalid_kit_packages";
  if (list->empty()) co_return "";
  // 3-4.
  if (identity.canonical_root.empty() || identity.canonical_root.front() != '/') co_return "runtime_identity_mismatch";
  bool const current = co_await core::runtime_identity_is_current_now(env->workspaces, identity);
  if (!current) co_return "runtime_identity_mismatch";
  // 5-11.
  PrepareKitJob plan_job{identity.canonical_root, env->pool};
  auto plan = co_await env->pool->run(std::move(plan_job));
  if (!plan) co_return plan.error();
  // The unit races the identity watcher; the loser is dropped where it stands.
  auto staging = stage_and_publish(env, identity, std::move(*list), std::move(*plan));
  std::optional<decltype(staging)::value_type> staged;
  auto unit = platform::result_into(std::move(staging), staged);
  auto watching = watch_then_fail(env, identity);
  std::optional<decltype(watching)::value_type> lost;
  auto watcher = platform::result_into(std::move(watching), lost);
  auto const raced = co_await platform::race(std::move(unit), std::move(watcher));
  co_return raced == 0 ? std::move(*staged) : std::move(*lost);
}

asio::awaitable<void> prepare_kit_typings(std::shared_ptr<CompilerEnv> env, protocol::RuntimeIdentity identity,
                                          json::value packages) {
  auto failure = co_await run_kit_typings(env, std::move(identity), std::move(packages));
  if (!failure.empty()) log_line(*env, "Compiler", "Kit typings preparation failed: " + failure);
}

}  // namespace workspace::compiler
