// The engine's runtime records under the events of the Node child:
// admission, lost streams, compiler record changes and failure records.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "workspace/core/runtimes.hpp"

namespace workspace::core {
namespace {

namespace json = boost::json;
using protocol::NodeEvent;
using protocol::ResourceKind;
using protocol::ResourcePhase;
using protocol::RuntimeIdentity;

json::value parse(std::string_view text) { return *platform::json::parse(text); }

RuntimeIdentity identity(std::uint64_t epoch = 1) { return {"p1", "c1", ResourceKind::compiler, epoch, "/r"}; }

RuntimeRecord compiler(ResourcePhase phase, std::uint64_t epoch = 1) {
  RuntimeRecord record;
  record.project_id = "p1";
  record.identity = identity(epoch);
  record.phase = phase;
  record.compile_status = "building";
  record.metadata = json::object{};
  return record;
}

NodeEvent event(std::string type, std::string request = "own", std::string_view payload = "{}",
                std::uint64_t epoch = 1) {
  return NodeEvent{std::move(request), identity(epoch), std::move(type), parse(payload)};
}

class Runtimes : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.put_workspace(protocol::Snapshot{"i", "p1", "c1", "/r", 1, {}, std::nullopt});
    engine.defer_events = true;
  }
  void put(RuntimeRecord record, bool plugin = false) {
    (plugin ? engine.plugin_runtimes : engine.runtimes)[protocol::execution_scope_key(record.identity)] = record;
  }
  RuntimeRecord& record(bool plugin = false) {
    return (plugin ? engine.plugin_runtimes : engine.runtimes).at(protocol::execution_scope_key(identity()));
  }
  //! Name and payload of each publication, in order (the log's head moves are left out).
  std::vector<std::pair<std::string, std::string>> published() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto const& e : engine.pending_events) {
      if (!e.head_only) out.emplace_back(e.kind, e.body);
    }
    return out;
  }
  Engine engine = *Engine::create("i", {Project{"p1", "P1", "/r"}});
};

TEST_F(Runtimes, AdmissionAgainstTheRecordAndTheRequests) {
  struct Case {
    char const* name;
    std::optional<ResourcePhase> phase;  // none: no record
    std::uint64_t record_epoch;
    char const* type;
    char const* request;
    std::optional<std::string_view> result;
  };
  Case const cases[] = {
      {"no record", std::nullopt, 1, "ready", "own", kOwnerConflictCode},
      {"other epoch", ResourcePhase::ready, 2, "ready", "own", kOwnerConflictCode},
      {"stopped", ResourcePhase::stopped, 1, "exited", "own", kStaleEpochCode},
      {"unknown, ready of an own request", ResourcePhase::unknown, 1, "ready", "own", kStaleEpochCode},
      {"unknown, exited of an own request", ResourcePhase::unknown, 1, "exited", "own", std::nullopt},
      {"unknown, exited of another request", ResourcePhase::unknown, 1, "exited", "other", kStaleEpochCode},
      {"ready, message of another request", ResourcePhase::ready, 1, "message", "other", kRequestConflictCode},
      {"ready, message of an own request", ResourcePhase::ready, 1, "message", "own", std::nullopt},
      {"ready, answer to an open stop on this runtime", ResourcePhase::ready, 1, "failed", "stop", std::nullopt},
  };
  for (auto const& c : cases) {
    engine.runtimes.clear();
    engine.scope_requests.clear();
    engine.node_executions.clear();
    if (c.phase) put(compiler(*c.phase, c.record_epoch));
    engine.register_scope_request(identity(c.record_epoch), "own");
    engine.node_executions["stop"] = {"p1", protocol::execution_scope_key(identity()), "compile.stop", identity()};
    EXPECT_EQ(admit_node_event(engine, event(c.type, c.request)), c.result) << c.name;
  }
  // An open request on the same scope but another canonical root is not this runtime's.
  auto moved = identity();
  moved.canonical_root = "/elsewhere";
  engine.node_executions["stop"].identity = moved;
  EXPECT_EQ(admit_node_event(engine, event("failed", "stop")), kRequestConflictCode);
}

TEST_F(Runtimes, LostStreamMarksOnceAndRepublishes) {
  auto ready = compiler(ResourcePhase::ready);
  ready.metadata = parse(R"({"url":"u"})");
  put(ready);
  StreamFailure failure{"compiler", "unexpected_eof", "ready", std::nullopt};
  auto first = mark_event_stream_lost(engine, identity(), failure);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->marked, LostStream::Marked::compiler);
  EXPECT_TRUE(first->runtime_owned);
  EXPECT_EQ(record().phase, ResourcePhase::unknown);
  EXPECT_EQ(record().error, "event_stream_lost");
  EXPECT_EQ(record().compile_status, "unknown");
  EXPECT_EQ(platform::json::write_sorted(record().metadata),
            R"({"eventStreamFailure":{"code":null,"eventType":"ready","module":"compiler","reason":"unexpected_eof"},"url":"u"})");
  auto const runtime = R"({"runtime":{"identity":{"projectId":"p1","checkoutId":"c1","resourceId":"compiler","epoch":1,)"
                       R"("canonicalRoot":"/r"},"phase":"unknown","compileStatus":"unknown","metadata":{"eventStreamFailure":)"
                       R"({"code":null,"eventType":"ready","module":"compiler","reason":"unexpected_eof"},"url":"u"},)"
                       R"("error":"event_stream_lost"})";
  auto const diagnostic =
      R"("event":{"requestId":"host-event-stream-diagnostic","identity":{"projectId":"p1","checkoutId":"c1",)"
      R"("resourceId":"compiler","epoch":1,"canonicalRoot":"/r"},"type":"message","payload":{"data":{"stream":"stderr",)"
      R"("text":"[WorkspaceHost] Node event stream lost: module=compiler reason=unexpected_eof\n"},)"
      R"("eventName":"runtime.output"}}})";
  std::vector<std::pair<std::string, std::string>> expected = {
      {"runtime.changed", std::string(runtime) + "}"},
      {"runtime.message", std::string(runtime) + "," + diagnostic},
  };
  EXPECT_EQ(published(), expected);

  // A second loss keeps the first failure and says nothing on stderr again.
  engine.pending_events.clear();
  auto again = mark_event_stream_lost(engine, identity(), {"project", "reset", std::nullopt, std::string("x")});
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(published().size(), 1u);
  EXPECT_EQ(published()[0], expected[0]);
}

TEST_F(Runtimes, LostStreamCases) {
  StreamFailure coded{"compiler", "unexpected_eof", std::nullopt, std::string("frame_too_large")};
  // With a code the diagnostic names it.
  put(compiler(ResourcePhase::ready));
  ASSERT_TRUE(mark_event_stream_lost(engine, identity(), coded));
  ASSERT_EQ(published().size(), 2u);
  EXPECT_NE(published()[1].second.find(R"(reason=unexpected_eof code=frame_too_large\n")"), std::string::npos);

  // A stopped runtime: nothing.
  engine.pending_events.clear();
  put(compiler(ResourcePhase::stopped));
  auto stopped = mark_event_stream_lost(engine, identity(), coded);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->marked, LostStream::Marked::nothing);
  EXPECT_EQ(record().phase, ResourcePhase::stopped);
  EXPECT_TRUE(published().empty());

  // Metadata that is no object becomes one.
  auto odd = compiler(ResourcePhase::starting);
  odd.metadata = "x";
  put(odd);
  ASSERT_TRUE(mark_event_stream_lost(engine, identity(), coded));
  EXPECT_EQ(platform::json::write_sorted(record().metadata),
            R"({"eventStreamFailure":{"code":"frame_too_large","eventType":null,"module":"compiler","reason":"unexpected_eof"}})");

  // A plugin runtime: "plugin.changed" only, its compile status kept.
  engine.runtimes.clear();
  engine.pending_events.clear();
  auto plugin = compiler(ResourcePhase::ready);
  plugin.plugin_id = "ide-virtual-device";
  put(plugin, true);
  auto lost = mark_event_stream_lost(engine, identity(), coded);
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(lost->marked, LostStream::Marked::plugin);
  EXPECT_FALSE(lost->runtime_owned);
  EXPECT_EQ(record(true).phase, ResourcePhase::unknown);
  EXPECT_EQ(record(true).error, "event_stream_lost");
  EXPECT_EQ(record(true).compile_status, "building");
  ASSERT_EQ(published().size(), 1u);
  EXPECT_EQ(published()[0].first, "plugin.changed");
}

TEST(FailureText, CleanedTrimmedAndCutAtCharacters) {
  struct Case {
    char const* name;
    std::string text;
    std::optional<std::string> cleaned;
  };
  std::string const long_text = std::string(2047, 'a') + "\xC3\xA9" + "bc";  // the 2,048th character is two bytes
  Case const cases[] = {
      {"control characters and the spaces they leave", "\x01 hi ", std::string("hi")},
      {"tab and line feed stay", "a\tb\nc", std::string("a\tb\nc")},
      {"DEL and C1 controls go", "a\x7F" "b\xC2\x85" "c\xC2\xA0", std::string("abc\xC2\xA0")},
      {"only white space", "  \t ", std::nullopt},
      {"only controls", "\x01\x02", std::nullopt},
      {"cut after 2,048 characters", long_text, std::string(2047, 'a') + "\xC3\xA9"},
  };
  for (auto const& c : cases) EXPECT_EQ(clean_failure_text(c.text), c.cleaned) << c.name;
}

TEST(CompilerRecord, EventsChangeTheRecord) {
  struct Case {
    char const* name;
    char const* type;
    char const* payload;
    ResourcePhase from;
    ResourcePhase phase;
    char const* compile_status;
    std::optional<std::string> error;
    char const* metadata;  // sorted; nullptr: not checked
  };
  std::string const letters129(129, 'e');
  std::string const long_error = R"({"error":")" + letters129 + R"("})";
  Case const cases[] = {
      {"ready", "ready", R"({"url":"http://127.0.0.1:9/"})", ResourcePhase::starting, ResourcePhase::ready, "succeeded",
       std::nullopt, R"({"url":"http://127.0.0.1:9/"})"},
      {"ready while stopping", "ready", R"({"a":1})", ResourcePhase::stopping, ResourcePhase::stopping, "succeeded",
       std::nullopt, R"({"a":1})"},
      {"requested exit", "exited", "{}", ResourcePhase::starting, ResourcePhase::stopped, "failed", std::nullopt,
       R"({"lastExit":{"code":null,"requested":true,"signal":null}})"},
      {"exit code", "exited", R"({"requested":false,"code":1})", ResourcePhase::starting, ResourcePhase::failed,
       "failed", std::string("compiler_process_exited: exit code 1"),
       R"({"lastExit":{"code":1,"requested":false,"signal":null}})"},
      {"exit signal", "exited", R"({"requested":false,"signal":"SIGKILL"})", ResourcePhase::starting,
       ResourcePhase::failed, "failed", std::string("compiler_process_exited: signal SIGKILL"), nullptr},
      {"exit status unavailable", "exited", R"({"requested":false})", ResourcePhase::starting, ResourcePhase::failed,
       "failed", std::string("compiler_process_exited: exit status unavailable"), nullptr},
      {"requested as a text counts as requested", "exited", R"({"requested":"false","code":1})",
       ResourcePhase::starting, ResourcePhase::stopped, "failed", std::nullopt,
       R"({"lastExit":{"code":1,"requested":true,"signal":null}})"},
      {"build failure with a code", "build.failed", R"({"error":"E.bad:1","message":{"reason":"x"}})",
       ResourcePhase::starting, ResourcePhase::starting, "failed", std::string("x"),
       R"({"compileFailure":{"code":"E.bad:1","message":"x"}})"},
      {"an error with a space is no code", "build.failed", R"({"error":"has space"})", ResourcePhase::starting,
       ResourcePhase::starting, "failed", std::string("has space"),
       R"({"compileFailure":{"code":"compiler_error","message":"has space"}})"},
      {"data and source", "build.failed", R"({"data":[1],"source":"bundler"})", ResourcePhase::starting,
       ResourcePhase::starting, "failed", std::string("[1]"),
       R"({"compileFailure":{"code":"compiler_error","message":"[1]","source":"bundler"}})"},
      {"129 letters are no code", "build.failed", long_error.c_str(), ResourcePhase::starting, ResourcePhase::starting,
       "failed", letters129, nullptr},
      {"cleaned message", "build.failed", R"({"message":"\u0001 hi "})", ResourcePhase::starting,
       ResourcePhase::starting, "failed", std::string("hi"), nullptr},
      {"build succeeded while starting", "build.succeeded", "{}", ResourcePhase::starting, ResourcePhase::starting,
       "building", std::nullopt, "{}"},
      {"started", "started", R"({"x":1})", ResourcePhase::starting, ResourcePhase::starting, "building", std::nullopt,
       "{}"},
  };
  for (auto const& c : cases) {
    auto record = compiler(c.from);
    ASSERT_TRUE(change_compiler_record(record, event(c.type, "own", c.payload), false)) << c.name;
    EXPECT_EQ(record.phase, c.phase) << c.name;
    EXPECT_EQ(record.compile_status, c.compile_status) << c.name;
    EXPECT_EQ(record.error, c.error) << c.name;
    if (c.metadata != nullptr) {
      EXPECT_EQ(platform::json::write_sorted(record.metadata), c.metadata) << c.name;
    }
  }
  // The 129 letters become the message under the default code.
  auto record = compiler(ResourcePhase::starting);
  ASSERT_TRUE(change_compiler_record(record, event("build.failed", "own", long_error), false));
  EXPECT_EQ(record.metadata.at("compileFailure").at("code"), "compiler_error");
}

TEST(CompilerRecord, FailuresReplaceEachOtherAndSuccessClearsThem) {
  auto record = compiler(ResourcePhase::starting);
  ASSERT_TRUE(change_compiler_record(record, event("build.failed", "own", R"({"error":"first"})"), false));
  ASSERT_TRUE(change_compiler_record(record, event("failed", "own", R"({"error":"boom"})"), false));
  EXPECT_EQ(record.phase, ResourcePhase::failed);
  EXPECT_EQ(record.error, "boom");
  EXPECT_EQ(platform::json::write_sorted(record.metadata), R"({"runtimeFailure":{"code":"boom","message":"boom"}})");
  // A failure that answers an open "compile.stop" leaves the runtime unknown.
  auto stopping = compiler(ResourcePhase::stopping);
  ASSERT_TRUE(change_compiler_record(stopping, event("failed", "stop", "{}"), true));
  EXPECT_EQ(stopping.phase, ResourcePhase::unknown);
  EXPECT_EQ(stopping.error, "compiler_failed");
  // While ready, a good build clears both failures and the error.
  auto ready = compiler(ResourcePhase::ready);
  ready.metadata = parse(R"({"compileFailure":{},"runtimeFailure":{},"url":"u"})");
  ready.error = "old";
  ASSERT_TRUE(change_compiler_record(ready, event("build.succeeded"), false));
  EXPECT_EQ(ready.compile_status, "succeeded");
  EXPECT_FALSE(ready.error.has_value());
  EXPECT_EQ(platform::json::write_sorted(ready.metadata), R"({"url":"u"})");
  // Kinds a compiler does not send are refused and change nothing.
  auto before = ready;
  auto refused = change_compiler_record(ready, event("custom.kind"), false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "invalid_event");
  EXPECT_EQ(ready, before);
}

}  // namespace
}  // namespace workspace::core
