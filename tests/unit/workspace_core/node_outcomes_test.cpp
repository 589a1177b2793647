// The engine's bookkeeping of node command outcomes: the in-flight table,
// the compiler record's phase, the scope request index and what is
// published.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "workspace/core/runtimes.hpp"

namespace workspace::core {
namespace {

namespace json = boost::json;
using protocol::ResourceKind;
using protocol::ResourcePhase;
using protocol::RuntimeIdentity;

RuntimeIdentity outcome_identity(std::uint64_t epoch = 1) { return {"p1", "c1", ResourceKind::compiler, epoch, "/r"}; }

NodeStopRequest outcome_command(std::string kind, std::string request = "req") {
  NodeStopRequest command;
  command.request_id = std::move(request);
  command.kind = std::move(kind);
  command.identity = outcome_identity();
  command.scope_key = protocol::execution_scope_key(command.identity);
  return command;
}

json::object outcome_answer(std::string_view text) { return platform::json::parse(text)->as_object(); }

class NodeOutcomes : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.put_workspace(protocol::Snapshot{"i", "p1", "c1", "/r", 1, {}, std::nullopt});
    engine.defer_events = true;
    engine.pending_events.clear();
  }
  //! A compiler runtime in `phase` with `command` in flight on it.
  void prepare(NodeStopRequest const& command, ResourcePhase phase) {
    RuntimeRecord record;
    record.project_id = "p1";
    record.identity = outcome_identity();
    record.phase = phase;
    record.compile_status = "building";
    record.metadata = json::object{};
    engine.runtimes[key()] = record;
    // As a start leaves it: the project's current runtime, which pruning keeps.
    engine.current_runtimes["p1"] = key();
    engine.register_scope_request(outcome_identity(), "other");
    ASSERT_TRUE(engine.register_node_execution(
        command.request_id, NodeExecution{"p1", key(), command.kind, command.identity}));
  }
  std::string key() const { return protocol::execution_scope_key(outcome_identity()); }
  RuntimeRecord const& record() const { return engine.runtimes.at(key()); }
  std::vector<std::string> published() const {
    std::vector<std::string> out;
    for (auto const& e : engine.pending_events) {
      if (!e.head_only) out.push_back(e.kind);
    }
    return out;
  }
  Engine engine = *Engine::create("i", {Project{"p1", "P1", "/r"}});
};

TEST_F(NodeOutcomes, CompilerRecordFollowsTheOutcome) {
  struct Row {
    std::string kind;
    std::string outcome;
    ResourcePhase phase;
    std::string compile_status;
    std::optional<std::string> error;
    bool scope_kept;
  };
  std::vector<Row> const rows = {
      {"compile.start", R"({"result":{}})", ResourcePhase::starting, "building", std::nullopt, true},
      {"compile.start", R"({"error":"outcome_unknown"})", ResourcePhase::unknown, "failed", "outcome_unknown", false},
      {"compile.start", R"({"error":"node_unavailable"})", ResourcePhase::unknown, "failed", "node_unavailable", false},
      {"compile.start", R"({"error":"event_stream_lost"})", ResourcePhase::unknown, "failed", "event_stream_lost",
       false},
      {"compile.start", R"({"error":"x"})", ResourcePhase::failed, "failed", "x", false},
      {"compile.stop", R"({"error":"x"})", ResourcePhase::unknown, "failed", "x", true},
      {"compile.stop", R"({"result":{}})", ResourcePhase::stopped, "building", std::nullopt, false},
  };
  for (auto const& row : rows) {
    SetUp();
    engine.runtimes.clear();
    engine.scope_requests.clear();
    engine.node_executions.clear();
    auto const command = outcome_command(row.kind);
    prepare(command, ResourcePhase::starting);
    auto const refused = engine.complete_node_command(command, outcome_answer(row.outcome));
    auto const name = row.kind + " " + row.outcome;
    EXPECT_EQ(refused, std::nullopt) << name;
    EXPECT_EQ(record().phase, row.phase) << name;
    EXPECT_EQ(record().compile_status, row.compile_status) << name;
    EXPECT_EQ(record().error, row.error) << name;
    EXPECT_EQ(engine.scope_requests.contains(key()), row.scope_kept) << name;
    EXPECT_FALSE(engine.node_executions.contains("req")) << name;
    // The id is free again across the daemon, not only in this engine.
    EXPECT_EQ(engine.find_request_conflict("req"), std::nullopt) << name;
    EXPECT_EQ(published(), std::vector<std::string>{"runtime.changed"}) << name;
    // The snapshot's resource follows the record.
    auto const snapshot = engine.find_workspace("p1");
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->resources.size(), 1u) << name;
    EXPECT_EQ(snapshot->resources[0].phase, row.phase) << name;
  }
}

TEST_F(NodeOutcomes, RefusalsChangeNothing) {
  auto const command = outcome_command("compile.stop");
  prepare(command, ResourcePhase::ready);
  auto const before = engine.runtimes;
  // No longer in flight.
  auto gone = outcome_command("compile.stop", "gone");
  EXPECT_EQ(engine.complete_node_command(gone, outcome_answer(R"({"result":{}})")), "stale_epoch");
  EXPECT_EQ(engine.runtimes, before);
  EXPECT_TRUE(engine.node_executions.contains("req"));
  EXPECT_TRUE(published().empty());
  // In flight under another kind, or another identity.
  auto other_kind = outcome_command("compile.start");
  EXPECT_EQ(engine.complete_node_command(other_kind, outcome_answer(R"({"result":{}})")), "owner_conflict");
  auto other_root = command;
  other_root.identity.canonical_root = "/elsewhere";
  EXPECT_EQ(engine.complete_node_command(other_root, outcome_answer(R"({"result":{}})")), "owner_conflict");
  EXPECT_EQ(engine.runtimes, before);
  EXPECT_TRUE(engine.node_executions.contains("req"));
}

TEST_F(NodeOutcomes, StoppedRecordsAndOtherKindsStayAsTheyAre) {
  for (auto const& [kind, phase] : std::vector<std::pair<std::string, ResourcePhase>>{
           {"compile.stop", ResourcePhase::stopped}, {"runtime.invoke", ResourcePhase::ready}}) {
    engine.runtimes.clear();
    engine.node_executions.clear();
    engine.pending_events.clear();
    auto const command = outcome_command(kind);
    prepare(command, phase);
    EXPECT_EQ(engine.complete_node_command(command, outcome_answer(R"({"error":"x"})")), std::nullopt) << kind;
    EXPECT_EQ(record().phase, phase) << kind;
    EXPECT_EQ(record().error, std::nullopt) << kind;
    EXPECT_TRUE(published().empty()) << kind;
    EXPECT_FALSE(engine.node_executions.contains("req")) << kind;
  }
  // No record at all: the request still leaves the table.
  engine.runtimes.clear();
  auto const command = outcome_command("compile.stop", "lone");
  ASSERT_TRUE(engine.register_node_execution("lone", NodeExecution{"p1", key(), "compile.stop", outcome_identity()}));
  EXPECT_EQ(engine.complete_node_command(command, outcome_answer(R"({"result":{}})")), "owner_conflict");
  EXPECT_FALSE(engine.node_executions.contains("lone"));
}

TEST_F(NodeOutcomes, PluginOutcomesLeaveTheCompilerRecord) {
  auto command = outcome_command("plugin.start");
  command.payload = json::object{{"plugin", "ide-virtual-device"}};
  prepare(command, ResourcePhase::starting);
  // No plugin runtime has the identity: the outcome belongs to none.
  EXPECT_EQ(engine.complete_node_command(command, outcome_answer(R"({"error":"x"})")), "owner_conflict");
  EXPECT_EQ(record().phase, ResourcePhase::starting);
  EXPECT_FALSE(engine.node_executions.contains("req"));
  // A failed start takes its scope out of the index.
  EXPECT_FALSE(engine.scope_requests.contains(key()));

  // The plugin runtime of the identity takes the outcome as a "result" event.
  SetUp();
  engine.runtimes.clear();
  RuntimeRecord plugin;
  plugin.project_id = "p1";
  plugin.identity = outcome_identity();
  plugin.phase = ResourcePhase::starting;
  plugin.metadata = json::object{};
  plugin.plugin_id = "ide-virtual-device";
  engine.plugin_runtimes[key()] = plugin;
  ASSERT_TRUE(engine.register_node_execution("req", NodeExecution{"p1", key(), "plugin.start", outcome_identity()}));
  EXPECT_EQ(engine.complete_node_command(command, outcome_answer(R"({"result":{"leaseId":"L1"}})")), std::nullopt);
  EXPECT_EQ(engine.plugin_runtimes.at(key()).phase, ResourcePhase::ready);
  EXPECT_EQ(platform::json::write(engine.plugin_runtimes.at(key()).metadata), R"({"leaseId":"L1"})");
  EXPECT_FALSE(engine.node_executions.contains("req"));
}

// A start that fails after another identity took its scope key (the same
// project, checkout, resource and epoch under another root) takes only its
// own request out of the scope index, not the new holder's.
TEST_F(NodeOutcomes, AFailedStartLeavesTheRequestsOfTheKeysNewHolder) {
  struct Row {
    std::string name;
    std::string kind;
    bool plugin_table;
    std::string holder_root;
    //! The scope's request ids afterwards; none when the entry is gone.
    std::optional<std::set<std::string>> left;
  };
  std::vector<Row> const rows = {
      {"compiler key held by another root", "compile.start", false, "/moved", std::set<std::string>{"theirs"}},
      {"plugin key held by another root", "plugin.start", true, "/moved", std::set<std::string>{"theirs"}},
      {"key still held by the start's identity", "compile.start", false, "/r", std::nullopt},
  };
  for (auto const& row : rows) {
    SetUp();
    engine.runtimes.clear();
    engine.plugin_runtimes.clear();
    engine.scope_requests.clear();
    engine.node_executions.clear();
    auto command = outcome_command(row.kind);
    if (row.plugin_table) command.payload = json::object{{"plugin", "ide-virtual-device"}};
    ASSERT_TRUE(engine.register_node_execution("req", NodeExecution{"p1", key(), command.kind, command.identity}));
    engine.register_scope_request(command.identity, "req");
    auto holder = outcome_identity();
    holder.canonical_root = row.holder_root;
    RuntimeRecord record;
    record.project_id = "p1";
    record.identity = holder;
    record.phase = ResourcePhase::starting;
    record.compile_status = "building";
    record.metadata = json::object{};
    if (row.plugin_table) {
      record.plugin_id = "ide-virtual-device";
      engine.plugin_runtimes[key()] = record;
    } else {
      engine.runtimes[key()] = record;
      engine.current_runtimes["p1"] = key();
    }
    engine.register_scope_request(holder, "theirs");
    (void)engine.complete_node_command(command, outcome_answer(R"({"error":"x"})"));
    auto const entry = engine.scope_requests.find(key());
    if (row.left) {
      ASSERT_NE(entry, engine.scope_requests.end()) << row.name;
      EXPECT_EQ(entry->second.request_ids, *row.left) << row.name;
    } else {
      EXPECT_EQ(entry, engine.scope_requests.end()) << row.name;
    }
    EXPECT_FALSE(engine.node_executions.contains("req")) << row.name;
  }
}

TEST_F(NodeOutcomes, HeldPublicationsKeepTheirSequence) {
  auto const command = outcome_command("compile.start");
  prepare(command, ResourcePhase::starting);
  ASSERT_TRUE(engine.publish_runtime_event("p1", "other", "{}"));
  EXPECT_EQ(engine.complete_node_command(command, outcome_answer(R"({"error":"x"})")), std::nullopt);
  ASSERT_TRUE(engine.publish_runtime_event("p1", "later", "{}"));
  std::vector<std::pair<std::string, std::uint64_t>> held;
  for (auto const& e : engine.pending_events) {
    if (!e.head_only) held.emplace_back(e.kind, e.seq);
  }
  // The record's resource moves the log's head first (3), then the change
  // takes the next number.
  EXPECT_EQ(held, (std::vector<std::pair<std::string, std::uint64_t>>{
                      {"other", 2}, {"runtime.changed", 4}, {"later", 5}}));
}

}  // namespace
}  // namespace workspace::core
