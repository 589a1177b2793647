#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value_from.hpp>

#include "platform/json.hpp"
#include "workspace/protocol/errors.hpp"
#include "workspace/protocol/records.hpp"

namespace wp = workspace::protocol;

TEST(StatusTable, EachCodeGetsItsStatus) {
  struct Case {
    char const* code;
    unsigned status;
  };
  // Every listed code (the whole table, 46 codes), then codes it does not list.
  Case const cases[] = {
      {"workspace_not_found", 404},
      {"project_not_found", 404},
      {"runtime_not_found", 404},
      {"plugin_not_found", 404},
      {"plugin_not_running", 404},
      {"channel_not_found", 404},
      {"plan_not_found", 404},
      {"owner_conflict", 403},
      {"path_forbidden", 403},
      {"workspace_owner_required", 403},
      {"operation_not_cancellable", 403},
      {"snapshot_required", 409},
      {"root_unavailable", 409},
      {"root_changed", 409},
      {"agent_busy", 409},
      {"project_gate_busy", 409},
      {"project_mutating", 409},
      {"project_cleanup_unconfirmed", 409},
      {"gate_id_conflict", 409},
      {"gate_limit", 409},
      {"agent_cleanup_unconfirmed", 409},
      {"agent_owner_unknown", 409},
      {"agent_lease_conflict", 409},
      {"plan_stale", 409},
      {"runtime_busy", 409},
      {"request_conflict", 409},
      {"stale_epoch", 409},
      {"resource_busy", 409},
      {"resource_cleaning", 409},
      {"resource_reserved_for_human", 409},
      {"cleanup_unconfirmed", 409},
      {"workspace_stopping", 409},
      {"stale_plugin_lease", 409},
      {"plugin_busy", 409},
      {"plugin_unknown", 409},
      {"mcp_concurrency_limit", 429},
      {"node_unavailable", 503},
      {"node_control_unavailable", 503},
      {"plugin_unavailable", 503},
      {"catalog_unavailable", 503},
      {"agent_lease_unavailable", 503},
      {"workspace_data_root_unavailable", 503},
      {"compiler_log_unavailable", 503},
      {"compiler_log_outside_root", 403},
      {"compiler_log_read_failed", 500},
      {"compiler_log_corrupt", 500},
      // Not listed: 400, including near misses.
      {"invalid_catalog", 400},
      {"transport_unavailable", 400},
      {"resource_limit", 400},
      {"catalog_too_large", 400},
      {"Workspace_not_found", 400},
      {"workspace_not_found ", 400},
      {"workspace_no", 400},
      {"", 400},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(wp::status_for_code(c.code), c.status) << c.code;
    auto error = wp::error_for_code(c.code);
    EXPECT_EQ(error.status, c.status) << c.code;
    EXPECT_EQ(error.code, c.code);
    EXPECT_FALSE(error.users.has_value());
  }
}

TEST(ErrorBody, UsersOnlyWhenPresent) {
  EXPECT_EQ(platform::json::write(wp::error_body(wp::error_for_code("workspace_not_found"))),
            R"({"error":"workspace_not_found"})");
  auto busy = wp::error_for_code("agent_busy");
  busy.users = std::vector<wp::BusyUser>{{"s1", std::nullopt, "p1"}, {"s2", "r2", std::nullopt}};
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(platform::json::write(wp::error_body(busy)),
            R"({"error":"agent_busy","users":[{"session_id":"s1","run_id":null,"project_id":"p1"},)"
            R"({"session_id":"s2","run_id":"r2","project_id":null}]})");
  EXPECT_FALSE(wp::host_error_from_optional_code(std::nullopt).has_value());
  EXPECT_EQ(wp::host_error_from_optional_code("root_changed")->status, 409u);
}

TEST(Snapshot, DeclaredOrderAndOptionalCompilerLog) {
  wp::Snapshot snapshot{"i", "p1", "c", "/r", 3, {{"k", "compiler", 7, wp::ResourcePhase::ready, "node-runtime"}}, {}};
  EXPECT_EQ(
      platform::json::write(boost::json::value_from(snapshot)),
      R"({"instanceId":"i","projectId":"p1","checkoutId":"c","canonicalRoot":"/r","seq":3,)"
      R"("resources":[{"resourceId":"k","kind":"compiler","generation":7,"phase":"ready","owner":"node-runtime"}]})");
  snapshot.resources.clear();
  snapshot.compiler_log = wp::CompilerLogState{2, wp::CompilerLogStatus::truncated, 10, 1024};
  EXPECT_EQ(platform::json::write(boost::json::value_from(snapshot)),
            R"({"instanceId":"i","projectId":"p1","checkoutId":"c","canonicalRoot":"/r","seq":3,"resources":[],)"
            R"("compilerLog":{"generation":2,"status":"truncated","size":10,"limitBytes":1024}})");
}

TEST(ResourceKind, ReadsNameOrSingleNullMember) {
  struct Case {
    char const* json;
    std::optional<wp::ResourceKind> expected;
  };
  Case const cases[] = {
      {R"("compiler")", wp::ResourceKind::compiler},
      {R"("devToolsRemote")", wp::ResourceKind::devToolsRemote},
      {R"({"virtualDevice":null})", wp::ResourceKind::virtualDevice},
      {R"("Compiler")", std::nullopt},
      {R"({"compiler":null,"terminal":null})", std::nullopt},
      {R"({"compiler":true})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"other":null})", std::nullopt},
      {R"(3)", std::nullopt},
  };
  for (auto const& c : cases) {
    auto read = platform::json::decode<wp::ResourceKind>(boost::json::parse(c.json));
    if (c.expected) {
      ASSERT_TRUE(read.has_value()) << c.json;
      EXPECT_EQ(*read, *c.expected) << c.json;
    } else {
      EXPECT_FALSE(read.has_value()) << c.json;
    }
  }
  auto unknown = platform::json::decode<wp::ResourceKind>(boost::json::parse(R"("nope")"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().details.find("devToolsRemote"), std::string::npos) << unknown.error().details;
}

TEST(ExecutionScopeKey, CompactEscapedList) {
  struct Case {
    wp::RuntimeIdentity identity;
    char const* key;
  };
  Case const cases[] = {
      {{"p1", "c1", wp::ResourceKind::compiler, 7, "/a"}, R"(["p1","c1","compiler",7])"},
      {{"p1", "c1", wp::ResourceKind::compiler, 7, "/other"}, R"(["p1","c1","compiler",7])"},
      {{"a\"b\\", "c", wp::ResourceKind::terminal, 0, ""}, R"(["a\"b\\","c","terminal",0])"},
      {{"l\nf", "c", wp::ResourceKind::simulator, 9007199254740991ULL, ""},
       R"(["l\nf","c","simulator",9007199254740991])"},
      // UTF-8 passes as it is; other control bytes are \u escapes.
      {{"p\xC3\xA9", "c\x01", wp::ResourceKind::virtualDevice, 18446744073709551615ULL, ""},
       "[\"p\xC3\xA9\",\"c\\u0001\",\"virtualDevice\",18446744073709551615]"},
  };
  for (auto const& c : cases) EXPECT_EQ(wp::execution_scope_key(c.identity), c.key);
  EXPECT_EQ(wp::execution_scope_key(cases[0].identity).size(), 24u);
}

TEST(EventKinds, KnownNamesAndCustomRoundTrip) {
  struct Case {
    char const* text;
    bool known;
  };
  Case const cases[] = {{"snapshot", true},  {"stop.started", true},   {"runtime.invalidated", true},
                        {"Snapshot", false}, {"stop.started ", false}, {"", false}};
  for (auto const& c : cases) {
    auto kind = wp::workspace_event_kind(c.text);
    EXPECT_EQ(std::holds_alternative<wp::WorkspaceEvent>(kind.value), c.known) << c.text;
    EXPECT_EQ(wp::as_str(kind), c.text);
  }
  auto data = wp::runtime_event_kind("channel.data");
  EXPECT_TRUE(std::holds_alternative<wp::RuntimeEvent>(data.value));
  EXPECT_TRUE(data == "channel.data");
  EXPECT_FALSE(data == "channel");
}
