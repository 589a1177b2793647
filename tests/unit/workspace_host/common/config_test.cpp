// Reading of the bootstrap record: which texts are a HostConfig, and what the
// accepted ones hold.
#include <gtest/gtest.h>

#include <string>

#include "workspace/host/common/config.hpp"
#include "workspace/host/daemon/daemon.hpp"

namespace workspace::host {
namespace {

std::string const kTok = "abcdefghijklmnopqrstuvwxyzABCDEF0123456789";

std::string with(std::string const& members) { return "{\"token\":\"" + kTok + "\"" + members + "}"; }

std::string nested(std::size_t depth) {
  std::string text = "[";
  for (std::size_t i = 1; i < depth; ++i) text += "[";
  for (std::size_t i = 0; i < depth; ++i) text += "]";
  return text;
}

struct TextCase {
  char const* name;
  std::string text;
  bool accepted;
};

class HostConfigText : public ::testing::TestWithParam<TextCase> {};

TEST_P(HostConfigText, AcceptsOrRefusesWithTheOneCode) {
  auto const& c = GetParam();
  auto parsed = parse_host_config(c.text);
  EXPECT_EQ(parsed.has_value(), c.accepted) << c.text;
  if (!parsed) {
    EXPECT_EQ(parsed.error().code, "invalid_bootstrap");
  }
}

std::string runtime(std::string const& extra) {
  return ",\"runtimeService\":{\"executable\":\"/n\",\"modulePath\":\"/m.js\",\"token\":\"t\"" + extra + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostConfigText,
    ::testing::Values(
        TextCase{"only_token", with(""), true}, TextCase{"missing_token", "{}", false},
        TextCase{"token_number", "{\"token\":1}", false}, TextCase{"array", "[\"" + kTok + "\"]", false},
        TextCase{"unknown_member", with(",\"extra\":1"), false},
        TextCase{"repeated_member", with(",\"token\":\"x\""), false},
        TextCase{"projects_null", with(",\"projects\":null"), false},
        TextCase{"projects_empty", with(",\"projects\":[]"), true},
        TextCase{"project_without_name", with(",\"projects\":[{\"projectId\":\"p\",\"root\":\"/r\"}]"), false},
        TextCase{"runtime_null", with(",\"runtimeService\":null"), true},
        TextCase{"run_as_node_null", with(runtime(",\"runAsNode\":null")), false},
        TextCase{"run_as_node_true", with(runtime(",\"runAsNode\":true")), true},
        TextCase{"runtime_without_token", with(",\"runtimeService\":{\"executable\":\"/n\",\"modulePath\":\"/m\"}"), false},
        TextCase{"source_main", with(",\"catalogSource\":{\"kind\":\"main\"}"), true},
        TextCase{"source_main_with_url", with(",\"catalogSource\":{\"kind\":\"main\",\"url\":\"u\"}"), false},
        TextCase{"source_http_tag_last", with(",\"catalogSource\":{\"url\":\"u\",\"token\":\"t\",\"kind\":\"http\"}"), true},
        TextCase{"source_http_without_token", with(",\"catalogSource\":{\"kind\":\"http\",\"url\":\"u\"}"), false},
        TextCase{"source_http_extra", with(",\"catalogSource\":{\"kind\":\"http\",\"url\":\"u\",\"token\":\"t\",\"x\":1}"), false},
        TextCase{"source_kind_capitals", with(",\"catalogSource\":{\"kind\":\"MAIN\"}"), false},
        TextCase{"source_without_kind", with(",\"catalogSource\":{}"), false},
        TextCase{"source_kind_twice", with(",\"leaseSource\":{\"kind\":\"main\",\"kind\":\"main\"}"), false},
        TextCase{"lease_source_http", with(",\"leaseSource\":{\"kind\":\"http\",\"url\":\"u\",\"token\":\"t\"}"), true},
        TextCase{"capability_source_in_runtime", with(runtime(",\"capabilitySource\":{\"kind\":\"main\"}")), true},
        TextCase{"white_space_around", " \t" + with("") + "\r\n", true},
        TextCase{"text_after_object", with("") + " x", false},
        TextCase{"two_objects", with("") + with(""), false},
        TextCase{"truncated", with("").substr(0, 10), false}),
    [](auto const& info) { return std::string(info.param.name); });

// No member of the record takes a free-form value, so the depth rule is
// measured directly.
TEST(JsonDepth, CountsTheOuterObjectAsTheFirstLevel) {
  EXPECT_EQ(json_depth(boost::json::value(1)), 0u);
  EXPECT_EQ(json_depth(*platform::json::parse("{}")), 1u);
  EXPECT_EQ(json_depth(*platform::json::parse("{\"a\":[1,{\"b\":[]}]}")), 4u);
  EXPECT_EQ(json_depth(*platform::json::parse(nested(127))), 127u);
}

TEST(HostConfigRecord, HoldsEveryMemberAsGiven) {
  auto parsed = parse_host_config(
      "{\"runtimeService\":{\"workspaceDataRoot\":\"/d\",\"usbHelperPath\":\"/u\",\"token\":\"rt\",\"modulePath\":\"/m.js\","
      "\"executable\":\"/n\",\"capabilitySource\":{\"token\":\"ct\",\"kind\":\"http\",\"url\":\"http://127.0.0.1:1/x\"}},"
      "\"projects\":[{\"root\":\" /r \",\"name\":\"N\",\"projectId\":\"p\"}],\"token\":\"" +
      kTok + "\",\"catalogSource\":{\"kind\":\"main\"},\"leaseSource\":null}");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->token, kTok);
  ASSERT_EQ(parsed->projects.size(), 1u);
  EXPECT_EQ(parsed->projects[0], (Project{"p", "N", " /r "}));  // taken as given, not trimmed
  ASSERT_TRUE(parsed->catalog_source.has_value());
  EXPECT_EQ(parsed->catalog_source->kind, Source::Kind::main);
  EXPECT_FALSE(parsed->lease_source.has_value());
  ASSERT_TRUE(parsed->runtime_service.has_value());
  auto const& rt = *parsed->runtime_service;
  EXPECT_EQ(rt.token, "rt");
  EXPECT_FALSE(rt.run_as_node);
  EXPECT_EQ(rt.workspace_data_root, "/d");
  EXPECT_EQ(rt.usb_helper_path, "/u");
  EXPECT_FALSE(rt.app_path.has_value());
  ASSERT_TRUE(rt.capability_source.has_value());
  EXPECT_EQ(*rt.capability_source, (Source{Source::Kind::http, "http://127.0.0.1:1/x", "ct"}));
}

struct LineCase {
  char const* name;
  platform::Result<platform::startup::Line> line;
  char const* code;  // nullptr: accepted
};

class BootstrapLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(BootstrapLine, MapsTheReaderOutcomeToTheDaemonCode) {
  auto const& c = GetParam();
  auto checked = check_bootstrap_line(c.line);
  if (c.code == nullptr) {
    EXPECT_TRUE(checked.has_value());
  } else {
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().code, c.code);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootstrapLine,
    ::testing::Values(
        LineCase{"ok", platform::startup::Line{with(""), true}, nullptr},
        LineCase{"crlf", platform::startup::Line{with("") + "\r", true}, nullptr},
        LineCase{"no_line_feed", platform::startup::Line{with(""), false}, "invalid_bootstrap"},
        LineCase{"empty", platform::fail("end_of_input"), "invalid_bootstrap"},
        LineCase{"too_long", platform::fail("line_too_long"), "invalid_bootstrap"},
        LineCase{"utf8", platform::fail("invalid_utf8"), "stream did not contain valid UTF-8"},
        LineCase{"read_failed", platform::fail("read_failed"), "read_failed"},
        LineCase{"bad_json", platform::startup::Line{"{", true}, "invalid_bootstrap"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(StartError, NamesKindAndCode) {
  EXPECT_EQ(render_start_error(platform::Error{"invalid_bootstrap", 500, {}}), "Error: invalid_bootstrap (other)");
  EXPECT_EQ(render_start_error(platform::Error{"invalid_bootstrap_token", 400, {}}),
            "Error: invalid_bootstrap_token (invalid input)");
  EXPECT_EQ(render_start_error(platform::Error{"stream did not contain valid UTF-8", 422, {}}),
            "Error: stream did not contain valid UTF-8 (invalid data)");
}

}  // namespace
}  // namespace workspace::host
