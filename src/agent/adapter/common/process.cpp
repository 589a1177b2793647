#include "agent/adapter/common/process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "platform/utf8.hpp"

extern char** environ;

namespace agent::adapter {

namespace process = platform::process;
using protocol::AdapterError;
using protocol::AdapterResult;

namespace {

constexpr std::string_view kUnixSocketVariable = "ANTHROPIC_UNIX_SOCKET";
constexpr std::string_view kHostAuthVariable = "CLAUDE_CODE_HOST_AUTH_ENV_VAR";
constexpr std::string_view kManagedVariable = "CLAUDE_CODE_PROVIDER_MANAGED_BY_HOST";

std::span<char const* const> daemon_environment() {
  std::size_t count = 0;
  while (environ[count] != nullptr) ++count;
  return {const_cast<char const* const*>(environ), count};
}

//! The value the request sets for `name` (the last pair wins), else the
//! daemon's own value.
std::optional<std::string> effective_value(process::Environment const& env, std::span<char const* const> base,
                                           std::string_view name) {
  for (auto it = env.set.rbegin(); it != env.set.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  for (char const* entry : base) {
    if (entry == nullptr) continue;
    std::string_view const text(entry);
    auto const equals = text.find('=');
    if (equals == std::string_view::npos || text.substr(0, equals) != name) continue;
    return std::string(text.substr(equals + 1));
  }
  return std::nullopt;
}

bool holds_desktop_marker(std::string_view path) {
  std::string folded(path);
  for (char& c : folded) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded.find("/claude.app/") != std::string::npos ||
         folded.find("/claude-3p/claude-code/") != std::string::npos ||
         folded.find("/claude/claude-code/") != std::string::npos;
}

AdapterError spawn_failed() {
  AdapterError error;
  error.code = "spawn_failed";
  error.phase = "spawn";
  return error;
}

}  // namespace

bool is_claude_desktop_executable(std::string_view path) {
  if (holds_desktop_marker(path)) return true;
  std::error_code ec;
  auto const canonical = std::filesystem::canonical(std::filesystem::path(std::string(path)), ec);
  if (ec) return false;
  return holds_desktop_marker(canonical.string());
}

process::Environment provider_environment(SpawnRequest const& request, std::span<char const* const> base) {
  process::Environment env;
  env.inherit = true;
  env.remove.clear();
  for (auto const& [name, value] : request.extra_env) {
    if (name.empty()) break;
    env.set.emplace_back(name, value);
  }
  if (request.claude_rules) {
    auto const auth = effective_value(env, base, kHostAuthVariable);
    auto const managed_value = effective_value(env, base, kManagedVariable);
    bool const managed = managed_value && (*managed_value == "1" || *managed_value == "true");
    if (managed || (auth && !auth->empty())) {
      if (auth && std::find(kClaudeCredentialVariables.begin(), kClaudeCredentialVariables.end(), *auth) !=
                      kClaudeCredentialVariables.end()) {
        env.remove_last.emplace_back(*auth);
      }
      env.remove_last.emplace_back(kUnixSocketVariable);
    }
    for (auto name : kClaudeHostVariables) env.remove_last.emplace_back(name);
  }
  if (request.set_pwd) env.set.emplace_back("PWD", request.cwd);
  // Last of all, so that no pair can bring a daemon token back.
  for (auto name : process::kTokenVariables) env.remove_last.emplace_back(name);
  return env;
}

AdapterResult<ProviderProcess> spawn_provider_child(asio::any_io_executor executor, SpawnRequest const& request) {
  process::SpawnOptions options;
  options.program = request.program;
  options.args = request.args;
  options.search_path = false;
  options.working_directory = request.cwd;
  options.environment = provider_environment(request, daemon_environment());
  options.stdin_mode = process::Stdio::pipe;
  options.stdout_mode = process::Stdio::pipe;
  options.stderr_mode = process::Stdio::pipe;
  options.kill_on_drop = true;
  options.reap_on_executor = true;
  auto child = process::spawn(executor, options);
  if (!child) return std::unexpected(spawn_failed());
  if (child->pid() <= 0) {
    // Cannot happen: a started child has its pid; the drop kills whatever there is.
    return protocol::adapter_failure("missing_pid", "spawn");
  }
  ProviderProcess out{std::move(*child), std::nullopt, std::nullopt, std::nullopt};
  if (auto in = out.child.take_stdin()) out.stdin_pipe.emplace(std::move(*in));
  if (auto stdout_end = out.child.take_stdout()) out.stdout_pipe.emplace(std::move(*stdout_end));
  if (auto err = out.child.take_stderr()) out.stderr_pipe.emplace(std::move(*err));
  return out;
}

AdapterResult<ProviderProcess> spawn_claude_child(asio::any_io_executor executor, std::string program,
                                                  std::string cwd, std::vector<std::string> args) {
  if (is_claude_desktop_executable(program)) {
    return protocol::adapter_failure("claude_desktop_executable_not_supported", "prepare");
  }
  SpawnRequest request;
  request.program = std::move(program);
  request.cwd = std::move(cwd);
  request.args = std::move(args);
  request.claude_rules = true;
  return spawn_provider_child(std::move(executor), request);
}

AdapterResult<ProviderProcess> spawn_plain_child(asio::any_io_executor executor, std::string program,
                                                 std::string cwd, std::vector<std::string> args) {
  SpawnRequest request;
  request.program = std::move(program);
  request.cwd = std::move(cwd);
  request.args = std::move(args);
  return spawn_provider_child(std::move(executor), request);
}

AdapterResult<ProviderProcess> spawn_for_provider(asio::any_io_executor executor, protocol::Provider provider,
                                                  std::string program, std::string cwd,
                                                  std::vector<std::string> args) {
  if (provider == protocol::Provider::claude_code) {
    return spawn_claude_child(std::move(executor), std::move(program), std::move(cwd), std::move(args));
  }
  return spawn_plain_child(std::move(executor), std::move(program), std::move(cwd), std::move(args));
}

asio::awaitable<process::TerminationRecord> terminate_process_group(ProviderProcess& process,
                                                                    process::TerminateOptions options) {
  co_return co_await process.child.terminate_group(options);
}

protocol::AdapterError with_unconfirmed_stop(protocol::AdapterError error, pid_t pid,
                                             process::TerminationRecord const& record) {
  error.pid = pid;
  error.direct_child_reaped = record.direct_child_reaped;
  error.process_group_signalled = record.process_group_signalled;
  return error;
}

// ---- standard-error tail ----------------------------------------------------------

void append_stderr_piece(StderrCapture& capture, std::string_view piece) {
  auto const max = std::numeric_limits<std::uint64_t>::max();
  capture.total_bytes = piece.size() > max - capture.total_bytes ? max : capture.total_bytes + piece.size();
  if (piece.size() >= kStderrKeptBytes) {
    if (!capture.kept.empty() || piece.size() > kStderrKeptBytes) capture.truncated = true;
    capture.kept.assign(piece.substr(piece.size() - kStderrKeptBytes));
    return;
  }
  if (capture.kept.size() + piece.size() > kStderrKeptBytes) {
    capture.kept.erase(0, capture.kept.size() + piece.size() - kStderrKeptBytes);
    capture.truncated = true;
  }
  capture.kept.append(piece);
}

asio::awaitable<StderrCapture> collect_stderr_tail(asio::posix::stream_descriptor pipe) {
  StderrCapture capture;
  std::array<char, kStderrReadSize> buffer;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > 0) append_stderr_piece(capture, std::string_view(buffer.data(), n));
    if (ec) break;
  }
  boost::system::error_code ignored;
  pipe.close(ignored);
  co_return capture;
}

std::string stderr_tail_text(StderrCapture const& capture) {
  std::string text = platform::utf8_lossy(capture.kept);
  if (capture.truncated) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::size_t start = 0;
    while (text.compare(start, kReplacement.size(), kReplacement) == 0) start += kReplacement.size();
    text.erase(0, start);
  }
  if (text.size() > kStderrKeptBytes) {
    std::size_t start = text.size() - kStderrKeptBytes;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    text.erase(0, start);
  }
  return text;
}

StderrSummary finish_stderr_capture(StderrCapture const& capture, bool discard_text) {
  StderrSummary summary;
  summary.total_bytes = capture.total_bytes;
  if (discard_text) return summary;
  summary.truncated = capture.truncated;
  summary.text = stderr_tail_text(capture);
  return summary;
}

struct StderrCollector::Shared {
  Shared(asio::any_io_executor executor, asio::posix::stream_descriptor p)
      : pipe(std::move(p)), done_wake(executor) {
    done_wake.expires_at(asio::steady_timer::time_point::max());
  }
  asio::posix::stream_descriptor pipe;
  asio::steady_timer done_wake;
  StderrCapture capture;
  bool finished = false;
  bool joined = false;
};

namespace {

asio::awaitable<void> run_stderr_collector(std::shared_ptr<StderrCollector::Shared> shared) {
  std::array<char, kStderrReadSize> buffer;
  for (;;) {
    auto [ec, n] = co_await shared->pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > 0) append_stderr_piece(shared->capture, std::string_view(buffer.data(), n));
    if (ec) break;
  }
  boost::system::error_code ignored;
  shared->pipe.close(ignored);
  shared->finished = true;
  shared->done_wake.cancel();
}

}  // namespace

StderrCollector::StderrCollector(asio::any_io_executor executor, asio::posix::stream_descriptor pipe)
    : shared_(std::make_shared<Shared>(executor, std::move(pipe))) {
  asio::co_spawn(executor, run_stderr_collector(shared_), asio::detached);
}

StderrCollector::StderrCollector(StderrCollector&&) noexcept = default;
StderrCollector& StderrCollector::operator=(StderrCollector&&) noexcept = default;

StderrCollector::~StderrCollector() {
  if (!shared_ || shared_->finished) return;
  boost::system::error_code ignored;
  shared_->pipe.cancel(ignored);
}

asio::awaitable<StderrCapture> StderrCollector::join(std::chrono::milliseconds bound) {
  auto shared = shared_;
  if (!shared || shared->joined) co_return StderrCapture{};
  shared->joined = true;
  if (!shared->finished) {
    shared->done_wake.expires_after(bound);
    co_await shared->done_wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!shared->finished) {
    // Out of time: a grandchild may hold the pipe open. Cancel the read and
    // wait for the collector to be gone; what it gathered is dropped.
    boost::system::error_code ignored;
    shared->pipe.cancel(ignored);
    shared->done_wake.expires_at(asio::steady_timer::time_point::max());
    while (!shared->finished) co_await shared->done_wake.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return StderrCapture{};
  }
  co_return std::move(shared->capture);
}

}  // namespace agent::adapter
