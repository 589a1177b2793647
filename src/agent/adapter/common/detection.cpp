#include "agent/adapter/common/detection.hpp"


#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace agent::adapter {

namespace asio = boost::asio;
using protocol::AdapterError;
using protocol::AdapterResult;
using protocol::Provider;

namespace {

constexpr std::size_t kDisplayBound = 2048;

//! One line: every control character (CR and LF included) becomes a space.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    auto const byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = ' ';
  }
  return out;
}

}  // namespace

DetectionWords detection_words(Provider provider) {
  switch (provider) {
    case Provider::codex: return {"unknown", "command_and_file_events", "native_thread"};
    case Provider::claude_code: return {"unknown", "native_policy_host_approval", "native_session"};
    case Provider::agy: return {"unknown", "native_auto_proceed_no_host_approval", "native_conversation"};
    case Provider::trae:
    case Provider::opencode:
    case Provider::workbuddy: return {"unknown", "native_policy_no_host_approval", "native_session"};
  }
  return {"unknown", "native_policy_no_host_approval", "native_session"};
}

asio::awaitable<AdapterResult<CliDetection>> detect_provider(Provider provider, std::string program, std::string cwd,
                                                             bool use_cache, ProbeOptions options,
                                                             CancelReceiver cancel) {
  using Result = AdapterResult<CliDetection>;
  if (!is_absolute_path_text(program) || !is_absolute_directory(cwd)) {
    co_return Result(protocol::adapter_failure("absolute_paths_required", "prepare"));
  }
  if (use_cache) {
    if (auto cached = cached_detection(provider, program)) co_return Result(std::move(*cached));
  }
  Result result = protocol::adapter_failure("invalid_provider", "detect");
  auto const words = detection_words(provider);
  switch (provider) {
    case Provider::codex:
    case Provider::agy: {
      auto version = co_await detect_cli_version(provider, program, cwd, cancel, options);
      if (!version) {
        result = std::unexpected(std::move(version.error()));
        break;
      }
      CliDetection detection;
      detection.provider = provider;
      detection.verified_version = protocol::is_tested_version(provider, *version);
      detection.version = std::move(*version);
      detection.authentication = words.authentication;
      detection.tools = words.tools;
      detection.resume = words.resume;
      result = std::move(detection);
      break;
    }
    case Provider::claude_code: {
      auto summary = co_await detect_claude_summary(program, cwd, cancel, false, options);
      if (summary) {
        summary->tools = words.tools;
        summary->resume = words.resume;
      }
      result = std::move(summary);
      break;
    }
    case Provider::trae:
    case Provider::opencode:
    case Provider::workbuddy: result = co_await detect_cli_summary(provider, program, cwd, cancel, options); break;
  }
  if (result) store_cached_detection(provider, program, *result);
  co_return result;
}

std::string adapter_error_display(AdapterError const& error) {
  std::string text = error.code + ": " + error.phase;
  auto add = [&](std::string_view name, std::optional<std::string> const& value) {
    if (!value) return;
    text += ' ';
    text += name;
    text += '=';
    text += *value;
  };
  add("native_code", error.native_code);
  add("native_method", error.native_method);
  add("native_message", error.native_message);
  text = one_line(text);
  if (text.size() > kDisplayBound) {
    std::size_t cut = kDisplayBound;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text;
}

std::uint64_t elapsed_milliseconds(std::chrono::steady_clock::duration elapsed) {
  auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  auto const nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(seconds.count()) * 1000u + static_cast<std::uint64_t>(nanos.count()) / 1'000'000u;
}

std::string detection_log_line(std::string_view label, std::string_view provider_id,
                               std::optional<std::string_view> program, std::uint64_t elapsed_ms,
                               std::variant<DetectionOk, DetectionFailed> const& outcome) {
  std::string path = "-";
  std::string canonical = "-";
  if (program) {
    path = one_line(platform::utf8_lossy(*program));
    std::error_code ec;
    auto resolved = std::filesystem::canonical(std::filesystem::path(std::string(*program)), ec);
    if (!ec) canonical = one_line(platform::utf8_lossy(resolved.string()));
  }
  std::string line(label);
  line += " provider=";
  line += provider_id;
  line += " path=" + path + " canonical=" + canonical + " elapsed_ms=" + std::to_string(elapsed_ms);
  if (auto const* ok = std::get_if<DetectionOk>(&outcome)) {
    line += " status=ok version=" + one_line(ok->version);
  } else {
    line += " status=error error=" + one_line(std::get<DetectionFailed>(outcome).text);
  }
  line += '\n';
  return line;
}

void log_provider_detection(std::string_view label, std::string_view provider_id,
                            std::optional<std::string_view> program, std::uint64_t elapsed_ms,
                            std::variant<DetectionOk, DetectionFailed> const& outcome) {
  platform::log_text(detection_log_line(label, provider_id, program, elapsed_ms, outcome));
}

asio::awaitable<std::optional<ProviderDetectionReport>> run_provider_detection_task(ProviderDetectionInput input) {
  auto const provider = protocol::parse_provider(input.provider_id);
  if (!provider) co_return std::nullopt;
  auto const started = std::chrono::steady_clock::now();
  auto fingerprint = executable_fingerprint(input.program);
  if (input.force) {
    std::string const canonical = canonical_or_given(input.program);
    forget_cached_detection(*provider, canonical);
    forget_cached_help(*provider, input.program);
  }
  auto result = co_await detect_provider(*provider, input.program, input.cwd, !input.force, input.probe, input.cancel);
  ProviderDetectionReport report{std::move(fingerprint),
                                 elapsed_milliseconds(std::chrono::steady_clock::now() - started),
                                 std::move(input.provider_id),
                                 std::move(input.program),
                                 *provider,
                                 std::move(result)};
  co_return std::optional<ProviderDetectionReport>(std::move(report));
}

std::set<std::string> merge_refresh_results(ProviderDetectionState& state, std::vector<RefreshFailure> const& failures,
                                            std::vector<CliDetection> const& successes) {
  std::set<std::string> changed;
  for (auto const& failure : failures) {
    std::string const id(protocol::provider_id(failure.provider));
    auto const removed =
        std::erase_if(state.entries, [&](CliDetection const& entry) { return entry.provider == failure.provider; });
    if (removed > 0) changed.insert(id);
    auto text = state.failure_texts.find(id);
    if (text == state.failure_texts.end() || text->second != failure.text) {
      state.failure_texts[id] = failure.text;
      changed.insert(id);
    }
    state.failure_records[id] = DetectionFailure{failure.fingerprint, failure.at};
  }
  for (auto const& success : successes) {
    std::string const id(protocol::provider_id(success.provider));
    if (state.failure_texts.erase(id) > 0) changed.insert(id);
    state.failure_records.erase(id);
    auto existing = std::find_if(state.entries.begin(), state.entries.end(),
                                 [&](CliDetection const& entry) { return entry.provider == success.provider; });
    if (existing != state.entries.end()) {
      if (existing->version != success.version || existing->verified_version != success.verified_version) {
        changed.insert(id);
      }
      *existing = success;
    } else {
      state.entries.push_back(success);
      changed.insert(id);
    }
  }
  std::stable_sort(state.entries.begin(), state.entries.end(),
                   [](CliDetection const& a, CliDetection const& b) { return a.provider < b.provider; });
  return changed;
}

}  // namespace agent::adapter
