// The prepared package over a real host state with Main scripted behind the
// bridge and a fake compiler behind the runtime method road: newer
// incremental archives replace the package's in a caller's copy with a
// fresh language file, a cloud caller after the first gets a language file
// of its own, an edit during the preparation leaves the fingerprint slot
// empty (an unchanged tree fills it), and a native page whose bundle is a
// link is refused. Around it, the package requests: a restarted runtime
// builds nothing, two "preparePackage" at once build one secure package, and
// on an iPhone's link "preparePackage" needs a live HTTP forward before and
// after its build.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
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
#include "workspace/core/operations.hpp"
#include "workspace/host/common/guard.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/debug_road/package_requests.hpp"
#include "workspace/host/debug_road/prepared_package.hpp"
#include "workspace/host/remote_debug/transports/ios_forward_state.hpp"

namespace workspace::host {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fsys = std::filesystem;
namespace rd = remote_debug;

asio::awaitable<ApiResult<bj::value>> prepared_fake_compiler(std::function<void(bj::array const&)> build,
                                                             std::string method, bj::array params) {
  if (method == "debug.compiler.build" && build) build(params);
  co_return bj::value(bj::object{{"result", bj::object{}}});
}

class PreparedPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fsys::temp_directory_path() / ("prepared-package-" + platform::crypto::uuid_v4());
    fsys::create_directories(base / "project");
    fsys::create_directories(base / "data" / "p1" / "lease");
    base = fsys::canonical(base);
    data = base / "data" / "p1";
    std::ofstream(base / "project" / "project.zolt.json") << "{}\n";
    HostStandIns stand_ins;
    stand_ins.runtime_method = [this](std::string, std::string method, bj::array params, std::chrono::seconds) {
      return prepared_fake_compiler(on_build, std::move(method), std::move(params));
    };
    host = std::make_shared<HostState>(HostDescription{
        .identity = std::make_shared<GuardIdentity>(GuardIdentity{.host_authority = "127.0.0.1:53100"}),
        .instance_id = "inst",
        .workspace_data_root = base / "data"}, std::move(stand_ins));
    host->workspaces = core::WorkspaceRegistry::create(
        *core::Engine::create("inst", {core::Project{"p1", "P1", (base / "project").string()}}));
    host->operations = std::make_shared<core::Operations>(io.get_executor(), host->workspaces, clock);
    host->blocking_pool = &pool;
    host->remote_debug.clock = clock;
    id = protocol::RuntimeIdentity{"p1", "c1", protocol::ResourceKind::compiler, 1, (base / "project").string()};
    test_support::run_void(io, open_runtime());
    link.open(io, *host, [this](std::string const& body) { return answer(body); });
    answers["debug.authorization"] = R"({"cloudApi":[],"legalStaticDomains":["s.example"]})";
    answers["debug.localization"] = R"({"language":{"zh":{"k":"v"},"en":{"k":"w"}}})";
    answers["debug.upload"] = R"({"url":"https://cdn.example/f"})";

    auto code = data / "dev" / "miniprogram";
    fsys::create_directories(code);
    std::ofstream(code / "app-config.json") << "{}";
    std::ofstream(code / "app.js") << "App({})";
  }
  void TearDown() override {
    lease.reset();
    link.close(io);
    host.reset();
    std::error_code ignored;
    fsys::remove_all(base, ignored);
  }

  asio::awaitable<void> open_runtime() {
    auto access = co_await host->workspaces->workspace_for_project("p1");
    (void)core::ensure_project_workspace(access, [] { return std::string("c1"); });
    access.engine().runtimes.clear();
    core::RuntimeRecord runtime;
    runtime.project_id = "p1";
    runtime.identity = id;
    runtime.phase = protocol::ResourcePhase::ready;
    runtime.compile_status = "succeeded";
    access.engine().runtimes[protocol::execution_scope_key(id)] = runtime;
  }

  void make_lease(std::string transport, std::string_view info = R"({"projectId":"mini_1"})") {
    auto project = std::make_shared<rd::DebugProjectRecord>();
    project->identity = id;
    project->data_directory = data;
    project->base_library_version = "3.41.4";
    project->project_info = platform::json::parse(info)->as_object();
    project->project_config = bj::object();
    lease = std::make_shared<rd::ResourceLease>();
    lease->lease_id = "lease-1";
    lease->origin = "https://192.168.1.20:8443";
    lease->transport = std::move(transport);
    // The folder goes with the lease: one of its own each time.
    lease->directory = data / ("lease-" + platform::crypto::uuid_v4());
    fsys::create_directory(lease->directory);
    lease->project = project;
  }

  std::pair<unsigned, std::string> answer(std::string const& body) {
    auto parsed = platform::json::parse(body);
    if (!parsed || !parsed->is_object()) return {400, "{}"};
    auto const method = std::string(parsed->as_object().at("method").as_string());
    sent.push_back(method);
    if (method == "debug.localization" && during_localization) during_localization();
    if (auto found = answers.find(method); found != answers.end()) return {200, found->second};
    return {404, "{}"};
  }

  std::expected<bj::object, std::string> prepare(std::string language) {
    return test_support::run_stepped(io, prepare_debug_package(host, lease, std::move(language)));
  }

  //! The text of a lease file named by the last part of `url`.
  std::string lease_file(bj::value const& url) {
    auto const text = std::string(url.as_string());
    std::ifstream in(lease->directory / text.substr(text.rfind('/') + 1));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  asio::io_context io;
  platform::BlockingPool pool{2, "prepared"};
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  fsys::path base;
  fsys::path data;
  std::shared_ptr<HostState> host;
  protocol::RuntimeIdentity id;
  test_support::MainLink link{io};
  std::shared_ptr<rd::ResourceLease> lease;
  std::map<std::string, std::string> answers;
  std::vector<std::string> sent;
  std::function<void()> during_localization;
  std::function<void(bj::array const&)> on_build;
};

TEST_F(PreparedPackage, IncrementalArchivesReplaceThePackagesInACallersCopy) {
  make_lease("lan");
  auto first = prepare("en-US");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["langKey"], "en");
  EXPECT_EQ(lease_file((*first)["langUrl"]), R"({"zh":{"k":"v"},"en":{"k":"w"}})");
  EXPECT_EQ((*first)["functionalUrl"], "");
  auto const code_url = (*first)["info"].at("codeDownloadUrl");

  lease->incremental_downloads = rd::IncrementalDownloads{"https://x/inc-code", "https://x/inc-functional",
                                                          bj::object{{"fr", bj::object{{"k", "z"}}}}};
  auto later = prepare("fr");
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ((*later)["info"].at("codeDownloadUrl"), "");
  EXPECT_EQ((*later)["info"].at("incCodeDownloadUrl"), "https://x/inc-code");
  EXPECT_EQ((*later)["functionalUrl"], "");
  EXPECT_EQ((*later)["incFunctionalUrl"], "https://x/inc-functional");
  EXPECT_NE((*later)["langUrl"], (*first)["langUrl"]);
  EXPECT_EQ(lease_file((*later)["langUrl"]), R"({"fr":{"k":"z"}})");
  // The package's own key match decides the key; the stored package stays.
  EXPECT_EQ((*later)["langKey"], "fr");
  EXPECT_EQ(lease->package->description["info"].at("codeDownloadUrl"), code_url);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "debug.localization"), 1);
}

TEST_F(PreparedPackage, ACloudCallerAfterTheFirstGetsItsOwnLanguageFile) {
  make_lease("mqtt");
  auto first = prepare("zh");
  ASSERT_TRUE(first) << first.error();
  auto const uploads = std::count(sent.begin(), sent.end(), "debug.upload");
  EXPECT_EQ(uploads, 2) << "code archive and language file";
  auto second = prepare("zh");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "debug.upload"), uploads + 1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "debug.localization"), 1);
  // A LAN caller after the first copies the package's.
  make_lease("lan");
  auto lan_first = prepare("zh");
  auto lan_second = prepare("zh");
  ASSERT_TRUE(lan_first && lan_second);
  EXPECT_EQ((*lan_first)["langUrl"], (*lan_second)["langUrl"]);
}

TEST_F(PreparedPackage, TheFingerprintSlotHoldsOnlyAnUnchangedTree) {
  make_lease("lan");
  auto unchanged = prepare("zh");
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_TRUE(lease->package_fingerprint);

  make_lease("lan");
  during_localization = [this] { std::ofstream(data / "dev" / "miniprogram" / "app.js") << "App({changed:1})"; };
  auto edited = prepare("zh");
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_TRUE(lease->package);
  EXPECT_FALSE(lease->package_fingerprint);
}

TEST_F(PreparedPackage, ANativePageNeedsARegularBundle) {
  // "functional" asks for native rendering: the build goes native.
  auto functional = data / "dev" / "functional";
  fsys::create_directories(functional);
  std::ofstream(functional / "app-config.json") << R"({"pages":{"a":{"renderer":"native"}}})";
  bool link_bundle = true;
  fsys::path root;
  on_build = [&link_bundle, &root](bj::array const& params) {
    root = fsys::path(std::string(params.at(0).as_object().at("outputRoot").as_string()));
    fsys::create_directories(root / "full" / "miniprogram");
    fsys::create_directories(root / "full" / "functional");
    std::ofstream(root / "full" / "miniprogram" / "app.js") << "App({})";
    std::ofstream(root / "full" / "functional" / "real.bundle") << "b";
    if (link_bundle) {
      fsys::create_symlink("real.bundle", root / "full" / "functional" / "main.lynx.bundle");
    } else {
      std::ofstream(root / "full" / "functional" / "main.lynx.bundle") << "b";
    }
  };
  make_lease("lan");
  auto linked = prepare("zh");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "REMOTE_DEBUG_NATIVE_BUNDLE_REQUIRED");
  EXPECT_FALSE(lease->package) << "failures are never kept";

  link_bundle = false;
  auto built = prepare("zh");
  ASSERT_TRUE(built) << built.error();
  EXPECT_NE((*built)["functionalUrl"], "");
  // The native build folder is gone once packed.
  EXPECT_TRUE(root.filename().string().starts_with("native-build-")) << root;
  EXPECT_EQ(root.parent_path(), lease->directory);
  EXPECT_FALSE(fsys::exists(root));
}

TEST_F(PreparedPackage, ARestartedRuntimeIsStaleAndBuildsNothing) {
  make_lease("lan");
  id.epoch = 2;
  test_support::run_void_stepped(io, open_runtime());
  for (auto const* method : {"IDE.2.GetMiniAppPackage", "preparePackage", "IDE.GetBasicParams"}) {
    rd::HostRequestInput input;
    input.method = method;
    input.lease = lease;
    input.provider = rd::make_secure_package_provider("android", lease->origin, lease);
    auto answered = test_support::run_stepped(io, serve_package_request(host, std::move(input)));
    ASSERT_FALSE(answered) << method;
    EXPECT_EQ(answered.error(), "REMOTE_DEBUG_STALE_RUNTIME");
  }
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(lease->files.empty());
}

TEST_F(PreparedPackage, TwoPrepareRequestsAtOnceBuildOneSecurePackage) {
  make_lease("lan");
  std::ofstream(data / "dev" / "miniprogram" / "app-service.json") << "{}";
  std::ofstream(data / "dev" / "miniprogram" / "app-config.json") << R"({"entryPagePath":"pages/a"})";
  auto provider = rd::make_secure_package_provider("android", lease->origin, lease);
  std::optional<std::expected<remote_debug_core::CdpJson, std::string>> first;
  std::optional<std::expected<remote_debug_core::CdpJson, std::string>> second;
  auto spawn = [&](std::optional<std::expected<remote_debug_core::CdpJson, std::string>>& out) {
    rd::HostRequestInput input;
    input.method = "preparePackage";
    input.lease = lease;
    input.provider = provider;
    asio::co_spawn(io, serve_package_request(host, std::move(input)),
                   [&out](std::exception_ptr failure, std::expected<remote_debug_core::CdpJson, std::string> value) {
                     if (!failure) out = std::move(value);
                   });
  };
  spawn(first);
  spawn(second);
  test_support::run_until(io, [&] { return first.has_value() && second.has_value(); });
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(*first) << first->error();
  ASSERT_TRUE(*second) << second->error();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "debug.localization"), 1);
  ASSERT_TRUE(provider->package);
  EXPECT_EQ(provider->package->route, "gralmoth://mini_1/pages/a");
  // Registered under the one grant, each with its digest.
  ASSERT_EQ(lease->files.size(), 2u);
  for (auto const& [name, entry] : lease->files) {
    EXPECT_EQ(entry->grant, provider->package->grant) << name;
    auto const digest = platform::crypto::sha256_file_hex(entry->path);
    ASSERT_TRUE(digest);
    EXPECT_EQ(entry->file.sha256, *digest) << name;
  }
  // A reset revokes them and the next request mints a new grant.
  auto const old_grant = provider->package->grant;
  auto const old_code = lease->files.at("code");
  test_support::run_void_stepped(io, rd::reset_secure_package(provider));
  EXPECT_TRUE(old_code->token.stop_requested());
  EXPECT_TRUE(lease->files.empty());
  std::optional<std::expected<remote_debug_core::CdpJson, std::string>> third;
  spawn(third);
  test_support::run_until(io, [&] { return third.has_value(); });
  ASSERT_TRUE(third && *third);
  EXPECT_NE(provider->package->grant, old_grant);
  EXPECT_FALSE(lease->files.at("code")->token.stop_requested());
}

TEST_F(PreparedPackage, PrepareOnAnIphoneLinkNeedsALiveForwardBeforeAndAfterTheBuild) {
  std::ofstream(data / "dev" / "miniprogram" / "app-service.json") << "{}";
  std::ofstream(data / "dev" / "miniprogram" / "app-config.json") << R"({"entryPagePath":"pages/a"})";
  enum class Forward { never_ready, ready, ends_during_build, ended };
  struct Row {
    char const* name;
    Forward forward;
    bool answered;
    int builds;
  };
  Row const rows[] = {
      {"not yet reported ready", Forward::never_ready, false, 0},
      {"ready", Forward::ready, true, 1},
      {"ends while the package is built", Forward::ends_during_build, false, 1},
      {"reported ready, then ended", Forward::ended, false, 0},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    make_lease("usb");
    // The iPhone fetches through its forward from the loopback listener.
    lease->origin = "http://127.0.0.1:53100";
    sent.clear();
    auto state = std::make_shared<rd::IosHttpForwardState>();
    state->reported_ready = row.forward != Forward::never_ready;
    if (row.forward == Forward::ended) state->token.request_stop();
    during_localization = nullptr;
    if (row.forward == Forward::ends_during_build) during_localization = [state] { state->token.request_stop(); };
    rd::HostRequestInput input;
    input.method = "preparePackage";
    input.lease = lease;
    input.provider = rd::make_secure_package_provider("ios", lease->origin, lease);
    input.usb_http = state;
    auto answered = test_support::run_stepped(io, serve_package_request(host, std::move(input)));
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "debug.localization"), row.builds);
    if (row.answered) {
      ASSERT_TRUE(answered) << answered.error();
      EXPECT_EQ(answered->to_string(), "{}");
      EXPECT_TRUE(lease->files.contains("code"));
    } else {
      ASSERT_FALSE(answered);
      EXPECT_EQ(answered.error(), "USB_HTTP_NOT_READY");
    }
    if (row.builds == 0) {
      EXPECT_TRUE(lease->files.empty());
    }
  }
}

}  // namespace
}  // namespace workspace::host
