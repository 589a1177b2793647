#include "platform/git_read.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstddef>

namespace platform::git_read {

namespace {

constexpr std::string_view kFilterPrefix = "filter.";

//! The driver of one listed key ("filter.<driver>.<variable>"); empty for a
//! key without a driver name. Driver names may hold dots: the variable is
//! what follows the last one.
std::string_view driver_of(std::string_view key) {
  if (!key.starts_with(kFilterPrefix)) return {};
  key.remove_prefix(kFilterPrefix.size());
  auto const dot = key.rfind('.');
  if (dot == std::string_view::npos) return {};
  return key.substr(0, dot);
}

}  // namespace

std::vector<std::string> fixed_arguments() {
  return {"--no-pager",          "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null",
          "-c",                  "log.showSignature=false"};
}

ReadGuard fixed_guard() { return ReadGuard{fixed_arguments(), {}}; }

std::vector<std::string> filter_listing_arguments() {
  auto args = fixed_arguments();
  for (char const* arg : {"config", "-z", "--name-only", "--get-regexp", "^filter\\."}) args.emplace_back(arg);
  return args;
}

ReadGuard guard_from_listing(std::string_view listing) {
  std::vector<std::string> drivers;
  while (!listing.empty()) {
    auto const end = listing.find('\0');
    auto const driver = driver_of(listing.substr(0, end));
    if (!driver.empty() && std::find(drivers.begin(), drivers.end(), driver) == drivers.end()) {
      drivers.emplace_back(driver);
    }
    if (end == std::string_view::npos) break;
    listing.remove_prefix(end + 1);
  }
  auto guard = fixed_guard();
  std::size_t index = 0;
  auto const add = [&](std::string key, std::string value) {
    auto const n = std::to_string(index++);
    guard.environment.emplace_back("GIT_CONFIG_KEY_" + n, std::move(key));
    guard.environment.emplace_back("GIT_CONFIG_VALUE_" + n, std::move(value));
  };
  for (auto const& driver : drivers) {
    auto const section = std::string(kFilterPrefix) + driver;
    add(section + ".clean", "");
    add(section + ".smudge", "");
    add(section + ".process", "");
    add(section + ".required", "false");
  }
  if (index > 0) guard.environment.emplace_back("GIT_CONFIG_COUNT", std::to_string(index));
  return guard;
}

boost::asio::awaitable<Result<ReadGuard>> prepare(process::SpawnOptions options, Clock& clock,
                                                  std::chrono::steady_clock::duration limit) {
  // A listing of driver names: a generous bound, never met by a real config.
  constexpr std::size_t kListingLimit = 1 << 20;
  options.args = filter_listing_arguments();
  options.stdin_mode = process::Stdio::null;
  options.stdout_mode = process::Stdio::pipe;
  options.stderr_mode = process::Stdio::null;
  options.kill_on_drop = true;
  options.reap_on_executor = true;
  auto executor = co_await boost::asio::this_coro::executor;
  auto child = process::spawn(executor, options);
  if (!child) co_return fail(std::string(kSpawnFailed), 500, child.error().code + ": " + child.error().details);
  auto captured = co_await process::capture_stdout_for(*child, kListingLimit, clock, limit);
  if (!captured) co_return fail(std::move(captured.error()));
  // Exit 1 with nothing written: no driver is configured.
  bool const none = captured->status && captured->status->kind == process::ExitStatus::Kind::exited &&
                    captured->status->value == 1 && captured->out.empty();
  if (captured->over_cap || !captured->status || (!captured->status->success() && !none)) {
    co_return fail("git_failed", 500, "the filter drivers could not be listed");
  }
  co_return guard_from_listing(captured->out);
}

void apply(ReadGuard const& guard, process::SpawnOptions& options, std::vector<std::string> command) {
  options.args = guard.arguments;
  for (auto& arg : command) options.args.push_back(std::move(arg));
  for (auto const& variable : guard.environment) options.environment.set.push_back(variable);
}

}  // namespace platform::git_read
