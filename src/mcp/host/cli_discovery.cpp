#include "mcp/host/cli_discovery.hpp"

#include <array>
#include <csignal>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "platform/process.hpp"
#include "platform/program_path.hpp"
#include "platform/race.hpp"

namespace mcp::host {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

// ---- Version text ------------------------------------------------------------

//! Unicode White_Space code points.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

//! Decodes the code point that starts at `pos` of valid UTF-8 text; gives
//! the code point and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t pos) {
  auto const b0 = static_cast<unsigned char>(text[pos]);
  auto cont = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i]) & 0x3f); };
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xe0) return {(static_cast<char32_t>(b0 & 0x1f) << 6) | cont(1), 2};
  if (b0 < 0xf0) return {(static_cast<char32_t>(b0 & 0x0f) << 12) | (cont(1) << 6) | cont(2), 3};
  return {(static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
}

//! `text` (valid UTF-8) without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, n] = decode_at(text, begin);
    if (!is_unicode_space(c)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    auto [c, n] = decode_at(text, start);
    if (!is_unicode_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_alnum_or_hyphen(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

//! A numeric identifier: digits without a leading zero (except "0" itself).
bool is_numeric_identifier(std::string_view text) { return all_digits(text) && (text.size() == 1 || text[0] != '0'); }

//! Dot-separated, non-empty identifiers of [0-9A-Za-z-]; for pre-release
//! ones, all-digit identifiers may not have a leading zero.
bool is_identifier_list(std::string_view text, bool pre_release) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t const dot = text.find('.', pos);
    std::string_view const part = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (part.empty()) return false;
    for (char c : part) {
      if (!is_alnum_or_hyphen(c)) return false;
    }
    if (pre_release && all_digits(part) && !is_numeric_identifier(part)) return false;
    if (dot == std::string_view::npos) return true;
    pos = dot + 1;
  }
}

// ---- File-system look-ups ----------------------------------------------------

//! Where a look-up ended: the resolved program, or the reason none was found.
struct Lookup {
  std::optional<std::string> program;
  std::string_view reason;
};

//! Whether `a` and `b` name the same folder: the same bytes, or the same
//! non-empty components (repeated or trailing separators do not count).
bool same_folder(fs::path const& a, fs::path const& b) {
  if (a.native() == b.native()) return true;
  auto components = [](fs::path const& p) {
    std::vector<std::string> parts;
    for (auto const& part : p) {
      if (!part.empty()) parts.push_back(part.native());
    }
    return parts;
  };
  return components(a) == components(b);
}

Lookup find_bundled_program(std::optional<std::string> const& bundle_directory) {
  if (!bundle_directory || bundle_directory->empty() || (*bundle_directory)[0] != '/') {
    return {std::nullopt, kCliBundleDirectoryMissing};
  }
  fs::path const directory(*bundle_directory);
  fs::path const candidate = directory / kMiniappProduct;
  std::error_code ec;
  // The program's own entry must be a regular file: a symbolic link named
  // like the program is refused even when it points at a good one.
  fs::file_status const own = fs::symlink_status(candidate, ec);
  if (ec || own.type() != fs::file_type::regular) return {std::nullopt, kCliBinaryMissing};
  if (!platform::program_path::is_executable_file(candidate.native())) return {std::nullopt, kCliBinaryMissing};
  fs::path const resolved = fs::canonical(candidate, ec);
  if (ec) return {std::nullopt, kCliBinaryMissing};
  fs::path const resolved_directory = fs::canonical(directory, ec);
  if (ec) return {std::nullopt, kCliBundleDirectoryMissing};
  if (!resolved.has_parent_path() || resolved.parent_path() == resolved ||
      !same_folder(resolved.parent_path(), resolved_directory)) {
    return {std::nullopt, kCliBinaryMissing};
  }
  return {resolved.native(), {}};
}

Lookup find_program_on_path(std::string_view search_path) {
  // Only the absolute folders are searched (platform/program_path.hpp).
  auto found = platform::program_path::find_on_path(kDwemProduct, search_path);
  if (found) return {std::move(*found), {}};
  return {std::nullopt, kCliNotFoundOnPath};
}

Lookup find_program(CliConfig const& config) {
  try {
    if (config.product == kMiniappProduct) return find_bundled_program(config.bundle_directory);
    return find_program_on_path(config.search_path);
  } catch (std::exception const&) {
    // Only allocation can throw here; it counts as not found.
    return {std::nullopt, config.product == kMiniappProduct ? kCliBinaryMissing : kCliNotFoundOnPath};
  }
}

//! The look-up as a job of the blocking pool, with its own copy of the
//! settings. (A named type: g++ 12 destroys the captures of a lambda written
//! inside a co_await expression twice.)
struct LookupJob {
  CliConfig config;
  Lookup operator()() const { return find_program(config); }
};

// ---- Version command ---------------------------------------------------------

//! Ends the probe with a reason; thrown inside the probe only.
struct ProbeFailure {
  std::string_view reason;
};

//! Reads `stream` to its end into `out`, failing once it has delivered more
//! than `limit` bytes. Returns quietly when cancelled: the probe has then
//! been decided elsewhere.
asio::awaitable<void> read_to_end(asio::posix::stream_descriptor& stream, std::string& out, std::size_t limit) {
  std::array<char, 8192> buffer;
  for (;;) {
    boost::system::error_code ec;
    std::size_t const n =
        co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    out.append(buffer.data(), n);
    if (out.size() > limit) throw ProbeFailure{kCliVersionOutputTooLarge};
    if (ec == asio::error::eof) co_return;
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) throw ProbeFailure{kCliVersionCommandFailed};
  }
}

asio::awaitable<platform::process::ExitStatus> wait_for_exit(platform::process::Child& child) {
  auto status = co_await child.wait();
  // A cancelled wait (the probe being decided or abandoned) fails too; the
  // caller kills the group either way.
  if (!status) throw ProbeFailure{kCliVersionCommandFailed};
  co_return *status;
}

//! The reason carried by whatever the racing tasks threw.
std::string_view reason_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (ProbeFailure const& failure) {
    return failure.reason;
  } catch (asio::multiple_exceptions const& many) {
    return reason_of(many.first_exception());
  } catch (...) {
    return kCliVersionCommandFailed;
  }
}

//! The exit status, or the reason the command failed.
struct CommandOutcome {
  std::optional<platform::process::ExitStatus> status;
  std::string_view failure;
};

//! Reads both streams to their ends and waits for the exit, all at once; the
//! first failure cancels the other two. Never throws: the deadline race
//! around it ends on the first task that succeeds, so a failure must arrive
//! as a value to end the race early.
asio::awaitable<CommandOutcome> run_command(platform::process::Child& child, asio::posix::stream_descriptor& out,
                                            std::string& out_text, asio::posix::stream_descriptor& err,
                                            std::string& err_text) {
  try {
    auto status = co_await (read_to_end(out, out_text, kCliVersionOutputLimit) &&
                            read_to_end(err, err_text, kCliVersionOutputLimit) && wait_for_exit(child));
    co_return CommandOutcome{status, {}};
  } catch (...) {
    co_return CommandOutcome{std::nullopt, reason_of(std::current_exception())};
  }
}

//! Kills the child's group if the probe's frame is destroyed before the
//! probe stopped it itself (the runtime went away mid-probe), so that the
//! child's owner never waits on a program that still runs.
struct GroupGuard {
  platform::process::Child& child;
  bool armed = true;
  ~GroupGuard() {
    if (armed) (void)child.signal_group(SIGKILL);
  }
};

platform::process::SpawnOptions version_command(std::string executable) {
  platform::process::SpawnOptions options;
  options.program = std::move(executable);
  options.args = {"--version"};
  options.search_path = false;
  options.stdin_mode = platform::process::Stdio::null;
  options.stdout_mode = platform::process::Stdio::pipe;
  options.stderr_mode = platform::process::Stdio::pipe;
  // The child keeps the daemon's environment except the token variables
  // (the default removals): a version command has no use for them.
  return options;
}

}  // namespace

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, CliDiscovery const& discovery) {
  auto text_or_null = [](std::optional<std::string> const& text) -> boost::json::value {
    if (text) return boost::json::value(*text);
    return nullptr;
  };
  boost::json::object object;
  object["executablePath"] = text_or_null(discovery.executable_path);
  object["product"] = text_or_null(discovery.product);
  if (discovery.reason) object["reason"] = *discovery.reason;
  object["status"] = discovery.status;
  object["version"] = text_or_null(discovery.version);
  out = std::move(object);
}

CliDiscovery build_cli_discovery(std::optional<std::string> product, std::optional<std::string> executable_path,
                                 std::optional<std::string> version, std::string_view status,
                                 std::optional<std::string_view> reason) {
  CliDiscovery discovery;
  discovery.product = std::move(product);
  discovery.executable_path = std::move(executable_path);
  discovery.version = std::move(version);
  discovery.status = std::string(status);
  if (reason) discovery.reason = std::string(*reason);
  return discovery;
}

bool is_semantic_version(std::string_view text) {
  std::string_view core = text;
  std::string_view build;
  std::string_view pre_release;
  bool has_build = false;
  bool has_pre_release = false;
  if (std::size_t const plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (std::size_t const dash = core.find('-'); dash != std::string_view::npos) {
    pre_release = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre_release = true;
  }
  if (has_build && !is_identifier_list(build, false)) return false;
  if (has_pre_release && !is_identifier_list(pre_release, true)) return false;
  std::size_t const first = core.find('.');
  if (first == std::string_view::npos) return false;
  std::size_t const second = core.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  return is_numeric_identifier(core.substr(0, first)) &&
         is_numeric_identifier(core.substr(first + 1, second - first - 1)) &&
         is_numeric_identifier(core.substr(second + 1));
}

std::expected<std::string, std::string_view> parse_version_output(std::string_view standard_output,
                                                                  std::string_view product) {
  std::string const decoded = utf8_lossy(standard_output);
  std::string_view const text = trim_unicode_space(decoded);
  if (text.size() <= product.size() || !text.starts_with(product) || text[product.size()] != ' ') {
    return std::unexpected(kCliWrongProduct);
  }
  std::string_view const version = text.substr(product.size() + 1);
  if (version.empty() || !is_semantic_version(version)) return std::unexpected(kCliInvalidVersion);
  return std::string(version);
}

asio::awaitable<std::expected<std::string, std::string_view>> probe_cli_version(std::string executable,
                                                                                std::string product,
                                                                                std::chrono::milliseconds timeout) {
  auto const executor = co_await asio::this_coro::executor;
  auto child = platform::process::spawn(executor, version_command(std::move(executable)));
  if (!child) co_return std::unexpected(kCliVersionCommandFailed);
  GroupGuard guard{*child};
  asio::steady_timer deadline(executor);
  deadline.expires_after(timeout);
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  // The guard kills the group on this early return.
  if (!out || !err) co_return std::unexpected(kCliVersionCommandFailed);

  // Each stream may hold the whole allowance; one byte more ends the probe.
  std::string out_text;
  std::string err_text;
  std::optional<std::string_view> failure;
  std::optional<platform::process::ExitStatus> status;
  try {
    std::optional<CommandOutcome> command_end;
    auto running = platform::result_into(run_command(*child, *out, out_text, *err, err_text), command_end);
    auto expired = deadline.async_wait(asio::use_awaitable);
    auto const finished = co_await platform::race(std::move(running), std::move(expired));
    if (finished == 1) {
      failure = kCliVersionCommandTimeout;
    } else if (CommandOutcome const& outcome = *command_end; outcome.status) {
      status = outcome.status;
    } else {
      failure = outcome.failure;
    }
  } catch (...) {
    // Only the timer could throw here, and only on a system fault.
    failure = kCliVersionCommandFailed;
  }
  // The group goes in every case: a leader that ended may have left members
  // behind, and one that did not is killed now. Stopping also reaps it.
  if (failure) (void)child->signal_group(SIGKILL);
  (void)co_await child->stop_group(std::chrono::milliseconds(0));
  guard.armed = false;
  if (failure) co_return std::unexpected(*failure);

  if (out_text.size() + err_text.size() > kCliVersionOutputLimit) co_return std::unexpected(kCliVersionOutputTooLarge);
  if (!status || !status->success()) co_return std::unexpected(kCliVersionCommandFailed);
  co_return parse_version_output(out_text, product);
}

asio::awaitable<CliDiscovery> discover_ide_cli(std::optional<CliConfig> config, CliDiscoveryOptions options) {
  if (!config) co_return build_cli_discovery(std::nullopt, std::nullopt, std::nullopt, kCliMissing, kCliNotConfigured);
  if (config->product != kMiniappProduct && config->product != kDwemProduct) {
    co_return build_cli_discovery(std::nullopt, std::nullopt, std::nullopt, kCliIncompatible, kCliUnknownProduct);
  }
  std::string const product = config->product;

  Lookup found;
  if (options.blocking != nullptr) {
    LookupJob job{*config};
    found = co_await options.blocking->run(std::move(job));
  } else {
    found = find_program(*config);
  }
  if (!found.program) co_return build_cli_discovery(product, std::nullopt, std::nullopt, kCliMissing, found.reason);

  auto version = co_await probe_cli_version(*found.program, product, options.version_timeout);
  if (!version) co_return build_cli_discovery(product, std::nullopt, std::nullopt, kCliIncompatible, version.error());
  co_return build_cli_discovery(product, utf8_lossy(*found.program), std::move(*version), kCliReady);
}

// ---- One discovery at a time ----------------------------------------------------

//! One discovery and the calls waiting for it.
struct DiscoveryRun {
  //! Set when the discovery ended with an answer.
  std::optional<CliDiscovery> answer;
  //! Set once the discovery's task has ended, abandoned or not.
  platform::Latch ended;
  //! Calls waiting for the answer.
  std::size_t waiters = 0;
  //! No caller waits any more: the discovery was told to stop.
  bool abandoned = false;
  //! Stops the discovery's task (its program is killed).
  asio::cancellation_signal stop;
};

struct SharedCliDiscovery::Core {
  std::optional<CliConfig> config;
  CliDiscoveryOptions options;
  Clock clock;
  std::shared_ptr<platform::InFlightGate> tasks;
  std::chrono::milliseconds reuse;
  //! The discovery running or winding down; null when none.
  std::shared_ptr<DiscoveryRun> current;
  //! The last answer and when it came.
  std::optional<CliDiscovery> last;
  TimePoint last_at{};
  std::size_t started = 0;
};

namespace {

//! The discovery's own task: runs it, keeps its answer for reuse, and lets
//! the next discovery start only once this one (its program included) has
//! ended.
asio::awaitable<void> run_shared_discovery(std::shared_ptr<SharedCliDiscovery::Core> core,
                                           std::shared_ptr<DiscoveryRun> run,
                                           [[maybe_unused]] std::optional<platform::InFlightGate::Pass> pass) {
  // Started from the queue, never inside the spawning call's step: a spawn
  // runs its task at once, and a discovery that needs no program then ended
  // inside the caller's race before the race's other racer had started, and
  // that race never ended (seen with g++ 12 and Boost 1.81).
  auto const executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  try {
    run->answer = co_await discover_ide_cli(core->config, core->options);
  } catch (...) {
    // Only a stop ends it early: a discovery reports every failure as an answer.
  }
  if (run->abandoned) {
    run->answer.reset();
  } else if (run->answer) {
    core->last = run->answer;
    core->last_at = core->clock();
  }
  if (core->current == run) core->current.reset();
  run->ended.set();
}

//! Waits, as one of its callers, for `run`'s answer. The last caller to
//! leave early stops the discovery.
asio::awaitable<std::optional<CliDiscovery>> wait_for_run(std::shared_ptr<DiscoveryRun> run) {
  ++run->waiters;
  try {
    co_await run->ended.wait();
  } catch (...) {
    if (--run->waiters == 0 && !run->ended.is_set()) {
      run->abandoned = true;
      run->stop.emit(asio::cancellation_type::terminal);
    }
    throw;
  }
  --run->waiters;
  co_return run->answer;
}

}  // namespace

SharedCliDiscovery::SharedCliDiscovery(std::optional<CliConfig> config, CliDiscoveryOptions options, Clock clock,
                                       std::shared_ptr<platform::InFlightGate> tasks,
                                       std::chrono::milliseconds reuse)
    : core_(std::make_shared<Core>()) {
  core_->config = std::move(config);
  core_->options = options;
  core_->clock = std::move(clock);
  core_->tasks = std::move(tasks);
  core_->reuse = reuse;
}

std::size_t SharedCliDiscovery::started() const { return core_->started; }

asio::awaitable<CliDiscovery> SharedCliDiscovery::discover() {
  auto core = core_;
  for (;;) {
    if (core->last && core->clock() - core->last_at < core->reuse) co_return *core->last;
    if (core->current && core->current->abandoned) {
      // Abandoned by its callers and still killing its program: the next
      // discovery waits until that program is gone.
      auto winding_down = core->current;
      co_await winding_down->ended.wait();
      continue;
    }
    // The run is named here, not read back from `current`: a discovery
    // that needs no program may end inside the spawn.
    auto joined = core->current;
    if (!joined) {
      joined = std::make_shared<DiscoveryRun>();
      core->current = joined;
      ++core->started;
      std::optional<platform::InFlightGate::Pass> pass;
      if (core->tasks) pass = platform::InFlightGate::enter(core->tasks);
      auto const executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, run_shared_discovery(core, joined, std::move(pass)),
                     asio::bind_cancellation_slot(joined->stop.slot(), asio::detached));
    }
    auto answer = co_await wait_for_run(std::move(joined));
    if (answer) co_return std::move(*answer);
    // A caller still waiting keeps the discovery from being abandoned, so it
    // ended without an answer only if something other than a stop threw.
    co_return build_cli_discovery(std::nullopt, std::nullopt, std::nullopt, kCliIncompatible,
                                  kCliVersionCommandFailed);
  }
}

}  // namespace mcp::host
