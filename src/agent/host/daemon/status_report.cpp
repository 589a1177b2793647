#include "agent/host/daemon/status_report.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/value_from.hpp>

#include <algorithm>
#include <array>
#include <utility>

#include "agent/adapter/common/permission_catalog.hpp"
#include "agent/host/common/api_error.hpp"
#include "agent/host/hub/event_hub.hpp"
#include "agent/host/providers/model_catalogs.hpp"
#include "agent/host/runs/run_engine.hpp"
#include "agent/point/store/point_store.hpp"
#include "agent/point/records/session_settings.hpp"
#include "agent/point/records/sessions.hpp"
#include "platform/net/extract.hpp"

namespace agent::host {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace net = platform::net;
using protocol::Provider;

namespace {

constexpr std::string_view kNotInstalledStatus = "not_installed";

bj::value text_or_null(std::optional<std::string> const& text) {
  if (text) return bj::value(*text);
  return nullptr;
}

bj::object context_policy(Policy const& policy) {
  bj::object out;
  out["trigger_tokens"] = policy.trigger_tokens;
  out["target_summary_tokens"] = policy.target_summary_tokens;
  out["max_summary_tokens"] = policy.max_summary_tokens;
  out["recent_tokens"] = policy.recent_tokens;
  out["handoff_tokens"] = policy.handoff_tokens;
  return out;
}

bool is_enabled(std::span<Provider const> enabled, Provider provider) {
  return std::find(enabled.begin(), enabled.end(), provider) != enabled.end();
}

bool same_program(std::optional<adapter::ExecutableFingerprint> const& before,
                  std::optional<adapter::ExecutableFingerprint> const& now) {
  if (before.has_value() != now.has_value()) return false;
  if (!before) return true;
  return *before == *now;
}

asio::awaitable<void> run_refresh(std::shared_ptr<AgentHostState> state, RefreshPlan plan,
                                  platform::AsyncMutex::Guard permit) {
  co_await refresh_providers(std::move(state), std::move(plan.targets), std::move(plan.missing), std::move(permit));
}

//! The explicit detection in a task of its own: it keeps the permit until
//! its last publication, so a client that goes away cannot leave the
//! detecting flag set.
asio::awaitable<void> run_explicit_detection(std::shared_ptr<AgentHostState> state, platform::AsyncMutex::Guard permit,
                                             std::shared_ptr<platform::Latch> done) {
  co_await detect_providers(state, true);
  if (state->model_catalogs) state->model_catalogs->clear();
  permit.release();
  done->set();
}

}  // namespace

bool is_steering_provider(std::string_view provider_id) {
  return provider_id == "codex" || provider_id == "claude_code" || provider_id == "agy" || provider_id == "opencode";
}

bool is_timeout_failure(std::string_view text) {
  auto const code = text.substr(0, text.find(": "));
  return code == "detect_timeout" || code == "help_timeout" || code == "timeout" || code == "cli_timeout";
}

RefreshProbe host_refresh_probe(AgentHostState const& state) {
  RefreshProbe probe;
  probe.resolve = [&state](Provider provider) { return resolve_enabled_provider(state, provider); };
  probe.cached = [](Provider provider, std::string const& program) {
    return adapter::cached_detection(provider, program).has_value();
  };
  probe.fingerprint = [](std::string const& program) { return adapter::executable_fingerprint(program); };
  probe.now = std::chrono::steady_clock::now();
  return probe;
}

RefreshPlan needs_refresh(adapter::ProviderDetectionState const& snapshot, std::span<Provider const> enabled,
                          RefreshProbe const& probe) {
  RefreshPlan plan;
  for (auto provider : protocol::kProviders) {
    if (!is_enabled(enabled, provider)) continue;
    std::string const id(protocol::provider_id(provider));
    bool const present = std::any_of(snapshot.entries.begin(), snapshot.entries.end(),
                                     [&](adapter::CliDetection const& entry) { return entry.provider == provider; });
    auto const program = probe.resolve(provider);
    auto const text = snapshot.failure_texts.find(id);
    if (!program) {
      bool const known_missing = text != snapshot.failure_texts.end() && text->second == kNotInstalledStatus;
      if (present || !known_missing) plan.missing.push_back(provider);
      continue;
    }
    if (present) {
      if (!probe.cached(provider, *program)) plan.targets.push_back({provider, *program});
      continue;
    }
    auto const record = snapshot.failure_records.find(id);
    if (record == snapshot.failure_records.end() || !same_program(record->second.fingerprint, probe.fingerprint(*program))) {
      plan.targets.push_back({provider, *program});
      continue;
    }
    if (text == snapshot.failure_texts.end() || !is_timeout_failure(text->second)) continue;
    auto const waited = std::chrono::duration_cast<std::chrono::seconds>(probe.now - record->second.at);
    if (waited >= kTimeoutRetryAfter) plan.targets.push_back({provider, *program});
  }
  return plan;
}

bool start_provider_refresh(asio::any_io_executor executor, std::shared_ptr<AgentHostState> state, RefreshPlan plan) {
  // A stopping host starts no probe it would have to wait for.
  if (plan.empty() || state->stop_watch->is_set()) return false;
  auto permit = state->detection_permit.try_lock();
  if (!permit) return false;
  asio::co_spawn(executor, run_refresh(std::move(state), std::move(plan), std::move(*permit)), asio::detached);
  return true;
}

StatusReaders store_status_readers(std::shared_ptr<AgentHostState> state, platform::BlockingPool& pool) {
  StatusReaders readers;
  readers.run_record = [state, pool = &pool](std::string run_id) {
    return [](std::shared_ptr<AgentHostState> state, platform::BlockingPool* pool,
              std::string run_id) -> asio::awaitable<std::optional<RunRecordView>> {
      auto store = state->store;
      if (!store) co_return std::nullopt;
      // The run's own provider and status: a run still starting has no
      // provider binding yet.
      std::function<platform::Result<point::RunRecord>()> read = [store, id = std::move(run_id)] {
        return point::load_run(*store, id);
      };
      auto result = co_await pool->run(std::move(read));
      if (!result) {
        // The report degrades the item; the cause still gets one line.
        if (state->notice) state->notice("status_run_read_failed error=" + result.error().code);
        co_return std::nullopt;
      }
      co_return RunRecordView{std::move(result->status), std::move(result->provider)};
    }(state, pool, std::move(run_id));
  };
  readers.session_provider = [state, pool = &pool](std::string session_id) {
    return [](std::shared_ptr<AgentHostState> state, platform::BlockingPool* pool,
              std::string session_id) -> asio::awaitable<std::optional<std::string>> {
      auto store = state->store;
      if (!store) co_return std::nullopt;
      std::function<platform::Result<point::Session>()> read = [store, id = session_id]() {
        return point::load_session_record(*store, id);
      };
      auto session = co_await pool->run(std::move(read));
      if (!session) {
        if (session.error().code != "session_not_found" && state->notice) {
          state->notice("status_session_read_failed session=" + session_id + " error=" + session.error().code);
        }
        co_return std::nullopt;
      }
      co_return session->provider;
    }(state, pool, std::move(session_id));
  };
  return readers;
}

asio::awaitable<bj::array> active_run_items(std::vector<LiveRunEntry> live_runs,
                                              std::set<std::string, std::less<>> unfinished, StatusReaders readers) {
  bj::array items;
  for (auto const& run : live_runs) {
    if (!unfinished.contains(run.run_id)) continue;
    std::optional<RunRecordView> record;
    if (readers.run_record) record = co_await readers.run_record(run.run_id);
    bool const steering =
        record && is_steering_provider(record->provider) && !run.cancel_requested && !run.delivery_held;
    bj::object item;
    item["run_id"] = run.run_id;
    item["session_id"] = run.session_id;
    item["projectId"] = text_or_null(run.workspace_id);
    item["steering_available"] = steering;
    item["status"] = record ? record->status : std::string("running");
    item["pending_approval"] = run.pending_approval;
    item["pending_question"] = run.pending_question;
    items.push_back(std::move(item));
  }
  co_return items;
}

asio::awaitable<bj::object> build_host_status(std::shared_ptr<AgentHostState> state, StatusReaders readers,
                                                std::function<RefreshProbe(AgentHostState const&)> refresh) {
  // 1-2. Detection snapshot, then the refresh decision when nothing detects.
  adapter::ProviderDetectionState snapshot;
  {
    auto hold = co_await state->provider_detection_lock.lock();
    snapshot = state->provider_detection;
  }
  if (!snapshot.detecting) {
    auto const probe = refresh ? refresh(*state) : host_refresh_probe(*state);
    auto plan = needs_refresh(snapshot, state->config.enabled_providers, probe);
    if (!plan.empty()) {
      auto executor = co_await asio::this_coro::executor;
      start_provider_refresh(executor, state, std::move(plan));
    }
  }

  // 3. Registry snapshot.
  std::vector<LiveRunEntry> live_runs;
  std::set<std::string, std::less<>> unfinished;
  bj::array blocked_scopes;
  bool stopping = false;
  bool storage_failed = false;
  {
    auto hold = co_await state->gate_state.mutex.lock();
    auto const& gates = state->gate_state;
    live_runs = gates.live_runs;
    unfinished = gates.unfinished_runs;
    for (auto const& [key, scope] : gates.blocked_scopes) {
      bj::object row;
      row["key"] = key;
      row["projectId"] = text_or_null(scope.workspace_id);
      row["session_id"] = scope.session_id;
      row["run_id"] = scope.run_id;
      blocked_scopes.push_back(std::move(row));
    }
    stopping = gates.stopping;
    storage_failed = gates.storage_failed;
  }
  // The cancellation and the open requests are read from the runs
  // themselves, after the registry's lock.
  for (auto& run : live_runs) {
    if (!run.live) continue;
    run.cancel_requested = run.live->cancel->is_set();
    run.pending_approval = !run.live->log_view.pending_approvals.empty();
    run.pending_question = !run.live->log_view.pending_questions.empty();
  }

  // 4-5. Active runs.
  auto items = co_await active_run_items(live_runs, unfinished, readers);
  bj::array sessions;
  bj::array workspaces;
  for (auto const& value : items) {
    auto const& item = value.as_object();
    sessions.push_back(item.at("session_id"));
    if (!item.at("projectId").is_null()) workspaces.push_back(item.at("projectId"));
  }
  bj::value active_run = nullptr;
  bj::value active_session = nullptr;
  bj::value active_project = nullptr;
  if (!items.empty()) {
    auto const& first = items.front().as_object();
    active_run = first.at("run_id");
    active_session = first.at("session_id");
    active_project = first.at("projectId");
  }

  // 6. Top-level steering: the session's provider and the first run's state.
  bool steering = false;
  if (!items.empty() && readers.session_provider) {
    auto provider = co_await readers.session_provider(std::string(active_session.as_string()));
    if (provider && is_steering_provider(*provider)) {
      std::string_view const run_id = active_run.as_string();
      steering = std::any_of(live_runs.begin(), live_runs.end(), [&](LiveRunEntry const& run) {
        return run.run_id == run_id && !run.cancel_requested && !run.delivery_held;
      });
    }
  }

  // 7. Providers, read again: a refresh may have finished meanwhile.
  bj::array providers;
  bj::object provider_errors;
  bj::value first_provider = nullptr;
  bool detecting = false;
  {
    auto hold = co_await state->provider_detection_lock.lock();
    auto const& detection = state->provider_detection;
    for (auto const& entry : detection.entries) providers.push_back(adapter::provider_status(entry));
    if (!detection.entries.empty()) first_provider = protocol::provider_id(detection.entries.front().provider);
    for (auto const& [id, text] : detection.failure_texts) provider_errors[id] = text;
    detecting = detection.detecting;
  }

  // 8. Compaction states.
  bj::object compactions;
  {
    auto hold = co_await state->summary_worker.mutex.lock();
    compactions = state->summary_worker.compactions;
  }

  // 9. The rest.
  auto const& config = state->config;
  bj::object status;
  status["context_compactions"] = std::move(compactions);
  status["context_policy"] = context_policy(config.summary.policy);
  status["summary_provider"] = config.summary.provider ? bj::value(protocol::provider_id(*config.summary.provider))
                                                       : bj::value(nullptr);
  status["instance_id"] = state->instance_id;
  status["cwd"] = config.cwd;
  status["projectId"] = text_or_null(config.project_id);
  status["managed_workspaces"] = state->managed_workspaces;
  status["active_run_id"] = active_run;
  status["active_session_id"] = active_session;
  status["activeProjectId"] = active_project;
  status["active_runs"] = std::move(items);
  status["active_sessions"] = std::move(sessions);
  status["active_workspaces"] = std::move(workspaces);
  status["steering_available"] = steering;
  status["blocked"] = !blocked_scopes.empty();
  status["blocked_scopes"] = std::move(blocked_scopes);
  status["stream_active"] = state->event_hub ? state->event_hub->active_streams() : 0;
  status["stream_limit"] = state->event_hub ? state->event_hub->stream_limit() : kEventStreamLimit;
  status["stopping"] = stopping;
  status["storage"] = "sqlite";
  status["database_path"] = state->store ? (state->store->paths.agent_dir / "db" / "agent.sqlite").string() : "";
  status["restored_from_backup"] = state->store ? state->store->restored_from_backup : false;
  status["storage_error"] = storage_failed;
  status["provider"] = first_provider;
  status["providers"] = std::move(providers);
  status["provider_errors"] = std::move(provider_errors);
  status["providers_detecting"] = detecting;
  status["provider_registry"] = protocol::provider_registry(config.enabled_providers);
  status["default_provider"] = first_provider;
  status["sandbox"] = "per-session";
  co_return status;
}

net::Handler status_handler(std::shared_ptr<AgentHostState> state, StatusReaders readers) {
  return [state = std::move(state), readers = std::move(readers)](net::Request&) {
    return [](std::shared_ptr<AgentHostState> state, StatusReaders readers) -> asio::awaitable<net::Response> {
      auto status = co_await build_host_status(state, std::move(readers));
      co_return net::json_response(200, bj::value(std::move(status)));
    }(state, readers);
  };
}

namespace {

asio::awaitable<net::Response> detect_route(std::shared_ptr<AgentHostState> state, StatusReaders readers) {
  auto permit = state->detection_permit.try_lock();
  if (!permit) co_return into_response(HostApiError{409, "providers_detecting", std::nullopt});
  bool detecting = false;
  {
    auto hold = co_await state->provider_detection_lock.lock();
    detecting = state->provider_detection.detecting;
  }
  if (detecting) co_return into_response(HostApiError{409, "providers_detecting", std::nullopt});
  bool busy = false;
  {
    auto hold = co_await state->gate_state.mutex.lock();
    busy = registry_busy(state->gate_state);
  }
  if (busy) co_return into_response(HostApiError{409, "host_not_idle", std::nullopt});

  auto done = std::make_shared<platform::Latch>();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_explicit_detection(state, std::move(*permit), done), asio::detached);
  co_await done->wait();
  auto status = co_await build_host_status(state, std::move(readers));
  co_return net::json_response(200, bj::value(std::move(status)));
}

}  // namespace

net::Handler detect_providers_handler(std::shared_ptr<AgentHostState> state, StatusReaders readers) {
  return [state = std::move(state), readers = std::move(readers)](net::Request&) {
    return detect_route(state, readers);
  };
}

}  // namespace agent::host
