// The engine's plugin runtimes: a plugin child's results, messages, failures
// and exits applied to the plugin record (phase, error, lease, last exit,
// what is published), the exit record kept of an "exit", the per-project
// plugin epochs moving with their project, and a plugin command refused
// after its registration taking everything back.
#include "workspace/core/engine.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "workspace/core/event_log.hpp"
#include "workspace/core/runtimes.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace wc = workspace::core;
namespace protocol = workspace::protocol;
using protocol::ResourceKind;
using protocol::ResourcePhase;

constexpr char const* kDevice = "ide-virtual-device";

class PluginRuntimes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("plugin-runtimes-" + platform::crypto::uuid_v4());
    fs::create_directories(dir / "p1");
    root = fs::canonical(dir / "p1").string();
    engine = fresh();
  }
  void TearDown() override { fs::remove_all(dir); }

  wc::Engine fresh() const {
    auto made = *wc::Engine::create("inst", {{"p1", "P1", root}});
    made.put_workspace(protocol::Snapshot{"inst", "p1", "c1", root, 10, {}, std::nullopt});
    made.node_available = true;
    made.defer_events = true;
    made.pending_events.clear();
    return made;
  }
  protocol::RuntimeIdentity identity(std::uint64_t epoch = 1) const {
    return {"p1", "c1", ResourceKind::virtualDevice, epoch, root};
  }
  std::string key(std::uint64_t epoch = 1) const { return protocol::execution_scope_key(identity(epoch)); }

  //! The device plugin's runtime in `phase` with `metadata`, registered as
  //! its owner, and request "r" in the scope index (or, with
  //! `request_kind`, in flight as a command of that kind).
  void put_record(ResourcePhase phase, std::string_view metadata, std::optional<std::string> request_kind,
                  bool live = true) {
    wc::RuntimeRecord record;
    record.project_id = "p1";
    record.identity = identity();
    record.phase = phase;
    record.metadata = *platform::json::parse(metadata);
    record.plugin_id = kDevice;
    engine.plugin_runtimes[key()] = record;
    ASSERT_TRUE(engine.upsert_resource("p1", wc::runtime_resource(record, true)));
    if (live && request_kind) {
      ASSERT_TRUE(engine.register_node_execution("r", wc::NodeExecution{"p1", key(), *request_kind, identity()}));
    } else if (live) {
      engine.register_scope_request(identity(), "r");
    }
    engine.pending_events.clear();
  }
  wc::RuntimeRecord const& record() const { return engine.plugin_runtimes.at(key()); }
  std::vector<std::string> published() const {
    std::vector<std::string> out;
    for (auto const& event : engine.pending_events) {
      if (!event.head_only) out.push_back(event.kind);
    }
    return out;
  }
  std::string body_of(std::string_view kind) const {
    for (auto const& event : engine.pending_events) {
      if (event.kind == kind) return event.body;
    }
    return {};
  }
  //! Everything a plugin command may write, to compare before and after a refusal.
  std::string state() const {
    std::string out;
    for (auto const& [name, size] : engine.table_sizes()) out += std::string(name) + "=" + std::to_string(size) + " ";
    for (auto const& [project, kinds] : engine.plugin_epochs) {
      for (auto const& [kind, epoch] : kinds) out += project + "/" + std::string(protocol::to_string(kind)) + "@" + std::to_string(epoch) + " ";
    }
    out += "live=" + std::to_string(engine.live_requests->ids.size());
    out += " events=" + std::to_string(engine.pending_events.size());
    out += " snapshot=" + json::serialize(json::value_from(*engine.find_workspace("p1")));
    return out;
  }

  fs::path dir;
  std::string root;
  wc::Engine engine = *wc::Engine::create("inst", {});
};

std::string code_of(wc::Result<void> const& result) { return result ? std::string() : result.error().code; }

TEST_F(PluginRuntimes, EventsChangeTheRecordAndPublishWhatChanged) {
  constexpr char const* kLeased = R"({"leaseId":"L1"})";
  using Published = std::vector<std::string>;
  Published const kChanged{"plugin.changed"};
  struct Row {
    char const* name;
    char const* type;
    char const* payload;
    char const* code = "";
    ResourcePhase after = ResourcePhase::ready;
    std::optional<std::string> error = std::nullopt;
    char const* metadata_after = kLeased;
    Published published = {};
    ResourcePhase phase = ResourcePhase::ready;
    char const* metadata = kLeased;
    std::optional<std::string> request_kind = std::nullopt;
    bool live = true;
  };
  std::vector<Row> const rows = {
      {.name = "exit code",
       .type = "exited",
       .payload = R"({"plugin":"ide-virtual-device","exit":{"code":1}})",
       .after = ResourcePhase::stopped,
       .error = "plugin_process_exited: exit code 1",
       .metadata_after = R"({"lastExit":{"code":1},"leaseId":"L1"})",
       .published = kChanged},
      {.name = "requested exit",
       .type = "exited",
       .payload = R"({"plugin":"ide-virtual-device","exit":{"code":1,"requested":true}})",
       .after = ResourcePhase::stopped,
       .metadata_after = R"({"lastExit":{"code":1,"requested":true},"leaseId":"L1"})",
       .published = kChanged},
      {.name = "signal, fractional code dropped",
       .type = "exited",
       .payload = R"({"plugin":"ide-virtual-device","exit":{"signal":"SIGKILL","code":1.5}})",
       .after = ResourcePhase::stopped,
       .error = "plugin_process_exited: signal SIGKILL",
       .metadata_after = R"({"lastExit":{"signal":"SIGKILL"},"leaseId":"L1"})",
       .published = kChanged},
      {.name = "diagnostic",
       .type = "exited",
       .payload = R"({"plugin":"ide-virtual-device","exit":{"diagnostic":{"type":"Error","code":"ENOENT","x":1}}})",
       .after = ResourcePhase::stopped,
       .error = "plugin_process_exited: Error (ENOENT)",
       .metadata_after = R"({"lastExit":{"diagnostic":{"code":"ENOENT","type":"Error"}},"leaseId":"L1"})",
       .published = kChanged},
      {.name = "null code",
       .type = "exited",
       .payload = R"({"plugin":"ide-virtual-device","exit":{"code":null}})",
       .after = ResourcePhase::stopped,
       .error = "plugin_process_exited: exit status unavailable",
       .metadata_after = R"({"lastExit":{"code":null},"leaseId":"L1"})",
       .published = kChanged},
      {.name = "unlisted signal: no exit record",
       .type = "exited",
       .payload = R"({"plugin":"ide-virtual-device","exit":{"signal":"SIGUSR1"}})",
       .after = ResourcePhase::stopped,
       .published = kChanged},
      {.name = "exit not an object",
       .type = "exited",
       .payload = R"({"plugin":"ide-virtual-device","exit":"x"})",
       .after = ResourcePhase::stopped,
       .published = kChanged},
      {.name = "no exit",
       .type = "exited",
       .payload = R"({"plugin":"ide-virtual-device"})",
       .after = ResourcePhase::stopped,
       .published = kChanged},
      {.name = "exit of another plugin", .type = "exited", .payload = R"({"plugin":"zz"})", .code = "owner_conflict"},
      {.name = "exit without plugin", .type = "exited", .payload = R"({})", .code = "invalid_event"},
      {.name = "exit with another lease",
       .type = "exited",
       .payload = R"({"plugin":"ide-virtual-device","leaseId":"L2"})",
       .code = "stale_plugin_lease"},
      {.name = "message",
       .type = "message",
       .payload = R"({"plugin":"ide-virtual-device","leaseId":"L1","event":"e"})",
       .published = {"plugin.event"}},
      {.name = "message adopts its lease",
       .type = "message",
       .payload = R"({"plugin":"ide-virtual-device","leaseId":"L9"})",
       .metadata_after = R"({"leaseId":"L9"})",
       .published = {"plugin.event", "plugin.changed"},
       .metadata = "{}"},
      {.name = "message with another lease",
       .type = "message",
       .payload = R"({"plugin":"ide-virtual-device","leaseId":"L8"})",
       .code = "stale_plugin_lease",
       .metadata_after = R"({"leaseId":"L9"})",
       .metadata = R"({"leaseId":"L9"})"},
      {.name = "message without plugin", .type = "message", .payload = R"({"leaseId":"L1"})", .code = "invalid_event"},
      {.name = "message state failed",
       .type = "message",
       .payload = R"({"plugin":"ide-virtual-device","state":"failed"})",
       .after = ResourcePhase::failed,
       .error = "plugin_process_failed",
       .published = {"plugin.event", "plugin.changed"}},
      {.name = "message state stopped with an exit",
       .type = "message",
       .payload = R"({"plugin":"ide-virtual-device","state":"stopped","exit":{"code":0,"requested":true}})",
       .after = ResourcePhase::stopped,
       .metadata_after = R"({"lastExit":{"code":0,"requested":true},"leaseId":"L1"})",
       .published = {"plugin.event", "plugin.changed"}},
      {.name = "failed without error",
       .type = "failed",
       .payload = "{}",
       .after = ResourcePhase::failed,
       .error = "plugin_operation_failed",
       .published = kChanged},
      {.name = "failed after stopped",
       .type = "failed",
       .payload = R"({"error":"x"})",
       .after = ResourcePhase::stopped,
       .published = kChanged,
       .phase = ResourcePhase::stopped},
      {.name = "start result",
       .type = "result",
       .payload = R"({"result":{"leaseId":"L1","port":9}})",
       .metadata_after = R"({"leaseId":"L1","port":9})",
       .published = kChanged,
       .phase = ResourcePhase::starting,
       .metadata = "{}",
       .request_kind = "plugin.start"},
      {.name = "stop result unknown",
       .type = "result",
       .payload = R"({"error":"outcome_unknown"})",
       .after = ResourcePhase::unknown,
       .error = "outcome_unknown",
       .published = kChanged,
       .request_kind = "plugin.stop"},
      {.name = "failed while unknown",
       .type = "failed",
       .payload = "{}",
       .code = "stale_epoch",
       .after = ResourcePhase::unknown,
       .phase = ResourcePhase::unknown},
      {.name = "start result with an error",
       .type = "result",
       .payload = R"({"error":"boom"})",
       .after = ResourcePhase::failed,
       .error = "boom",
       .metadata_after = "{}",
       .published = kChanged,
       .phase = ResourcePhase::starting,
       .metadata = "{}",
       .request_kind = "plugin.start"},
      {.name = "start result lost", 
       .type = "result",
       .payload = R"({"error":"event_stream_lost"})",
       .after = ResourcePhase::unknown,
       .error = "event_stream_lost",
       .metadata_after = "{}",
       .published = kChanged,
       .phase = ResourcePhase::starting,
       .metadata = "{}",
       .request_kind = "plugin.start"},
      {.name = "call result changes nothing",
       .type = "result",
       .payload = R"({"error":"E_PLUGIN"})",
       .published = kChanged,
       .request_kind = "plugin.call"},
      {.name = "request not live",
       .type = "message",
       .payload = R"({"plugin":"ide-virtual-device"})",
       .code = "request_conflict",
       .live = false},
      {.name = "request not live, stopped",
       .type = "message",
       .payload = R"({"plugin":"ide-virtual-device"})",
       .code = "stale_epoch",
       .after = ResourcePhase::stopped,
       .phase = ResourcePhase::stopped,
       .live = false},
      {.name = "result of a compiler command",
       .type = "result",
       .payload = R"({"result":{}})",
       .code = "request_conflict",
       .request_kind = "compile.start"},
      {.name = "unknown type", .type = "ready", .payload = "{}", .code = "invalid_event"},
  };
  for (auto const& row : rows) {
    engine = fresh();
    put_record(row.phase, row.metadata, row.request_kind, row.live);
    auto const before = record();
    auto applied = engine.apply_plugin_event(protocol::NodeEvent{"r", identity(), row.type, *platform::json::parse(row.payload)});
    EXPECT_EQ(code_of(applied), row.code) << row.name;
    if (!std::string_view(row.code).empty()) {
      EXPECT_EQ(record(), before) << row.name;
      EXPECT_TRUE(published().empty()) << row.name;
      continue;
    }
    EXPECT_EQ(record().phase, row.after) << row.name;
    EXPECT_EQ(record().error, row.error) << row.name;
    EXPECT_EQ(platform::json::write_sorted(record().metadata), row.metadata_after) << row.name;
    EXPECT_EQ(published(), row.published) << row.name;
    // An exit takes the runtime's requests out of the scope index.
    EXPECT_EQ(engine.scope_requests.contains(key()), std::string_view(row.type) != "exited" && !row.request_kind)
        << row.name;
  }
}

// A message published at once goes to the event log as a value and raises
// its head; held back for a commit, it waits as text. Either way it takes
// one sequence number of the workspace.
TEST_F(PluginRuntimes, AMessagePublishedAtOnceOrHeldBackTakesOneSequenceNumber) {
  std::vector<std::string> const payloads = {
      R"({"plugin":"ide-virtual-device","event":"tick","payload":{"z":[1,2.5,"\u00e9"],"a":null},"state":"on"})",
      R"({"plugin":"ide-virtual-device","leaseId":"L1","event":{"b":1,"a":2}})",
  };
  for (auto const& text : payloads) {
    for (bool const held : {true, false}) {
      engine = fresh();
      put_record(ResourcePhase::ready, R"({"leaseId":"L1"})", std::nullopt);
      auto const before = engine.find_workspace("p1")->seq;
      engine.defer_events = held;
      ASSERT_TRUE(engine.apply_plugin_event(protocol::NodeEvent{"r", identity(), "message", *platform::json::parse(text)}))
          << text;
      auto const log = engine.event_hub->log_for("p1");
      EXPECT_EQ(engine.find_workspace("p1")->seq, before + 1) << text;
      if (held) {
        // Waiting as text for the commit; the log has not seen it.
        ASSERT_EQ(published(), std::vector<std::string>{"plugin.event"}) << text;
        EXPECT_EQ(engine.pending_events.front().seq, before + 1) << text;
        EXPECT_LT(log->highest, before + 1) << text;
      } else {
        EXPECT_TRUE(engine.pending_events.empty()) << text;
        EXPECT_EQ(log->highest, before + 1) << text;
      }
    }
  }
}

TEST_F(PluginRuntimes, APublishedMessageCarriesTheRuntimesLeaseAndTheEventsMembers) {
  put_record(ResourcePhase::ready, R"({"leaseId":"L1"})", std::nullopt);
  ASSERT_TRUE(engine.apply_plugin_event(protocol::NodeEvent{
      "r", identity(), "message",
      *platform::json::parse(R"({"plugin":"ide-virtual-device","event":"tick","payload":{"n":1},"state":7})")}));
  EXPECT_EQ(body_of("plugin.event"),
            R"({"event":"tick","leaseId":"L1","payload":{"n":1},"plugin":"ide-virtual-device","resourceId":)" +
                json::serialize(json::value(key())) + "}");
  // Another identity of the same key is not this runtime's.
  auto other = identity();
  other.canonical_root = "/elsewhere";
  EXPECT_EQ(code_of(engine.apply_plugin_event(protocol::NodeEvent{"r", other, "message", json::object{}})),
            "owner_conflict");
}

TEST_F(PluginRuntimes, ExitRecordsKeepOnlyTheKnownForms) {
  struct Row {
    char const* exit;
    char const* kept;  // empty: no record
    char const* message;
  };
  for (auto const& row : {
           Row{R"({"code":-9223372036854775808})", R"({"code":-9223372036854775808})",
               "plugin_process_exited: exit code -9223372036854775808"},
           Row{R"({"code":9223372036854775808})", "", ""},
           Row{R"({"code":"1","signal":null,"requested":"yes"})", R"({"signal":null})",
               "plugin_process_exited: exit status unavailable"},
           Row{R"({"diagnostic":{"type":"Oops","code":"EACCES"},"signal":"SIGTERM"})",
               R"({"diagnostic":{"code":"EACCES"},"signal":"SIGTERM"})", "plugin_process_exited: EACCES"},
           Row{R"({"diagnostic":{"type":"TypeError"}})", R"({"diagnostic":{"type":"TypeError"}})",
               "plugin_process_exited: TypeError"},
           Row{R"({"diagnostic":{"type":"Oops"},"other":1})", "", ""},
           Row{"[1]", "", ""},
       }) {
    auto const parsed = *platform::json::parse(row.exit);
    auto const kept = wc::sanitize_exit_record(&parsed);
    if (std::string_view(row.kept).empty()) {
      EXPECT_FALSE(kept) << row.exit;
      continue;
    }
    ASSERT_TRUE(kept) << row.exit;
    EXPECT_EQ(json::serialize(*kept), row.kept) << row.exit;
    EXPECT_EQ(wc::plugin_exit_message(*kept), row.message) << row.exit;
  }
  EXPECT_FALSE(wc::sanitize_exit_record(nullptr));
}

TEST_F(PluginRuntimes, PluginEpochsMoveWithTheirProject) {
  engine.plugin_epochs["p1"][ResourceKind::virtualDevice] = 4;
  engine.plugin_epochs["p1"][ResourceKind::language] = 2;
  EXPECT_TRUE(engine.project_ids().contains("p1"));
  // Split: the project's epochs leave with it and come back on absorb.
  auto part = engine.split_off_project("p1");
  EXPECT_FALSE(engine.plugin_epochs.contains("p1"));
  EXPECT_EQ(part.plugin_epochs.at("p1").at(ResourceKind::virtualDevice), 4u);
  engine.absorb(std::move(part));
  EXPECT_EQ(engine.plugin_epochs.at("p1").at(ResourceKind::language), 2u);
  // Copy and commit: a change in the copy replaces the original.
  auto copy = engine.copy_projects({"p1"});
  copy.plugin_epochs["p1"][ResourceKind::virtualDevice] = 5;
  EXPECT_EQ(engine.plugin_epochs.at("p1").at(ResourceKind::virtualDevice), 4u);
  engine.commit(std::move(copy));
  EXPECT_EQ(engine.plugin_epochs.at("p1").at(ResourceKind::virtualDevice), 5u);
  EXPECT_EQ(engine.plugin_epochs.at("p1").at(ResourceKind::language), 2u);
}

TEST_F(PluginRuntimes, AStartRefusedAfterItsRegistrationTakesItBackButKeepsTheEpoch) {
  // Another owner holds the key that the next start (epoch 1) would use.
  ASSERT_TRUE(engine.upsert_resource("p1", protocol::Resource{key(1), "terminal", 1, ResourcePhase::ready, "rust-pty"}));
  engine.pending_events.clear();
  auto const before = state();
  auto refused = engine.plan_plugin_command("p1", kDevice, "start", nullptr, "req-0");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "owner_conflict");
  EXPECT_TRUE(engine.plugin_runtimes.empty());
  EXPECT_TRUE(engine.node_executions.empty());
  EXPECT_TRUE(engine.live_requests->ids.empty());
  EXPECT_TRUE(engine.scope_requests.empty());
  EXPECT_EQ(engine.plugin_epochs.at("p1").at(ResourceKind::virtualDevice), 1u);
  // Nothing else moved: the only difference is the used epoch.
  EXPECT_NE(state(), before);
  engine.plugin_epochs.clear();
  EXPECT_EQ(state(), before);
  engine.plugin_epochs["p1"][ResourceKind::virtualDevice] = 1;

  // Each refusal uses its epoch and leaves no slot taken: after 300 of them
  // the start is not refused for the in-flight limit.
  for (int i = 1; i < 300; ++i) {
    ASSERT_TRUE(engine.upsert_resource(
        "p1", protocol::Resource{key(i + 1), "terminal", 1, ResourcePhase::ready, "rust-pty"}));
    auto again = engine.plan_plugin_command("p1", kDevice, "start", nullptr, "req-" + std::to_string(i));
    ASSERT_FALSE(again);
    ASSERT_EQ(again.error().code, "owner_conflict") << i;
  }
  EXPECT_TRUE(engine.node_executions.empty());
  auto started = engine.plan_plugin_command("p1", kDevice, "start", nullptr, "req-ok");
  ASSERT_TRUE(started) << started.error().code;
  EXPECT_EQ(started->identity.epoch, 301u);
  EXPECT_TRUE(started->starts);
  EXPECT_EQ(started->command.kind, "plugin.start");
  EXPECT_EQ(json::serialize(started->command.payload), R"({"plugin":"ide-virtual-device"})");
  EXPECT_EQ(engine.plugin_runtimes.at(key(301)).phase, ResourcePhase::starting);
  EXPECT_EQ(published(), (std::vector<std::string>{"plugin.changed"}));
}

TEST_F(PluginRuntimes, AStopRefusedAfterItsRegistrationLeavesTheRecordAsItWas) {
  // The record is not the owner of its key: another owner took it.
  put_record(ResourcePhase::ready, R"({"leaseId":"L1"})", std::nullopt, false);
  auto resources = engine.find_workspace("p1")->resources;
  auto snapshot = *engine.find_workspace("p1");
  snapshot.resources.clear();
  snapshot.resources.push_back(protocol::Resource{key(), "terminal", 1, ResourcePhase::ready, "rust-pty"});
  engine.put_workspace(snapshot);
  engine.pending_events.clear();
  auto const before = state();
  auto refused = engine.plan_plugin_command("p1", kDevice, "stop", json::parse(R"({"leaseId":"L1"})"), "req-stop");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "owner_conflict");
  EXPECT_EQ(record().phase, ResourcePhase::ready);
  EXPECT_EQ(state(), before);
}

TEST_F(PluginRuntimes, PluginCommandsAreDecidedByPhaseLeaseAndLimits) {
  struct Row {
    char const* name;
    std::optional<ResourcePhase> phase;  // none: no record
    char const* metadata;
    char const* action;
    char const* payload;
    char const* code = "";                 // or the step
    wc::PluginCommandPlan::Step step = wc::PluginCommandPlan::Step::send;
    char const* command = "";              // the command's payload when sent
    char const* plugin = kDevice;
  };
  using Step = wc::PluginCommandPlan::Step;
  std::vector<Row> const rows = {
      {"restart is no action", ResourcePhase::ready, R"({"leaseId":"L1"})", "restart", "null", "invalid_request"},
      {"debug.start is no action", ResourcePhase::ready, R"({"leaseId":"L1"})", "debug.start", "{}", "invalid_request"},
      {"unknown plugin", std::nullopt, "{}", "call", "{}", "invalid_request", Step::send, "", "zz"},
      {"ready start answers", ResourcePhase::ready, R"({"leaseId":"L1"})", "start", "null", "", Step::answered},
      {"start under way waits", ResourcePhase::starting, "{}", "start", "null", "", Step::wait_start},
      {"failed start is busy", ResourcePhase::failed, "{}", "start", "null", "plugin_busy"},
      {"stopping start is busy", ResourcePhase::stopping, R"({"leaseId":"L1"})", "start", "null", "plugin_busy"},
      {"leaseless stop of a failed runtime", ResourcePhase::failed, "{}", "stop", "{}", "", Step::send,
       R"({"leaseId":null,"method":null,"params":null,"plugin":"ide-virtual-device"})"},
      {"leaseless stop of an unknown runtime", ResourcePhase::unknown, "{}", "stop", "null", "", Step::send,
       R"({"leaseId":null,"method":null,"params":null,"plugin":"ide-virtual-device"})"},
      {"stop of a stopping runtime", ResourcePhase::stopping, R"({"leaseId":"L1"})", "stop", R"({"leaseId":"L1"})",
       "plugin_busy"},
      {"leaseless stop of a starting runtime", ResourcePhase::starting, "{}", "stop", "{}", "stale_plugin_lease"},
      {"call of a stopped runtime", ResourcePhase::stopped, R"({"leaseId":"L1"})", "call",
       R"({"leaseId":"L1","method":"x"})", "plugin_not_running"},
      {"stop of a stopped runtime", ResourcePhase::stopped, R"({"leaseId":"L1"})", "stop", R"({"leaseId":"L1"})",
       "plugin_not_running"},
      {"call of a starting runtime", ResourcePhase::starting, "{}", "call", R"({"method":"x"})", "plugin_busy"},
      {"call with another lease", ResourcePhase::ready, R"({"leaseId":"L1"})", "call",
       R"({"leaseId":"L2","method":"x"})", "stale_plugin_lease"},
      {"call without lease", ResourcePhase::ready, R"({"leaseId":"L1"})", "call", R"({"method":"x"})",
       "stale_plugin_lease"},
      {"call of a runtime without lease", ResourcePhase::ready, "{}", "call", R"({"leaseId":"L1","method":"x"})",
       "stale_plugin_lease"},
      {"call with an empty method", ResourcePhase::ready, R"({"leaseId":"L1"})", "call",
       R"({"leaseId":"L1","method":""})", "invalid_request"},
      {"call with a number as method", ResourcePhase::ready, R"({"leaseId":"L1"})", "call",
       R"({"leaseId":"L1","method":7})", "invalid_request"},
      {"call", ResourcePhase::ready, R"({"leaseId":"L1"})", "call",
       R"({"leaseId":"L1","method":"x","params":{"a":1},"extra":true})", "", Step::send,
       R"({"leaseId":"L1","method":"x","params":{"a":1},"plugin":"ide-virtual-device"})"},
  };
  for (auto const& row : rows) {
    engine = fresh();
    if (row.phase) put_record(*row.phase, row.metadata, std::nullopt, false);
    auto planned = engine.plan_plugin_command("p1", row.plugin, row.action, *platform::json::parse(row.payload), "q");
    if (!std::string_view(row.code).empty()) {
      ASSERT_FALSE(planned) << row.name;
      EXPECT_EQ(planned.error().code, row.code) << row.name;
      EXPECT_FALSE(engine.live_requests->ids.contains("q")) << row.name;
      continue;
    }
    ASSERT_TRUE(planned) << row.name << ": " << planned.error().code;
    EXPECT_EQ(planned->step, row.step) << row.name;
    if (row.step == Step::answered) {
      EXPECT_EQ(json::serialize(planned->result), R"({"result":{"leaseId":"L1"}})");
    }
    if (row.step != Step::send) continue;
    EXPECT_EQ(platform::json::write_sorted(planned->command.payload), row.command) << row.name;
    EXPECT_EQ(planned->command.identity, identity()) << row.name;
    EXPECT_TRUE(engine.node_executions.contains("q")) << row.name;
    EXPECT_TRUE(engine.owns_request(identity(), "q")) << row.name;
    bool const stop = std::string_view(row.action) == "stop";
    EXPECT_EQ(record().phase, stop ? ResourcePhase::stopping : *row.phase) << row.name;
  }
}

TEST_F(PluginRuntimes, PluginCommandsRefusedByTheWorkspaceOrTheLimits) {
  struct Row {
    char const* name;
    void (*prepare)(wc::Engine&, std::string const& key);
    char const* code;
  };
  for (auto const& row : {
           Row{"daemon stopping", [](wc::Engine& e, std::string const&) { e.stopping = true; }, "workspace_stopping"},
           Row{"project stopping", [](wc::Engine& e, std::string const&) { e.stopping_projects.insert("p1"); },
               "workspace_stopping"},
           Row{"no node runtime", [](wc::Engine& e, std::string const&) { e.node_available = false; },
               "node_unavailable"},
           Row{"256 commands in flight",
               [](wc::Engine& e, std::string const& key) {
                 for (int i = 0; i < 256; ++i) {
                   auto const id = "busy-" + std::to_string(i);
                   ASSERT_TRUE(e.register_node_execution(id, wc::NodeExecution{"p1", key, "runtime.invoke", {}}));
                 }
               },
               "resource_limit"},
           Row{"last epoch used",
               [](wc::Engine& e, std::string const&) {
                 e.plugin_epochs["p1"][ResourceKind::virtualDevice] = wc::kMaxPluginEpoch;
               },
               "resource_limit"},
           Row{"request id in flight",
               [](wc::Engine& e, std::string const& key) {
                 ASSERT_TRUE(e.register_node_execution("q", wc::NodeExecution{"p1", key, "plugin.stop", {}}));
               },
               "request_conflict"},
       }) {
    engine = fresh();
    row.prepare(engine, key(7));
    auto planned = engine.plan_plugin_command("p1", kDevice, "start", nullptr, "q");
    ASSERT_FALSE(planned) << row.name;
    EXPECT_EQ(planned.error().code, row.code) << row.name;
    EXPECT_TRUE(engine.plugin_runtimes.empty()) << row.name;
  }
  // 255 in flight still leave room for the start.
  engine = fresh();
  for (int i = 0; i < 255; ++i) {
    ASSERT_TRUE(engine.register_node_execution("busy-" + std::to_string(i),
                                               wc::NodeExecution{"p1", key(7), "runtime.invoke", {}}));
  }
  engine.plugin_epochs["p1"][ResourceKind::virtualDevice] = wc::kMaxPluginEpoch - 1;
  auto last = engine.plan_plugin_command("p1", kDevice, "start", nullptr, "q");
  ASSERT_TRUE(last) << last.error().code;
  EXPECT_EQ(last->identity.epoch, wc::kMaxPluginEpoch);
}

}  // namespace
