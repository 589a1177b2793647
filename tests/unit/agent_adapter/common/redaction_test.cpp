#include <gtest/gtest.h>

#include <string>

#include "agent/adapter/common/redaction.hpp"

namespace {

using agent::adapter::keep_text_tail;
using agent::adapter::redact_diagnostic_text;

struct RedactionCase {
  char const* name;
  char const* input;
  char const* output;
};

class RedactDiagnosticText : public testing::TestWithParam<RedactionCase> {};

TEST_P(RedactDiagnosticText, HidesCredentials) { EXPECT_EQ(redact_diagnostic_text(GetParam().input), GetParam().output); }

INSTANTIATE_TEST_SUITE_P(
    Cases, RedactDiagnosticText,
    testing::Values(
        RedactionCase{"json_member", R"({"token":"a,b","x":1})", R"({"token":[redacted],"x":1})"},
        RedactionCase{"env_assignment", "FOO_BAR=secret", "FOO_BAR=[redacted]\n"},
        RedactionCase{"env_search_path", "  PATH = /usr/bin:/bin\nnext", "PATH=[redacted]\nnext"},
        RedactionCase{"env_needs_letter", "12=3", "12=3"},
        RedactionCase{"env_needs_two_chars", "A=1", "A=1"},
        RedactionCase{"export_lower_key", "export api_key=abc", "export api_key=[redacted]"},
        RedactionCase{"bearer_running_text", "use bearer abc now", "use Bearer [redacted] now"},
        RedactionCase{"bearer_glued", "xbearer abc", "xbearer abc"},
        RedactionCase{"bearer_at_start_and_quoted", "Bearer t1;\"bearer t2\"", "Bearer [redacted];\"Bearer [redacted]\""},
        RedactionCase{"authorization_header", "Authorization: Bearer xyz\nnext", "Authorization: [redacted]\nnext"},
        RedactionCase{"key_glued_to_letter", "mytoken: x, my_token=y", "mytoken: x, my_token=y"},
        RedactionCase{"key_after_separators", "a;token=x,(secret:y", "a;token=[redacted],(secret:[redacted]"},
        RedactionCase{"mention_then_assignment", "the password is x, password=y; ok",
                      "the password is x, password=[redacted]; ok"},
        RedactionCase{"braced_env", R"(env={"A":{"B":[1]}} tail)", "env=[redacted] tail"},
        RedactionCase{"unclosed_brace_to_line_end", "env={\"A\":1\nnext", "env=[redacted]\nnext"},
        RedactionCase{"escaped_quote", R"(token="a\"b" rest)", "token=[redacted] rest"},
        RedactionCase{"bulky_key", R"({"prompt":"hello","model":"m"})", R"({"prompt":[redacted],"model":"m"})"},
        RedactionCase{"key_case_insensitive", "X-API-KEY: k1", "X-API-KEY: [redacted]"},
        RedactionCase{"two_values_one_line", "token=a; secret=b", "token=[redacted]; secret=[redacted]"},
        RedactionCase{"private_key_block",
                      "before\n-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJB\nAKj34GkxFhD9\n-----END RSA PRIVATE KEY-----\nafter",
                      "before\n[redacted]\n[redacted]\n[redacted]\n[redacted]\nafter"},
        RedactionCase{"lone_end_line", "x\n-----END PRIVATE KEY-----\ny", "x\n[redacted]\ny"},
        RedactionCase{"empty", "", ""},
        RedactionCase{"plain", "nothing to hide here\n", "nothing to hide here\n"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(RedactDiagnosticTextBound, KeepsTheLastBytes) {
  std::string input;
  while (input.size() < 100 * 1024) input += "line of harmless output é\n";
  input += "the end\n";
  auto const out = redact_diagnostic_text(input);
  EXPECT_LE(out.size(), 32768u);
  EXPECT_GT(out.size(), 32760u);
  EXPECT_TRUE(out.ends_with("the end\n"));
  // Starts on a character boundary.
  EXPECT_NE(static_cast<unsigned char>(out.front()) & 0xC0, 0x80);
}

TEST(KeepTextTail, MovesTheCutForwardToACharacterBoundary) {
  EXPECT_EQ(keep_text_tail("abc", 3), "abc");
  EXPECT_EQ(keep_text_tail("abcd", 2), "cd");
  // "é" is two bytes: a cut inside it skips the half character.
  EXPECT_EQ(keep_text_tail("aéé", 3), "é");
  EXPECT_EQ(keep_text_tail("aéé", 4), "éé");
}

TEST(RedactedNativeMessage, EmptyTextLeavesTheMessageAbsent) {
  agent::protocol::AdapterError error;
  error.code = "rpc_rejected";
  error.native_message = "old";
  auto const empty = agent::adapter::set_redacted_native_message(error, "");
  EXPECT_FALSE(empty.native_message);
  auto const set = agent::adapter::set_redacted_native_message(error, "token=abc");
  EXPECT_EQ(set.native_message, std::optional<std::string>("token=[redacted]"));
  EXPECT_EQ(set.code, "rpc_rejected");
}

}  // namespace
