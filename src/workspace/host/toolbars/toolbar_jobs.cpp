#include "workspace/host/toolbars/toolbar_jobs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <sys/stat.h>
#include <time.h>

#include <cctype>
#include <cstddef>
#include <chrono>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/race.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/core/workspace_paths.hpp"
#include "workspace/host/clients/clients_host.hpp"
#include "workspace/host/clients/desktop_clients.hpp"
#include "workspace/host/clients/host_parts.hpp"
#include "workspace/host/clients/releases.hpp"
#include "workspace/host/common/json_members.hpp"
#include "workspace/host/common/workspace_routes.hpp"
#include "workspace/host/node/production_build.hpp"
#include "workspace/host/node/runtime_method_entries.hpp"
#include "workspace/host/toolbars/toolbar_dispatch.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fsys = std::filesystem;

namespace {

//! The manifest read whole, within this cap.
constexpr std::size_t kManifestCap = 8u * 1024u * 1024u;

//! The job's place in the job map while the supervision runs. Dropped while
//! armed (the operation's task aborted), it cleans up in a task of its own.
class ToolbarJobRegistration {
 public:
  ToolbarJobRegistration(asio::any_io_executor executor, std::shared_ptr<HostState> host,
                         std::shared_ptr<core::Toolbars> record, std::shared_ptr<core::ToolbarJob> job)
      : executor_(std::move(executor)), host_(std::move(host)), record_(std::move(record)), job_(std::move(job)) {}
  ToolbarJobRegistration(ToolbarJobRegistration const&) = delete;
  ToolbarJobRegistration& operator=(ToolbarJobRegistration const&) = delete;
  ~ToolbarJobRegistration();
  void disarm() { armed_ = false; }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<HostState> host_;
  std::shared_ptr<core::Toolbars> record_;
  std::shared_ptr<core::ToolbarJob> job_;
  bool armed_ = true;
};

void remove_if_same(core::Toolbars& record, std::shared_ptr<core::ToolbarJob> const& job) {
  auto found = record.jobs.find(job->request_id);
  if (found != record.jobs.end() && found->second == job) record.jobs.erase(found);
}

asio::awaitable<void> abandon_job(std::shared_ptr<HostState> host, std::shared_ptr<core::Toolbars> record,
                                  std::shared_ptr<core::ToolbarJob> job) {
  // 1-3.
  job->cancel.cancel();
  remove_if_same(*record, job);
  if (!job->settlement) {
    job->settlement = "production_request_cancelled";
    job->settled.set();
  }
  // 4.
  auto held = co_await job->build_id_lock.lock();
  if (job->build_id) (void)co_await toolbars::cancel_toolbar_build(host, job, *job->build_id);
}

ToolbarJobRegistration::~ToolbarJobRegistration() {
  if (!armed_) return;
  asio::co_spawn(executor_, abandon_job(std::move(host_), std::move(record_), std::move(job_)), asio::detached);
}

//! The job supervision: the operation's body.
asio::awaitable<core::OperationOutcome> supervise_toolbar_job(ToolbarJobRequest request,
                                                              core::OperationContext context) {
  auto host = request.host;
  // 1.
  auto refused =
      co_await check_view_command_target(clients_part(*host), request.client_token, request.view_id, request.identity);
  if (refused) co_return core::outcomes::failed(refused->code);
  // 2.
  auto job = std::make_shared<core::ToolbarJob>();
  job->identity = request.identity;
  job->client_token = request.client_token;
  job->view_id = request.view_id;
  job->request_id = platform::crypto::uuid_v4();
  job->cancel = context.cancellation.value_or(core::CancellationToken());
  // 3. An entry under the same key is replaced.
  auto record = toolbars::for_project(*host, request.identity.project_id);
  record->jobs[job->request_id] = job;
  auto executor = co_await asio::this_coro::executor;
  ToolbarJobRegistration registration(std::move(executor), host, record, job);
  // 4.
  ToolbarJobRun run{host,          request.client_token,     request.view_id, request.identity,
                    request.name,  std::move(request.payload), job,           context, ToolbarBuildTimings{}};
  auto result = co_await toolbar_production(std::move(run));
  // 5.
  std::optional<std::string> cleanup;
  if (!result || job->cancel.is_cancelled()) {
    auto held = co_await job->build_id_lock.lock();
    if (job->build_id) {
      cleanup = co_await toolbars::cancel_toolbar_build(host, job, *job->build_id);
    } else if (job->build_started) {
      cleanup = "production_start_cleanup_unknown";
    }
  }
  // 6.
  remove_if_same(*record, job);
  registration.disarm();
  // 7.
  co_return toolbar_job_outcome(result, *job, cleanup);
}

json::value job_admission_answer(core::Admission const& admission, std::vector<protocol::Snapshot> const& workspaces) {
  auto value = core::admission_json(admission);
  value.as_object()["workspaces"] = json::value_from(workspaces);
  return core::sorted_json(value);
}

//! The status or start answer's text "error", if any.
std::optional<std::string> answer_error(json::value const& answer) { return string_copy(member(answer, "error")); }

//! One runtime call of the build in the job's context, with its token.
asio::awaitable<ApiResult<json::value>> build_call(ToolbarJobRun const& run, std::string method, json::array params,
                                                   std::chrono::seconds limit) {
  RuntimeMethodRequest request{platform::crypto::uuid_v4(), std::move(method), json::value(std::move(params))};
  std::optional<core::OperationContext> const context = run.context.current();
  auto answer = co_await run_runtime_method(protocol::execution_scope_key(run.identity), std::move(request), limit,
                                            run.job->cancel, run.host, context);
  co_return answer;
}

//! The build's cancel, once per job: the error it answers, or `otherwise`.
asio::awaitable<std::string> cancel_then(ToolbarJobRun const& run, std::string build_id, std::string_view otherwise) {
  auto failed = co_await toolbars::cancel_toolbar_build(run.host, run.job, std::move(build_id));
  co_return failed ? *failed : std::string(otherwise);
}

bool blank(std::string_view text) {
  for (char const c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

struct OutputCheckJob {
  std::optional<fsys::path> data_root;
  std::string project_id;
  std::string scope_key;
  std::uint64_t started_at = 0;
  std::optional<std::string> operator()() const {
    return check_build_output(data_root, project_id, scope_key, started_at);
  }
};

}  // namespace

core::OperationOutcome toolbar_job_outcome(ApiResult<json::value> const& result, core::ToolbarJob const& job,
                                           std::optional<std::string> const& cleanup) {
  bool const cancelled = job.cancel.is_cancelled();
  if (cleanup) return core::outcomes::unknown(*cleanup);
  if ((cancelled || !result) && job.upload_attempted) {
    return core::outcomes::unknown("production_cancelled_after_upload: " +
                         (result ? json::serialize(*result) : result.error().code));
  }
  if (cancelled) return json::value(json::object{{"cancelled", true}});
  if (result) return *result;
  if (job.requires_platform) {
    return std::unexpected(core::OperationError{std::string(kPlatformUploadRequired), result.error().code});
  }
  return core::outcomes::failed(result.error().code);
}

asio::awaitable<ApiResult<json::value>> run_toolbar_job_operation(ToolbarJobRequest request) {
  auto host = request.host;
  auto parts = host_parts(*host);
  auto const project_id = request.identity.project_id;
  // 1.
  auto access = co_await parts.workspaces.workspace_for_project(project_id);
  std::vector<protocol::Snapshot> workspaces;
  for (auto& snapshot : access.engine().list_workspaces()) {
    if (snapshot.project_id == project_id)
      workspaces.push_back(build_workspace_snapshot(clients_part(*host), std::move(snapshot)));
  }
  if (!parts.operations) co_return api_refusal("workspace_stopping");
  // 2.
  auto kind = "production." + request.name;
  auto caller = request.owner;
  std::optional<core::OperationContext> parent;
  if (request.scope && request.scope->cancellation) parent = request.scope;
  core::OperationBody body = [request](core::OperationContext context) {
    return supervise_toolbar_job(request, std::move(context));
  };
  std::vector<core::ResourceClaim> claims{core::ResourceClaim::feature(protocol::ResourceKind::compiler)};
  auto admission = parts.operations->begin(core::OperationScope{project_id}, std::move(claims), std::move(kind),
                                           std::move(caller), std::move(body), std::move(parent));
  access.release();
  if (!admission) {
    auto const& code = admission.error().code;
    co_return api_refusal(core::is_stopping_refusal(code) ? std::string(core::kWorkspaceStoppingCode) : code);
  }
  // 3.
  co_return job_admission_answer(*admission, workspaces);
}

// ---- events and upload ----

json::value progress_payload(int percent, std::string_view message) {
  return json::value(json::object{{"message", message}, {"percent", percent}});
}

ApiResult<void> emit_toolbar_event(DesktopClients& clients, std::string const& client_token,
                                   std::string const& view_id, std::string_view method, json::value payload) {
  // A built object: members in byte order, at every level.
  auto const data =
      platform::json::sorted(json::object{{"args", json::array{std::move(payload)}}, {"method", method}});
  for (std::string_view target : {"view", "toolbar"}) {
    auto pushed = clients.push_client_event(client_token, target, view_id, kToolbarEventName, data);
    if (!pushed) return api_refusal(pushed.error().code);
  }
  return {};
}

ApiResult<json::value> read_upload_receipt(json::value const& answer, core::ToolbarJob& job) {
  auto const* object = answer.if_object();
  auto const* uploaded = object != nullptr ? object->if_contains("uploaded") : nullptr;
  if (uploaded == nullptr || !uploaded->is_bool()) return api_refusal(kInvalidUploadReceipt);
  if (uploaded->get_bool()) return answer;
  auto const* rejection = object->if_contains("rejection");
  if (rejection == nullptr || !rejection->is_string() || blank(rejection->get_string())) {
    return api_refusal(kInvalidUploadReceipt);
  }
  job.upload_attempted = false;
  auto const* platform = object->if_contains("requiresPlatform");
  job.requires_platform = platform != nullptr && platform->is_bool() && platform->get_bool();
  return api_refusal(std::string_view(rejection->get_string()));
}

asio::awaitable<ApiResult<json::value>> upload_production(ToolbarJobRun const& run, json::object details) {
  // 1-2.
  if (run.job->cancel.is_cancelled()) co_return api_refusal("request_cancelled");
  run.job->upload_attempted = true;
  // 3. Main may take its whole view-command time.
  json::array args{json::value(toolbar_identity_json(run.identity)), json::value(std::move(details)),
                   json::value(run.view_id)};
  std::string op = "tool.upload";
  auto answer = co_await request_main_view(clients_part(*run.host), std::move(args), run.client_token, std::move(op));
  if (!answer) co_return answer;
  // 4.
  co_return read_upload_receipt(*answer, *run.job);
}

// ---- the toolbar build ----

std::uint64_t build_start_milliseconds() {
  // The file system takes its stamps from the coarse clock, which lags the
  // precise one by up to a tick: a start read from the precise clock could
  // come after the stamp of a manifest written just after it.
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 || now.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

std::chrono::nanoseconds file_clock_tick() {
  struct timespec tick {};
  if (::clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0 || (tick.tv_sec == 0 && tick.tv_nsec == 0)) {
    return std::chrono::milliseconds(10);
  }
  return std::chrono::seconds(tick.tv_sec) + std::chrono::nanoseconds(tick.tv_nsec);
}

bool manifest_is_fresh(std::uint64_t modified_ms, std::uint64_t started_at_ms, std::chrono::nanoseconds tick) {
  // Whole milliseconds, rounded up: both times were cut to milliseconds.
  auto const allowance = static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(tick).count());
  return modified_ms + allowance >= started_at_ms;
}

fsys::path toolbar_output_folder(fsys::path const& project_data, std::string_view scope_key) {
  return project_data / "toolbar" / platform::crypto::sha256_hex(scope_key);
}

std::optional<std::string> check_build_output(std::optional<fsys::path> const& data_root, std::string const& project_id,
                                              std::string const& scope_key, std::uint64_t started_at_ms) {
  std::error_code ec;
  // 16.
  auto data = core::project_data_directory(data_root, project_id);
  if (!data) return "production_output_forbidden";
  auto const d = fsys::canonical(*data, ec);
  if (ec) return "root_unavailable";
  // 17.
  auto const o = fsys::canonical(toolbar_output_folder(d, scope_key), ec);
  if (ec) return "production_output_missing";
  if (!core::path_is_within(d, o)) return "production_output_forbidden";
  // 18.
  auto const full = fsys::canonical(o / "full", ec);
  if (ec) return "production_output_missing";
  if (!core::path_is_within(o, full) || !fsys::is_directory(full, ec)) return "production_output_forbidden";
  // 19. A "split" that cannot be resolved is taken as absent.
  auto const split = fsys::canonical(o / "split", ec);
  if (!ec && (!core::path_is_within(o, split) || !fsys::is_directory(split, ec))) {
    return "production_output_forbidden";
  }
  // 20.
  auto manifest = o / "full" / "miniprogram" / "app-config.json";
  if (!fsys::is_regular_file(manifest, ec)) manifest = o / "full" / "miniprogram" / "app.json";
  // 21.
  struct stat own {};
  if (::lstat(manifest.c_str(), &own) != 0) return "production_manifest_missing";
  auto const canonical_manifest = fsys::canonical(manifest, ec);
  if (ec) return "production_manifest_invalid";
  // 22.
  if (!S_ISREG(own.st_mode) || !core::path_is_within(o, canonical_manifest)) return "production_manifest_forbidden";
  std::int64_t const modified_ms =
      static_cast<std::int64_t>(own.st_mtim.tv_sec) * 1000 + static_cast<std::int64_t>(own.st_mtim.tv_nsec) / 1'000'000;
  std::uint64_t const modified = modified_ms < 0 ? 0 : static_cast<std::uint64_t>(modified_ms);
  if (!manifest_is_fresh(modified, started_at_ms, file_clock_tick())) return "production_manifest_stale";
  // 23. Read whole within the cap, then parsed; the value is not kept.
  // The runtime writes it, and may leave a FIFO there: never a blocking open.
  auto const text = platform::fs::read_regular_file(canonical_manifest, kManifestCap);
  if (!text) return "production_manifest_invalid";
  boost::system::error_code parse_error;
  (void)json::parse(*text, parse_error);
  if (parse_error) return "production_manifest_invalid";
  return std::nullopt;
}

asio::awaitable<ApiResult<std::uint64_t>> run_toolbar_build(ToolbarJobRun const& run, bool minify) {
  auto parts = host_parts(*run.host);
  auto const& job = run.job;
  auto const& token = job->cancel;
  // 1.
  if (token.is_cancelled()) co_return api_refusal("request_cancelled");
  // 2. Before the runtime is asked to build, so that every file the build
  // writes is stamped at or after it.
  std::uint64_t const started_at = build_start_milliseconds();
  auto const deadline = parts.clock->now() + run.timings.deadline;
  // 3.
  auto refused =
      co_await check_view_command_target(clients_part(*run.host), run.client_token, run.view_id, run.identity);
  if (refused) co_return std::unexpected(std::move(*refused));
  // 4-5.
  job->build_started = true;
  std::string start_method = "production.start";
  json::array start_params{json::value(json::object{{"minify", minify}})};
  auto started = co_await build_call(run, std::move(start_method), std::move(start_params), run.timings.start_limit);
  if (!started) co_return std::unexpected(std::move(started.error()));
  // 6.
  if (auto error = answer_error(*started)) co_return api_refusal(*error);
  // 7.
  auto const read_id = production_build_id(*started);
  if (!read_id) co_return api_refusal("invalid_production_build_start");
  std::string const build_id = *read_id;
  // 8.
  {
    auto held = co_await job->build_id_lock.lock();
    job->build_id = build_id;
  }
  // 9.
  refused = co_await check_view_command_target(clients_part(*run.host), run.client_token, run.view_id, run.identity);
  if (refused) {
    auto code = co_await cancel_then(run, build_id, refused->code);
    co_return api_refusal(code);
  }
  // 10-15.
  while (true) {
    if (token.is_cancelled()) {
      auto code = co_await cancel_then(run, build_id, "request_cancelled");
      co_return api_refusal(code);
    }
    if (parts.clock->now() >= deadline) {
      auto code = co_await cancel_then(run, build_id, "production_build_timeout");
      co_return api_refusal(code);
    }
    co_await parts.clock->wait_for(run.timings.poll_period);
    std::optional<std::string> failure;
    std::optional<json::value> answer;
    if (auto before =
            co_await check_view_command_target(clients_part(*run.host), run.client_token, run.view_id, run.identity)) {
      failure = before->code;
    } else {
      std::string status_method = "production.status";
      json::array status_params{json::value(json::object{{"buildId", build_id}})};
      auto status =
          co_await build_call(run, std::move(status_method), std::move(status_params), run.timings.status_limit);
      if (!status) {
        failure = status.error().code;
      } else if (auto after = co_await check_view_command_target(clients_part(*run.host), run.client_token, run.view_id,
                                                                 run.identity)) {
        failure = after->code;
      } else if (auto error = answer_error(*status)) {
        failure = *error;
      } else {
        answer = std::move(*status);
      }
    }
    if (failure) {
      if (token.is_cancelled()) {
        auto code = co_await cancel_then(run, build_id, "request_cancelled");
        co_return api_refusal(code);
      }
      co_return api_refusal(*failure);
    }
    auto const read = read_production_status(*answer, build_id);
    if (!read) co_return api_refusal("invalid_production_build_status");
    if (read->state == "running") continue;
    if (read->state == "succeeded") break;
    if (read->state == "failed") co_return api_refusal(read->error.value_or("production_build_failed"));
    co_return api_refusal("invalid_production_build_status");
  }
  // 16-23. On the pool: the file system.
  OutputCheckJob check{parts.data_root, run.identity.project_id, protocol::execution_scope_key(run.identity),
                       started_at};
  auto const unusable = co_await run_on_pool_until(parts.blocking_pool, token, std::move(check));
  if (unusable && *unusable) co_return api_refusal(**unusable);
  // 24.
  if (!unusable || token.is_cancelled()) {
    auto code = co_await cancel_then(run, build_id, "request_cancelled");
    co_return api_refusal(code);
  }
  co_return started_at;
}

}  // namespace workspace::host
