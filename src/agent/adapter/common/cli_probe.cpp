#include "agent/adapter/common/cli_probe.hpp"

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <tuple>
#include <variant>

#include "agent/adapter/common/line_reader.hpp"
#include "agent/adapter/common/process.hpp"
#include "agent/adapter/common/redaction.hpp"
#include "platform/race.hpp"
#include "platform/utf8.hpp"

namespace agent::adapter {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using protocol::AdapterError;
using protocol::AdapterResult;
using protocol::Provider;

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    auto decoded = platform::decode_utf8(bytes, at);
    if (decoded.code_point < 0) return false;
    at += decoded.length;
  }
  return true;
}

AdapterError error_of(std::string code, std::string phase) {
  AdapterError error;
  error.code = std::move(code);
  error.phase = std::move(phase);
  return error;
}

void set_startup_stderr(AdapterError& error, std::string_view text) {
  std::string redacted = redact_diagnostic_text(text);
  if (redacted.empty()) {
    error.startup_stderr.reset();
  } else {
    error.startup_stderr = std::move(redacted);
  }
}

// ---- caches --------------------------------------------------------------------------

using HelpKey = std::tuple<std::string, std::string, std::optional<std::string>>;
struct HelpEntry {
  ExecutableFingerprint fingerprint;
  CliHelp help;
};
using DetectionKey = std::pair<std::string, std::string>;
struct DetectionEntry {
  ExecutableFingerprint fingerprint;
  CliDetection detection;
};

struct ProbeCaches {
  std::mutex help_mutex;
  std::map<HelpKey, HelpEntry> help;
  std::mutex detection_mutex;
  std::map<DetectionKey, DetectionEntry> detection;
};

ProbeCaches& caches() {
  static ProbeCaches instance;
  return instance;
}

// ---- racing helpers ------------------------------------------------------------------

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

//! Ends when the cancel order comes; never without one.
asio::awaitable<void> wait_for_cancel(CancelReceiver cancel) {
  if (cancel) {
    co_await cancel->wait();
    co_return;
  }
  asio::steady_timer forever(co_await asio::this_coro::executor);
  forever.expires_at(asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

enum class ReadFault { none, too_large, read_failed };

//! The whole stream, at most `limit` bytes. A longer stream or a read error
//! records its fault and cancels the read of `other`, so the pair ends at
//! once rather than at the deadline.
asio::awaitable<std::string> read_stream_bounded(asio::posix::stream_descriptor& pipe,
                                                 asio::posix::stream_descriptor& other, std::size_t limit,
                                                 std::shared_ptr<ReadFault> fault) {
  std::string out;
  std::array<char, 8192> buffer;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    out.append(buffer.data(), n);
    ReadFault seen = ReadFault::none;
    if (out.size() > limit) {
      seen = ReadFault::too_large;
    } else if (ec == asio::error::eof || ec == asio::error::operation_aborted) {
      co_return out;
    } else if (ec) {
      seen = ReadFault::read_failed;
    }
    if (seen != ReadFault::none) {
      if (*fault == ReadFault::none) *fault = seen;
      boost::system::error_code ignored;
      other.cancel(ignored);
      co_return std::string{};
    }
  }
}

struct BothStreams {
  std::string out;
  std::string err;
  ReadFault fault = ReadFault::none;
};

asio::awaitable<BothStreams> read_both_bounded(asio::posix::stream_descriptor& out, asio::posix::stream_descriptor& err,
                                               std::size_t limit) {
  auto fault = std::make_shared<ReadFault>(ReadFault::none);
  auto read_out = read_stream_bounded(out, err, limit, fault);
  auto read_err = read_stream_bounded(err, out, limit, fault);
  auto [out_text, err_text] = co_await (std::move(read_out) && std::move(read_err));
  co_return BothStreams{std::move(out_text), std::move(err_text), *fault};
}

asio::awaitable<AdapterResult<std::string>> collect_version_output(NativeLineReader& reader) {
  auto collected = co_await collect_command_output(reader, kProbeOutputLimit);
  // A single line past the frame bound is output past the same 1 MiB bound.
  if (!collected && collected.error().code == "frame_too_large") {
    co_return AdapterResult<std::string>(protocol::adapter_failure("metadata_too_large", "detect"));
  }
  co_return collected;
}

bool is_identifier_list(std::string_view part) {
  if (part.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    auto const dot = part.find('.', start);
    auto const id = part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

// ---- locating ----------------------------------------------------------------------------

std::optional<std::string> find_on_path(std::string_view name, std::optional<std::string_view> path_value) {
  if (!path_value) return std::nullopt;
  bool const claude = equals_ignoring_case(name, "claude");
  std::string_view rest = *path_value;
  for (;;) {
    auto const colon = rest.find(':');
    std::string_view const entry = rest.substr(0, colon);
    std::string joined;
    if (entry.empty()) {
      joined = std::string(name);
    } else {
      joined = std::string(entry);
      if (!joined.ends_with('/')) joined += '/';
      joined += name;
    }
    bool skip = claude && is_claude_desktop_executable(joined);
    if (!skip && !joined.empty() && joined.front() == '/') {
      struct stat info {};
      if (::stat(joined.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0) return joined;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::string> find_on_path(std::string_view name) {
  char const* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  return find_on_path(name, std::string_view(path));
}

std::optional<ExecutableFingerprint> executable_fingerprint(std::string_view path) {
  std::string const text(path);
  struct stat info {};
  if (text.empty() || ::stat(text.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (info.st_mtim.tv_sec < 0) return std::nullopt;
  ExecutableFingerprint fingerprint;
  fingerprint.canonical_path = canonical_or_given(path);
  if (fingerprint.canonical_path == text && text.front() != '/') {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(text, ec);
    if (!ec) fingerprint.canonical_path = absolute.string();
  }
  fingerprint.size = static_cast<std::uint64_t>(info.st_size);
  fingerprint.modified_ns = static_cast<Uint128>(info.st_mtim.tv_sec) * 1'000'000'000u +
                            static_cast<Uint128>(info.st_mtim.tv_nsec);
  fingerprint.device = static_cast<std::int32_t>(info.st_dev);
  fingerprint.inode = static_cast<std::uint64_t>(info.st_ino);
  return fingerprint;
}

std::string canonical_or_given(std::string_view program) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(std::filesystem::path(std::string(program)), ec);
  if (ec) return std::string(program);
  return canonical.string();
}

bool is_absolute_path_text(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool is_absolute_directory(std::string_view path) {
  if (!is_absolute_path_text(path)) return false;
  struct stat info {};
  return ::stat(std::string(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// ---- cancel ------------------------------------------------------------------------------

void CancelWatch::cancel() {
  set_ = true;
  notifier_.notify_all();
}

asio::awaitable<void> CancelWatch::wait() {
  while (!set_) co_await notifier_.wait();
}

// ---- version ---------------------------------------------------------------------------

bool is_version_like(std::string_view text) {
  if (text.empty() || text.size() > 63) return false;
  std::string_view core = text;
  if (auto const plus = core.find('+'); plus != std::string_view::npos) {
    if (!is_identifier_list(core.substr(plus + 1))) return false;
    core = core.substr(0, plus);
  }
  if (auto const dash = core.find('-'); dash != std::string_view::npos) {
    if (!is_identifier_list(core.substr(dash + 1))) return false;
    core = core.substr(0, dash);
  }
  std::size_t parts = 0;
  std::size_t start = 0;
  for (;;) {
    auto const dot = core.find('.', start);
    auto const part = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts >= 2;
}

std::optional<std::string> parse_version_output(Provider provider, std::string_view trimmed) {
  switch (provider) {
    case Provider::codex: {
      constexpr std::string_view kPrefix = "codex-cli ";
      if (!trimmed.starts_with(kPrefix)) return std::nullopt;
      auto const rest = trimmed.substr(kPrefix.size());
      if (!is_version_like(rest)) return std::nullopt;
      return std::string(rest);
    }
    case Provider::claude_code: {
      constexpr std::string_view kSuffix = " (Claude Code)";
      if (!trimmed.ends_with(kSuffix)) return std::nullopt;
      auto const rest = trimmed.substr(0, trimmed.size() - kSuffix.size());
      if (!is_version_like(rest)) return std::nullopt;
      return std::string(rest);
    }
    case Provider::agy: {
      auto const line = trim(trimmed.substr(0, trimmed.find('\n')));
      if (line.empty() || line.size() > 63) return std::nullopt;
      return std::string(line);
    }
    case Provider::trae:
    case Provider::opencode:
    case Provider::workbuddy: {
      std::size_t at = 0;
      while (at < trimmed.size()) {
        while (at < trimmed.size() && is_ascii_space(trimmed[at])) ++at;
        std::size_t end = at;
        while (end < trimmed.size() && !is_ascii_space(trimmed[end])) ++end;
        std::string_view word = trimmed.substr(at, end - at);
        while (word.starts_with('v')) word.remove_prefix(1);
        if (!word.empty() && is_version_like(word)) return std::string(word);
        at = end;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

asio::awaitable<AdapterResult<std::string>> detect_cli_version(Provider provider, std::string program,
                                                               std::string cwd, CancelReceiver cancel,
                                                               ProbeOptions options) {
  using Result = AdapterResult<std::string>;
  if (!is_absolute_path_text(program) || !is_absolute_directory(cwd)) {
    co_return Result(protocol::adapter_failure("absolute_paths_required", "prepare"));
  }
  if (cancel && cancel->is_set()) co_return Result(protocol::adapter_failure("cancelled", "detect"));
  auto executor = co_await asio::this_coro::executor;
  auto spawned = spawn_for_provider(executor, provider, program, cwd, {"--version"});
  if (!spawned) co_return Result(std::unexpected(std::move(spawned.error())));
  ProviderProcess child = std::move(*spawned);
  child.stdin_pipe.reset();
  StderrCollector collector(executor, std::move(*child.stderr_pipe));
  child.stderr_pipe.reset();
  NativeLineReader reader(std::move(*child.stdout_pipe));
  child.stdout_pipe.reset();

  auto collecting = collect_version_output(reader);
  std::optional<decltype(collecting)::value_type> collected;
  auto reading = platform::result_into(std::move(collecting), collected);
  auto deadline = sleep_for(options.deadline);
  auto cancelled = wait_for_cancel(cancel);
  auto const first = co_await platform::race(std::move(reading), std::move(deadline), std::move(cancelled));

  auto record = co_await terminate_process_group(child, options.terminate);
  auto capture = co_await collector.join();
  std::string const stderr_text = stderr_tail_text(capture);

  std::optional<int> exit_code;
  if (record.status && record.status->kind == platform::process::ExitStatus::Kind::exited) {
    exit_code = record.status->value;
  }
  auto const fail_with = [&](AdapterError error) {
    if (exit_code) error.native_code = std::to_string(*exit_code);
    set_startup_stderr(error, stderr_text);
    return Result(std::unexpected(std::move(error)));
  };
  // A child not confirmed gone is reported whatever ended the read, with
  // its pid, so that the caller can track the process it may have left.
  if (!record.direct_child_reaped) {
    co_return fail_with(with_unconfirmed_stop(error_of("cleanup_failed", "detect"), child.pid(), record));
  }
  if (first == 2) co_return Result(protocol::adapter_failure("cancelled", "detect"));
  if (first == 1) co_return Result(protocol::adapter_failure("detect_timeout", "detect"));
  auto& output = *collected;
  if (!output) co_return fail_with(std::move(output.error()));
  std::string const& bytes = *output;
  if (exit_code && *exit_code != 0 && *exit_code != 137 && *exit_code != 143) {
    auto error = set_redacted_native_message(error_of("metadata_command_failed", "detect"), platform::utf8_lossy(bytes));
    co_return fail_with(std::move(error));
  }
  if (bytes.empty()) co_return fail_with(error_of("missing_version", "detect"));
  if (!is_valid_utf8(bytes)) co_return fail_with(error_of("invalid_version", "detect"));
  auto const trimmed = trim(bytes);
  auto version = parse_version_output(provider, trimmed);
  if (!version) {
    auto error = set_redacted_native_message(error_of("invalid_version", "detect"), trimmed);
    error.native_method = "--version";
    co_return fail_with(std::move(error));
  }
  co_return Result(std::move(*version));
}

asio::awaitable<AdapterResult<CliDetection>> detect_cli_summary(Provider provider, std::string program,
                                                                std::string cwd, CancelReceiver cancel,
                                                                ProbeOptions options) {
  auto version = co_await detect_cli_version(provider, std::move(program), std::move(cwd), std::move(cancel), options);
  if (!version) co_return AdapterResult<CliDetection>(std::unexpected(std::move(version.error())));
  CliDetection detection;
  detection.provider = provider;
  detection.verified_version = protocol::is_tested_version(provider, *version);
  detection.version = std::move(*version);
  detection.authentication = "unknown";
  detection.tools = "native_policy_no_host_approval";
  detection.resume = "native_session";
  co_return detection;
}

asio::awaitable<AdapterResult<CliDetection>> detect_claude_summary(std::string program, std::string cwd,
                                                                   CancelReceiver cancel, bool use_cache,
                                                                   ProbeOptions options) {
  using Result = AdapterResult<CliDetection>;
  if (!is_absolute_path_text(program) || !is_absolute_directory(cwd)) {
    co_return Result(protocol::adapter_failure("absolute_paths_required", "prepare"));
  }
  if (use_cache) {
    if (auto cached = cached_detection(Provider::claude_code, program)) co_return Result(std::move(*cached));
  }
  auto version = co_await detect_cli_version(Provider::claude_code, program, std::move(cwd), std::move(cancel), options);
  if (!version) co_return Result(std::unexpected(std::move(version.error())));
  CliDetection detection;
  detection.provider = Provider::claude_code;
  detection.verified_version = protocol::is_tested_version(Provider::claude_code, *version);
  detection.contract_rows = claude_contract_rows(*version);
  detection.version = std::move(*version);
  detection.authentication = "unknown";
  detection.tools = "unsupported";
  detection.resume = "unsupported";
  store_cached_detection(Provider::claude_code, program, detection);
  co_return detection;
}

// ---- help ------------------------------------------------------------------------------

namespace {

std::size_t indentation(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && is_ascii_space(line[n])) ++n;
  return n;
}

bool is_option_name(std::string_view piece) {
  if (piece.size() < 2 || piece.front() != '-') return false;
  std::size_t at = 0;
  while (at < piece.size() && piece[at] == '-') ++at;
  for (; at < piece.size(); ++at) {
    char const c = piece[at];
    bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

CliHelp parse_cli_help(std::string text) {
  CliHelp help;
  std::vector<std::string_view> lines;
  {
    std::string_view rest = text;
    for (;;) {
      auto const newline = rest.find('\n');
      lines.push_back(rest.substr(0, newline));
      if (newline == std::string_view::npos) break;
      rest.remove_prefix(newline + 1);
    }
  }
  std::optional<std::size_t> base;
  for (auto line : lines) {
    auto const indent = indentation(line);
    if (indent < line.size() && line[indent] == '-') base = base ? std::min(*base, indent) : indent;
  }
  if (base) {
    std::vector<std::string> current;
    for (auto line : lines) {
      auto const indent = indentation(line);
      std::string_view const stripped = line.substr(indent);
      bool const blank = indent == line.size();
      if (!blank && line[indent] == '-' && indent <= *base + 4) {
        current.clear();
        auto const gap = stripped.find("  ");
        std::string_view const part = stripped.substr(0, gap);
        std::size_t at = 0;
        while (at <= part.size()) {
          std::size_t end = at;
          while (end < part.size() && !is_ascii_space(part[end]) && part[end] != ',' && part[end] != '=' &&
                 part[end] != '|') {
            ++end;
          }
          auto const piece = part.substr(at, end - at);
          if (is_option_name(piece)) {
            std::string name(piece);
            help.options.insert(name);
            help.declarations[name] = std::string(stripped);
            current.push_back(std::move(name));
          }
          at = end + 1;
        }
      } else if (!blank && indent > *base) {
        for (auto const& name : current) {
          auto& declaration = help.declarations[name];
          declaration += ' ';
          declaration += stripped;
        }
      } else {
        current.clear();
      }
    }
  }
  help.text = std::move(text);
  return help;
}

asio::awaitable<AdapterResult<CliHelp>> probe_cli_help(Provider provider, std::string program, std::string cwd,
                                                       std::optional<std::string> subcommand, CancelReceiver cancel,
                                                       ProbeOptions options) {
  using Result = AdapterResult<CliHelp>;
  if (!is_absolute_path_text(program) || !is_absolute_directory(cwd)) {
    co_return Result(protocol::adapter_failure("absolute_paths_required", "prepare"));
  }
  if (cancel && cancel->is_set()) co_return Result(protocol::adapter_failure("cancelled", "help"));
  auto const fingerprint = executable_fingerprint(program);
  std::optional<HelpKey> key;
  if (fingerprint) {
    key = HelpKey{std::string(protocol::provider_id(provider)), fingerprint->canonical_path, subcommand};
    std::lock_guard lock(caches().help_mutex);
    auto found = caches().help.find(*key);
    if (found != caches().help.end() && found->second.fingerprint == *fingerprint) co_return found->second.help;
  }
  std::vector<std::string> args;
  if (subcommand) args.push_back(*subcommand);
  args.emplace_back("--help");
  auto executor = co_await asio::this_coro::executor;
  auto spawned = spawn_for_provider(executor, provider, program, cwd, std::move(args));
  if (!spawned) co_return Result(std::unexpected(std::move(spawned.error())));
  ProviderProcess child = std::move(*spawned);
  child.stdin_pipe.reset();

  auto read_both = read_both_bounded(*child.stdout_pipe, *child.stderr_pipe, kProbeOutputLimit);
  std::optional<decltype(read_both)::value_type> both;
  auto reading = platform::result_into(std::move(read_both), both);
  auto deadline = sleep_for(options.deadline);
  auto cancelled = wait_for_cancel(cancel);
  auto const first = co_await platform::race(std::move(reading), std::move(deadline), std::move(cancelled));
  ReadFault const fault = first == 0 ? both->fault : ReadFault::none;
  child.stdout_pipe.reset();
  child.stderr_pipe.reset();
  auto record = co_await terminate_process_group(child, options.terminate);

  // A child not confirmed gone is reported whatever ended the reads, with
  // its pid, so that the caller can track the process it may have left.
  if (!record.direct_child_reaped) {
    co_return Result(std::unexpected(with_unconfirmed_stop(error_of("cleanup_failed", "help"), child.pid(), record)));
  }
  if (fault == ReadFault::too_large) co_return Result(protocol::adapter_failure("help_too_large", "help"));
  if (fault == ReadFault::read_failed) co_return Result(protocol::adapter_failure("help_read_failed", "help"));
  if (first == 2) co_return Result(protocol::adapter_failure("cancelled", "help"));
  if (first == 1) co_return Result(protocol::adapter_failure("help_timeout", "help"));
  auto const& out = both->out;
  auto const& err = both->err;
  if (!record.status || !record.status->success()) {
    std::string code = "None";
    if (record.status && record.status->kind == platform::process::ExitStatus::Kind::exited) {
      code = "Some(" + std::to_string(record.status->value) + ")";
    }
    auto error = set_redacted_native_message(error_of("help_command_failed", "help"),
                                             "CLI --help exited with " + code + ": " + platform::utf8_lossy(out));
    set_startup_stderr(error, platform::utf8_lossy(err));
    co_return Result(std::unexpected(std::move(error)));
  }
  std::string text = out + "\n" + err;
  if (!is_valid_utf8(text)) co_return Result(protocol::adapter_failure("invalid_help", "help"));
  CliHelp help = parse_cli_help(std::move(text));
  if (key) {
    std::lock_guard lock(caches().help_mutex);
    caches().help.insert_or_assign(*key, HelpEntry{*fingerprint, help});
  }
  co_return help;
}

protocol::AdapterResult<void> require_options(CliHelp const& help, std::span<std::string const> names) {
  for (auto const& name : names) {
    if (!help.options.contains(name)) {
      return std::unexpected(
          set_redacted_native_message(error_of("cli_capability_missing", "help"), "Missing public CLI flag: " + name));
    }
  }
  return {};
}

protocol::AdapterResult<void> require_command(std::string_view help_text, std::string_view command) {
  std::string_view rest = help_text;
  for (;;) {
    auto const newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size() && words.size() < 2) {
      while (at < line.size() && is_ascii_space(line[at])) ++at;
      std::size_t end = at;
      while (end < line.size() && !is_ascii_space(line[end])) ++end;
      if (end > at) words.push_back(line.substr(at, end - at));
      at = end;
    }
    if (!words.empty()) {
      if (words[0] == command) return {};
      bool const named_program = words[0] == "opencode" || words[0] == "agy" || words[0] == "codex";
      if (named_program && words.size() > 1 && words[1] == command) return {};
    }
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  return std::unexpected(set_redacted_native_message(error_of("cli_capability_missing", "help"),
                                                     "Missing CLI command: " + std::string(command)));
}

asio::awaitable<AdapterResult<CliHelp>> require_cli_options(Provider provider, std::string program, std::string cwd,
                                                            CancelReceiver cancel, ProbeOptions options) {
  using Result = AdapterResult<CliHelp>;
  std::optional<std::string> const top_level;
  auto top = co_await probe_cli_help(provider, program, cwd, top_level, cancel, options);
  if (!top) co_return top;
  if (top->options.empty()) {
    co_return Result(std::unexpected(set_redacted_native_message(error_of("cli_capability_missing", "help"),
                                                                 "CLI help contains no public option declarations")));
  }
  std::optional<std::string> command;
  std::vector<std::string> needed;
  switch (provider) {
    case Provider::codex:
      command = "app-server";
      needed = {"--listen"};
      break;
    case Provider::claude_code:
    case Provider::workbuddy:
      needed = {"--print", "--input-format", "--output-format"};
      break;
    case Provider::agy:
      break;
    case Provider::trae:
      needed = {"--print", "--output-format"};
      break;
    case Provider::opencode:
      command = "serve";
      needed = {"--hostname", "--port"};
      break;
  }
  if (command) {
    if (auto found = require_command(top->text, *command); !found) co_return Result(std::unexpected(found.error()));
    auto sub = co_await probe_cli_help(provider, program, cwd, command, cancel, options);
    if (!sub) co_return Result(std::unexpected(std::move(sub.error())));
    if (auto present = require_options(*sub, needed); !present) co_return Result(std::unexpected(present.error()));
  } else if (auto present = require_options(*top, needed); !present) {
    co_return Result(std::unexpected(present.error()));
  }
  co_return top;
}

bool is_flag_without_value(std::string_view flag) {
  static constexpr std::string_view kFlags[] = {
      "--print",           "--verbose",   "--include-partial-messages", "--replay-user-messages",
      "--strict-mcp-config", "--disable-slash-commands", "--no-chrome", "--safe-mode",
      "--no-session-persistence", "--dangerously-skip-permissions", "--sandbox", "--stdio"};
  for (auto known : kFlags) {
    if (known == flag) return true;
  }
  return false;
}

protocol::AdapterResult<void> check_command_line(CliHelp const& help, std::span<std::string const> args,
                                                 Provider provider) {
  bool const claude = provider == Provider::claude_code;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string const& arg = args[i];
    if (arg == "--") break;
    if (!arg.starts_with('-')) continue;
    if (!(claude && arg == "--permission-prompt-tool")) {
      if (auto present = require_options(help, std::span<std::string const>(&arg, 1)); !present) return present;
    }
    if (is_flag_without_value(arg)) continue;
    if (i + 1 >= args.size()) break;
    std::string const& value = args[i + 1];
    ++i;
    // User and stored values (model, effort, resume id, modes, context) must
    // never be read by the program as one more flag.
    if (value.starts_with('-')) {
      return std::unexpected(set_redacted_native_message(error_of("option_like_argument", "prepare"),
                                                         "Argument value may be read as an option: " + arg));
    }
    // Claude and trae list their modes as "choices:"; a mode they do not
    // list is refused before anything starts.
    if ((claude || provider == Provider::trae) && arg == "--permission-mode") {
      auto declaration = help.declarations.find(arg);
      if (declaration == help.declarations.end() || declaration->second.find("choices:") == std::string::npos) continue;
      std::string_view const text = declaration->second;
      bool advertised = false;
      std::size_t at = 0;
      while (at < text.size() && !advertised) {
        // Modes such as "bypass_permissions" are one word.
        auto alnum = [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        };
        while (at < text.size() && !alnum(text[at])) ++at;
        std::size_t end = at;
        while (end < text.size() && alnum(text[end])) ++end;
        if (end > at && text.substr(at, end - at) == value) advertised = true;
        at = end;
      }
      if (!advertised) {
        return std::unexpected(set_redacted_native_message(error_of("cli_capability_missing", "help"),
                                                           "CLI permission mode is not advertised: " + value));
      }
    }
  }
  return {};
}

// ---- caches ------------------------------------------------------------------------------

void forget_cached_help(Provider provider, std::string_view program) {
  std::string const canonical = canonical_or_given(program);
  std::string const id(protocol::provider_id(provider));
  std::lock_guard lock(caches().help_mutex);
  std::erase_if(caches().help, [&](auto const& entry) {
    return std::get<0>(entry.first) == id && std::get<1>(entry.first) == canonical;
  });
}

void forget_cached_detection(Provider provider, std::string_view canonical_path) {
  std::lock_guard lock(caches().detection_mutex);
  caches().detection.erase(DetectionKey{std::string(protocol::provider_id(provider)), std::string(canonical_path)});
}

std::optional<CliDetection> cached_detection(Provider provider, std::string_view program) {
  auto const fingerprint = executable_fingerprint(program);
  if (!fingerprint) return std::nullopt;
  std::lock_guard lock(caches().detection_mutex);
  auto found =
      caches().detection.find(DetectionKey{std::string(protocol::provider_id(provider)), fingerprint->canonical_path});
  if (found == caches().detection.end() || !(found->second.fingerprint == *fingerprint)) return std::nullopt;
  return found->second.detection;
}

void store_cached_detection(Provider provider, std::string_view program, CliDetection const& detection) {
  auto const fingerprint = executable_fingerprint(program);
  if (!fingerprint) return;
  std::lock_guard lock(caches().detection_mutex);
  caches().detection.insert_or_assign(
      DetectionKey{std::string(protocol::provider_id(provider)), fingerprint->canonical_path},
      DetectionEntry{*fingerprint, detection});
}

}  // namespace agent::adapter
