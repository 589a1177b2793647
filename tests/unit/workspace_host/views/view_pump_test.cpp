// The view event pump over the real view table, client queues, engine and
// event log, with Main answering view requests over an in-memory main
// connection and the poll driven by a manual clock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "support/host_project.hpp"
#include "support/main_link.hpp"
#include "support/run_task.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/views/view_pump.hpp"

namespace workspace::host::view_pump_test {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using protocol::ResourceKind;
using protocol::ResourcePhase;
using protocol::RuntimeIdentity;

constexpr char const* kPumpInstance = "instance";
std::string pump_token() { return std::string(16, 'P'); }

//! Main: answers every view request 200 {"released":true} and records each op.
test_support::MainAnswer answer_pump(std::shared_ptr<std::vector<std::string>> ops) {
  return [ops](std::string const& text) {
    auto body = json::parse(text);
    ops->push_back(std::string(body.at("op").as_string()) + " " + json::serialize(body.at("args")));
    return std::make_pair(200u, std::string(R"({"released":true})"));
  };
}

class ViewPump : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("view-pump-" + platform::crypto::uuid_v4());
    fs::create_directories(root);
    host = std::make_shared<HostState>(HostDescription{.instance_id = kPumpInstance});
    host->clock = clock;
    host->workspaces = core::WorkspaceRegistry::create(
        *core::Engine::create(kPumpInstance, {core::Project{"p1", "P1", root.string()}}));
    test_support::run_void_stepped(io, test_support::open_project_workspace(host));
    who = RuntimeIdentity{"p1", "c1", ResourceKind::compiler, 1, fs::canonical(root).string()};
    test_support::run_void_stepped(io, set_compile_status("succeeded"));
    ASSERT_TRUE(test_support::run_stepped(
        io, host->desktop_clients.register_client(
                ClientRegistration{pump_token(), kPumpInstance, 1, 1, ClientRole::owner, 1, {}, {}})));
    main_link.open(io, *host, answer_pump(main_ops));
  }
  void TearDown() override {
    host->shutting_down = true;
    for (auto const& [id, state] : host->workspaces->registered_states()) state->event_log->wake();
    main_link.close(io);
    fs::remove_all(root);
  }

  asio::awaitable<void> set_compile_status(std::string status) {
    auto access = co_await host->workspaces->workspace_for_project("p1");
    core::RuntimeRecord record;
    record.project_id = "p1";
    record.identity = who;
    record.phase = ResourcePhase::ready;
    record.compile_status = std::move(status);
    access.engine().runtimes[protocol::execution_scope_key(who)] = record;
  }

  //! Publishes `count` events of `kind` through the engine (each wakes the log).
  asio::awaitable<void> publish(std::string kind, int count) {
    auto access = co_await host->workspaces->workspace_for_project("p1");
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(access.engine().publish_runtime_event("p1", kind, "{}"));
    }
  }

  //! Appends straight to the log without waking it: only the poll sees these.
  void append_quietly(std::string const& kind, int count) {
    auto log = host->workspaces->event_hub()->log_for("p1");
    for (int i = 0; i < count; ++i) log->append("p1", kind, log->highest_seq() + 1, json::object{});
  }

  std::uint64_t head() { return host->workspaces->event_hub()->log_for("p1")->highest_seq(); }

  ViewRecord attach(std::string id, ViewKind kind = ViewKind::toolbar) {
    ViewRecord view;
    view.client_token = pump_token();
    view.view_id = std::move(id);
    view.kind = kind;
    view.identity = who;
    view.bootstrap = json::parse(R"({"compileReady":false})");
    host->desktop_clients.views().insert(view);
    return view;
  }

  bool start(std::string id) { return start_view_event_pump(host, io.get_executor(), std::move(id), head()); }
  bool running(std::string const& id) {
    auto view = host->desktop_clients.view_by_id(id);
    return view && view->pump_running;
  }

  //! The queued client events as "event@target data", emptied.
  std::vector<std::string> take_events() {
    std::vector<std::string> out;
    auto client = host->desktop_clients.resolve_client(pump_token());
    for (auto const& text : client->queue) {
      auto value = json::parse(text);
      out.push_back(std::string(value.at("event").as_string()) + "@" + std::string(value.at("target").as_string()) +
                    " " + json::serialize(value.at("data")));
    }
    client->queue.clear();
    client->queued_bytes = 0;
    return out;
  }

  //! Runs the context until the client has `count` events queued.
  void run_until_events(std::size_t count) {
    auto client = host->desktop_clients.resolve_client(pump_token());
    test_support::run_until(io, [&] { return client->queue.size() >= count; });
  }

  void settle() {
    io.restart();
    for (int i = 0; i < 50; ++i) io.poll();
  }

  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  fs::path root;
  std::shared_ptr<HostState> host;
  RuntimeIdentity who;
  std::shared_ptr<std::vector<std::string>> main_ops = std::make_shared<std::vector<std::string>>();
  test_support::MainLink main_link{io};
};

std::string readiness(bool ready, char const* target) {
  return std::string("WorkspaceToolbarEvent@") + target + R"( {"args":[)" + (ready ? "true" : "false") +
         R"(],"method":"workspace.onCompileReadyChange"})";
}

TEST_F(ViewPump, FollowsTheLogFromTheAttachedSequence) {
  // Events before the attach's sequence are not delivered again.
  test_support::run_void_stepped(io, publish("runtime.changed", 1));
  attach("v1");
  ASSERT_TRUE(start("v1"));
  EXPECT_TRUE(running("v1"));
  EXPECT_FALSE(start("v1")) << "a second pump for the same view";
  settle();
  EXPECT_TRUE(take_events().empty());

  // A logged event wakes the pump at once; the poll is not needed.
  test_support::run_void_stepped(io, publish("runtime.changed", 1));
  run_until_events(2);
  EXPECT_EQ(take_events(), (std::vector<std::string>{readiness(true, "view"), readiness(true, "toolbar")}));

  // An event the log's wake-up missed arrives with the 2-second poll, and not before.
  test_support::run_void_stepped(io, set_compile_status("failed"));
  append_quietly("runtime.changed", 1);
  clock->advance(kViewPumpPoll - std::chrono::milliseconds(1));
  settle();
  EXPECT_TRUE(take_events().empty());
  clock->advance(std::chrono::milliseconds(1));
  run_until_events(2);
  EXPECT_EQ(take_events(), (std::vector<std::string>{readiness(false, "view"), readiness(false, "toolbar")}));
  EXPECT_TRUE(running("v1"));
}

TEST_F(ViewPump, MakesOneRuntimeInvalidationPerPassAtTheNewestChange) {
  attach("sim", ViewKind::simulator);
  ASSERT_TRUE(start("sim"));
  settle();
  // A webshell event of the view's runtime: the view hears it by name.
  auto const shell = [this](char const* name) {
    json::object inner{{"event", name}, {"data", json::object{}}};
    json::object event{{"identity", json::value_from(who)}, {"type", "webshell"}, {"payload", std::move(inner)}};
    return json::value(json::object{{"event", std::move(event)}});
  };
  auto log = host->workspaces->event_hub()->log_for("p1");
  auto const quietly = [&](char const* kind, json::value payload) {
    log->append("p1", kind, log->highest_seq() + 1, std::move(payload));
  };

  // Two runtime changes around a webshell event, all read in one pass: one
  // refresh, placed at the newest change's sequence.
  quietly("runtime.changed", json::object{});
  quietly("runtime.message", shell("A"));
  quietly("runtime.changed", json::object{});
  quietly("runtime.message", shell("B"));
  clock->advance(kViewPumpPoll);
  run_until_events(4);
  EXPECT_EQ(take_events(), (std::vector<std::string>{"A@view {}", readiness(true, "view"), readiness(true, "toolbar"),
                                                     "B@view {}"}));

  // A pass without a new change makes none, whatever the runtime's state now is.
  test_support::run_void_stepped(io, set_compile_status("failed"));
  quietly("runtime.message", shell("C"));
  clock->advance(kViewPumpPoll);
  run_until_events(1);
  settle();
  EXPECT_EQ(take_events(), (std::vector<std::string>{"C@view {}"}));
  EXPECT_TRUE(running("sim"));
}

TEST_F(ViewPump, ReleasesAViewTheLogCanNoLongerServe) {
  struct Case {
    char const* name;
    bool drop_record;  // else: more events than the log keeps
  };
  for (auto const& c : {Case{"window overflow", false}, Case{"workspace record gone", true}}) {
    SCOPED_TRACE(c.name);
    main_ops->clear();
    auto const view = attach(std::string("v-") + (c.drop_record ? "gone" : "over"));
    ASSERT_TRUE(start(view.view_id));
    settle();
    if (c.drop_record) {
      test_support::run_void_stepped(io, [this]() -> asio::awaitable<void> {
        auto access = co_await host->workspaces->workspace_for_project("p1");
        (void)access.engine().split_off_project("p1");
      }());
      host->workspaces->event_hub()->wake("p1");
    } else {
      append_quietly("stop.started", static_cast<int>(core::kEventWindow) + 1);
      clock->advance(kViewPumpPoll);
    }
    test_support::run_until(io, [&] { return !host->desktop_clients.view_by_id(view.view_id); });
    EXPECT_FALSE(host->desktop_clients.view_by_id(view.view_id)) << "the view stays attached, deaf";
    auto const disconnected = R"({"identity":)" + platform::json::write_sorted(json::value_from(who)) + R"(,"viewId":")" +
                              view.view_id + "\"}";
    EXPECT_EQ(take_events(), (std::vector<std::string>{"WorkspaceViewsDisconnected@view " + disconnected,
                                                       "WorkspaceViewsClosed@toolbar " + disconnected}));
    if (c.drop_record) {
      // The project no longer resolves to the view's checkout: Main is not asked.
      EXPECT_TRUE(main_ops->empty());
    } else {
      test_support::run_until(io, [&] { return !main_ops->empty(); });
      EXPECT_EQ(*main_ops, (std::vector<std::string>{R"(desktop.release [")" + view.view_id + "\"]"}));
    }
  }
}

TEST_F(ViewPump, EndsWhenTheViewMovesAndAtShutdownAndCanBeStartedAgain) {
  attach("v1");
  attach("v2");
  ASSERT_TRUE(start("v1"));
  ASSERT_TRUE(start("v2"));
  settle();

  // v1 is bound to another runtime now: its pump stops at the next event.
  auto* record = host->desktop_clients.views().find("v1");
  record->identity.epoch = 9;
  test_support::run_void_stepped(io, publish("runtime.changed", 1));
  run_until_events(2);
  EXPECT_EQ(take_events(), (std::vector<std::string>{readiness(true, "view"), readiness(true, "toolbar")}))
      << "only v2 hears of it";
  EXPECT_FALSE(running("v1"));
  EXPECT_TRUE(running("v2"));
  record->identity.epoch = 1;
  EXPECT_TRUE(start("v1")) << "a view whose pump ended gets a new one";
  settle();

  // Shutdown wakes every sleeping pump; none waits for its poll.
  host->shutting_down = true;
  for (auto const& [id, state] : host->workspaces->registered_states()) state->event_log->wake();
  settle();
  EXPECT_FALSE(running("v1"));
  EXPECT_FALSE(running("v2"));
  EXPECT_EQ(clock->waiting(), 0u);
}

}  // namespace workspace::host::view_pump_test
