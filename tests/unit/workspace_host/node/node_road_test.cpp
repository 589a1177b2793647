// The node road against an in-process Node child: commands over the http and
// control connections, execution entries opened, reused and removed, the
// project event stream's hand-over, back-pressure (chunks and bytes) and
// loss, the drain after a stop, and the routing of each execution's events.
// Time is a hand-driven clock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "support/run_task.hpp"
#include "workspace/core/module_listeners.hpp"
#include "workspace/core/registry.hpp"
#include "platform/net/sse.hpp"
#include "workspace/host/common/guard.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/streams/module_streams.hpp"
#include "workspace/host/node/node_commands.hpp"
#include "workspace/host/node/node_events.hpp"
#include "workspace/host/node/node_event_routing.hpp"
#include "workspace/host/operations/operation_runners.hpp"

namespace workspace::host {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace mt = module_transport;
using protocol::ResourceKind;
using protocol::ResourcePhase;
using protocol::RuntimeIdentity;

//! A body the test writes into and ends when it likes.
class OpenBody final : public mt::ResponseBody {
 public:
  asio::awaitable<platform::Result<std::optional<std::string>>> next() override {
    while (chunks_.empty() && !ended_) co_await changed_.wait();
    if (!chunks_.empty()) {
      auto chunk = std::move(chunks_.front());
      chunks_.pop_front();
      co_return std::optional<std::string>(std::move(chunk));
    }
    co_return std::optional<std::string>{};
  }
  void write(std::string chunk) {
    chunks_.push_back(std::move(chunk));
    changed_.notify_all();
  }
  void end() {
    ended_ = true;
    changed_.notify_all();
  }

 private:
  std::deque<std::string> chunks_;
  bool ended_ = false;
  platform::WakeAllNotifier changed_;
};

struct ChildRequest {
  std::string connection;
  mt::MainHttpRequest request;
};

//! The Node child's side of both connections.
struct FakeChild {
  std::vector<ChildRequest> seen;
  //! Per project: the events answer's status and content type.
  unsigned events_status = 200;
  std::string events_type = "text/event-stream";
  //! Open event bodies by project, newest last.
  std::map<std::string, std::vector<std::shared_ptr<OpenBody>>> events;
  //! Answer of each command kind (default {"result":{}} with 200).
  std::map<std::string, std::pair<unsigned, std::string>> answers;

  std::vector<std::string> paths(std::string const& method) const {
    std::vector<std::string> out;
    for (auto const& s : seen) {
      if (s.request.method == method) out.push_back(s.connection + " " + s.request.target);
    }
    return out;
  }
  std::shared_ptr<OpenBody> body(std::string const& project) { return events.at(project).back(); }
};

asio::awaitable<platform::Result<mt::MainResponse>> child_serve(std::shared_ptr<FakeChild> child, std::string connection,
                                                                mt::MainHttpRequest request) {
  child->seen.push_back({connection, request});
  mt::MainResponse response;
  if (request.method == "GET") {
    auto const project = request.target.substr(std::string("/internal/workspaces/").size(),
                                               request.target.size() - std::string("/internal/workspaces/").size() -
                                                   std::string("/events").size());
    response.status = child->events_status;
    response.headers.add("content-type", child->events_type);
    auto body = std::make_shared<OpenBody>();
    child->events[project].push_back(body);
    response.body = body;
    co_return response;
  }
  auto const command = json::parse(request.body).as_object();
  auto const kind = std::string(command.at("kind").as_string());
  auto const found = child->answers.find(kind);
  auto const answer = found == child->answers.end() ? std::pair<unsigned, std::string>{200, R"({"result":{}})"}
                                                    : found->second;
  response.status = answer.first;
  response.body = mt::memory_body(answer.second);
  co_return response;
}

RuntimeIdentity road_identity(std::uint64_t epoch = 1, std::string root = "") {
  return RuntimeIdentity{"p1", "c1", ResourceKind::compiler, epoch, std::move(root)};
}

std::string envelope_frame(RuntimeIdentity const& identity, std::string module, std::optional<std::string> type,
                           bool end = false, std::string request = "start") {
  json::object envelope;
  envelope["identity"] = json::value_from(identity);
  envelope["module"] = module;
  if (type) {
    envelope["event"] = json::object{{"requestId", request},
                                     {"identity", json::value_from(identity)},
                                     {"type", *type},
                                     {"payload", json::object{}}};
  } else {
    envelope["event"] = nullptr;
  }
  envelope["end"] = end;
  return "data: " + json::serialize(envelope) + "\n\n";
}

class NodeRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("node-road-" + platform::crypto::uuid_v4());
    fs::create_directories(root / "p1");
    canonical = fs::canonical(root / "p1").string();
    host = std::make_shared<HostState>(HostDescription{
        .identity = std::make_shared<GuardIdentity>(
            GuardIdentity{.host_authority = "127.0.0.1:4000", .runtime_token = "runtime-token"}),
        .instance_id = "instance"});
    host->clock = clock;
    host->workspaces = core::WorkspaceRegistry::create(
        *core::Engine::create("instance", {core::Project{"p1", "P1", canonical}}));
    host->runtime_notify = host->workspaces->change_notifier();
    connect(true, true);
    test_support::run_void(io, open_project());
  }
  void TearDown() override {
    host->node_events.stop_all();
    io.restart();
    io.poll();
    fs::remove_all(root);
  }

  void connect(bool http, bool control) {
    auto serve = [child = child](bool on, std::string connection) -> NodeSender {
      if (!on) return nullptr;
      return [child, connection](mt::MainHttpRequest request) { return child_serve(child, connection, std::move(request)); };
    };
    host->node_http_slot.send = serve(http, "http");
    host->node_control_slot.send = serve(control, "control");
  }

  asio::awaitable<void> open_project() {
    {
      // Daemon-wide: the registry copies it into every engine it hands out.
      auto scope = co_await host->workspaces->exclusive_scope();
      scope.engine().node_available = true;
    }
    auto access = co_await host->workspaces->workspace_for_project("p1");
    auto opened = core::ensure_project_workspace(access, [] { return std::string("c1"); });
    EXPECT_TRUE(opened.has_value());
  }

  RuntimeIdentity who(std::uint64_t epoch = 1) { return road_identity(epoch, canonical); }

  //! A compiler runtime record of `identity` in `phase`, with `command` in flight.
  asio::awaitable<void> file(NodeCommand command, ResourcePhase phase) {
    auto access = co_await host->workspaces->workspace_for_project("p1");
    auto& engine = access.engine();
    auto const key = protocol::execution_scope_key(command.identity);
    if (!engine.runtimes.contains(key)) {
      core::RuntimeRecord record;
      record.project_id = "p1";
      record.identity = command.identity;
      record.phase = phase;
      record.compile_status = "building";
      record.metadata = json::object{};
      engine.runtimes[key] = record;
      // As a start leaves it: the project's current runtime, which pruning keeps.
      engine.current_runtimes["p1"] = key;
      engine.register_scope_request(command.identity, "start");
    }
    auto registered = engine.register_node_execution(
        command.request_id, core::NodeExecution{"p1", key, command.kind, command.identity});
    EXPECT_TRUE(registered.has_value());
  }

  NodeCommand command(std::string kind, std::string request, RuntimeIdentity identity,
                      json::value payload = json::object{}) {
    NodeCommand c;
    c.request_id = std::move(request);
    c.kind = std::move(kind);
    c.identity = std::move(identity);
    c.payload = std::move(payload);
    c.scope_key = protocol::execution_scope_key(c.identity);
    return c;
  }

  //! Files the command, sends it, and steps the context (moving the clock
  //! whenever nothing else can run) until it has an outcome.
  NodeCommandOutcome send(NodeCommand c, ResourcePhase phase = ResourcePhase::starting,
                          std::chrono::seconds limit = std::chrono::seconds(30)) {
    EXPECT_TRUE(test_support::run_void_advancing(io, *clock, file(c, phase)));
    auto outcome = test_support::run_advancing(io, *clock, send_node_command(host, std::move(c), limit));
    EXPECT_TRUE(outcome.has_value());
    return outcome.value_or(std::unexpected(std::string("did not end")));
  }

  std::optional<core::RuntimeRecord> runtime(RuntimeIdentity const& identity) {
    auto state = host->workspaces->registered_state("p1");
    auto found = state->engine.runtimes.find(protocol::execution_scope_key(identity));
    if (found == state->engine.runtimes.end()) return std::nullopt;
    return found->second;
  }

  ProjectNodeEvents& project() { return *host->node_events.project("p1"); }
  std::size_t entries() { return project().executions.size(); }
  void settle() {
    io.restart();
    io.poll();
  }

  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<FakeChild> child = std::make_shared<FakeChild>();
  std::shared_ptr<HostState> host;
  //! Runtime cleanups started for p1's runtimes (joins not counted).
  std::uint64_t cleanups_started() const { return host->workspaces->get_or_create("p1")->cleanup_fences->started; }
  fs::path root;
  std::string canonical;
};

TEST_F(NodeRoad, StartOpensTheProjectStreamAndPostsTheCommand) {
  auto outcome = send(command("compile.start", "start", who(), json::parse(R"({"compiler":"auto"})")));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(json::serialize(*outcome), R"({"result":{}})");
  ASSERT_EQ(child->seen.size(), 2u);
  auto const& events = child->seen[0].request;
  EXPECT_EQ(child->seen[0].connection + " " + events.method + " " + events.target, "http GET /internal/workspaces/p1/events");
  EXPECT_EQ(events.headers.find("authorization"), "Bearer runtime-token");
  auto const& post = child->seen[1].request;
  EXPECT_EQ(child->seen[1].connection + " " + post.target,
            "http /internal/workspaces/p1/modules/compiler/executions/1/commands");
  EXPECT_EQ(post.headers.find("host"), "127.0.0.1:4000");
  EXPECT_EQ(post.headers.find("content-type"), "application/json");
  EXPECT_EQ(post.headers.find("authorization"), "Bearer runtime-token");
  EXPECT_EQ(post.body, R"({"requestId":"start","kind":"compile.start","identity":{"projectId":"p1","checkoutId":"c1",)"
                       R"("resourceId":"compiler","epoch":1,"canonicalRoot":")" +
                           canonical + R"("},"payload":{"compiler":"auto"}})");
  EXPECT_EQ(entries(), 1u);
  // The in-flight request is gone; the record waits for the child's events.
  EXPECT_TRUE(host->workspaces->registered_state("p1")->engine.node_executions.empty());
  EXPECT_EQ(runtime(who())->phase, ResourcePhase::starting);

  // Events of the run are applied through the execution.
  child->body("p1")->write(envelope_frame(who(), "compiler", "started") + envelope_frame(who(), "compiler", "ready"));
  settle();
  EXPECT_EQ(runtime(who())->phase, ResourcePhase::ready);
}

TEST_F(NodeRoad, EntriesAreReusedAndRefusedForAnotherRoot) {
  ASSERT_TRUE(send(command("compile.start", "start", who())));
  ASSERT_TRUE(send(command("runtime.invoke", "invoke", who(), json::parse(R"({"method":"debug.compiler.x"})")),
                   ResourcePhase::ready));
  ASSERT_TRUE(send(command("compile.restart", "again", who()), ResourcePhase::ready));
  // One events request; compiler and production executions.
  EXPECT_EQ(child->paths("GET").size(), 1u);
  EXPECT_EQ(entries(), 2u);
  auto const first = project().executions.begin()->second;

  // Same scope key, another canonical root: refused before anything is sent.
  auto moved = who();
  moved.canonical_root = "/elsewhere";
  auto const posts = child->paths("POST").size();
  auto refused = send(command("compile.restart", "moved", moved), ResourcePhase::ready);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "owner_conflict");
  EXPECT_EQ(child->paths("POST").size(), posts);
  EXPECT_EQ(project().executions.begin()->second, first);

  // A new epoch has its own entry.
  ASSERT_TRUE(send(command("compile.start", "next", who(2))));
  EXPECT_EQ(entries(), 3u);
}

TEST_F(NodeRoad, KindsWithoutModuleOpenNoExecution) {
  auto outcome = send(command("tool.call", "plugin", who()));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(child->paths("POST"),
            std::vector<std::string>{"http /internal/workspaces/p1/modules/simulator/executions/1/commands"});
  EXPECT_TRUE(child->paths("GET").empty());
  EXPECT_EQ(entries(), 0u);
}

TEST_F(NodeRoad, AnEndedExecutionFailsOnceThenOpensAgain) {
  ASSERT_TRUE(send(command("compile.start", "start", who())));
  // The run reports a failure: its stream ends after the terminal event's
  // broken successor.
  child->body("p1")->write(envelope_frame(who(), "compiler", "exited") + envelope_frame(who(), "compiler", "message"));
  settle();
  ASSERT_TRUE(project().executions.begin()->second->finished);
  auto lost = send(command("compile.restart", "again", who()), ResourcePhase::ready);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "event_stream_lost");
  EXPECT_EQ(entries(), 0u);
  auto reopened = send(command("compile.restart", "third", who()), ResourcePhase::ready);
  EXPECT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(entries(), 1u);
  // The project stream itself went on: still one events request.
  EXPECT_EQ(child->paths("GET").size(), 1u);
}

TEST_F(NodeRoad, OpenFailuresReachTheCallerAndTheRecord) {
  struct Row {
    unsigned status;
    std::string type;
  };
  for (auto const& row : {Row{404, "text/event-stream"}, Row{200, "application/json"}}) {
    child->events_status = row.status;
    child->events_type = row.type;
    auto identity = who(row.status);
    auto outcome = send(command("compile.start", "start-" + std::to_string(row.status), identity));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "event_stream_lost");
    EXPECT_TRUE(child->paths("POST").empty());
    EXPECT_EQ(runtime(identity)->phase, ResourcePhase::unknown);
    EXPECT_EQ(runtime(identity)->error, "event_stream_lost");
  }
  // No http connection at all.
  connect(false, true);
  auto identity = who(7);
  auto outcome = send(command("compile.start", "start-7", identity));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "node_unavailable");
  EXPECT_EQ(runtime(identity)->phase, ResourcePhase::unknown);
}

TEST_F(NodeRoad, AnswersTheCallerCannotUseAreUnknownOutcomes) {
  child->answers["compile.start"] = {500, R"({"result":1})"};
  auto outcome = send(command("compile.start", "start", who()));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "outcome_unknown");
  EXPECT_EQ(runtime(who())->phase, ResourcePhase::unknown);
  // The failed start took its entry away.
  EXPECT_EQ(entries(), 0u);

  child->answers["compile.start"] = {200, std::string(8'388'609, ' ')};
  auto large = send(command("compile.start", "start-2", who(2)));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), "outcome_unknown");

  // The child's own failure is an answer; the record fails with it.
  child->answers["compile.start"] = {500, R"({"error":"boom"})"};
  auto boom = send(command("compile.start", "start-3", who(3)));
  ASSERT_TRUE(boom);
  EXPECT_EQ(json::serialize(*boom), R"({"error":"boom"})");
  EXPECT_EQ(runtime(who(3))->phase, ResourcePhase::failed);
  EXPECT_EQ(cleanups_started(), 3u);
  // Each ended run was cleaned up, and its record says so.
  for (auto const& id : {who(), who(2), who(3)}) {
    EXPECT_EQ(json::serialize(runtime(id)->metadata.at("remoteCleanup")), R"({"status":"closed"})");
  }
}

TEST_F(NodeRoad, StopGoesOverControlAndWaitsForTheDrain) {
  ASSERT_TRUE(send(command("compile.start", "start", who())));
  child->body("p1")->write(envelope_frame(who(), "compiler", "started") + envelope_frame(who(), "compiler", "ready"));
  settle();
  // The child ends the run as it answers the stop.
  child->answers["compile.stop"] = {200, R"({"result":{}})"};
  auto stop = command("compile.stop", "stop", who(), nullptr);
  EXPECT_TRUE(test_support::run_void_advancing(io, *clock, file(stop, ResourcePhase::ready)));
  bool done = false;
  NodeCommandOutcome outcome = std::unexpected(std::string());
  asio::co_spawn(io, send_node_command(host, stop, std::chrono::seconds(300)), [&](std::exception_ptr, NodeCommandOutcome o) {
    outcome = std::move(o);
    done = true;
  });
  settle();
  EXPECT_FALSE(done);
  EXPECT_EQ(child->paths("POST").back(), "control /internal/workspaces/p1/modules/compiler/executions/1/commands");
  child->body("p1")->write(envelope_frame(who(), "compiler", std::nullopt, true));
  settle();
  ASSERT_TRUE(done);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(runtime(who())->phase, ResourcePhase::stopped);
  // Drained: the identity's entries are gone.
  EXPECT_EQ(entries(), 0u);
}

TEST_F(NodeRoad, StopWithoutDrainOrControlFails) {
  ASSERT_TRUE(send(command("compile.start", "start", who())));
  // The execution never ends: the stop times out after its 5 s drain.
  auto const before = clock->now();
  auto timed_out = send(command("compile.stop", "stop", who(), nullptr), ResourcePhase::ready);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "event_stream_timeout");
  EXPECT_EQ(clock->now() - before, std::chrono::seconds(5));
  EXPECT_EQ(runtime(who())->phase, ResourcePhase::unknown);

  // Without a control connection the stop waits 1 s at most, whatever its limit.
  connect(true, false);
  auto const waited_from = clock->now();
  auto unavailable = send(command("compile.stop", "stop-2", who(2), nullptr), ResourcePhase::ready,
                          std::chrono::seconds(300));
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error(), "node_control_unavailable");
  EXPECT_EQ(clock->now() - waited_from, std::chrono::seconds(1));
  EXPECT_NE(runtime(who(2))->phase, ResourcePhase::stopped);
}

TEST_F(NodeRoad, ProjectStreamLossBreaksEveryExecutionAndReconnects) {
  ASSERT_TRUE(send(command("compile.start", "start", who())));
  child->body("p1")->write(envelope_frame(who(), "compiler", "ready"));
  settle();
  child->body("p1")->end();
  settle();
  auto const entry = project().executions.begin()->second;
  EXPECT_TRUE(entry->broken);
  EXPECT_TRUE(entry->finished);
  EXPECT_EQ(runtime(who())->phase, ResourcePhase::unknown);
  EXPECT_EQ(runtime(who())->error, "event_stream_lost");
  EXPECT_EQ(json::serialize(runtime(who())->metadata.at("eventStreamFailure").at("reason")),
            R"("project_event_stream_lost")");
  // The next wait for the stream sends a new request.
  auto again = test_support::run_advancing(io, *clock, ensure_project_event_stream(host, "p1"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, std::nullopt);
  EXPECT_EQ(child->paths("GET").size(), 2u);
}

TEST_F(NodeRoad, ClosingAProjectEndsItsExecutionsForGood) {
  ASSERT_TRUE(send(command("compile.start", "start", who())));
  auto const entry = project().executions.begin()->second;
  close_project_node_events(*host, "p1");
  settle();
  EXPECT_TRUE(entry->finished);
  EXPECT_TRUE(host->node_events.projects.empty());
  EXPECT_EQ(cleanups_started(), 0u);
}

TEST_F(NodeRoad, SpawnedTaskMapsDaemonFailuresToErrors) {
  connect(false, false);
  auto c = command("compile.start", "start", who());
  EXPECT_TRUE(test_support::run_void_advancing(io, *clock, file(c, ResourcePhase::starting)));
  auto answer = test_support::run_advancing(io, *clock, spawn_node_command_task(host, c, std::chrono::seconds(30)));
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().code, "node_unavailable");
  EXPECT_EQ(answer->error().status, 503u);
}

// ---- the project stream's reading side, without I/O ---------------------------------------

class ProjectStreamTake : public ::testing::Test {
 protected:
  std::shared_ptr<ExecutionEntry> add(RuntimeIdentity identity, std::string module) {
    auto entry = std::make_shared<ExecutionEntry>();
    entry->identity = identity;
    entry->module = module;
    entry->scope_key = protocol::execution_scope_key(identity);
    project.executions[ExecutionKey{entry->scope_key, module}] = entry;
    return entry;
  }
  std::optional<std::string> take(std::string const& body) { return reader.take(body, project, losses); }

  ProjectNodeEvents project;
  ProjectStreamReader reader{"p1"};
  std::vector<ExecutionLoss> losses;
};

TEST_F(ProjectStreamTake, HandsEachReadOverAsOneChunkPerExecution) {
  auto const id = road_identity(1, "/r");
  auto compiler = add(id, "compiler");
  auto simulator = add(id, "simulator");
  EXPECT_EQ(take(": comment only\n\nevent: x\n\n" + envelope_frame(id, "compiler", "started") +
                 envelope_frame(id, "simulator", "message") + envelope_frame(id, "compiler", "ready") +
                 envelope_frame(road_identity(9, "/r"), "compiler", "ready") +
                 envelope_frame(id, "production", "ready") + envelope_frame(id, "compiler", std::nullopt, true)),
            std::nullopt);
  ASSERT_EQ(compiler->queue->chunks.size(), 1u);
  auto const& chunk = compiler->queue->chunks.front();
  // started, ready, then the end; the envelopes without entry dropped. Each
  // event arrives parsed, and the chunk counts the frame bytes it came from.
  std::vector<std::string> kinds;
  for (auto const& item : chunk.items) {
    kinds.push_back(item.kind == ExecutionItem::Kind::end ? "end" : item.event.type);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"started", "ready", "end"}));
  EXPECT_EQ(chunk.items[0].event.identity, id);
  auto const frame_bytes = [](std::string const& frame) { return frame.size() - 2; };
  EXPECT_EQ(chunk.bytes, frame_bytes(envelope_frame(id, "compiler", "started")) +
                             frame_bytes(envelope_frame(id, "compiler", "ready")) +
                             frame_bytes(envelope_frame(id, "compiler", std::nullopt, true)));
  EXPECT_EQ(compiler->queue->bytes, chunk.bytes);
  EXPECT_EQ(simulator->queue->chunks.size(), 1u);
  EXPECT_TRUE(losses.empty());
}

TEST_F(ProjectStreamTake, AFullQueueBreaksOnlyItsExecution) {
  auto const id = road_identity(1, "/r");
  auto slow = add(id, "compiler");
  auto other = add(id, "simulator");
  for (int i = 0; i < 16; ++i) EXPECT_EQ(take(envelope_frame(id, "compiler", "message")), std::nullopt);
  EXPECT_EQ(slow->queue->chunks.size(), 16u);
  EXPECT_TRUE(losses.empty());
  EXPECT_EQ(take(envelope_frame(id, "compiler", "message") + envelope_frame(id, "simulator", "message")), std::nullopt);
  EXPECT_TRUE(slow->broken);
  EXPECT_TRUE(slow->queue->closed);
  EXPECT_EQ(slow->queue->chunks.size(), 16u);
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].module, "compiler");
  // The other execution keeps receiving; the broken one gets nothing more.
  EXPECT_EQ(take(envelope_frame(id, "simulator", "message") + envelope_frame(id, "compiler", "message")), std::nullopt);
  EXPECT_EQ(other->queue->chunks.size(), 2u);
  EXPECT_EQ(losses.size(), 1u);
}

TEST_F(ProjectStreamTake, EndingsOfTheStream) {
  auto const id = road_identity(1, "/r");
  struct Row {
    std::string name;
    std::string body;
    std::string ending;
  };
  std::vector<Row> const rows = {
      {"not utf-8", "data: \xFF\n\n", "invalid_frame"},
      {"not an envelope", "data: {\"a\":1}\n\n", "invalid_frame"},
      {"module language", envelope_frame(id, "language", "ready"), "identity_mismatch"},
      {"another project", envelope_frame(RuntimeIdentity{"p2", "c1", ResourceKind::compiler, 1, "/r"}, "compiler",
                                         "ready"),
       "identity_mismatch"},
      {"event with end", envelope_frame(id, "compiler", "ready", true), "identity_mismatch"},
      {"no event, no end", envelope_frame(id, "compiler", std::nullopt, false), "invalid_frame"},
  };
  for (auto const& row : rows) {
    ProjectNodeEvents fresh;
    ProjectStreamReader fresh_reader("p1");
    auto entry = std::make_shared<ExecutionEntry>();
    entry->identity = id;
    entry->module = "compiler";
    fresh.executions[ExecutionKey{protocol::execution_scope_key(id), "compiler"}] = entry;
    // A frame before the ending is still handed over.
    auto ended = fresh_reader.take(envelope_frame(id, "compiler", "started") + row.body, fresh, losses);
    EXPECT_EQ(ended.value_or(""), row.ending) << row.name;
    EXPECT_EQ(entry->queue->chunks.size(), 1u) << row.name;
  }
}

TEST_F(ProjectStreamTake, QueuesHoldSixteenChunksAnd128MiB) {
  constexpr std::size_t kMiB = 1024 * 1024;
  struct Row {
    std::string name;
    std::vector<std::size_t> chunks;
    std::vector<bool> taken;
  };
  std::vector<Row> rows = {
      {"two of 60 MiB, then 20 MiB", {60 * kMiB, 60 * kMiB, 20 * kMiB}, {true, true, false}},
      {"the largest frame, into an empty queue", {67'112'960}, {true}},
      {"up to the budget exactly", {64 * kMiB, 64 * kMiB}, {true, true}},
      {"one byte above it", {64 * kMiB, 64 * kMiB + 1}, {true, false}},
      {"sixteen small chunks, then a seventeenth", std::vector<std::size_t>(17, 300), {}},
  };
  rows.back().taken.assign(16, true);
  rows.back().taken.push_back(false);
  for (auto const& row : rows) {
    ChunkQueue queue;
    for (std::size_t i = 0; i < row.chunks.size(); ++i) {
      EXPECT_EQ(queue.try_push(ExecutionChunk{{}, row.chunks[i]}), row.taken[i]) << row.name << " #" << i;
    }
  }
  // A chunk leaves the count when the execution takes it.
  ChunkQueue queue;
  ASSERT_TRUE(queue.try_push(ExecutionChunk{{}, 60 * kMiB}));
  ASSERT_TRUE(queue.try_push(ExecutionChunk{{}, 60 * kMiB}));
  EXPECT_FALSE(queue.try_push(ExecutionChunk{{}, 20 * kMiB}));
  ASSERT_TRUE(queue.pop());
  EXPECT_EQ(queue.bytes, 60 * kMiB);
  EXPECT_TRUE(queue.try_push(ExecutionChunk{{}, 20 * kMiB}));

  // Over the budget, an execution is broken as by a seventeenth chunk; the
  // project's other executions keep receiving.
  auto const id = road_identity(1, "/r");
  auto full = add(id, "compiler");
  auto other = add(id, "simulator");
  ASSERT_TRUE(full->queue->try_push(ExecutionChunk{{}, kExecutionQueueByteBudget - 100}));
  EXPECT_EQ(take(envelope_frame(id, "compiler", "message") + envelope_frame(id, "simulator", "message")), std::nullopt);
  EXPECT_TRUE(full->broken);
  EXPECT_TRUE(full->queue->closed);
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].module, "compiler");
  EXPECT_EQ(other->queue->chunks.size(), 1u);
  EXPECT_FALSE(other->broken);
}

// ---- event routing, over executions fed by hand ----------------------------------------

class NodeRouting : public NodeRoad {
 protected:
  RuntimeIdentity plugin_who(std::uint64_t epoch) {
    return RuntimeIdentity{"p1", "c1", ResourceKind::virtualDevice, epoch, canonical};
  }

  //! A ready virtual-device plugin with the lease L1 and the live request "r".
  asio::awaitable<void> put_plugin(RuntimeIdentity identity) {
    auto access = co_await host->workspaces->workspace_for_project("p1");
    auto& engine = access.engine();
    core::RuntimeRecord record;
    record.project_id = "p1";
    record.identity = identity;
    record.phase = ResourcePhase::ready;
    record.metadata = json::object{{"leaseId", "L1"}};
    record.plugin_id = "ide-virtual-device";
    engine.plugin_runtimes[protocol::execution_scope_key(identity)] = record;
    engine.register_scope_request(identity, "r");
  }

  std::shared_ptr<ExecutionEntry> open_entry(RuntimeIdentity identity, std::string module) {
    auto entry = open_execution_entry(host, project(), std::move(identity), std::move(module), io.get_executor());
    settle();
    EXPECT_EQ(entry->open, ExecutionOpen::open);
    return entry;
  }

  static ExecutionItem routed(std::string type, RuntimeIdentity identity, std::string payload,
                              std::string request = "r") {
    ExecutionItem item;
    item.event = protocol::NodeEvent{std::move(request), std::move(identity), std::move(type),
                                     *platform::json::parse(payload)};
    item.payload_text = std::move(payload);
    return item;
  }

  void feed(ExecutionEntry& entry, std::vector<ExecutionItem> items) {
    EXPECT_TRUE(entry.queue->try_push(ExecutionChunk{std::move(items), 1}));
    settle();
  }

  //! "reason/eventType/code" of the failure a lost execution left on its
  //! runtime's record; "" when none.
  std::string loss_of(RuntimeIdentity const& identity) {
    auto state = host->workspaces->registered_state("p1");
    auto const key = protocol::execution_scope_key(identity);
    auto const* table = state->engine.plugin_runtimes.contains(key) ? &state->engine.plugin_runtimes
                                                                     : &state->engine.runtimes;
    auto found = table->find(key);
    if (found == table->end() || !found->second.metadata.is_object()) return "";
    auto const* failure = found->second.metadata.as_object().if_contains("eventStreamFailure");
    if (failure == nullptr) return "";
    auto text = [](json::value const& value) { return value.is_string() ? std::string(value.as_string()) : ""; };
    return text(failure->at("reason")) + "/" + text(failure->at("eventType")) + "/" + text(failure->at("code"));
  }

  void register_owner() {
    ASSERT_TRUE(test_support::run_on(io, host->desktop_clients.register_client(ClientRegistration{
                                             routing_tok(), "instance", 1, 1, ClientRole::owner, 1, {}, {}}))
                    .has_value());
  }
  void attach(std::string id, RuntimeIdentity identity, ViewKind kind) {
    ViewRecord view;
    view.client_token = routing_tok();
    view.view_id = std::move(id);
    view.kind = kind;
    view.identity = std::move(identity);
    host->desktop_clients.views().insert(view);
  }
  static std::string routing_tok() { return std::string(32, 'R'); }

  //! The client's queued events as "event@id", with their data.
  std::vector<std::pair<std::string, json::value>> routed_to_views() {
    std::vector<std::pair<std::string, json::value>> out;
    auto client = host->desktop_clients.resolve_client(routing_tok());
    if (!client) return out;
    for (auto const& text : client->queue) {
      auto value = *platform::json::parse(text);
      out.emplace_back(std::string(value.at("event").as_string()) + "@" + std::string(value.at("id").as_string()),
                       value.at("data"));
    }
    return out;
  }
};

TEST_F(NodeRouting, PluginMessagesAndTerminalEvents) {
  constexpr auto kMessage = R"({"plugin":"ide-virtual-device","leaseId":"L1","event":"e"})";
  struct Row {
    std::string name;
    std::function<std::vector<ExecutionItem>(RuntimeIdentity const&)> events;
    //! "reason/eventType/code" of the execution's end as its record keeps
    //! it, "stopped" for an end the record was stopped by; "" while it goes on.
    std::string ending;
  };
  std::vector<Row> const rows = {
      {"a message without lease",
       [](auto const& id) {
         return std::vector{routed("message", id, R"({"plugin":"ide-virtual-device","event":"e"})")};
       },
       "event_rejected/message/stale_plugin_lease"},
      {"a second lease for one request",
       [&](auto const& id) {
         return std::vector{routed("message", id, kMessage),
                            routed("message", id, R"({"plugin":"ide-virtual-device","leaseId":"L2"})")};
       },
       "event_rejected/message/stale_plugin_lease"},
      {"a request that is not live", [&](auto const& id) { return std::vector{routed("message", id, kMessage, "zz")}; },
       "event_rejected/message/request_conflict"},
      {"another plugin",
       [](auto const& id) { return std::vector{routed("message", id, R"({"plugin":"zz","leaseId":"L1"})")}; },
       "event_rejected/message/invalid_event"},
      {"exited, then a message",
       [&](auto const& id) {
         return std::vector{routed("exited", id, R"({"plugin":"ide-virtual-device","exit":{"code":1}})"),
                            routed("message", id, kMessage)};
       },
       // The exit was applied: a stopped record keeps no loss.
       "stopped"},
      {"failed, then exited",
       [](auto const& id) {
         return std::vector{routed("failed", id, "{}"), routed("exited", id, R"({"plugin":"ide-virtual-device"})")};
       },
       "event_after_terminal/exited/"},
      {"an event of another identity",
       [&](auto const& id) {
         auto other = id;
         other.epoch += 100;
         return std::vector{routed("message", other, kMessage)};
       },
       "identity_mismatch/message/"},
      {"messages of two requests, validated once each",
       [&](auto const& id) {
         return std::vector{routed("message", id, kMessage), routed("message", id, kMessage),
                            routed("message", id, kMessage, "start")};
       },
       "event_rejected/message/request_conflict"},
      {"a message saying stopped ends nothing: it is not applied",
       [&](auto const& id) {
         return std::vector{routed("message", id, R"({"plugin":"ide-virtual-device","leaseId":"L1","state":"stopped"})"),
                            routed("message", id, kMessage)};
       },
       ""},
  };
  std::uint64_t epoch = 0;
  for (auto const& row : rows) {
    auto const id = plugin_who(++epoch);
    // The project stream the first row opened stays live: step the context
    // rather than run it dry.
    test_support::run_void_stepped(io, put_plugin(id));
    auto entry = open_entry(id, "plugin.ide-virtual-device");
    feed(*entry, row.events(id));
    auto const& record = host->workspaces->registered_state("p1")->engine.plugin_runtimes.at(
        protocol::execution_scope_key(id));
    if (row.ending == "stopped") {
      EXPECT_EQ(record.phase, ResourcePhase::stopped) << row.name;
    } else {
      EXPECT_EQ(loss_of(id), row.ending) << row.name;
    }
    EXPECT_EQ(entry->finished, !row.ending.empty()) << row.name;
    EXPECT_EQ(entry->broken, !row.ending.empty()) << row.name;
    // Messages take the short road: one that stops nothing leaves the record ready.
    if (row.ending.empty()) {
      EXPECT_EQ(record.phase, ResourcePhase::ready) << row.name;
    }
  }
}

TEST_F(NodeRouting, VirtualDeviceMessagesReachListenersAndViewsOfTheSamePlace) {
  register_owner();
  auto moved = who(5);
  auto elsewhere = who();
  elsewhere.checkout_id = "c2";
  attach("v-same", who(), ViewKind::simulator);
  attach("v-epoch", moved, ViewKind::simulator);
  attach("v-checkout", elsewhere, ViewKind::simulator);
  attach("v-bar", who(), ViewKind::toolbar);
  auto const id = plugin_who(1);
  test_support::run_void(io, put_plugin(id));
  auto state = host->workspaces->registered_state("p1");
  auto listener = core::FrameBroadcast::subscribe(state->module_listeners->channel("plugin.ide-virtual-device"));
  auto const before = state->engine.plugin_runtimes.at(protocol::execution_scope_key(id));
  auto entry = open_entry(id, "plugin.ide-virtual-device");

  auto const payload = R"({"plugin":"ide-virtual-device","leaseId":"L1","event":"tick","payload":{"n":1}, "state":"on"})";
  feed(*entry, {routed("message", id, payload)});
  EXPECT_FALSE(entry->finished);
  // The listener gets the event once, with its payload as sent.
  auto frame = core::FrameBroadcast::read(listener);
  ASSERT_TRUE(std::holds_alternative<core::FrameBroadcast::Frame>(frame));
  EXPECT_EQ(*std::get<core::FrameBroadcast::Frame>(frame),
            R"(data: {"requestId":"r","identity":)" + json::serialize(json::value_from(id)) +
                R"(,"type":"message","payload":)" + payload + "}\n\n");
  EXPECT_TRUE(std::holds_alternative<core::FrameBroadcast::Empty>(core::FrameBroadcast::read(listener)));
  // Simulator views of the same project, checkout and root, whatever their epoch.
  auto const delivered = routed_to_views();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].first, "WorkspaceVirtualDevicePlugin@v-epoch");
  EXPECT_EQ(delivered[1].first, "WorkspaceVirtualDevicePlugin@v-same");
  EXPECT_EQ(json::serialize(delivered[1].second),
            R"({"event":"tick","leaseId":"L1","payload":{"n":1},"plugin":"ide-virtual-device","resourceId":)" +
                json::serialize(json::value(protocol::execution_scope_key(id))) + R"(,"state":"on"})");
  // Not applied: the record is as it was.
  EXPECT_EQ(state->engine.plugin_runtimes.at(protocol::execution_scope_key(id)), before);
}

TEST_F(NodeRouting, SimulatorFrontendAndDebugMessagesGoToViewsOnly) {
  ASSERT_TRUE(test_support::run_void_advancing(io, *clock, file(command("compile.start", "start", who()),
                                                               ResourcePhase::ready)));
  register_owner();
  attach("v-sim", who(), ViewKind::simulator);
  attach("v-bar", who(), ViewKind::toolbar);
  attach("v-old", who(2), ViewKind::simulator);
  auto state = host->workspaces->registered_state("p1");
  auto const head = state->event_log->highest_seq();
  auto entry = open_entry(who(), "simulator");

  feed(*entry, {routed("message", who(),
                       R"({"eventName":"runtime.frontend","data":{"method":"onWebshellSocketMessage","args":[{"x":1}]}})",
                       "start")});
  auto delivered = routed_to_views();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].first, "WorkspaceSocketMessage@v-sim");
  EXPECT_EQ(json::serialize(delivered[0].second), R"({"x":1})");

  host->desktop_clients.resolve_client(routing_tok())->queue.clear();
  feed(*entry, {routed("message", who(), R"({"eventName":"runtime.debug","data":{"method":"reload"}})", "start")});
  std::set<std::string> invoked;
  for (auto const& [name, data] : routed_to_views()) {
    EXPECT_EQ(json::serialize(data), R"({"args":[],"method":"debug.reload"})") << name;
    invoked.insert(name);
  }
  EXPECT_EQ(invoked, (std::set<std::string>{"WorkspaceToolbarEvent@v-bar", "WorkspaceToolbarEvent@v-sim"}));
  // Neither message was applied to the engine or logged.
  EXPECT_EQ(state->event_log->highest_seq(), head);
  EXPECT_EQ(runtime(who())->phase, ResourcePhase::ready);
  EXPECT_FALSE(entry->finished);
}

// A runtime's debug call reaches its views as long as the view and its
// client are there: neither a project held for a change nor a runtime on its
// way down holds it back (the view commands' target check is not theirs).
TEST_F(NodeRouting, DebugCallsReachViewsWhileTheProjectIsHeldOrTheRuntimeStops) {
  ASSERT_TRUE(test_support::run_void_advancing(io, *clock, file(command("compile.start", "start", who()),
                                                               ResourcePhase::ready)));
  register_owner();
  attach("v-sim", who(), ViewKind::simulator);
  attach("v-bar", who(), ViewKind::toolbar);
  auto state = host->workspaces->registered_state("p1");
  auto entry = open_entry(who(), "simulator");
  auto const debug = [&](std::string method) {
    host->desktop_clients.resolve_client(routing_tok())->queue.clear();
    feed(*entry, {routed("message", who(),
                         R"({"eventName":"runtime.debug","data":{"method":")" + method + R"(","args":[1]}})", "start")});
    std::vector<std::string> got;
    for (auto const& [name, data] : routed_to_views()) got.push_back(name + " " + json::serialize(data));
    std::sort(got.begin(), got.end());
    return got;
  };
  auto const reached = [](std::string method) {
    auto const data = R"({"args":[1],"method":"debug.)" + method + R"("})";
    // Each view twice: once for the view, once for its toolbar.
    return std::vector<std::string>{"WorkspaceToolbarEvent@v-bar " + data, "WorkspaceToolbarEvent@v-bar " + data,
                                    "WorkspaceToolbarEvent@v-sim " + data, "WorkspaceToolbarEvent@v-sim " + data};
  };
  // The request is validated by its first message, while nothing is held.
  ASSERT_EQ(debug("first"), reached("first"));
  auto& record = state->engine.runtimes.at(protocol::execution_scope_key(who()));
  struct Row {
    char const* name;
    std::function<void(bool)> hold;
  };
  std::vector<Row> const rows = {
      {"Main holds the project", [&](bool on) { state->operations.desktop_hold = on ? 1 : 0; }},
      {"the project is mutating", [&](bool on) { state->operations.mutating = on; }},
      {"the runtime is stopping",
       [&](bool on) { record.phase = on ? ResourcePhase::stopping : ResourcePhase::ready; }},
  };
  for (auto const& row : rows) {
    row.hold(true);
    EXPECT_EQ(debug("held"), reached("held")) << row.name;
    row.hold(false);
  }
  EXPECT_FALSE(entry->finished);
}

//! The connection side of a module stream: takes each queued frame and
//! reports it written a few turns later, as a socket write with its deadline
//! does; a reader that has `stalled` takes nothing.
asio::awaitable<void> write_module_stream(std::shared_ptr<platform::net::EventStreamChannel> channel, bool stalled,
                                          std::shared_ptr<std::vector<std::string>> written) {
  platform::WakeAllNotifier queued;
  channel->set_waker([&queued] { queued.notify_all(); });
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (channel->aborted() || channel->finished()) break;
    auto frame = stalled ? nullptr : channel->pop();
    if (!frame) {
      co_await queued.wait();
      continue;
    }
    for (int turn = 0; turn < 4; ++turn) co_await asio::post(executor, asio::use_awaitable);
    written->push_back(*frame);
    channel->frame_written();
  }
  channel->set_waker(nullptr);
}

// A body read of the project stream with far more messages of a module than
// the module channel's room: a window that reads as fast as they come gets
// every one, in order; a window that reads nothing loses its stream, and
// the execution routes the whole read without waiting for it.
TEST_F(NodeRouting, ABurstInOneReadReachesAModuleStreamThatKeepsUp) {
  constexpr std::size_t kBurst = 64;
  register_owner();
  auto const client = host->desktop_clients.resolve_client(routing_tok());
  ASSERT_TRUE(client);
  auto const module = std::string("plugin.ide-virtual-device");
  auto const state = host->workspaces->registered_state("p1");
  std::uint64_t epoch = 0;
  for (bool const stalled : {false, true}) {
    auto const id = plugin_who(++epoch);
    test_support::run_void_stepped(io, put_plugin(id));
    auto entry = open_entry(id, module);
    platform::net::EventStreamOptions options;
    options.room_frames = core::kModuleBroadcastRoom;
    options.room_bytes = 1 << 20;
    auto stream = platform::net::event_stream_response(options);
    auto channel = std::get<platform::net::EventStreamBody>(stream.response.body).channel;
    auto receiver = core::FrameBroadcast::subscribe(state->module_listeners->channel(module));
    auto written = std::make_shared<std::vector<std::string>>();
    asio::co_spawn(io, write_module_stream(channel, stalled, written), asio::detached);
    asio::co_spawn(io,
                   forward_module_events([] { return false; }, state, client, SubscriptionKey{"p1", module},
                                         std::make_shared<WorkspaceStreamEntry>(), std::move(receiver),
                                         std::move(stream.sender)),
                   asio::detached);
    std::string body;
    auto const identity_text = json::serialize(json::value_from(id));
    for (std::size_t i = 0; i < kBurst; ++i) {
      body += R"(data: {"identity":)" + identity_text + R"(,"module":")" + module +
              R"(","event":{"requestId":"r","identity":)" + identity_text +
              R"(,"type":"message","payload":{"plugin":"ide-virtual-device","leaseId":"L1","n":)" +
              std::to_string(i) + R"(}},"end":false})" + "\n\n";
    }
    child->body("p1")->write(std::move(body));
    auto const done = [&] {
      io.restart();
      return (written->size() == kBurst || channel->aborted()) && io.poll() == 0 && entry->queue->chunks.empty();
    };
    test_support::run_until(io, done);
    auto const name = stalled ? "stalled reader" : "reader that keeps up";
    EXPECT_FALSE(entry->finished) << name;
    EXPECT_TRUE(entry->queue->chunks.empty()) << name;
    if (stalled) {
      // Lagged: the window sees its connection break; nothing was written.
      EXPECT_TRUE(channel->aborted()) << name;
      EXPECT_TRUE(written->empty()) << name;
      continue;
    }
    EXPECT_FALSE(channel->aborted()) << name;
    ASSERT_EQ(written->size(), kBurst) << name;
    for (std::size_t i = 0; i < kBurst; ++i) {
      EXPECT_NE((*written)[i].find(R"("n":)" + std::to_string(i) + "}"), std::string::npos) << i;
    }
  }
}

TEST_F(NodeRouting, ACompilerExitWaitsFiveSecondsForItsSiblings) {
  // The simulator execution never ends: the exit is not applied.
  ASSERT_TRUE(test_support::run_void_advancing(io, *clock, file(command("compile.start", "start", who()),
                                                               ResourcePhase::ready)));
  auto compiler = open_entry(who(), "compiler");
  auto simulator = open_entry(who(), "simulator");
  feed(*compiler, {routed("exited", who(), "{}", "start")});
  clock->advance(std::chrono::seconds(4));
  settle();
  EXPECT_FALSE(compiler->finished);
  clock->advance(std::chrono::seconds(1));
  settle();
  EXPECT_TRUE(compiler->finished);
  EXPECT_EQ(loss_of(who()), "sibling_drain_timeout/exited/");
  EXPECT_NE(runtime(who())->phase, ResourcePhase::stopped);

  // The simulator ends a second later: the exit is applied then.
  ASSERT_TRUE(test_support::run_void_advancing(io, *clock, file(command("compile.start", "start-2", who(2)),
                                                               ResourcePhase::ready)));
  auto compiler_2 = open_entry(who(2), "compiler");
  auto simulator_2 = open_entry(who(2), "simulator");
  feed(*compiler_2, {routed("exited", who(2), "{}", "start-2")});
  clock->advance(std::chrono::seconds(1));
  settle();
  ExecutionItem end;
  end.kind = ExecutionItem::Kind::end;
  feed(*simulator_2, {std::move(end)});
  EXPECT_TRUE(simulator_2->finished);
  EXPECT_FALSE(simulator_2->broken);
  EXPECT_FALSE(compiler_2->broken);
  EXPECT_EQ(runtime(who(2))->phase, ResourcePhase::stopped);
  EXPECT_EQ(loss_of(who(2)), "");
}

}  // namespace
}  // namespace workspace::host
