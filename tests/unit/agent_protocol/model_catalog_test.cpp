#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/protocol/protocol.hpp"
#include "unit/agent_protocol/json_support.hpp"

namespace {

using namespace agent::protocol;
using agent_protocol_test::json;

TEST(ProviderIds, ExactTextsOnly) {
  EXPECT_EQ(parse_provider("codex"), Provider::codex);
  EXPECT_EQ(parse_provider("claude_code"), Provider::claude_code);
  EXPECT_EQ(parse_provider("workbuddy"), Provider::workbuddy);
  EXPECT_FALSE(parse_provider("Codex"));
  EXPECT_FALSE(parse_provider(" codex"));
  EXPECT_FALSE(parse_provider("claude"));
  EXPECT_EQ(executable_name(Provider::workbuddy), "codebuddy");
  EXPECT_EQ(executable_name(Provider::trae), "trae-cli");
}

struct NameCase {
  std::string text;
  bool model_name;
  bool effort;
};

class NameRules : public testing::TestWithParam<NameCase> {};

TEST_P(NameRules, AcceptOrRefuse) {
  EXPECT_EQ(is_valid_model_name(GetParam().text), GetParam().model_name);
  EXPECT_EQ(is_valid_reasoning_effort(GetParam().text), GetParam().effort);
}

INSTANTIATE_TEST_SUITE_P(Cases, NameRules,
                         testing::Values(NameCase{"", true, true}, NameCase{"vendor/model-x", true, false},
                                         NameCase{"high", true, true}, NameCase{"x_1-2", true, true},
                                         NameCase{"high!", true, false}, NameCase{std::string(64, 'a'), true, true},
                                         NameCase{std::string(65, 'a'), true, false},
                                         NameCase{std::string(256, 'a'), true, false},
                                         NameCase{std::string(257, 'a'), false, false},
                                         NameCase{"a b", false, false}, NameCase{"a\tb", false, false},
                                         NameCase{"a\u0085b", false, false}, NameCase{"a\u3000b", false, false},
                                         NameCase{"a\x7f", false, false},
                                         // Would be taken for an option on a program's command line.
                                         NameCase{"-m", false, false}, NameCase{"--model=x", false, false},
                                         NameCase{"a-b", true, true}));

struct ModeCase {
  Provider provider;
  char const* mode;
  //! Resolved native mode ("" for none), or the error code.
  char const* native;
  char const* error;
};

class ResolvePermissionMode : public testing::TestWithParam<ModeCase> {};

TEST_P(ResolvePermissionMode, ResolvesPerProvider) {
  auto const resolved = resolve_permission_mode(GetParam().provider, GetParam().mode);
  if (std::string_view(GetParam().error).empty()) {
    ASSERT_TRUE(resolved) << resolved.error().code;
    EXPECT_EQ(resolved->mode, GetParam().mode);
    std::string_view const native = GetParam().native;
    if (native.empty()) {
      EXPECT_FALSE(resolved->native_mode);
    } else {
      EXPECT_EQ(resolved->native_mode, std::optional<std::string>(std::string(native)));
    }
  } else {
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().code, GetParam().error);
    EXPECT_EQ(resolved.error().status, 400u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolvePermissionMode,
    testing::Values(ModeCase{Provider::codex, "read-only", "", ""},
                    ModeCase{Provider::codex, "auto", "", "unsupported_permission"},
                    ModeCase{Provider::claude_code, "manual", "manual", ""},
                    ModeCase{Provider::claude_code, "default", "", "permission_reselection_required"},
                    ModeCase{Provider::claude_code, "read-only", "", "permission_reselection_required"},
                    ModeCase{Provider::claude_code, "bypass_permissions", "", "permission_reselection_required"},
                    ModeCase{Provider::claude_code, "yolo", "", "unsupported_permission"},
                    ModeCase{Provider::agy, "default", "", "unsupported_permission"},
                    ModeCase{Provider::agy, "dangerously-skip-permissions", "", ""},
                    ModeCase{Provider::trae, "bypass_permissions", "", ""},
                    ModeCase{Provider::opencode, "auto", "", ""},
                    ModeCase{Provider::workbuddy, "dontAsk", "", ""},
                    ModeCase{Provider::workbuddy, "auto", "", "unsupported_permission"}));

TEST(ResolvePermissionModeContracts, UnsupportedContractRefusesWithItsReason) {
  std::vector<ClaudePermissionContract> contracts{
      {"bypassPermissions", PermissionSupport::unsupported, "capability_not_detected"},
      {"plan", PermissionSupport::unverified, "never_probed"}};
  auto const refused = resolve_permission_mode(Provider::claude_code, "bypassPermissions", contracts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "capability_not_detected");
  auto const unverified = resolve_permission_mode(Provider::claude_code, "plan", contracts);
  ASSERT_TRUE(unverified);
  EXPECT_EQ(unverified->native_mode, std::optional<std::string>("plan"));
}

TEST(ProviderArgumentRules, ClaudeArgumentsAndOptionLines) {
  EXPECT_FALSE(keep_claude_argument("--disable-slash-commands"));
  EXPECT_FALSE(keep_claude_argument("--safe-mode"));
  EXPECT_TRUE(keep_claude_argument("--safe-mode=1"));
  EXPECT_TRUE(keep_claude_argument("--model"));
  EXPECT_TRUE(is_option_line("   --model <m>"));
  EXPECT_FALSE(is_option_line("Usage: x -h"));
  EXPECT_EQ(permission_support_text(PermissionSupport::unverified), "unverified");
}

TEST(CodexModelEntry, ReadsAndSkips) {
  auto hidden = parse_codex_model_entry(json(R"({"hidden":true})"));
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(hidden->has_value());

  auto model = parse_codex_model_entry(json(
      R"({"model":"m","displayName":"M","description":"d","isDefault":true,"defaultReasoningEffort":"",
          "supportedReasoningEfforts":[{"reasoningEffort":""},{"reasoningEffort":"low"},{"x":1},{"reasoningEffort":"high","description":"h"}]})"));
  ASSERT_TRUE(model && model->has_value());
  EXPECT_EQ(**model, (Model{"m", "M", "d", true, {{"", ""}, {"low", ""}, {"high", "h"}}, ""}));

  for (char const* bad : {R"({"displayName":"M","description":"d"})", R"({"model":"m","description":"d"})",
                          R"({"model":"m","displayName":"M"})", R"({"model":"m","displayName":"M","description":1})"}) {
    auto refused = parse_codex_model_entry(json(bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().code, "invalid_model_catalog");
    EXPECT_EQ(refused.error().phase, "models");
  }
}

TEST(ClaudeModelEntry, EffortsOnlyWhenSupported) {
  auto without = parse_claude_model_entry(json(
      R"({"value":"default","displayName":"D","description":"d","supportsEffort":false,"supportedEffortLevels":["low"]})"));
  ASSERT_TRUE(without);
  EXPECT_TRUE(without->reasoning_efforts.empty());
  EXPECT_TRUE(without->is_default);

  auto with = parse_claude_model_entry(json(
      R"({"value":"opus","displayName":"O","description":"","supportsEffort":true,"supportedEffortLevels":["low","",3,"max"],"defaultEffortLevel":"low"})"));
  ASSERT_TRUE(with);
  EXPECT_EQ(*with, (Model{"opus", "O", "", false, {{"low", ""}, {"", ""}, {"max", ""}}, "low"}));

  EXPECT_FALSE(parse_claude_model_entry(json(R"({"value":"x","description":"d"})")));
}

TEST(JsonModelEntry, NameFromTextNameOrId) {
  auto const list = json(R"(["a",{"name":"b","is_default":true},{"id":"c"}])");
  std::vector<Model> models;
  for (auto const& element : list.as_array()) {
    auto model = parse_json_model_entry(element);
    ASSERT_TRUE(model);
    models.push_back(*model);
  }
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[1], (Model{"b", "b", "", true, {}, std::nullopt}));
  EXPECT_EQ(models[2].id, "c");
  EXPECT_FALSE(parse_json_model_entry(json("3")));
}

TEST(ModelLine, TrimsSkipsBlankAndNeedsASlash) {
  auto model = parse_model_line("  a/b  ");
  ASSERT_TRUE(model && model->has_value());
  EXPECT_EQ((*model)->id, "a/b");
  auto blank = parse_model_line("   ");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->has_value());
  EXPECT_FALSE(parse_model_line("gpt"));
  EXPECT_FALSE(parse_model_line("a/b c"));
  EXPECT_FALSE(parse_model_line("-x/y"));
}

TEST(ModelJson, WritesMembersInOrderAndOmitsAbsentDefault) {
  EXPECT_EQ(platform::json::write(boost::json::value_from(Model{"m", "M", "", false, {}, std::nullopt})),
            R"({"id":"m","display_name":"M","description":"","is_default":false})");
  Model model{"m", "M", "", false, {{"low", "l"}}, std::nullopt};
  EXPECT_EQ(platform::json::write(boost::json::value_from(model)),
            R"({"id":"m","display_name":"M","description":"","is_default":false,"reasoning_efforts":[{"id":"low","description":"l"}]})");
  model.default_reasoning_effort = "low";
  EXPECT_EQ(platform::json::write(boost::json::value_from(model)),
            R"({"id":"m","display_name":"M","description":"","is_default":false,"reasoning_efforts":[{"id":"low","description":"l"}],"default_reasoning_effort":"low"})");
}

}  // namespace
