#include "agent/adapter/common/cli_probe.hpp"
#include "unit/agent_adapter/fake_agents.hpp"
#include "support/run_task.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace adapter = agent::adapter;
using agent::protocol::AdapterError;
using agent::protocol::Provider;
using test_support::run_on;

void write_file(std::filesystem::path const& path, std::string const& text, bool executable) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << text;
  std::filesystem::permissions(path, executable ? std::filesystem::perms::owner_all
                                                : std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(FindOnPath, Table) {
  fake_agents::Folder folder;
  auto const base = folder.dir();
  write_file(base / "b" / "codex", "#!/bin/sh\n", true);
  write_file(base / "plain" / "codex", "x", false);
  std::filesystem::create_directories(base / "dir" / "codex");
  write_file(base / "Claude.app" / "Contents" / "claude", "#!/bin/sh\n", true);
  write_file(base / "real" / "claude", "#!/bin/sh\n", true);
  std::filesystem::create_directories(base / "links");
  std::filesystem::create_symlink(base / "b" / "codex", base / "links" / "codex");
  auto const b = (base / "b").string();
  struct Row {
    char const* label;
    std::optional<std::string> path;
    std::string name;
    std::optional<std::string> found;
  };
  std::vector<Row> const rows = {
      {"unset PATH", std::nullopt, "codex", std::nullopt},
      {"empty middle entry is skipped", "/a::" + b, "codex", b + "/codex"},
      {"relative entry never searched", "b:" + (base / "dir").string(), "codex", std::nullopt},
      {"no execute bit, a directory", (base / "plain").string() + ":" + (base / "dir").string(), "codex", std::nullopt},
      {"desktop executable skipped in any case", (base / "Claude.app" / "Contents").string() + ":" + (base / "real").string(),
       "CLAUDE", std::nullopt},
      {"desktop skipped, next one taken", (base / "Claude.app" / "Contents").string() + ":" + (base / "real").string(),
       "claude", (base / "real" / "claude").string()},
      {"joined, not canonicalised", (base / "links").string(), "codex", (base / "links" / "codex").string()},
      {"trailing slash", b + "/", "codex", b + "/codex"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.label);
    std::optional<std::string_view> path;
    if (row.path) path = *row.path;
    EXPECT_EQ(adapter::find_on_path(row.name, path), row.found);
  }
}

TEST(Fingerprint, ChangesWithTouchAndSize) {
  fake_agents::Folder folder;
  auto const file = folder.dir() / "prog";
  write_file(file, "one", true);
  auto first = adapter::executable_fingerprint(file.string());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->canonical_path, std::filesystem::canonical(file).string());
  EXPECT_EQ(adapter::executable_fingerprint(file.string()), first);
  std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(5));
  auto touched = adapter::executable_fingerprint(file.string());
  EXPECT_NE(touched, first);
  std::ofstream(file, std::ios::app) << "more";
  std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - std::chrono::seconds(5));
  EXPECT_NE(adapter::executable_fingerprint(file.string()), touched);
  EXPECT_EQ(adapter::executable_fingerprint(folder.dir().string()), std::nullopt);
  EXPECT_EQ(adapter::executable_fingerprint((folder.dir() / "missing").string()), std::nullopt);
}

TEST(VersionShape, Table) {
  struct Row {
    char const* text;
    bool ok;
  };
  for (auto const& row : std::vector<Row>{{"1.2", true},
                                          {"0.162.0", true},
                                          {"2.1.3-beta.1+b.7", true},
                                          {"1.2.3+build-5", true},
                                          {"1", false},
                                          {"1..2", false},
                                          {"v1.2", false},
                                          {"1.2-", false},
                                          {"1.2-a..b", false},
                                          {"1.2+", false},
                                          {"1.2-a_b", false},
                                          {"", false},
                                          {"1.22222222222222222222222222222222222222222222222222222222222222", false}}) {
    EXPECT_EQ(adapter::is_version_like(row.text), row.ok) << row.text;
  }
}

struct VersionRow {
  char const* label;
  char const* name;
  Provider provider;
  std::string scenario;
  std::optional<std::string> version;
  AdapterError error;
  //! Only code and phase: the child may be stopped before its own exit.
  bool loose = false;
};

TEST(DetectCliVersion, Table) {
  std::vector<VersionRow> const rows = {
      {"codex", "codex", Provider::codex, R"({"version":"codex-cli 0.162.0"})", "0.162.0", {}},
      {"claude ended by a wrapper's 143", "claude", Provider::claude_code, R"j({"version":"2.1.319 (Claude Code)","exit":143})j",
       "2.1.319", {}},
      {"claude killed by a signal", "claude", Provider::claude_code, R"j({"version":"2.1.319 (Claude Code)","signal":"SIGKILL"})j",
       "2.1.319", {}},
      {"agy first line of 64 bytes", "agy", Provider::agy, R"({"version":")" + std::string(64, 'a') + R"("})",
       std::nullopt,
       fake_agents::err("invalid_version", "detect", "0", std::string(64, 'a'), "--version", std::nullopt)},
      {"agy any first line", "agy", Provider::agy, R"({"version":"agy build 7\nmore"})", "agy build 7", {}},
      {"opencode word rule", "opencode", Provider::opencode, R"({"version":"opencode v2.1.3-beta.1+b.7"})",
       "2.1.3-beta.1+b.7", {}},
      {"trae v1", "trae-cli", Provider::trae, R"({"version":"v1"})", std::nullopt,
       fake_agents::err("invalid_version", "detect", "0", "v1", "--version", std::nullopt)},
      {"codex exits 2", "codex", Provider::codex, R"({"version":"boom","exit":2})", std::nullopt,
       fake_agents::err("metadata_command_failed", "detect", "2", "boom\n", std::nullopt, std::nullopt)},
      {"nothing printed", "codex", Provider::codex, R"({"version":""})", std::nullopt,
       fake_agents::err("missing_version", "detect", "0", std::nullopt, std::nullopt, std::nullopt)},
      {"not UTF-8", "codex", Provider::codex, R"({"version_hex":"fffe"})", std::nullopt,
       fake_agents::err("invalid_version", "detect", "0", std::nullopt, std::nullopt, std::nullopt)},
      {"over 1 MiB", "codex", Provider::codex, R"({"stdout_bytes":1048577})", std::nullopt,
       fake_agents::err("metadata_too_large", "detect"), true},
      {"stderr is kept", "codex", Provider::codex, R"({"version":"x","exit":1,"stderr_text":"went wrong"})",
       std::nullopt, fake_agents::err("metadata_command_failed", "detect", "1", "x\n", std::nullopt, "went wrong")},
  };
  fake_agents::Folder folder;
  asio::io_context io;
  for (auto const& row : rows) {
    SCOPED_TRACE(row.label);
    folder.scenario(row.scenario);
    auto const program = folder.program(row.name);
    auto got = run_on(io, adapter::detect_cli_version(row.provider, program, folder.work(), nullptr));
    if (row.version) {
      ASSERT_TRUE(got.has_value()) << got.error().code;
      EXPECT_EQ(*got, *row.version);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      if (row.loose) {
        EXPECT_EQ(got.error().code, row.error.code);
        EXPECT_EQ(got.error().phase, row.error.phase);
      } else {
        EXPECT_EQ(got.error(), row.error);
      }
    }
  }
}

TEST(DetectCliVersion, PathChecksStartNothing) {
  fake_agents::Folder folder;
  asio::io_context io;
  auto const program = folder.program("codex");
  for (auto const& [prog, cwd] : std::vector<std::pair<std::string, std::string>>{
           {"bin/codex", folder.work()}, {program, "work"}, {program, ""}, {program, folder.work() + "/missing"}}) {
    auto got = run_on(io, adapter::detect_cli_version(Provider::codex, prog, cwd, nullptr));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), (fake_agents::err("absolute_paths_required", "prepare")));
  }
  auto cancel = std::make_shared<adapter::CancelWatch>();
  cancel->cancel();
  auto cancelled = run_on(io, adapter::detect_cli_version(Provider::codex, program, folder.work(), cancel));
  EXPECT_EQ(cancelled.error(), (fake_agents::err("cancelled", "detect")));
  EXPECT_EQ(folder.runs("codex"), 0);
}

TEST(DetectCliVersion, DeadlineStopsTheWholeGroup) {
  fake_agents::Folder folder;
  // The marker names this test process, so that a run of the same test in
  // another build on the machine is not taken for a survivor.
  std::string const marker = "adapter-deadline-marker-" + std::to_string(::getpid());
  folder.scenario(R"({"delay_ms":20000,"grandchild":")" + marker + R"("})");
  asio::io_context io;
  adapter::ProbeOptions options;
  options.deadline = std::chrono::milliseconds(1500);
  auto got = run_on(io, adapter::detect_cli_version(Provider::codex, folder.program("codex"), folder.work(), nullptr,
                                                    options));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), (fake_agents::err("detect_timeout", "detect")));
  // No process with the marker is left once the kill has landed: a killed
  // process ends when it next runs, which a loaded machine may put off for a
  // moment. A grandchild the probe missed sleeps for 300 s.
  auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool alive = fake_agents::live_processes_with(marker) > 0;
  while (alive && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    alive = fake_agents::live_processes_with(marker) > 0;
  }
  EXPECT_FALSE(alive);
}

TEST(DetectCliVersion, CancelDuringTheProbe) {
  fake_agents::Folder folder;
  folder.scenario(R"({"delay_ms":20000})");
  asio::io_context io;
  auto cancel = std::make_shared<adapter::CancelWatch>();
  asio::steady_timer timer(io);
  timer.expires_after(std::chrono::milliseconds(300));
  timer.async_wait([cancel](boost::system::error_code) { cancel->cancel(); });
  auto got = run_on(io, adapter::detect_cli_version(Provider::codex, folder.program("codex"), folder.work(), cancel));
  EXPECT_EQ(got.error(), (fake_agents::err("cancelled", "detect")));
}

TEST(DetectSummary, VerifiedVersionsAndClaudeRows) {
  fake_agents::Folder folder;
  asio::io_context io;
  folder.scenario(R"({"version":"codex-cli 0.167.1"})");
  auto codex = run_on(io, adapter::detect_cli_summary(Provider::codex, folder.program("codex"), folder.work(), nullptr));
  ASSERT_TRUE(codex.has_value());
  EXPECT_EQ(codex->version, "0.167.1");
  EXPECT_FALSE(codex->verified_version);
  folder.scenario("{}");
  auto claude = run_on(io, adapter::detect_claude_summary(folder.program("claude"), folder.work(), nullptr, true));
  ASSERT_TRUE(claude.has_value());
  EXPECT_TRUE(claude->verified_version);
  ASSERT_TRUE(claude->contract_rows.has_value());
  EXPECT_EQ(claude->contract_rows->size(), 6u);
  EXPECT_EQ(claude->contract_rows->front().status, "verified_native_contract");
}

// ---- help ------------------------------------------------------------------------------

TEST(HelpParser, Table) {
  auto help = adapter::parse_cli_help(
      "Usage: x\n"
      "\n"
      "Options:\n"
      "  -p, --print  Print the answer\n"
      "  --output-format=<f>  Format\n"
      "  --x[y]  odd\n"
      "  --permission-mode <mode>  Mode (choices: \"default\",\n"
      "                            \"plan\")\n"
      "Commands:\n"
      "      deeper line after a heading\n"
      "  -a|--all  Everything\n");
  EXPECT_EQ(help.options, (std::set<std::string>{"-p", "--print", "--output-format", "--permission-mode", "-a", "--all"}));
  EXPECT_EQ(help.declarations.at("-p"), "-p, --print  Print the answer");
  EXPECT_EQ(help.declarations.at("--print"), "-p, --print  Print the answer");
  EXPECT_EQ(help.declarations.at("--permission-mode"),
            "--permission-mode <mode>  Mode (choices: \"default\", \"plan\")");
  EXPECT_EQ(help.declarations.at("--all"), "-a|--all  Everything");
  EXPECT_TRUE(adapter::parse_cli_help("no options here\n").options.empty());
}

TEST(HelpProbe, FailuresAndTexts) {
  fake_agents::Folder folder;
  asio::io_context io;
  auto const program = folder.program("claude");
  folder.scenario(R"({"stderr_bytes":1048577,"help":{"":"x"}})");
  auto large = run_on(io, adapter::probe_cli_help(Provider::claude_code, program, folder.work(), std::nullopt, nullptr));
  EXPECT_EQ(large.error(), (fake_agents::err("help_too_large", "help")));

  folder.scenario(R"({"exit":2,"help":{"":"o"},"stderr_text":"bad"})");
  auto failed = run_on(io, adapter::probe_cli_help(Provider::claude_code, program, folder.work(), std::nullopt, nullptr));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "help_command_failed");
  EXPECT_EQ(failed.error().native_message, "CLI --help exited with Some(2): o");
  EXPECT_EQ(failed.error().startup_stderr, "bad");

  folder.scenario(R"({"signal":"SIGKILL","help":{"":"o"}})");
  auto killed = run_on(io, adapter::probe_cli_help(Provider::claude_code, program, folder.work(), std::nullopt, nullptr));
  EXPECT_EQ(killed.error().native_message, "CLI --help exited with None: o");
}

//! The pids the fake logged for its starts under `name`.
std::vector<std::int64_t> logged_start_pids(fake_agents::Folder const& folder, std::string const& name) {
  std::vector<std::int64_t> pids;
  std::ifstream in(folder.dir() / "log" / ("starts." + name));
  std::string line;
  while (std::getline(in, line)) {
    auto const at = line.find("\"pid\":");
    if (at != std::string::npos) pids.push_back(std::stoll(line.substr(at + 6)));
  }
  return pids;
}

// A probe whose child is never confirmed gone says which process it was, so
// that a run started with it can record the process it may have left:
// whether the probe ended by the child's exit, its deadline or a cancel.
TEST(ProbeCleanup, AnUnconfirmedStopNamesTheProbesProcess) {
  enum class End { exit, deadline, cancel };
  struct Row {
    char const* label;
    std::string name;
    char const* phase;
    End end;
  };
  std::vector<Row> const rows{
      {"version probe", "codex", "detect", End::exit},
      {"help probe", "claude", "help", End::exit},
      {"version probe past its deadline", "codex", "detect", End::deadline},
      {"help probe past its deadline", "claude", "help", End::deadline},
      {"cancelled version probe", "codex", "detect", End::cancel},
      {"cancelled help probe", "claude", "help", End::cancel},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.label);
    fake_agents::Folder folder;
    asio::io_context io;
    adapter::ProbeOptions options;
    options.terminate.simulate_stuck_leader = true;
    options.terminate.reap_bound = std::chrono::milliseconds(100);
    // A child that would answer only long after the deadline or the cancel.
    if (row.end != End::exit) folder.scenario(R"({"delay_ms":60000})");
    if (row.end == End::deadline) options.deadline = std::chrono::milliseconds(200);
    // The cancel comes once the child has logged its start.
    std::shared_ptr<adapter::CancelWatch> cancel;
    asio::steady_timer timer(io);
    std::function<void(boost::system::error_code)> poll = [&](boost::system::error_code) {
      if (!logged_start_pids(folder, row.name).empty()) return cancel->cancel();
      timer.expires_after(std::chrono::milliseconds(10));
      timer.async_wait(poll);
    };
    if (row.end == End::cancel) {
      cancel = std::make_shared<adapter::CancelWatch>();
      poll({});
    }
    auto const program = folder.program(row.name);
    AdapterError error;
    if (std::string_view(row.phase) == "detect") {
      auto got = run_on(io, adapter::detect_cli_version(Provider::codex, program, folder.work(), cancel, options));
      ASSERT_FALSE(got.has_value());
      error = got.error();
    } else {
      auto got = run_on(io, adapter::probe_cli_help(Provider::claude_code, program, folder.work(), std::nullopt,
                                                    cancel, options));
      ASSERT_FALSE(got.has_value());
      error = got.error();
    }
    EXPECT_EQ(error.code, "cleanup_failed");
    EXPECT_EQ(error.phase, row.phase);
    EXPECT_FALSE(error.direct_child_reaped);
    EXPECT_TRUE(error.process_group_signalled);
    ASSERT_TRUE(error.pid.has_value());
    // A deadline may pass before the child has logged its start; when it
    // has logged one, it is the named process.
    auto const logged = logged_start_pids(folder, row.name);
    if (row.end != End::deadline || !logged.empty()) {
      EXPECT_EQ(logged, (std::vector<std::int64_t>{*error.pid}));
    }
  }
}

TEST(HelpProbe, CacheFollowsTheFingerprint) {
  fake_agents::Folder folder;
  asio::io_context io;
  auto const program = folder.program("claude");
  auto first = run_on(io, adapter::probe_cli_help(Provider::claude_code, program, folder.work(), std::nullopt, nullptr));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->options.contains("--print"));
  EXPECT_EQ(folder.runs("claude"), 1);
  auto second = run_on(io, adapter::probe_cli_help(Provider::claude_code, program, folder.work(), std::nullopt, nullptr));
  EXPECT_EQ(second, first);
  EXPECT_EQ(folder.runs("claude"), 1);
  std::filesystem::last_write_time(program, std::filesystem::last_write_time(program) + std::chrono::seconds(3));
  (void)run_on(io, adapter::probe_cli_help(Provider::claude_code, program, folder.work(), std::nullopt, nullptr));
  EXPECT_EQ(folder.runs("claude"), 2);
  adapter::forget_cached_help(Provider::claude_code, program);
  (void)run_on(io, adapter::probe_cli_help(Provider::claude_code, program, folder.work(), std::nullopt, nullptr));
  EXPECT_EQ(folder.runs("claude"), 3);
}

TEST(RequireCliOptions, PerProvider) {
  fake_agents::Folder folder;
  asio::io_context io;
  struct Row {
    char const* name;
    Provider provider;
    std::string scenario;
    std::optional<std::string> message;
  };
  std::vector<Row> const rows = {
      {"codex", Provider::codex, "{}", std::nullopt},
      {"claude", Provider::claude_code, "{}", std::nullopt},
      {"agy", Provider::agy, "{}", std::nullopt},
      {"trae-cli", Provider::trae, "{}", std::nullopt},
      {"opencode", Provider::opencode, "{}", std::nullopt},
      {"codebuddy", Provider::workbuddy, "{}", std::nullopt},
      {"codex", Provider::codex, R"({"help":{"app-server":"Options:\n  -h, --help  help\n"}})",
       "Missing public CLI flag: --listen"},
      {"opencode", Provider::opencode, R"({"help":{"":"Options:\n  -h, --help  help\n"}})", "Missing CLI command: serve"},
      {"claude", Provider::claude_code, R"({"help":{"":"Usage: claude\n"}})",
       "CLI help contains no public option declarations"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " " + row.scenario);
    fake_agents::Folder each;  // a fresh program: no cached help from an earlier row
    each.scenario(row.scenario);
    auto got = run_on(io, adapter::require_cli_options(row.provider, each.program(row.name), each.work(), nullptr));
    if (!row.message) {
      EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().code + " " + got.error().native_message.value_or(""));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, "cli_capability_missing");
      EXPECT_EQ(got.error().phase, "help");
      EXPECT_EQ(got.error().native_message, row.message);
    }
  }
}

TEST(CheckCommandLine, Table) {
  auto const help = adapter::parse_cli_help(
      "Options:\n"
      "  --print  p\n"
      "  --model <m>  model\n"
      "  --tools <t>  tools\n"
      "  --permission-mode <mode>  Mode (choices: default, plan)\n");
  auto const free_modes = adapter::parse_cli_help("Options:\n  --permission-mode <mode>  any mode\n");
  struct Row {
    char const* label;
    adapter::CliHelp const* help;
    Provider provider;
    std::vector<std::string> args;
    std::optional<AdapterError> error;
  };
  auto missing = [](std::string text) {
    auto error = fake_agents::err("cli_capability_missing", "help");
    error.native_message = std::move(text);
    return error;
  };
  auto option_like = fake_agents::err("option_like_argument", "prepare");
  option_like.native_message = "Argument value may be read as an option: --model";
  std::vector<Row> const rows = {
      {"advertised", &help, Provider::claude_code, {"--print", "--model", "m", "--tools", ""}, std::nullopt},
      {"mode not in choices", &help, Provider::claude_code, {"--permission-mode", "dontAsk"},
       missing("CLI permission mode is not advertised: dontAsk")},
      {"mode in choices", &help, Provider::claude_code, {"--permission-mode", "plan"}, std::nullopt},
      {"no choices: any mode", &free_modes, Provider::claude_code, {"--permission-mode", "dontAsk"}, std::nullopt},
      {"prompt tool exempt for claude", &help, Provider::claude_code, {"--permission-prompt-tool", "stdio"},
       std::nullopt},
      {"not for others", &help, Provider::workbuddy, {"--permission-prompt-tool", "stdio"},
       missing("Missing public CLI flag: --permission-prompt-tool")},
      {"no-value flag takes no value", &help, Provider::claude_code, {"--print", "--verbose"},
       missing("Missing public CLI flag: --verbose")},
      {"value looking like a flag", &help, Provider::claude_code, {"--model", "--dangerously-skip-permissions"},
       option_like},
      {"value -x", &help, Provider::claude_code, {"--model", "-x"}, option_like},
      {"stops at --", &help, Provider::claude_code, {"--", "--unknown"}, std::nullopt},
      {"plain words skipped", &help, Provider::claude_code, {"word", "--print"}, std::nullopt},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.label);
    auto got = adapter::check_command_line(*row.help, row.args, row.provider);
    if (!row.error) {
      EXPECT_TRUE(got.has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *row.error);
    }
  }
}

}  // namespace
