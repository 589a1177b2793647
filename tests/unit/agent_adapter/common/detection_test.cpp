#include "agent/adapter/common/detection.hpp"
#include "unit/agent_adapter/fake_agents.hpp"
#include "support/run_task.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace adapter = agent::adapter;
using agent::protocol::AdapterError;
using agent::protocol::Provider;
using test_support::run_on;

adapter::ProviderDetectionInput input_for(fake_agents::Folder const& folder, std::string id, std::string program,
                                          bool force) {
  adapter::ProviderDetectionInput input;
  input.provider_id = std::move(id);
  input.program = std::move(program);
  input.cwd = folder.work();
  input.force = force;
  return input;
}

TEST(DetectionTask, CachesFollowTheProgram) {
  fake_agents::Folder folder;
  asio::io_context io;
  auto const codex = folder.program("codex");
  auto first = run_on(io, adapter::run_provider_detection_task(input_for(folder, "codex", codex, false)));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->result.has_value());
  EXPECT_EQ(first->result->version, "0.162.0");
  EXPECT_TRUE(first->result->verified_version);
  EXPECT_EQ(first->result->tools, "command_and_file_events");
  EXPECT_EQ(first->result->resume, "native_thread");
  EXPECT_EQ(first->fingerprint, adapter::executable_fingerprint(codex));
  EXPECT_EQ(folder.runs("codex"), 1);

  // Unchanged: answered from the cache.
  auto second = run_on(io, adapter::run_provider_detection_task(input_for(folder, "codex", codex, false)));
  EXPECT_EQ(second->result, first->result);
  EXPECT_EQ(folder.runs("codex"), 1);

  // Touched: probed again.
  std::filesystem::last_write_time(codex, std::filesystem::last_write_time(codex) + std::chrono::seconds(7));
  (void)run_on(io, adapter::run_provider_detection_task(input_for(folder, "codex", codex, false)));
  EXPECT_EQ(folder.runs("codex"), 2);

  // Forced: the detection entry and the help entries (every subcommand) go.
  auto help = run_on(io, adapter::probe_cli_help(Provider::codex, codex, folder.work(), std::string("app-server"), nullptr));
  ASSERT_TRUE(help.has_value());
  EXPECT_EQ(folder.runs("codex"), 3);
  auto forced = run_on(io, adapter::run_provider_detection_task(input_for(folder, "codex", codex, true)));
  ASSERT_TRUE(forced->result.has_value());
  EXPECT_EQ(folder.runs("codex"), 4);
  (void)run_on(io, adapter::probe_cli_help(Provider::codex, codex, folder.work(), std::string("app-server"), nullptr));
  EXPECT_EQ(folder.runs("codex"), 5);
}

TEST(DetectionTask, ClaudeWordsAndRows) {
  fake_agents::Folder folder;
  asio::io_context io;
  auto report = run_on(io, adapter::run_provider_detection_task(input_for(folder, "claude_code", folder.program("claude"), false)));
  ASSERT_TRUE(report->result.has_value());
  EXPECT_EQ(report->result->tools, "native_policy_host_approval");
  EXPECT_EQ(report->result->resume, "native_session");
  EXPECT_EQ(report->result->contract_rows, adapter::claude_contract_rows("2.1.319"));
}

TEST(DetectionTask, UnknownIdAndMissingProgram) {
  fake_agents::Folder folder;
  asio::io_context io;
  auto unknown = run_on(io, adapter::run_provider_detection_task(input_for(folder, "cursor", "/bin/true", false)));
  EXPECT_FALSE(unknown.has_value());
  auto missing =
      run_on(io, adapter::run_provider_detection_task(input_for(folder, "codex", folder.work() + "/nope/codex", false)));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->fingerprint.has_value());
  ASSERT_FALSE(missing->result.has_value());
  EXPECT_EQ(missing->result.error(), (fake_agents::err("spawn_failed", "spawn")));
  auto relative = run_on(io, adapter::run_provider_detection_task(input_for(folder, "codex", "rel/codex", false)));
  EXPECT_EQ(relative->result.error(), (fake_agents::err("absolute_paths_required", "prepare")));
}

TEST(DetectionDisplay, ErrorTextAndLogLine) {
  auto error = fake_agents::err("metadata_command_failed", "detect");
  error.native_code = "2";
  error.native_message = "line one\nline two\r";
  error.native_method = "--version";
  error.startup_stderr = "never shown";
  EXPECT_EQ(adapter::adapter_error_display(error),
            "metadata_command_failed: detect native_code=2 native_method=--version native_message=line one line two ");
  // A two-byte character across the 2048-byte bound is left out whole.
  std::string const prefix = "metadata_command_failed: detect native_code=2 native_method=--version native_message=";
  error.native_message = std::string(3000, 'a');
  error.native_message->insert(2047 - prefix.size(), "\xC3\xA9");
  auto const long_text = adapter::adapter_error_display(error);
  EXPECT_EQ(long_text.size(), 2047u);
  EXPECT_EQ(long_text.back(), 'a');
  EXPECT_EQ(adapter::adapter_error_display(fake_agents::err("not_installed", "detect")), "not_installed: detect");

  EXPECT_EQ(adapter::detection_log_line("provider_detect", "claude_code", std::nullopt, 0,
                                        adapter::DetectionFailed{"not_installed"}),
            "provider_detect provider=claude_code path=- canonical=- elapsed_ms=0 status=error error=not_installed\n");
  EXPECT_EQ(adapter::detection_log_line("provider_refresh", "codex", "/bin/../bin/sh", 12, adapter::DetectionOk{"1.2"}),
            "provider_refresh provider=codex path=/bin/../bin/sh canonical=" +
                std::filesystem::canonical("/bin/sh").string() + " elapsed_ms=12 status=ok version=1.2\n");
  EXPECT_EQ(adapter::elapsed_milliseconds(std::chrono::seconds(3) + std::chrono::nanoseconds(4'999'999)), 3004u);
}

// ---- refresh merge ----------------------------------------------------------------------

adapter::CliDetection record(Provider provider, std::string version, bool verified) {
  adapter::CliDetection detection;
  detection.provider = provider;
  detection.version = std::move(version);
  detection.verified_version = verified;
  return detection;
}

adapter::RefreshFailure failure(Provider provider, std::string text) {
  return adapter::RefreshFailure{std::nullopt, std::move(text), provider, std::chrono::steady_clock::now()};
}

TEST(RefreshMerge, Table) {
  using State = adapter::ProviderDetectionState;
  struct Row {
    char const* label;
    State before;
    std::vector<adapter::RefreshFailure> failures;
    std::vector<adapter::CliDetection> successes;
    std::vector<adapter::CliDetection> entries_after;
    std::map<std::string, std::string> texts_after;
    std::set<std::string> changed;
  };
  State with_codex;
  with_codex.entries = {record(Provider::codex, "0.162.0", true)};
  State with_failed_claude;
  with_failed_claude.failure_texts["claude_code"] = "detect_timeout: detect";
  with_failed_claude.failure_records["claude_code"] = {std::nullopt, std::chrono::steady_clock::now()};
  with_failed_claude.entries = {record(Provider::codex, "0.162.0", true)};
  State not_installed;
  not_installed.failure_texts["agy"] = "not_installed";

  std::vector<Row> const rows = {
      {"a failure removes the record and sets the text", with_codex, {failure(Provider::codex, "boom: detect")}, {}, {},
       {{"codex", "boom: detect"}}, {"codex"}},
      {"a success removes text and detail", with_failed_claude, {}, {record(Provider::claude_code, "2.1.319", true)},
       {record(Provider::codex, "0.162.0", true), record(Provider::claude_code, "2.1.319", true)}, {}, {"claude_code"}},
      {"same version, other verdict", with_codex, {}, {record(Provider::codex, "0.162.0", false)},
       {record(Provider::codex, "0.162.0", false)}, {}, {"codex"}},
      {"nothing changed", with_codex, {}, {record(Provider::codex, "0.162.0", true)},
       {record(Provider::codex, "0.162.0", true)}, {}, {}},
      {"the same failure again", not_installed, {failure(Provider::agy, "not_installed")}, {}, {},
       {{"agy", "not_installed"}}, {}},
      {"entries stay in provider order", with_codex, {}, {record(Provider::agy, "1.5.8", true)},
       {record(Provider::codex, "0.162.0", true), record(Provider::agy, "1.5.8", true)}, {}, {"agy"}},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.label);
    State state = row.before;
    auto changed = adapter::merge_refresh_results(state, row.failures, row.successes);
    EXPECT_EQ(changed, row.changed);
    EXPECT_EQ(state.entries, row.entries_after);
    EXPECT_EQ(state.failure_texts, row.texts_after);
    for (auto const& f : row.failures) EXPECT_TRUE(state.failure_records.contains(std::string(agent::protocol::provider_id(f.provider))));
    for (auto const& s : row.successes) EXPECT_FALSE(state.failure_records.contains(std::string(agent::protocol::provider_id(s.provider))));
  }
}

}  // namespace
