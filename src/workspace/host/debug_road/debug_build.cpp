#include "workspace/host/debug_road/debug_build.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "platform/async_lock.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/race.hpp"
#include "platform/task.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/clients/clients_host.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/debug_road/debug_packages.hpp"
#include "workspace/host/debug_road/debug_start.hpp"
#include "workspace/host/remote_debug/session/control.hpp"
#include "workspace/host/remote_debug/packages/packages.hpp"
#include "workspace/host/remote_debug/session/session_inbox.hpp"
#include "workspace/host/remote_debug/session/step_failure.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fsys = std::filesystem;
namespace rd = remote_debug;

namespace {

//! How one runtime method call ended: its value, no value, or an error.
struct CompilerCallEnd {
  bool failed = false;
  std::optional<json::value> value;
};

//! The runtime's answer read as a call's end: {"result": v} is v (null is no
//! value), {"error": ...} or a refusal is a failure.
CompilerCallEnd compiler_call_end(ApiResult<json::value> const& answer) {
  if (!answer) return {true, std::nullopt};
  auto const* object = answer->if_object();
  if (object == nullptr || object->contains("error")) return {true, std::nullopt};
  auto const* result = object->if_contains("result");
  if (result == nullptr || result->is_null()) return {false, std::nullopt};
  return {false, *result};
}

bool compiler_answer_failed(std::optional<json::value> const& value) {
  return value && value->is_object() && value->get_object().contains("error");
}

asio::awaitable<CompilerCallEnd> call_compiler_method(std::shared_ptr<HostState> host, std::string scope_key, std::string method,
                                        json::object argument, std::chrono::seconds limit) {
  if (!part_of<ClientsHost>(*host).runtime_method) co_return CompilerCallEnd{true, std::nullopt};
  json::array params{json::value(std::move(argument))};
  auto answer = co_await part_of<ClientsHost>(*host).runtime_method(std::move(scope_key), std::move(method),
                                                                    std::move(params), limit);
  co_return compiler_call_end(answer);
}

//! The build call in a task of its own, so that it is driven to its end
//! whoever stops waiting for it.
struct CompilerBuildCall {
  std::optional<CompilerCallEnd> end;
  platform::Latch done;
};

asio::awaitable<void> drive_compiler_build(std::shared_ptr<HostState> host, std::string scope_key, json::object argument,
                                       std::shared_ptr<CompilerBuildCall> call) {
  std::string method = "debug.compiler.build";
  auto end = co_await call_compiler_method(std::move(host), std::move(scope_key), std::move(method), std::move(argument),
                                   kCompilerBuildLimit);
  call->end = std::move(end);
  call->done.set();
}

asio::awaitable<void> wait_compiler_build(std::shared_ptr<CompilerBuildCall> call) { co_await call->done.wait(); }

struct CompilerOutputCheck {
  fsys::path data_directory;
  fsys::path output_directory;
  std::expected<fsys::path, std::string> operator()() const {
    auto data = platform::fs::canonical(data_directory);
    if (!data) return rd::fail_with(kResourceDirectoryUnavailable);
    auto output = platform::fs::canonical(output_directory);
    if (!output) return rd::fail_with(kResourceDirectoryUnavailable);
    if (!rd::path_within(*output, *data)) return rd::fail_with(rd::kDebugBuildOutsideProject);
    struct stat info {};
    if (::stat(output->c_str(), &info) != 0) return rd::fail_with(kResourceDirectoryUnavailable);
    if (!S_ISDIR(info.st_mode)) return rd::fail_with(rd::kDebugBuildOutsideProject);
    return std::move(*output);
  }
};

asio::awaitable<void> stop_build_on_cancel(core::CancellationToken token, std::shared_ptr<std::stop_source> stop) {
  co_await token.cancelled();
  stop->request_stop();
}

asio::awaitable<core::OperationOutcome> native_build_operation_body(std::shared_ptr<HostState> host,
                                                             std::shared_ptr<rd::DebugProjectRecord const> project,
                                                             fsys::path output_directory,
                                                             core::OperationContext context) {
  co_return co_await run_debug_compiler_build_in_operation(std::move(host), std::move(project),
                                                           std::move(output_directory), std::move(context));
}

//! What an admitted build's operation ended with.
std::expected<fsys::path, std::string> native_build_outcome(std::optional<core::OperationRecord> const& record) {
  if (!record) return rd::fail_with(kDebugOperationUnavailable);
  if (record->state == core::OperationState::succeeded) {
    if (record->result && record->result->is_string()) return fsys::path(std::string(record->result->get_string()));
    return rd::fail_with(rd::kDebugBuildFailed);
  }
  if (record->error) {
    // The body's own code travels as the message.
    return std::unexpected(record->error->message.empty() ? record->error->code : record->error->message);
  }
  return rd::fail_with(kDebugCancelledCode);
}

struct MakeNativeBuildFolder {
  fsys::path path;
  bool operator()() const {
    std::error_code ec;
    return fsys::create_directory(path, ec) && !ec;
  }
};

}  // namespace

std::optional<fsys::path> CanonicalPathJob::operator()() const {
  auto canonical = platform::fs::canonical(path);
  if (!canonical) return std::nullopt;
  return std::move(*canonical);
}

bool IsFolderJob::operator()() const {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool NativeBundlesJob::operator()() const {
  for (auto const& name : native) {
    struct stat info {};
    if (::lstat((output / name / "main.lynx.bundle").c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  }
  return true;
}

asio::awaitable<std::expected<fsys::path, std::string>> run_debug_compiler_build(
    std::shared_ptr<HostState> host, std::shared_ptr<rd::DebugProjectRecord const> project,
    fsys::path output_directory, std::stop_token cancel) {
  // 1-4.
  CompilerOutputCheck check{project->data_directory, std::move(output_directory)};
  auto output = co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(check));
  if (!output) co_return std::unexpected(std::move(output.error()));
  // 5.
  if (auto current = co_await check_runtime_current(host, project->identity); !current) {
    co_return std::unexpected(std::move(current.error()));
  }
  // 6.
  auto build_id = rd::parse_native_build_id(*output);
  if (!build_id) co_return std::unexpected(std::move(build_id.error()));
  // 7. Keys in ascending order, as the compiler reads them.
  json::object argument;
  argument["buildId"] = *build_id;
  argument["debugBaseLibVersion"] = project->base_library_version;
  argument["outputRoot"] = output->string();
  auto const scope_key = protocol::execution_scope_key(project->identity);
  auto call = std::make_shared<CompilerBuildCall>();
  auto executor = co_await asio::this_coro::executor;
  auto driver = platform::TaskHandle<void>::spawn(executor, drive_compiler_build(host, scope_key, std::move(argument), call));
  if (!call->done.is_set() && !cancel.stop_requested()) {
    auto finished = wait_compiler_build(call);
    auto stopped = rd::wait_stopped(cancel);
    (void)co_await platform::race(std::move(finished), std::move(stopped));
  }
  if (call->done.is_set()) {
    // 8.
    auto const& end = *call->end;
    if (end.failed || !end.value) co_return rd::fail_with(kDebugCleanupUnknown);
    if (compiler_answer_failed(end.value)) co_return rd::fail_with(rd::kDebugBuildFailed);
    if (auto current = co_await check_runtime_current(host, project->identity); !current) {
      co_return std::unexpected(std::move(current.error()));
    }
    if (cancel.stop_requested()) co_return rd::fail_with(kDebugCancelledCode);
    co_return *output / "full";
  }
  // 9. The compile is told to stop, and the build call still ends first.
  std::string method = "debug.compiler.cancel";
  json::object cancel_argument;
  cancel_argument["buildId"] = *build_id;
  auto cancelled =
      co_await call_compiler_method(host, scope_key, std::move(method), std::move(cancel_argument), kCompilerCancelLimit);
  co_await call->done.wait();
  if (cancelled.failed || compiler_answer_failed(cancelled.value) || call->end->failed) {
    co_return rd::fail_with(kDebugCleanupUnknown);
  }
  co_return rd::fail_with(kDebugCancelledCode);
}

asio::awaitable<core::OperationOutcome> run_debug_compiler_build_in_operation(
    std::shared_ptr<HostState> host, std::shared_ptr<rd::DebugProjectRecord const> project,
    fsys::path output_directory, core::OperationContext context) {
  auto stop = std::make_shared<std::stop_source>();
  platform::TaskHandle<void> watch;
  if (context.cancellation) {
    if (context.cancellation->is_cancelled()) stop->request_stop();
    auto executor = co_await asio::this_coro::executor;
    watch = platform::TaskHandle<void>::spawn(executor, stop_build_on_cancel(*context.cancellation, stop));
  }
  auto built = co_await run_debug_compiler_build(std::move(host), std::move(project), std::move(output_directory),
                                                 stop->get_token());
  watch.abort();
  if (built) co_return json::value(built->string());
  if (built.error() == kDebugCleanupUnknown) co_return core::outcomes::unknown(built.error());
  co_return core::outcomes::failed(built.error());
}

asio::awaitable<std::expected<DebugBuildResult, std::string>> build_debug_package(std::shared_ptr<HostState> host,
                                                                                   DebugBuildRequest request) {
  auto const& project = request.project;
  DebugBuildResult result;
  if (!request.native) {
    // 1.
    result.output = request.data_directory / "dev";
  } else {
    // 2.
    auto folder = request.lease->directory / (std::string(rd::kNativeBuildPrefix) + platform::crypto::uuid_v4());
    MakeNativeBuildFolder make{folder};
    if (!co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(make))) {
      co_return rd::fail_with(kResourceDirectoryUnavailable);
    }
    result.native_folder = folder;
    std::vector<core::ResourceClaim> claims{core::ResourceClaim::all()};
    if (core::operation_holds_claims(request.context, project->identity.project_id, claims)) {
      // 3. The caller's operation already holds the project.
      auto built = co_await run_debug_compiler_build(host, project, folder, request.cancel);
      if (!built) co_return std::unexpected(std::move(built.error()));
      result.output = std::move(*built);
    } else {
      // 4.
      if (!part_of<HostCore>(*host).operations) co_return rd::fail_with(kDebugOperationUnavailable);
      bool const inside = request.context && request.context->is_alive();
      core::OperationCaller caller = inside ? request.context->caller : core::OperationCaller();
      core::OperationBody body = [host, project, folder](core::OperationContext context) {
        return native_build_operation_body(host, project, folder, std::move(context));
      };
      auto admission = part_of<HostCore>(*host).operations->begin(
          core::OperationScope{project->identity.project_id}, std::move(claims), std::string(kDebugBuildOperationKind),
          std::move(caller), std::move(body), inside ? request.context : std::nullopt);
      if (!admission) co_return std::unexpected(admission.error().code);
      if (!admission->accepted || !admission->operation) co_return rd::fail_with(kProductionNotAdmitted);
      // 5. One wait on the operation's end, raced against the session's
      // cancellation, which flags the operation once.
      auto const operation_id = admission->operation->request_id;
      auto operations = part_of<HostCore>(*host).operations;
      if (!request.cancel.stop_requested()) {
        std::optional<std::optional<core::OperationRecord>> finished;
        auto ended = platform::result_into(operations->wait_finished(operation_id), finished);
        auto stopped = rd::wait_stopped(request.cancel);
        (void)co_await platform::race(std::move(ended), std::move(stopped));
        if (finished) {
          auto built = native_build_outcome(*finished);
          if (!built) co_return std::unexpected(std::move(built.error()));
          result.output = std::move(*built);
        }
      }
      if (result.output.empty()) {
        (void)operations->cancel(operation_id);
        auto record = co_await operations->wait_finished(operation_id);
        auto built = native_build_outcome(record);
        if (!built) co_return std::unexpected(std::move(built.error()));
        result.output = std::move(*built);
      }
    }
  }
  // 6.
  if (request.cancel.stop_requested()) co_return rd::fail_with(kDebugStaleResource);
  // 7-8.
  CanonicalPathJob canonical{result.output};
  auto output = co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(canonical));
  if (!output) co_return std::unexpected(request.unavailable_code);
  if (!rd::path_within(*output, request.data_directory)) co_return rd::fail_with(rd::kDebugBuildOutsideProject);
  // 9.
  result.output = std::move(*output);
  co_return result;
}

asio::awaitable<void> remove_build_directory(std::shared_ptr<HostState> host, DebugBuildResult result) {
  if (!result.native_folder) co_return;
  struct Remove {
    fsys::path path;
    bool operator()() const {
      std::error_code ignored;
      fsys::remove_all(path, ignored);
      return true;
    }
  };
  Remove remove{*result.native_folder};
  (void)co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(remove));
}

}  // namespace workspace::host
