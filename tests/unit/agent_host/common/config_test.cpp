#include "agent/host/common/config.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "agent/host/common/clock.hpp"

namespace agent::host {
namespace {

const std::string kToken(32, 'k');

std::string minimal(std::string const& extra = "") {
  return R"({"token":")" + kToken + R"(","cwd":"/tmp","user_data_dir":"/tmp/u")" + extra + "}";
}

TEST(Bootstrap, MinimalRecordTakesEveryDefault) {
  auto parsed = parse_bootstrap(" \r\n" + minimal() + " \r");
  ASSERT_TRUE(parsed) << parsed.error().details;
  EXPECT_EQ(parsed->token, kToken);
  EXPECT_FALSE(parsed->dev_ui);
  EXPECT_TRUE(parsed->providers.empty());
  auto config = build_host_config(std::move(*parsed), ProviderConfig{{protocol::Provider::codex}});
  EXPECT_EQ(config.summary, SummaryConfig{});
  EXPECT_EQ(config.summary.progress_timeout, (Duration{90, 0}));
  EXPECT_EQ(config.summary.probe_failures, 3u);
  EXPECT_EQ(config.port, 0);
  EXPECT_EQ(config.provider_test_timeout, std::chrono::seconds(300));
  EXPECT_EQ(config.enabled_providers, std::vector<protocol::Provider>{protocol::Provider::codex});
}

struct BootstrapCase {
  std::string name;
  std::string extra;
  bool accepted;
};

void PrintTo(BootstrapCase const& c, std::ostream* os) { *os << c.name; }

class BootstrapTable : public ::testing::TestWithParam<BootstrapCase> {};

TEST_P(BootstrapTable, ReadsOrRefuses) {
  auto const& c = GetParam();
  auto parsed = parse_bootstrap(minimal(c.extra));
  EXPECT_EQ(parsed.has_value(), c.accepted) << (parsed ? std::string("accepted") : parsed.error().details);
  if (!parsed) {
    EXPECT_EQ(parsed.error().code, "invalid_bootstrap");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootstrapTable,
    ::testing::Values(
        BootstrapCase{"unknown_key", R"(,"x":1)", false},
        BootstrapCase{"both_project_names", R"(,"projectId":"a","workspace_id":"a")", false},
        BootstrapCase{"project_alias", R"(,"workspace_id":"a")", true},
        BootstrapCase{"summary_null", R"(,"summary":null)", true},
        BootstrapCase{"summary_empty", R"(,"summary":{})", true},
        BootstrapCase{"summary_unknown_key", R"(,"summary":{"x":1})", false},
        BootstrapCase{"policy_empty", R"(,"summary":{"policy":{}})", false},
        BootstrapCase{"policy_unknown_key_ignored",
                      R"(,"summary":{"policy":{"trigger_tokens":1,"target_summary_tokens":1,"max_summary_tokens":1,"recent_tokens":1,"handoff_tokens":1,"x":[]}})",
                      true},
        BootstrapCase{"policy_negative",
                      R"(,"summary":{"policy":{"trigger_tokens":-1,"target_summary_tokens":1,"max_summary_tokens":1,"recent_tokens":1,"handoff_tokens":1}})",
                      false},
        BootstrapCase{"policy_fraction",
                      R"(,"summary":{"policy":{"trigger_tokens":1.5,"target_summary_tokens":1,"max_summary_tokens":1,"recent_tokens":1,"handoff_tokens":1}})",
                      false},
        BootstrapCase{"summary_provider_not_an_id", R"(,"summary":{"provider":"claude"})", false},
        BootstrapCase{"summary_provider_id", R"(,"summary":{"provider":"claude_code"})", true},
        BootstrapCase{"probe_failures_above_u32", R"(,"summary":{"probe_failures":4294967296})", false},
        BootstrapCase{"progress_timeout_null", R"(,"summary":{"progress_timeout":null})", false},
        BootstrapCase{"duration_unknown_key", R"(,"summary":{"timeout":{"secs":1,"nanos":0,"x":0}})", false},
        BootstrapCase{"duration_missing_nanos", R"(,"summary":{"timeout":{"secs":1}})", false},
        BootstrapCase{"duration_carry_overflow",
                      R"(,"summary":{"timeout":{"secs":18446744073709551615,"nanos":1000000000}})", false},
        BootstrapCase{"providers_null", R"(,"providers":null)", false},
        BootstrapCase{"providers_empty", R"(,"providers":{})", true},
        BootstrapCase{"providers_value_not_text", R"(,"providers":{"codex":1})", false},
        BootstrapCase{"dev_ui_null", R"(,"dev_ui":null)", false},
        BootstrapCase{"mcp_server_unknown_key_ignored", R"(,"mcp_server":{"name":"n","url":"u","x":1})", true},
        BootstrapCase{"mcp_server_missing_url", R"(,"mcp_server":{"name":"n"})", false},
        BootstrapCase{"identity_unknown_key_ignored", R"(,"mcp_identity_source":{"url":"u","token":"t","x":1})",
                      true},
        BootstrapCase{"source_main", R"(,"workspace_source":{"kind":"main"})", true},
        BootstrapCase{"source_main_with_url", R"(,"workspace_source":{"kind":"main","url":"x"})", false},
        BootstrapCase{"source_http", R"(,"workspace_source":{"token":"t","kind":"http","url":"x"})", true},
        BootstrapCase{"source_http_without_token", R"(,"workspace_source":{"kind":"http","url":"x"})", false},
        BootstrapCase{"source_other_kind", R"(,"workspace_source":{"kind":"file"})", false},
        BootstrapCase{"source_without_kind", R"(,"workspace_source":{"url":"x","token":"t"})", false},
        BootstrapCase{"trailing_value", R"(} {)", false}),
    [](auto const& info) { return info.param.name; });

TEST(Bootstrap, RequiredMembersAndGarbageAreRefused) {
  std::vector<std::string> const texts{"{}", "", "[]", R"({"token":"t","cwd":"/"})",
                                      R"({"token":null,"cwd":"/","user_data_dir":"/"})", minimal() + "x"};
  for (auto const& text : texts) {
    auto parsed = parse_bootstrap(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().code, "invalid_bootstrap");
  }
}

TEST(Bootstrap, DurationCarriesNanosIntoSeconds) {
  auto parsed = parse_bootstrap(minimal(R"(,"summary":{"timeout":{"secs":1,"nanos":1500000000}})"));
  ASSERT_TRUE(parsed) << parsed.error().details;
  ASSERT_TRUE(parsed->summary && parsed->summary->timeout);
  EXPECT_EQ(*parsed->summary->timeout, (Duration{2, 500000000}));
}

TEST(Maintenance, InputIsClosedAndNeedsOneProjectName) {
  auto ok = parse_remove_workspace_sessions(R"({"user_data_dir":"/d","workspace_id":" w "})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->project_id, " w ");
  std::vector<std::string> const texts{R"({"user_data_dir":"/d"})",
                                      R"({"user_data_dir":"/d","projectId":"a","workspace_id":"a"})",
                                      R"({"user_data_dir":"/d","projectId":"a","cwd":"/"})",
                                      R"({"user_data_dir":"/d","projectId":null})"};
  for (auto const& text : texts) {
    auto parsed = parse_remove_workspace_sessions(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().code, "invalid_maintenance_input");
  }
}

TEST(ProviderConfigText, BundledTextEnablesCodexAndClaude) {
  auto const text = bundled_provider_config_text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  auto loaded = load_provider_config();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->enabled_providers,
            (std::vector<protocol::Provider>{protocol::Provider::codex, protocol::Provider::claude_code}));
  auto broken = load_provider_config(R"({"enabled_providers":["claude"]})");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().details, "invalid bundled provider detection configuration");
}

// ---------------------------------------------------------------------------
// Configuration rules

AgentHostConfig valid_config() {
  AgentHostConfig config;
  config.cwd = "/tmp";
  config.token = kToken;
  config.user_data_dir = "/tmp/u";
  return config;
}

struct RuleCase {
  std::string name;
  std::function<void(AgentHostConfig&)> change;
  std::string code;  // empty: passes
};

void PrintTo(RuleCase const& c, std::ostream* os) { *os << c.name; }

class HostRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(HostRules, FirstBrokenRuleDecides) {
  auto config = valid_config();
  GetParam().change(config);
  auto checked = check_host_config(config);
  if (GetParam().code.empty()) {
    EXPECT_TRUE(checked) << checked.error().details;
  } else {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code, GetParam().code) << checked.error().details;
  }
}

McpServerConfig server(std::string url, std::string name = "ide") { return {std::move(name), std::move(url)}; }
McpIdentitySource identity(std::string url, std::string token = "t") { return {std::move(url), std::move(token)}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, HostRules,
    ::testing::Values(
        RuleCase{"defaults_pass", [](auto&) {}, ""},
        RuleCase{"relative_cwd", [](auto& c) { c.cwd = "rel"; }, "invalid_host_config"},
        RuleCase{"empty_cwd", [](auto& c) { c.cwd = ""; }, "invalid_host_config"},
        RuleCase{"token_31_bytes", [](auto& c) { c.token.pop_back(); }, "invalid_host_config"},
        RuleCase{"token_tab", [](auto& c) { c.token[5] = '\t'; }, "invalid_host_config"},
        RuleCase{"token_space", [](auto& c) { c.token[5] = ' '; }, "invalid_host_config"},
        RuleCase{"token_form_feed", [](auto& c) { c.token[5] = '\f'; }, "invalid_host_config"},
        RuleCase{"token_non_ascii", [](auto& c) { c.token[5] = '\xC3'; }, "invalid_host_config"},
        RuleCase{"token_other_control_passes", [](auto& c) { c.token[5] = '\x01'; }, ""},
        RuleCase{"trigger_64000", [](auto& c) { c.summary.policy.trigger_tokens = 64000; }, ""},
        RuleCase{"trigger_64001", [](auto& c) { c.summary.policy.trigger_tokens = 64001; }, "invalid_host_config"},
        RuleCase{"handoff_equals_trigger", [](auto& c) { c.summary.policy.handoff_tokens = 16000; },
                 "invalid_host_config"},
        RuleCase{"target_zero", [](auto& c) { c.summary.policy.target_summary_tokens = 0; }, "invalid_host_config"},
        RuleCase{"target_above_max", [](auto& c) { c.summary.policy.target_summary_tokens = 4001; },
                 "invalid_host_config"},
        RuleCase{"max_plus_recent_reaches_handoff", [](auto& c) { c.summary.policy.recent_tokens = 8000; },
                 "invalid_host_config"},
        RuleCase{"max_plus_recent_overflows",
                 [](auto& c) {
                   c.summary.policy.max_summary_tokens = UINT64_MAX;
                   c.summary.policy.recent_tokens = 2;
                 },
                 "invalid_host_config"},
        RuleCase{"zero_timeout", [](auto& c) { c.summary.timeout = Duration{0, 0}; }, "invalid_host_config"},
        RuleCase{"nanos_only_timeout_passes", [](auto& c) { c.summary.timeout = Duration{0, 1}; }, ""},
        RuleCase{"zero_probe_timeout", [](auto& c) { c.summary.probe_timeout = Duration{}; }, "invalid_host_config"},
        RuleCase{"zero_probe_failures", [](auto& c) { c.summary.probe_failures = 0; }, "invalid_host_config"},
        RuleCase{"host_settings_before_mcp_server",
                 [](auto& c) {
                   c.cwd = "rel";
                   c.mcp_server = server("http://127.0.0.1/mcp");
                 },
                 "invalid_host_config"},
        RuleCase{"server_ok", [](auto& c) { c.mcp_server = server("http://127.0.0.1:4000/mcp"); }, ""},
        RuleCase{"server_port_80", [](auto& c) { c.mcp_server = server("http://127.0.0.1:80/mcp"); },
                 "invalid_mcp_config"},
        RuleCase{"server_no_port", [](auto& c) { c.mcp_server = server("http://127.0.0.1/mcp"); },
                 "invalid_mcp_config"},
        RuleCase{"server_trailing_slash", [](auto& c) { c.mcp_server = server("http://127.0.0.1:4000/mcp/"); },
                 "invalid_mcp_config"},
        RuleCase{"server_query", [](auto& c) { c.mcp_server = server("http://127.0.0.1:4000/mcp?a"); },
                 "invalid_mcp_config"},
        RuleCase{"server_empty_query", [](auto& c) { c.mcp_server = server("http://127.0.0.1:4000/mcp?"); },
                 "invalid_mcp_config"},
        RuleCase{"server_user", [](auto& c) { c.mcp_server = server("http://u@127.0.0.1:4000/mcp"); },
                 "invalid_mcp_config"},
        RuleCase{"server_localhost", [](auto& c) { c.mcp_server = server("http://localhost:4000/mcp"); },
                 "invalid_mcp_config"},
        RuleCase{"server_https", [](auto& c) { c.mcp_server = server("https://127.0.0.1:4000/mcp"); },
                 "invalid_mcp_config"},
        RuleCase{"server_normalised_forms_pass",
                 [](auto& c) { c.mcp_server = server("HTTP://127.1:4000/x/../mcp"); }, ""},
        RuleCase{"server_name_65", [](auto& c) { c.mcp_server = server("http://127.0.0.1:4000/mcp", std::string(65, 'a')); },
                 "invalid_mcp_config"},
        RuleCase{"server_name_64", [](auto& c) { c.mcp_server = server("http://127.0.0.1:4000/mcp", std::string(64, 'a')); },
                 ""},
        RuleCase{"server_name_dot", [](auto& c) { c.mcp_server = server("http://127.0.0.1:4000/mcp", "a.b"); },
                 "invalid_mcp_config"},
        RuleCase{"server_name_empty", [](auto& c) { c.mcp_server = server("http://127.0.0.1:4000/mcp", ""); },
                 "invalid_mcp_config"},
        RuleCase{"identity_ok",
                 [](auto& c) {
                   c.mcp_server = server("http://127.0.0.1:4000/mcp");
                   c.mcp_identity_source = identity("http://127.0.0.1:4000/api/agent-scopes");
                 },
                 ""},
        RuleCase{"identity_without_server",
                 [](auto& c) { c.mcp_identity_source = identity("http://127.0.0.1:4000/api/agent-scopes"); },
                 "invalid_mcp_identity_source"},
        RuleCase{"identity_other_port",
                 [](auto& c) {
                   c.mcp_server = server("http://127.0.0.1:4000/mcp");
                   c.mcp_identity_source = identity("http://127.0.0.1:4001/api/agent-scopes");
                 },
                 "invalid_mcp_identity_source"},
        RuleCase{"identity_no_port",
                 [](auto& c) {
                   c.mcp_server = server("http://127.0.0.1/mcp");
                   c.mcp_identity_source = identity("http://127.0.0.1/api/agent-scopes");
                 },
                 "invalid_mcp_identity_source"},
        RuleCase{"identity_empty_token",
                 [](auto& c) {
                   c.mcp_server = server("http://127.0.0.1:4000/mcp");
                   c.mcp_identity_source = identity("http://127.0.0.1:4000/api/agent-scopes", "");
                 },
                 "invalid_mcp_identity_source"},
        RuleCase{"identity_fragment",
                 [](auto& c) {
                   c.mcp_server = server("http://127.0.0.1:4000/mcp");
                   c.mcp_identity_source = identity("http://127.0.0.1:4000/api/agent-scopes#x");
                 },
                 "invalid_mcp_identity_source"},
        // The identity check only needs the server URL to parse; its form is the
        // server check's.
        RuleCase{"identity_needs_only_a_parsing_server",
                 [](auto& c) {
                   c.mcp_server = server("http://127.0.0.1:4000/other", "bad name");
                   c.mcp_identity_source = identity("http://127.0.0.1:4000/api/agent-scopes");
                 },
                 "invalid_mcp_config"}),
    [](auto const& info) { return info.param.name; });

TEST(HostRules, CwdIsCanonicalisedAndProviderKeysChecked) {
  auto const base = std::filesystem::temp_directory_path() / ("agent_host_cfg_" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base / "real");
  std::filesystem::create_directory_symlink(base / "real", base / "link");

  auto config = valid_config();
  config.cwd = (base / "link" / ".." / "link").string();
  ASSERT_TRUE(validate_host_config(config));
  EXPECT_EQ(config.cwd, std::filesystem::canonical(base / "real").string());

  config.cwd = (base / "missing").string();
  auto missing = validate_host_config(config);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "invalid_cwd");

  config.cwd = base.string();
  config.provider_paths = {{"agy", "/x"}, {"claude", "/y"}};
  auto unsupported = validate_host_config(config);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().code, "unsupported_provider");

  config.provider_paths = {{"agy", "/x"}};
  EXPECT_TRUE(validate_host_config(config));
  std::filesystem::remove_all(base);
}

TEST(ProviderPaths, KeepsEnabledEntriesAndFillsTheRestFromLookup) {
  auto config = valid_config();
  config.enabled_providers = {protocol::Provider::codex, protocol::Provider::claude_code};
  config.provider_paths = {{"agy", "/opt/agy"}, {"claude_code", "/opt/claude"}};
  std::vector<std::string> asked;
  settle_provider_paths(config, [&](std::string_view name) -> std::optional<std::string> {
    asked.emplace_back(name);
    if (name == "codex") return "/bin/codex";
    return std::nullopt;
  });
  EXPECT_EQ(config.provider_paths,
            (std::map<std::string, std::string>{{"claude_code", "/opt/claude"}, {"codex", "/bin/codex"}}));
  EXPECT_EQ(asked, std::vector<std::string>{"codex"});

  // Not found: no entry, no error.
  config.provider_paths.clear();
  settle_provider_paths(config, [](std::string_view) { return std::optional<std::string>{}; });
  EXPECT_TRUE(config.provider_paths.empty());
}


TEST(Clock, MillisAreTruncatedAndDigestIsLowerHex) {
  using namespace std::chrono;
  system_clock::time_point const t{duration_cast<system_clock::duration>(nanoseconds(1'700'000'000'123'999'999))};
  EXPECT_EQ(unix_time_millis(t), 1'700'000'000'123u);
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace agent::host
