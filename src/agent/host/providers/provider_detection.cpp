#include "agent/host/providers/provider_detection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <deque>

#include "agent/adapter/common/cli_probe.hpp"
#include "platform/race.hpp"

namespace agent::host {

namespace asio = boost::asio;
using adapter::CliDetection;
using adapter::DetectionFailed;
using adapter::DetectionOk;
using protocol::Provider;

namespace {

constexpr std::string_view kDetectLabel = "provider_detect";
constexpr std::string_view kRefreshLabel = "provider_refresh";
constexpr std::string_view kNotInstalled = "not_installed";

bool is_enabled(AgentHostState const& state, Provider provider) {
  auto const& enabled = state.config.enabled_providers;
  return std::find(enabled.begin(), enabled.end(), provider) != enabled.end();
}

//! Reports of the parallel probes, in the order they finish.
struct ReportQueue {
  std::deque<adapter::ProviderDetectionReport> ready;
  std::size_t pending = 0;
  platform::WakeAllNotifier wake;
};

asio::awaitable<void> run_one_detection(std::shared_ptr<ReportQueue> queue, adapter::ProviderDetectionInput input) {
  auto report = co_await adapter::run_provider_detection_task(std::move(input));
  if (report) queue->ready.push_back(std::move(*report));
  --queue->pending;
  queue->wake.notify_all();
}

asio::awaitable<void> wait_for_stop(adapter::CancelReceiver stop) { co_await stop->wait(); }

//! Passes the host's stop on to the probes of one detection; ends with
//! the detection (whose end cancels `probes` too).
asio::awaitable<void> forward_stop(adapter::CancelReceiver stop, adapter::CancelReceiver probes) {
  auto stopped = wait_for_stop(stop);
  auto finished = wait_for_stop(probes);
  (void)co_await platform::race(std::move(stopped), std::move(finished));
  probes->cancel();
}

//! Cancels the probes when the detection ends or is dropped. A probe told to
//! stop still stops its own child before it reports, and it reports into a
//! queue it shares, so it never needs the dropped detection.
struct CancelProbesAtEnd {
  adapter::CancelReceiver probes;
  ~CancelProbesAtEnd() { probes->cancel(); }
};

adapter::RefreshFailure not_installed(Provider provider) {
  return adapter::RefreshFailure{std::nullopt, std::string(kNotInstalled), provider, std::chrono::steady_clock::now()};
}

}  // namespace

std::optional<std::string> resolve_enabled_provider(AgentHostState const& state, Provider provider) {
  if (!is_enabled(state, provider)) return std::nullopt;
  auto const configured = state.config.provider_paths.find(std::string(protocol::provider_id(provider)));
  if (configured != state.config.provider_paths.end()) return configured->second;
  return adapter::find_on_path(protocol::executable_name(provider));
}

asio::awaitable<void> detect_providers(std::shared_ptr<AgentHostState> state, bool force) {
  struct Candidate {
    Provider provider;
    std::string program;
  };
  std::vector<Candidate> candidates;
  std::vector<Provider> enabled;
  for (auto provider : protocol::kProviders) {
    if (!is_enabled(*state, provider)) continue;
    enabled.push_back(provider);
    if (auto program = resolve_enabled_provider(*state, provider)) candidates.push_back({provider, std::move(*program)});
  }
  {
    auto hold = co_await state->provider_detection_lock.lock();
    state->provider_detection.detecting = true;
  }

  adapter::ProviderDetectionState fresh;
  auto add_not_installed = [&]() {
    for (auto provider : enabled) {
      bool const candidate = std::any_of(candidates.begin(), candidates.end(),
                                         [&](Candidate const& c) { return c.provider == provider; });
      if (candidate) continue;
      std::string const id(protocol::provider_id(provider));
      adapter::log_provider_detection(kDetectLabel, id, std::nullopt, 0, DetectionFailed{std::string(kNotInstalled)});
      fresh.failure_texts[id] = std::string(kNotInstalled);
      fresh.failure_records[id] = adapter::DetectionFailure{std::nullopt, std::chrono::steady_clock::now()};
    }
  };

  if (candidates.empty()) {
    add_not_installed();
    auto hold = co_await state->provider_detection_lock.lock();
    fresh.detecting = false;
    state->provider_detection = std::move(fresh);
    hold.release();
    state->detection_changed.notify_all();
    co_return;
  }

  auto executor = co_await asio::this_coro::executor;
  auto queue = std::make_shared<ReportQueue>();
  auto const stop = state->stop_watch;
  auto probes_cancel = std::make_shared<adapter::CancelWatch>();
  if (stop->is_set()) probes_cancel->cancel();
  CancelProbesAtEnd cancel_at_end{probes_cancel};
  asio::co_spawn(executor, forward_stop(stop, probes_cancel), asio::detached);
  for (auto const& candidate : candidates) {
    adapter::ProviderDetectionInput input;
    input.provider_id = std::string(protocol::provider_id(candidate.provider));
    input.program = candidate.program;
    input.cwd = state->config.cwd;
    input.force = force;
    input.probe = state->probe_options;
    input.cancel = probes_cancel;
    ++queue->pending;
    asio::co_spawn(executor, run_one_detection(queue, std::move(input)), asio::detached);
  }

  // Every probe is waited for, also after a stop, so that none is left
  // running when the host goes.
  std::vector<CliDetection> kept;
  while (queue->pending > 0 || !queue->ready.empty()) {
    if (queue->ready.empty()) {
      co_await queue->wake.wait();
      continue;
    }
    auto report = std::move(queue->ready.front());
    queue->ready.pop_front();
    // A stopped host publishes nothing more; the probes' "cancelled" are no news.
    if (stop->is_set()) continue;
    if (report.result) {
      adapter::log_provider_detection(kDetectLabel, report.provider_id, report.program, report.elapsed_ms,
                                      DetectionOk{report.result->version});
      kept.push_back(std::move(*report.result));
    } else {
      std::string const text = adapter::adapter_error_display(report.result.error());
      adapter::log_provider_detection(kDetectLabel, report.provider_id, report.program, report.elapsed_ms,
                                      DetectionFailed{text});
      fresh.failure_texts[report.provider_id] = text;
      fresh.failure_records[report.provider_id] =
          adapter::DetectionFailure{report.fingerprint, std::chrono::steady_clock::now()};
    }
    bool const finished = queue->pending == 0 && queue->ready.empty();
    if (finished) add_not_installed();
    std::stable_sort(kept.begin(), kept.end(),
                     [](CliDetection const& a, CliDetection const& b) { return a.provider < b.provider; });
    auto hold = co_await state->provider_detection_lock.lock();
    state->provider_detection.entries = kept;
    state->provider_detection.failure_texts = fresh.failure_texts;
    state->provider_detection.failure_records = fresh.failure_records;
    state->provider_detection.detecting = !finished;
    hold.release();
    state->detection_changed.notify_all();
  }
  if (stop->is_set()) {
    // Stopped half-way: the flag must not stay set.
    auto hold = co_await state->provider_detection_lock.lock();
    state->provider_detection.detecting = false;
  }
}

asio::awaitable<void> provider_detection_task(std::shared_ptr<AgentHostState> state) {
  auto stop = state->stop_watch;
  if (stop->is_set()) co_return;
  auto locking = state->detection_permit.lock();
  std::optional<decltype(locking)::value_type> taken;
  auto permit_wait = platform::result_into(std::move(locking), taken);
  auto stopped = wait_for_stop(stop);
  auto const first = co_await platform::race(std::move(permit_wait), std::move(stopped));
  if (first != 0) co_return;
  auto permit = std::move(*taken);
  // The detection follows the stop itself and returns once its probes have
  // stopped their children.
  co_await detect_providers(state, false);
}

asio::awaitable<void> refresh_providers(std::shared_ptr<AgentHostState> state, std::vector<RefreshTarget> targets,
                                        std::vector<Provider> missing, platform::AsyncMutex::Guard permit,
                                        DetectFunction detect) {
  auto const stop = state->stop_watch;
  if (!detect) {
    // The host's stop cancels the probe in flight.
    detect = [stop](Provider provider, std::string program, std::string cwd) {
      return adapter::detect_provider(provider, std::move(program), std::move(cwd), true, adapter::ProbeOptions{},
                                      stop);
    };
  }
  std::string const cwd = state->config.cwd;
  std::vector<adapter::RefreshFailure> failures;
  std::vector<CliDetection> successes;
  for (auto& target : targets) {
    if (stop->is_set()) co_return;
    auto const started = std::chrono::steady_clock::now();
    auto fingerprint = adapter::executable_fingerprint(target.program);
    auto result = co_await detect(target.provider, target.program, cwd);
    // A stopped host merges nothing: a cancelled probe is no news.
    if (stop->is_set()) co_return;
    auto const elapsed = adapter::elapsed_milliseconds(std::chrono::steady_clock::now() - started);
    std::string const id(protocol::provider_id(target.provider));
    if (result) {
      adapter::log_provider_detection(kRefreshLabel, id, target.program, elapsed, DetectionOk{result->version});
      successes.push_back(std::move(*result));
    } else {
      std::string text = adapter::adapter_error_display(result.error());
      adapter::log_provider_detection(kRefreshLabel, id, target.program, elapsed, DetectionFailed{text});
      failures.push_back({std::move(fingerprint), std::move(text), target.provider, std::chrono::steady_clock::now()});
    }
  }
  for (auto provider : missing) {
    adapter::log_provider_detection(kRefreshLabel, protocol::provider_id(provider), std::nullopt, 0,
                                    DetectionFailed{std::string(kNotInstalled)});
    failures.push_back(not_installed(provider));
  }
  if (failures.empty() && successes.empty()) co_return;
  std::set<std::string> changed;
  {
    auto hold = co_await state->provider_detection_lock.lock();
    changed = adapter::merge_refresh_results(state->provider_detection, failures, successes);
  }
  if (!changed.empty()) {
    if (state->drop_model_catalogs) state->drop_model_catalogs(changed);
    state->detection_changed.notify_all();
  }
  permit.release();
}

}  // namespace agent::host
