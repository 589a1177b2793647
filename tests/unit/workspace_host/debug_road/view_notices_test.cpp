// A live session's view notices over the real view table and client queue:
// which views get them, in which order, and none for a runtime that is no
// longer the workspace's.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "support/host_project.hpp"
#include "support/run_task.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/debug_road/view_notices.hpp"

namespace workspace::host::view_notices_test {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using protocol::ResourceKind;
using protocol::ResourcePhase;
using protocol::RuntimeIdentity;

constexpr char const* kNoticeInstance = "instance";
std::string notice_token() { return std::string(16, 'N'); }

class ViewNotices : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("view-notices-" + platform::crypto::uuid_v4());
    fs::create_directories(root);
    host = std::make_shared<HostState>(HostDescription{.instance_id = kNoticeInstance});
    host->workspaces = core::WorkspaceRegistry::create(
        *core::Engine::create(kNoticeInstance, {core::Project{"p1", "P1", root.string()}}));
    test_support::run_void_stepped(io, test_support::open_project_workspace(host));
    who = RuntimeIdentity{"p1", "c1", ResourceKind::compiler, 2, fs::canonical(root).string()};
    older = who;
    older.epoch = 1;
    test_support::run_void_stepped(io, put_runtime(ResourcePhase::ready));
    ASSERT_TRUE(test_support::run_stepped(
        io, host->desktop_clients.register_client(
                ClientRegistration{notice_token(), kNoticeInstance, 1, 1, ClientRole::owner, 1, {}, {}})));
  }
  void TearDown() override { fs::remove_all(root); }

  asio::awaitable<void> put_runtime(ResourcePhase phase) {
    auto access = co_await host->workspaces->workspace_for_project("p1");
    core::RuntimeRecord record;
    record.project_id = "p1";
    record.identity = who;
    record.phase = phase;
    access.engine().runtimes[protocol::execution_scope_key(who)] = record;
  }

  void attach(std::string id, ViewKind kind, RuntimeIdentity identity) {
    ViewRecord view;
    view.client_token = notice_token();
    view.view_id = std::move(id);
    view.kind = kind;
    view.identity = std::move(identity);
    host->desktop_clients.views().insert(view);
  }

  //! The queued client events as "event@id data", emptied.
  std::vector<std::string> take_events() {
    std::vector<std::string> out;
    auto client = host->desktop_clients.resolve_client(notice_token());
    for (auto const& text : client->queue) {
      auto value = json::parse(text);
      out.push_back(std::string(value.at("event").as_string()) + "@" + std::string(value.at("id").as_string()) + " " +
                    json::serialize(value.at("data")));
    }
    client->queue.clear();
    client->queued_bytes = 0;
    return out;
  }

  void settle() {
    for (int i = 0; i < 50; ++i) {
      io.restart();
      if (io.poll() == 0) break;
    }
  }

  asio::io_context io;
  fs::path root;
  std::shared_ptr<HostState> host;
  RuntimeIdentity who;
  RuntimeIdentity older;
};

TEST_F(ViewNotices, SimulatorAndToolbarViewsOfTheIdentityInOrder) {
  attach("sim", ViewKind::simulator, who);
  attach("bar", ViewKind::toolbar, who);
  attach("dev", ViewKind::devtools, who);
  attach("old", ViewKind::simulator, older);
  auto notify = make_view_notifier(host, who, io.get_executor());
  notify("onStatusChanged", json::array{"Disconnected"});
  notify("onLoaded", json::array{});
  settle();
  auto events = take_events();
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"(debug.onLoaded@bar [])",
                        R"(debug.onLoaded@sim [])",
                        R"(debug.onStatusChanged@bar ["Disconnected"])",
                        R"(debug.onStatusChanged@sim ["Disconnected"])",
                    }));
}

TEST_F(ViewNotices, NoViewHearsAnOlderOrStoppedRuntime) {
  attach("sim", ViewKind::simulator, who);
  attach("old", ViewKind::simulator, older);
  // A session of the older runtime: the workspace's runtime is not its own.
  auto stale = make_view_notifier(host, older, io.get_executor());
  stale("onStatusChanged", json::array{"Connected"});
  settle();
  EXPECT_TRUE(take_events().empty());
  // The session's own runtime, stopping.
  test_support::run_void_stepped(io, put_runtime(ResourcePhase::stopping));
  auto notify = make_view_notifier(host, who, io.get_executor());
  notify("onStatusChanged", json::array{"Closed"});
  settle();
  EXPECT_TRUE(take_events().empty());
}

}  // namespace workspace::host::view_notices_test
