// The package steps over a real host state with Main scripted behind the
// bridge: publishing on a LAN lease (one entry per name, the replaced one
// revoked, nothing after the lease's token fired) and on a cloud lease (the
// upload's body and its "https://" rule), a build folder packed under a
// fresh name and registered with its digest, and the language file.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "support/main_link.hpp"
#include "support/run_task.hpp"
#include "workspace/host/common/guard.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/debug_road/debug_packages.hpp"

namespace workspace::host {
namespace {

namespace bj = boost::json;
namespace fsys = std::filesystem;
namespace rd = remote_debug;

class DebugPackageSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fsys::temp_directory_path() / ("debug-packages-" + platform::crypto::uuid_v4());
    fsys::create_directories(base / "project");
    fsys::create_directories(base / "data" / "p1" / "lease");
    base = fsys::canonical(base);
    std::ofstream(base / "project" / "project.zolt.json") << "{}\n";
    host = std::make_shared<HostState>(HostDescription{
        .identity = std::make_shared<GuardIdentity>(GuardIdentity{.host_authority = "127.0.0.1:53100"}),
        .instance_id = "inst",
        .workspace_data_root = base / "data"});
    host->workspaces = core::WorkspaceRegistry::create(
        *core::Engine::create("inst", {core::Project{"p1", "P1", (base / "project").string()}}));
    host->blocking_pool = &pool;
    host->remote_debug.clock = clock;
    id = protocol::RuntimeIdentity{"p1", "c1", protocol::ResourceKind::compiler, 1, (base / "project").string()};
    test_support::run_void(io, open_runtime());
    link.open(io, *host, [this](std::string const& body) { return answer(body); });

    auto project = std::make_shared<rd::DebugProjectRecord>();
    project->identity = id;
    project->data_directory = base / "data" / "p1";
    project->project_info = bj::object{{"projectId", "mini_1"}};
    lease = std::make_shared<rd::ResourceLease>();
    lease->lease_id = "lease-1";
    lease->origin = "https://192.168.1.20:8443";
    lease->transport = "lan";
    lease->project = project;
  }
  void TearDown() override {
    lease.reset();
    link.close(io);
    host.reset();
    std::error_code ignored;
    fsys::remove_all(base, ignored);
  }

  boost::asio::awaitable<void> open_runtime() {
    auto access = co_await host->workspaces->workspace_for_project("p1");
    (void)core::ensure_project_workspace(access, [] { return std::string("c1"); });
    core::RuntimeRecord runtime;
    runtime.project_id = "p1";
    runtime.identity = id;
    runtime.phase = protocol::ResourcePhase::ready;
    runtime.compile_status = "succeeded";
    access.engine().runtimes[protocol::execution_scope_key(id)] = runtime;
  }

  std::pair<unsigned, std::string> answer(std::string const& body) {
    auto parsed = platform::json::parse(body);
    if (!parsed || !parsed->is_object()) return {400, "{}"};
    sent.push_back(parsed->as_object());
    auto const method = std::string(parsed->as_object().at("method").as_string());
    if (auto found = answers.find(method); found != answers.end()) return {200, found->second};
    return {404, "{}"};
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return test_support::run_stepped(io, std::move(task));
  }

  //! The lease's file table now, by name.
  std::map<std::string, std::shared_ptr<rd::PackageResource const>> files() { return lease->files; }

  boost::asio::io_context io;
  platform::BlockingPool pool{2, "package-steps"};
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  fsys::path base;
  std::shared_ptr<HostState> host;
  protocol::RuntimeIdentity id;
  test_support::MainLink link{io};
  std::shared_ptr<rd::ResourceLease> lease;
  std::map<std::string, std::string> answers;
  std::vector<bj::object> sent;
};

TEST_F(DebugPackageSteps, LanPublishingKeepsOneEntryPerNameAndRevokesTheReplaced) {
  auto url = run(publish_package_file(host, lease, "N", "/x/N", rd::PackageFile{"aa", 2}, "application/gzip"));
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "https://192.168.1.20:8443/p1/remote-debug/resources/lease-1/remotedebug/N");
  auto first = files().at("N");
  EXPECT_FALSE(first->grant);
  EXPECT_FALSE(first->token.stop_requested());

  auto again = run(publish_package_file(host, lease, "N", "/x/N2", rd::PackageFile{"bb", 3}, "application/gzip"));
  ASSERT_TRUE(again);
  ASSERT_EQ(files().size(), 1u);
  EXPECT_EQ(files().at("N")->path, "/x/N2");
  EXPECT_TRUE(first->token.stop_requested());
  EXPECT_FALSE(files().at("N")->token.stop_requested());

  // The lease's token revokes what is registered and refuses what comes after.
  lease->token.request_stop();
  EXPECT_TRUE(files().at("N")->token.stop_requested());
  auto stale = run(publish_package_file(host, lease, "M", "/x/M", rd::PackageFile{"cc", 4}, "application/gzip"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "REMOTE_DEBUG_STALE_RESOURCE");
  EXPECT_FALSE(files().contains("M"));
  EXPECT_TRUE(sent.empty());
}

TEST_F(DebugPackageSteps, CloudPublishingUploadsThroughMainAndWantsHttps) {
  lease->transport = "mqtt";
  struct Case {
    char const* answer;
    char const* url;  // nullptr: REMOTE_DEBUG_UPLOAD_FAILED
  };
  Case const cases[] = {
      {R"({"url":"https://cdn.example/a.tar.gz"})", "https://cdn.example/a.tar.gz"},
      {R"({"url":"http://cdn.example/a.tar.gz"})", nullptr},
      {R"({})", nullptr},
  };
  for (auto const& c : cases) {
    answers["debug.upload"] = c.answer;
    sent.clear();
    auto url = run(publish_package_file(host, lease, "N", "/x/N.tar.gz", rd::PackageFile{"aa", 2}, "application/gzip"));
    if (c.url) {
      ASSERT_TRUE(url) << url.error();
      EXPECT_EQ(*url, c.url);
    } else {
      ASSERT_FALSE(url) << c.answer;
      EXPECT_EQ(url.error(), "REMOTE_DEBUG_UPLOAD_FAILED");
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(platform::json::write(sent[0].at("params")), R"({"filePath":"/x/N.tar.gz","miniProgramId":"mini_1"})");
  }
  EXPECT_TRUE(files().empty());
}

TEST_F(DebugPackageSteps, BuildFolderIsPackedUnderAFreshNameAndRegisteredWithItsDigest) {
  lease->directory = base / "data" / "p1" / "lease";
  auto const code = base / "data" / "p1" / "dev" / "miniprogram";
  fsys::create_directories(code);
  std::ofstream(code / "app.js") << "App({})";
  auto first = run(archive_build_folder(host, lease, code, "miniapp"));
  auto second = run(archive_build_folder(host, lease, code, "miniapp"));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  ASSERT_EQ(files().size(), 2u);
  for (auto const& [name, entry] : files()) {
    EXPECT_TRUE(name.starts_with("mini_1-miniapp-") && name.ends_with(".tar.gz")) << name;
    EXPECT_EQ(entry->content_type, "application/gzip");
    EXPECT_EQ(entry->path, (lease->directory / name).string());
    auto const digest = platform::crypto::sha256_file_hex(entry->path);
    ASSERT_TRUE(digest);
    EXPECT_EQ(entry->file.sha256, *digest);
    EXPECT_EQ(entry->file.size, fsys::file_size(entry->path));
  }

  // A folder reached through a link that leaves the data folder.
  fsys::create_directories(base / "elsewhere");
  fsys::create_symlink(base / "elsewhere", base / "data" / "p1" / "dev" / "escape");
  auto outside = run(archive_build_folder(host, lease, base / "data" / "p1" / "dev" / "escape", "miniapp"));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "REMOTE_DEBUG_BUILD_OUTSIDE_PROJECT");
  auto missing = run(archive_build_folder(host, lease, base / "data" / "p1" / "dev" / "gone", "miniapp"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "REMOTE_DEBUG_BUILD_UNAVAILABLE");
}

TEST_F(DebugPackageSteps, LanguageResourceAndFile) {
  lease->directory = base / "data" / "p1" / "lease";
  answers["debug.localization"] = R"({"language":null})";
  auto none = run(request_language_resource(host, lease, std::nullopt));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(platform::json::write(sent[0].at("params")), R"({"target":"miniprogram"})");

  auto const native = lease->directory / "native-build-2f1c0a52-8a7e-4f8e-9d43-6a3b1f0c9e11";
  answers["debug.localization"] = R"({"other":1})";
  auto invalid = run(request_language_resource(host, lease, native));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "INVALID_LANGUAGE_RESOURCE");
  EXPECT_EQ(platform::json::write(sent.back().at("params")),
            R"({"snapshot":{"buildId":"2f1c0a52-8a7e-4f8e-9d43-6a3b1f0c9e11","leaseId":"lease-1"},"target":"miniprogram"})");

  auto url = run(write_language_file(host, lease, std::nullopt));
  ASSERT_TRUE(url) << url.error();
  ASSERT_EQ(files().size(), 1u);
  // A copy of the pointer: files() gives its map by value.
  auto const entry = files().begin()->second;
  EXPECT_TRUE(entry->name.starts_with("mini_1-lang-") && entry->name.ends_with(".json"));
  EXPECT_EQ(entry->content_type, "application/json; charset=utf-8");
  std::ifstream in(entry->path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"zh":{},"en":{}})");
  EXPECT_EQ(entry->file.size, 17u);
  auto other = run(write_language_file(host, lease, bj::object{{"en", bj::object{{"k", "v"}}}}));
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *url);

  auto refused = run(request_debug_authorization(host, lease, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "REMOTE_DEBUG_BUILD_FAILED");
}

}  // namespace
}  // namespace workspace::host
