// Discovery of the IDE's command-line program against small shell scripts
// made in a temporary folder: programs that print versions, print too much,
// fail, sleep, or are not programs at all.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value_from.hpp>

#include "mcp/host/cli_discovery.hpp"
#include "platform/json.hpp"
#include "platform/race.hpp"
#include "test_support.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using mcp::host::CliConfig;
using mcp::host::CliDiscovery;
using mcp::host::CliDiscoveryOptions;

std::string json_of(CliDiscovery const& discovery) {
  return platform::json::write(boost::json::value_from(discovery));
}

//! Runs one discovery to its end on `io`. With a blocking pool in `options`,
//! `io` must outlive the pool's join: a look-up that has handed its answer
//! back may still be inside its post into `io`.
CliDiscovery discover_on(asio::io_context& io, std::optional<CliConfig> config, CliDiscoveryOptions options) {
  std::optional<CliDiscovery> result;
  io.restart();
  asio::co_spawn(io, mcp::host::discover_ide_cli(std::move(config), std::move(options)),
                 [&](std::exception_ptr error, CliDiscovery discovery) {
                   if (!error) result = std::move(discovery);
                 });
  io.run();
  if (!result) ADD_FAILURE() << "discovery threw";
  return result.value_or(CliDiscovery{});
}

//! Runs one discovery, without a pool, to its end on a fresh io_context.
CliDiscovery discover(std::optional<CliConfig> config) {
  asio::io_context io;
  return discover_on(io, std::move(config), {});
}

CliConfig dwem_on(std::string search_path) { return CliConfig{"dwem", std::nullopt, std::move(search_path)}; }

CliConfig miniapp_in(std::optional<std::string> bundle_directory) {
  return CliConfig{"miniapp", std::move(bundle_directory), ""};
}

class CliDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "cli-discovery-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  //! A folder under the temporary root, made on first use.
  std::string folder(std::string_view name) {
    fs::path const path = root_ / name;
    fs::create_directories(path);
    return path.string();
  }

  //! Writes a shell script at `path` with `mode`.
  static std::string script(fs::path const& path, std::string_view body, mode_t mode = 0755) {
    fs::create_directories(path.parent_path());
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << "#!/bin/sh\n" << body << "\n";
    }
    ::chmod(path.c_str(), mode);
    return path.string();
  }

  fs::path root_;
};

// ---- Looking the program up ----------------------------------------------------

TEST_F(CliDiscoveryTest, WithoutCliSettingsNothingIsConfigured) {
  EXPECT_EQ(json_of(discover(std::nullopt)),
            R"({"executablePath":null,"product":null,"reason":"cli_not_configured","status":"missing","version":null})");
}

TEST_F(CliDiscoveryTest, UnknownProductWordsAreIncompatible) {
  for (std::string_view product : {"Miniapp", "DWEM", "", "dwem "}) {
    EXPECT_EQ(json_of(discover(CliConfig{std::string(product), "/opt", "/usr/bin"})),
              R"({"executablePath":null,"product":null,"reason":"unknown_product","status":"incompatible","version":null})")
        << product;
  }
}

TEST_F(CliDiscoveryTest, SearchPathSkipsRelativeAndEmptyEntries) {
  // A program in a relative folder that would answer if it were searched.
  fs::path const previous = fs::current_path();
  fs::current_path(root_);
  script(root_ / "relative/bin/dwem", "echo 'dwem 9.9.9'");
  std::string const absolute = folder("x");
  script(absolute + "/dwem", "printf 'dwem 1.4.0-beta.2+build.7\\n'");
  CliDiscovery const found = discover(dwem_on("relative/bin::" + absolute));
  fs::current_path(previous);
  EXPECT_EQ(json_of(found), R"({"executablePath":")" + absolute +
                                R"(/dwem","product":"dwem","status":"ready","version":"1.4.0-beta.2+build.7"})");
}

TEST_F(CliDiscoveryTest, LooksUpTheProgramAsEachProductDemands) {
  // Folders and programs for the cases below.
  std::string const good = folder("good");
  script(good + "/miniapp", "echo 'miniapp 2.0.0'");
  script(good + "/dwem", "echo 'dwem 2.1.0'");
  fs::create_directory_symlink(good, root_ / "good-link");

  std::string const linked = folder("linked");
  fs::create_symlink(good + "/miniapp", linked + "/miniapp");
  fs::create_symlink(good + "/dwem", linked + "/dwem");

  std::string const plain = folder("plain");
  script(plain + "/miniapp", "echo 'miniapp 2.0.0'", 0644);
  script(plain + "/dwem", "echo 'dwem 3.0.0'", 0644);

  std::string const folders = folder("folders");
  fs::create_directories(folders + "/miniapp");
  fs::create_directories(folders + "/dwem");

  std::string const short_version = folder("short");
  script(short_version + "/dwem", "echo 'dwem 1.0'");

  struct Case {
    std::string name;
    CliConfig config;
    std::string_view status;
    std::optional<std::string_view> reason;
    std::optional<std::string> path;
    std::optional<std::string_view> version;
  };
  Case const cases[] = {
      {"relative bundle folder", miniapp_in("bundle/bin"), "missing", "bundle-directory-missing", {}, {}},
      {"no bundle folder", miniapp_in(std::nullopt), "missing", "bundle-directory-missing", {}, {}},
      {"empty bundle folder", miniapp_in(""), "missing", "bundle-directory-missing", {}, {}},
      {"bundled program", miniapp_in(good), "ready", {}, good + "/miniapp", "2.0.0"},
      {"bundle folder with extra slashes", miniapp_in(good + "//"), "ready", {}, good + "/miniapp", "2.0.0"},
      {"bundle folder through a link", miniapp_in((root_ / "good-link").string()), "ready", {}, good + "/miniapp",
       "2.0.0"},
      {"bundled program is a link", miniapp_in(linked), "missing", "binary-missing", {}, {}},
      {"bundled program lacks execute bits", miniapp_in(plain), "missing", "binary-missing", {}, {}},
      {"bundled program is a folder", miniapp_in(folders), "missing", "binary-missing", {}, {}},
      {"bundle folder does not exist", miniapp_in((root_ / "nowhere").string()), "missing", "binary-missing", {}, {}},
      {"dwem through a link", dwem_on(linked), "ready", {}, good + "/dwem", "2.1.0"},
      {"dwem skips files that are not programs", dwem_on(plain + ":" + folders + ":" + good), "ready", {},
       good + "/dwem", "2.1.0"},
      {"first dwem found decides", dwem_on(short_version + ":" + good), "incompatible", "invalid-version", {}, {}},
      {"dwem nowhere", dwem_on(plain + ":" + (root_ / "nowhere").string() + ":"), "missing", "cli-not-found-on-path",
       {}, {}},
      {"empty search path", dwem_on(""), "missing", "cli-not-found-on-path", {}, {}},
  };
  // The daemon runs look-ups on a pool; half the cases go that way. The
  // context is made first, so that the pool is joined before it goes.
  asio::io_context io;
  platform::BlockingPool pool(1, "toolgate-host");
  bool on_pool = false;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    CliDiscoveryOptions options;
    if (on_pool) options.blocking = &pool;
    on_pool = !on_pool;
    CliDiscovery const found = discover_on(io, c.config, options);
    EXPECT_EQ(found.product, c.config.product);
    EXPECT_EQ(found.status, c.status);
    EXPECT_EQ(found.reason, c.reason ? std::optional<std::string>(*c.reason) : std::nullopt);
    EXPECT_EQ(found.executable_path, c.path);
    EXPECT_EQ(found.version, c.version ? std::optional<std::string>(*c.version) : std::nullopt);
  }
  pool.join();
}

// ---- Judging the version command ----------------------------------------------

TEST_F(CliDiscoveryTest, JudgesWhatTheVersionCommandDoes) {
  struct Case {
    std::string_view name;
    std::string_view body;
    std::string_view outcome;  // a version when ready, else the reason
    bool ready;
  };
  Case const cases[] = {
      {"plain line", "printf 'dwem 1.4.0-beta.2+build.7\\n'", "1.4.0-beta.2+build.7", true},
      {"noise on standard error", "echo warming up >&2; echo '  dwem 2.0.0  '", "2.0.0", true},
      {"Unicode blanks around", "printf '\\342\\200\\203dwem 3.1.4\\343\\200\\200\\n'", "3.1.4", true},
      {"pre-release identifiers", "echo 'dwem 1.0.0-0a.1.x-y+001'", "1.0.0-0a.1.x-y+001", true},
      {"two components", "echo 'dwem 1.0'", "invalid-version", false},
      {"leading v", "echo 'dwem v1.4.0'", "invalid-version", false},
      {"trailing words", "echo 'dwem 1.4.0 (stable)'", "invalid-version", false},
      {"two blanks", "echo 'dwem  1.4.0'", "invalid-version", false},
      {"leading zero", "echo 'dwem 01.4.0'", "invalid-version", false},
      {"invalid UTF-8 after the version", "printf 'dwem 1.2.3\\377\\n'", "invalid-version", false},
      {"other product", "echo 'other 1.4.0'", "wrong-product", false},
      {"word only", "echo 'dwem'", "wrong-product", false},
      {"other case", "echo 'Dwem 1.4.0'", "wrong-product", false},
      {"nothing printed", "true", "wrong-product", false},
      {"valid line, exit 1", "echo 'dwem 1.4.0'; exit 1", "version-command-failed", false},
      {"killed by a signal", "echo 'dwem 1.4.0'; kill -9 $$", "version-command-failed", false},
      {"too much on both streams", "head -c 40000 /dev/zero; head -c 30000 /dev/zero >&2", "version-output-too-large",
       false},
      {"too much wins over the exit code", "head -c 70000 /dev/zero; exit 3", "version-output-too-large", false},
      {"never stops writing", "yes 'dwem 1.0.0'", "version-output-too-large", false},
      {"never stops writing errors", "echo 'dwem 1.0.0'; yes >&2", "version-output-too-large", false},
      {"exactly the allowance", "echo 'dwem 1.0.0'; head -c 65525 /dev/zero >&2", "1.0.0", true},
      {"one byte over the allowance", "echo 'dwem 1.0.0'; head -c 65526 /dev/zero >&2", "version-output-too-large",
       false},
  };
  int index = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const dir = folder("case" + std::to_string(index++));
    script(dir + "/dwem", c.body);
    CliDiscovery const found = discover(dwem_on(dir));
    EXPECT_EQ(found.product, "dwem");
    if (c.ready) {
      EXPECT_EQ(found.status, "ready");
      EXPECT_EQ(found.version, std::string(c.outcome));
      EXPECT_EQ(found.executable_path, dir + "/dwem");
      EXPECT_EQ(found.reason, std::nullopt);
    } else {
      EXPECT_EQ(found.status, "incompatible");
      EXPECT_EQ(found.reason, std::string(c.outcome));
      EXPECT_EQ(found.version, std::nullopt);
      EXPECT_EQ(found.executable_path, std::nullopt);
    }
  }
}

TEST_F(CliDiscoveryTest, ProgramThatCannotStartFailsItsVersionCommand) {
  // Executable bits on a file whose interpreter does not exist: found, but
  // the system refuses to start it.
  std::string const dir = folder("broken");
  {
    std::ofstream out(dir + "/dwem", std::ios::binary);
    out << "#!/nonexistent/interpreter\n";
  }
  ::chmod((dir + "/dwem").c_str(), 0755);
  EXPECT_EQ(json_of(discover(dwem_on(dir))),
            R"({"executablePath":null,"product":"dwem","reason":"version-command-failed","status":"incompatible","version":null})");
}

TEST_F(CliDiscoveryTest, VersionCommandGetsNoTokenVariables) {
  char const* const tokens[] = {"CREWLINK_HOST_TOKEN",  "CREWLINK_TOKEN",          "AGENT_HOST_TOKEN",
                                "AGENT_HOST_PROOF_KEY", "WORKSPACE_HOST_TOKEN",    "WORKSPACE_SERVICE_TOKEN",
                                "SITEWARD_HOST_TOKEN"};
  std::string check = "for v in";
  for (char const* name : tokens) {
    ::setenv(name, "secret", 1);
    check += std::string(" ") + name;
  }
  // Prints the leaked names as a pre-release, so a leak fails the version check.
  check +=
      "; do eval \"test -n \\\"\\${$v+x}\\\"\" && leaked=\"$leaked$v\"; done\n"
      "if [ -n \"$leaked\" ]; then echo \"dwem 1.0.0 $leaked\"; else echo \"dwem 1.0.0-$KEPT_VARIABLE\"; fi";
  ::setenv("KEPT_VARIABLE", "kept", 1);
  std::string const dir = folder("env");
  script(dir + "/dwem", check);
  CliDiscovery const found = discover(dwem_on(dir));
  for (char const* name : tokens) ::unsetenv(name);
  ::unsetenv("KEPT_VARIABLE");
  EXPECT_EQ(found.status, "ready") << found.reason.value_or("");
  EXPECT_EQ(found.version, "1.0.0-kept");
}

// ---- Ending the version command -------------------------------------------------

//! A program that records its pid and its background child's pid, then
//! waits for the child, which sleeps far past the time-out.
constexpr std::string_view kSleeper =
    "echo $$ > \"$(dirname \"$0\")/leader.pid\"\n"
    "sleep 60 &\n"
    "echo $! > \"$(dirname \"$0\")/member.pid\"\n"
    "wait";

pid_t read_pid(fs::path const& file) {
  std::ifstream in(file);
  pid_t pid = -1;
  in >> pid;
  return pid;
}

//! The whole group is gone: the leader has been reaped by the discovery,
//! and the background member (re-parented to this process, made a
//! sub-reaper below) was killed by SIGKILL rather than ending its sleep.
void expect_group_gone(fs::path const& dir) {
  pid_t const leader = read_pid(dir / "leader.pid");
  pid_t const member = read_pid(dir / "member.pid");
  ASSERT_GT(leader, 0);
  ASSERT_GT(member, 0);
  errno = 0;
  EXPECT_EQ(::kill(leader, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  int status = 0;
  ASSERT_EQ(::waitpid(member, &status, 0), member);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "member status " << status;
}

class SubreaperTest : public CliDiscoveryTest {
 protected:
  void SetUp() override {
    CliDiscoveryTest::SetUp();
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    CliDiscoveryTest::TearDown();
  }
};

TEST_F(SubreaperTest, SleepingProgramTimesOutAndItsGroupIsKilled) {
  std::string const dir = folder("sleeper");
  script(dir + "/dwem", kSleeper);
  EXPECT_EQ(json_of(discover(dwem_on(dir))),
            R"({"executablePath":null,"product":"dwem","reason":"version-command-timeout","status":"incompatible","version":null})");
  expect_group_gone(dir);
}

TEST_F(SubreaperTest, CancellingTheDiscoveryKillsTheVersionCommand) {
  std::string const dir = folder("cancelled");
  script(dir + "/dwem", kSleeper);
  fs::path const started = fs::path(dir) / "member.pid";

  // Cancels the discovery (by finishing first) once the program is running.
  auto program_started = [started]() -> asio::awaitable<void> {
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (!fs::exists(started) || fs::file_size(started) == 0) {
      poll.expires_after(std::chrono::milliseconds(10));
      co_await poll.async_wait(asio::use_awaitable);
    }
  };
  asio::io_context io;
  std::optional<std::size_t> winner;
  asio::co_spawn(
      io,
      [&, config = dwem_on(dir)]() -> asio::awaitable<void> {
        auto discovering = mcp::host::discover_ide_cli(config);
        std::optional<decltype(discovering)::value_type> discovered;
        auto discovery = platform::result_into(std::move(discovering), discovered);
        auto started = program_started();
        winner = co_await platform::race(std::move(discovery), std::move(started));
      },
      [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
      });
  io.run();
  EXPECT_EQ(winner, 1u);
  expect_group_gone(dir);
}

TEST_F(SubreaperTest, RuntimeGoingAwayMidProbeKillsTheVersionCommand) {
  std::string const dir = folder("dropped");
  script(dir + "/dwem", kSleeper);
  fs::path const started = fs::path(dir) / "member.pid";
  {
    asio::io_context io;
    asio::co_spawn(io, mcp::host::discover_ide_cli(dwem_on(dir)), asio::detached);
    while (!fs::exists(started) || fs::file_size(started) == 0) io.run_one_for(std::chrono::milliseconds(10));
  }  // The runtime and the probe's frame go here, with the program still running.
  expect_group_gone(dir);
}

// ---- One discovery for every caller -----------------------------------------------

//! A program that notes each start in "starts" beside it, then answers
//! after a moment: long enough that calls made meanwhile find it running.
constexpr std::string_view kNotingProgram =
    "echo start >> \"$(dirname \"$0\")/starts\"\n"
    "sleep 0.3\n"
    "echo 'dwem 2.5.0'";

std::size_t lines_of(fs::path const& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

//! Runs `callers` calls of `shared.discover()` at once on `io` to their end.
std::vector<std::optional<CliDiscovery>> discover_at_once(asio::io_context& io, mcp::host::SharedCliDiscovery& shared,
                                                          std::size_t callers) {
  std::vector<std::optional<CliDiscovery>> answers(callers);
  for (auto& answer : answers) {
    asio::co_spawn(io, shared.discover(), [&answer](std::exception_ptr error, CliDiscovery discovery) {
      if (!error) answer = std::move(discovery);
    });
  }
  io.restart();
  io.run();
  return answers;
}

TEST_F(CliDiscoveryTest, CallsShareOneDiscoveryAndReuseItsAnswerBriefly) {
  std::string const dir = folder("shared");
  script(dir + "/dwem", kNotingProgram);
  mcp::host::testing::ManualClock time;
  mcp::host::SharedCliDiscovery shared(dwem_on(dir), {}, time.clock(), nullptr, std::chrono::seconds(3));
  asio::io_context io;
  std::string const ready =
      R"({"executablePath":")" + dir + R"(/dwem","product":"dwem","status":"ready","version":"2.5.0"})";

  for (auto const& answer : discover_at_once(io, shared, 20)) {
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(json_of(*answer), ready);
  }
  EXPECT_EQ(lines_of(fs::path(dir) / "starts"), 1u) << "twenty calls at once start the program once";

  time.advance(std::chrono::milliseconds(2999));
  auto const reused = discover_at_once(io, shared, 1);
  ASSERT_TRUE(reused[0].has_value());
  EXPECT_EQ(json_of(*reused[0]), ready);
  EXPECT_EQ(lines_of(fs::path(dir) / "starts"), 1u) << "a fresh answer serves without a program";

  time.advance(std::chrono::milliseconds(1));
  for (auto const& answer : discover_at_once(io, shared, 3)) EXPECT_TRUE(answer.has_value());
  EXPECT_EQ(lines_of(fs::path(dir) / "starts"), 2u) << "an answer past its reuse time is found again";
  EXPECT_EQ(shared.started(), 2u);
}

TEST_F(CliDiscoveryTest, SharedDiscoveryWithoutSettingsAnswersEveryCaller) {
  mcp::host::testing::ManualClock time;
  mcp::host::SharedCliDiscovery shared(std::nullopt, {}, time.clock());
  asio::io_context io;
  for (auto const& answer : discover_at_once(io, shared, 3)) {
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->reason, "cli_not_configured");
  }
}

//! Races one call of `shared.discover()` against `stop` (a timer the test
//! cancels to end the call); yields the answer when the call won.
asio::awaitable<std::optional<CliDiscovery>> cancellable_call(mcp::host::SharedCliDiscovery& shared,
                                                              asio::steady_timer& stop) {
  auto discovering = shared.discover();
  std::optional<CliDiscovery> discovered;
  auto discovery = platform::result_into(std::move(discovering), discovered);
  auto stopped = platform::timer_done(stop);
  auto const winner = co_await platform::race(std::move(discovery), std::move(stopped));
  if (winner != 0) co_return std::nullopt;
  co_return discovered;
}

TEST_F(SubreaperTest, ADiscoveryRunsOnForItsLastCallerAndIsKilledWhenNoneIsLeft) {
  std::string const dir = folder("left");
  script(dir + "/dwem", kSleeper);
  fs::path const started = fs::path(dir) / "member.pid";
  mcp::host::testing::ManualClock time;
  mcp::host::SharedCliDiscovery shared(dwem_on(dir), {}, time.clock());
  asio::io_context io;
  asio::steady_timer stop_first(io, asio::steady_timer::time_point::max());
  asio::steady_timer stop_second(io, asio::steady_timer::time_point::max());
  std::optional<std::optional<CliDiscovery>> first;
  std::optional<std::optional<CliDiscovery>> second;
  asio::co_spawn(io, cancellable_call(shared, stop_first),
                 [&](std::exception_ptr, std::optional<CliDiscovery> answer) { first = std::move(answer); });
  asio::co_spawn(io, cancellable_call(shared, stop_second),
                 [&](std::exception_ptr, std::optional<CliDiscovery> answer) { second = std::move(answer); });
  while (!fs::exists(started) || fs::file_size(started) == 0) io.run_one_for(std::chrono::milliseconds(10));

  // One caller leaves: the program goes on for the other.
  stop_first.cancel();
  while (!first) io.run_one_for(std::chrono::milliseconds(10));
  EXPECT_EQ(*first, std::nullopt) << "the call that left has no answer";
  EXPECT_EQ(::kill(read_pid(fs::path(dir) / "leader.pid"), 0), 0) << "the program still runs for the second caller";
  // The last one leaves: the program is killed.
  stop_second.cancel();
  io.run();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, std::nullopt);
  expect_group_gone(dir);
  EXPECT_EQ(shared.started(), 1u);
}

// ---- Pieces ---------------------------------------------------------------------

TEST(CliVersionText, SemanticVersionsAreExact) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  Case const cases[] = {
      {"0.0.0", true},          {"1.4.0-beta.2+build.7", true}, {"10.20.30", true},   {"1.0.0-alpha-1", true},
      {"1.0.0+001", true},      {"1.0.0-0", true},              {"1.0.0--", true},     {"1.0", false},
      {"1.0.0.0", false},       {"v1.0.0", false},              {"01.0.0", false},     {"1.00.0", false},
      {"1.0.0-01", false},      {"1.0.0-", false},              {"1.0.0+", false},     {"1.0.0-a..b", false},
      {"1.0.0+a_b", false},     {"1.0.0 ", false},              {"", false},           {"1.0.0-a+b+c", false},
      {"1..0", false},          {"a.b.c", false},
  };
  for (Case const& c : cases) EXPECT_EQ(mcp::host::is_semantic_version(c.text), c.valid) << c.text;
}

TEST(CliVersionText, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  Case const cases[] = {
      {"plain", "plain"},
      {"\xe4\xb8\xad", "\xe4\xb8\xad"},                                  // a valid three-byte sequence
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},                                // a byte that never starts one
      {"\xe4\xb8", "\xef\xbf\xbd"},                                      // cut short: one replacement
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                          // overlong lead
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},          // a surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                          // a valid four-byte sequence
  };
  for (Case const& c : cases) EXPECT_EQ(mcp::host::utf8_lossy(c.in), c.out) << c.in;
}

TEST(CliVersionText, DiscoveryResultIsWrittenInKeyOrder) {
  auto const ready = mcp::host::build_cli_discovery("miniapp", "/opt/ide/miniapp", "1.2.3", "ready");
  EXPECT_EQ(json_of(ready),
            R"({"executablePath":"/opt/ide/miniapp","product":"miniapp","status":"ready","version":"1.2.3"})");
  auto const missing = mcp::host::build_cli_discovery("dwem", std::nullopt, std::nullopt, "missing",
                                                      std::string_view("cli-not-found-on-path"));
  EXPECT_EQ(json_of(missing),
            R"({"executablePath":null,"product":"dwem","reason":"cli-not-found-on-path","status":"missing","version":null})");
}

}  // namespace
