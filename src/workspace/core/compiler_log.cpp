#include "workspace/core/compiler_log.hpp"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "workspace/core/engine.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/protocol/errors.hpp"

namespace workspace::core {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

//! Whether `path` is `root` or lies beneath it, compared component by component.
bool lies_inside(fs::path const& path, fs::path const& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

//! The folder exists as a real folder inside `root` (created when missing
//! and `create` is set); absent and not created is fine too.
platform::Result<void> check_folder(fs::path const& folder, fs::path const& root, bool create) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return core_failure(kCompilerLogReadFailedCode);
    if (!create) return {};
    // The mode is set apart from mkdir so that the umask cannot widen or narrow it.
    if (::mkdir(folder.c_str(), 0700) != 0 || ::chmod(folder.c_str(), 0700) != 0) {
      return core_failure(kCompilerLogWriteFailedCode);
    }
    if (::lstat(folder.c_str(), &st) != 0) return core_failure(kCompilerLogReadFailedCode);
  }
  if (!S_ISDIR(st.st_mode)) return core_failure(kCompilerLogOutsideRootCode);
  auto canonical = platform::fs::canonical(folder);
  if (!canonical) return core_failure(kCompilerLogReadFailedCode);
  if (!lies_inside(*canonical, root)) return core_failure(kCompilerLogOutsideRootCode);
  return {};
}

void report_unavailable(std::string_view code) {
  // A closed standard error is no reason to fail the run.
  platform::log_line("WorkspaceHost", "compiler log unavailable: " + std::string(code));
}

}  // namespace

bool is_valid_log_project_id(std::string_view project_id) {
  if (project_id.empty() || project_id.size() > 128) return false;
  for (char const c : project_id) {
    bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

platform::Result<fs::path> compiler_log_path(fs::path const& data_root, std::string_view project_id, bool create) {
  // 1.
  if (!is_valid_log_project_id(project_id)) return core_failure(kInvalidProjectIdCode);
  // 2.
  auto root = platform::fs::canonical(data_root);
  if (!root) return core_failure(kDataRootUnavailableCode);
  // 3.
  fs::path folder = *root / std::string(project_id);
  if (auto checked = check_folder(folder, *root, create); !checked) return std::unexpected(checked.error());
  folder /= "compiler";
  if (auto checked = check_folder(folder, *root, create); !checked) return std::unexpected(checked.error());
  // 4.
  fs::path file = folder / "compile.txt";
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return file;
    return core_failure(kCompilerLogReadFailedCode);
  }
  if (!S_ISREG(st.st_mode)) return core_failure(kCompilerLogOutsideRootCode);
  auto canonical = platform::fs::canonical(file);
  if (!canonical) return core_failure(kCompilerLogReadFailedCode);
  if (!lies_inside(*canonical, *root)) return core_failure(kCompilerLogOutsideRootCode);
  return file;
}

namespace {

boost::asio::awaitable<std::optional<platform::AsyncMutex::Guard>> lock_for_run(
    std::shared_ptr<WorkspaceState> state) {
  auto guard = co_await state->compile_log_lock.lock();
  co_return std::optional<platform::AsyncMutex::Guard>(std::move(guard));
}

}  // namespace

boost::asio::awaitable<std::optional<platform::AsyncMutex::Guard>> lock_compiler_log_for_run(
    std::optional<CompilerLogSettings> settings, std::shared_ptr<WorkspaceRegistry> registry, std::string project_id) {
  if (!settings) co_return std::nullopt;
  auto state = registry->get_or_create(project_id);
  auto held = co_await lock_for_run(std::move(state));
  co_return held;
}

std::optional<PreparedRun> prepare_compiler_run(std::optional<CompilerLogSettings> const& settings,
                                                WorkspaceRegistry& registry,
                                                protocol::RuntimeIdentity const& identity, json::value& payload) {
  // 1.
  if (!settings) return std::nullopt;
  // 2.
  auto key = protocol::execution_scope_key(identity);
  auto const& project_id = identity.project_id;
  // 3.
  auto path = compiler_log_path(settings->root, project_id, true);
  if (!path) {
    report_unavailable(path.error().code);
    return std::nullopt;
  }
  // 4-5.
  auto state = registry.get_or_create(project_id);
  auto& log = *state->compiler_log;
  if (log.generation == std::numeric_limits<std::uint64_t>::max()) {
    report_unavailable(kCompilerLogGenerationExhaustedCode);
    return std::nullopt;
  }
  log.generation += 1;
  log.status = protocol::CompilerLogStatus::resetting;
  log.scope_key = std::move(key);
  struct stat st {};
  log.stale = ::lstat(path->c_str(), &st) == 0;
  // 6.
  PreparedRun run{platform::utf8_lossy(path->native()), log.generation, settings->limit_bytes};
  if (auto* object = payload.if_object()) {
    (*object)["logPath"] = run.log_path;
    (*object)["logLimitBytes"] = run.limit_bytes;
    (*object)["resetLog"] = true;
  }
  return run;
}

std::optional<protocol::CompilerLogState> compiler_log_state(std::optional<CompilerLogSettings> const& settings,
                                                             WorkspaceRegistry const& registry,
                                                             std::string const& project_id) {
  // 1-3.
  if (!settings) return std::nullopt;
  auto state = registry.registered_state(project_id);
  if (!state) return std::nullopt;
  auto const& log = *state->compiler_log;
  if (!log.scope_key) return std::nullopt;
  // 4.
  auto path = compiler_log_path(settings->root, project_id, false);
  if (!path) return std::nullopt;
  std::error_code ec;
  auto size = fs::file_size(*path, ec);
  return protocol::CompilerLogState{log.generation, log.status, ec ? 0 : static_cast<std::uint64_t>(size),
                                    settings->limit_bytes};
}

bool apply_compiler_log_event(CompilerLog& log, CompilerLogEvent event, std::string_view scope_key,
                              json::value const& data) {
  using protocol::CompilerLogStatus;
  if (log.generation == 0) return false;
  switch (event) {
    case CompilerLogEvent::runtime_reported:
      log.stale = false;
      if (log.status == CompilerLogStatus::resetting) log.status = CompilerLogStatus::active;
      return true;
    case CompilerLogEvent::truncated:
      if (log.scope_key != scope_key) return false;
      log.stale = false;
      log.status = CompilerLogStatus::truncated;
      return true;
    case CompilerLogEvent::error: {
      if (log.scope_key != scope_key) return false;
      log.stale = false;
      auto const* object = data.if_object();
      auto const* stage = object ? object->if_contains("stage") : nullptr;
      bool const at_open = stage != nullptr && stage->is_string() && stage->get_string() == "open";
      log.status = at_open ? CompilerLogStatus::unavailable : CompilerLogStatus::incomplete;
      return true;
    }
  }
  return false;
}

bool note_compiler_log_event(WorkspaceRegistry& registry, std::string const& project_id, CompilerLogEvent event,
                             std::string_view scope_key, json::value const& data) {
  auto state = registry.registered_state(project_id);
  if (!state) return false;
  bool const changed = apply_compiler_log_event(*state->compiler_log, event, scope_key, data);
  if (changed) registry.change_notifier()->notify_all();
  return changed;
}

}  // namespace workspace::core
