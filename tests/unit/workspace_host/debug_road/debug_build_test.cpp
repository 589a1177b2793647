// The debug build over a real host state, its operation registry and a fake
// compiler behind the runtime method road: the folder checks made before the
// runtime is asked, the build request and how each answer ends, cancellation
// (the cancel request with the same build id, and the build request still
// driven to its end), the operation wrapper's outcomes, and the package
// build's two roads (development output, native build as an admitted
// operation) with its refusals.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "support/run_task.hpp"
#include "workspace/core/operations.hpp"
#include "workspace/host/common/guard.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/debug_road/debug_build.hpp"
#include "workspace/protocol/errors.hpp"

namespace workspace::host {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fsys = std::filesystem;
namespace rd = remote_debug;

//! The compiler as the runtime method road reaches it: every call recorded,
//! answers scripted per method, the build held at a latch when asked.
struct FakeCompiler {
  struct Call {
    std::string scope_key;
    std::string method;
    bj::array params;
    std::chrono::seconds limit{0};
  };
  std::vector<Call> calls;
  ApiResult<bj::value> build_answer = bj::value(bj::object{{"result", bj::object{{"ok", true}}}});
  ApiResult<bj::value> cancel_answer = bj::value(bj::object{{"result", bj::object{}}});
  std::shared_ptr<platform::Latch> hold;
  bool build_ended = false;
  //! Run while the build is answered (a runtime replaced meanwhile).
  std::function<asio::awaitable<void>()> during_build;
};

asio::awaitable<ApiResult<bj::value>> fake_compiler_call(std::shared_ptr<FakeCompiler> fake, std::string scope_key,
                                                         std::string method, bj::array params,
                                                         std::chrono::seconds limit) {
  fake->calls.push_back({scope_key, method, params, limit});
  if (method == "debug.compiler.cancel") co_return fake->cancel_answer;
  if (fake->hold) co_await fake->hold->wait();
  if (fake->during_build) co_await fake->during_build();
  fake->build_ended = true;
  co_return fake->build_answer;
}

class DebugBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fsys::temp_directory_path() / ("debug-build-" + platform::crypto::uuid_v4());
    fsys::create_directories(base / "project");
    fsys::create_directories(base / "data" / "p1" / "lease");
    fsys::create_directories(base / "elsewhere");
    base = fsys::canonical(base);
    data = base / "data" / "p1";
    HostStandIns stand_ins;
    stand_ins.runtime_method = [fake = compiler](std::string scope_key, std::string method, bj::array params,
                                                 std::chrono::seconds limit) {
      return fake_compiler_call(fake, std::move(scope_key), std::move(method), std::move(params), limit);
    };
    host = std::make_shared<HostState>(HostDescription{
        .identity = std::make_shared<GuardIdentity>(GuardIdentity{.host_authority = "127.0.0.1:53100"}),
        .instance_id = "inst",
        .workspace_data_root = base / "data"}, std::move(stand_ins));
    host->workspaces = core::WorkspaceRegistry::create(
        *core::Engine::create("inst", {core::Project{"p1", "P1", (base / "project").string()}}));
    host->operations = std::make_shared<core::Operations>(io.get_executor(), host->workspaces, clock);
    host->blocking_pool = &pool;
    id = protocol::RuntimeIdentity{"p1", "c1", protocol::ResourceKind::compiler, 1, (base / "project").string()};
    test_support::run_void(io, set_runtime(id));
    auto record = std::make_shared<rd::DebugProjectRecord>();
    record->identity = id;
    record->data_directory = data;
    record->base_library_version = "3.41.4";
    record->project_info = bj::object{{"projectId", "mini_1"}};
    project = record;
    lease = std::make_shared<rd::ResourceLease>();
    lease->lease_id = "lease-1";
    lease->transport = "lan";
    lease->directory = data / "lease";
    lease->project = project;
  }
  void TearDown() override {
    lease.reset();
    host.reset();
    std::error_code ignored;
    fsys::remove_all(base, ignored);
  }

  asio::awaitable<void> set_runtime(protocol::RuntimeIdentity identity) {
    auto access = co_await host->workspaces->workspace_for_project("p1");
    access.engine().runtimes.clear();
    (void)core::ensure_project_workspace(access, [] { return std::string("c1"); });
    core::RuntimeRecord runtime;
    runtime.project_id = "p1";
    runtime.identity = identity;
    runtime.phase = protocol::ResourcePhase::ready;
    runtime.compile_status = "succeeded";
    access.engine().runtimes[protocol::execution_scope_key(identity)] = runtime;
  }

  DebugBuildRequest build_request(std::stop_source const& cancel, std::string code, bool native) {
    DebugBuildRequest request;
    request.project = project;
    request.data_directory = data;
    request.lease = lease;
    request.cancel = cancel.get_token();
    request.unavailable_code = std::move(code);
    request.native = native;
    return request;
  }

  fsys::path native_folder() {
    auto folder = lease->directory / ("native-build-" + platform::crypto::uuid_v4());
    fsys::create_directory(folder);
    return folder;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return test_support::run_stepped(io, std::move(task));
  }

  //! Spawns `task`; its value lands in `out`.
  template <class T>
  void spawn(asio::awaitable<T> task, std::optional<T>& out) {
    asio::co_spawn(io, std::move(task), [&out](std::exception_ptr failure, T value) {
      if (!failure) out = std::move(value);
    });
  }

  void step_until(std::function<bool()> done) { test_support::run_until(io, std::move(done)); }

  asio::io_context io;
  platform::BlockingPool pool{2, "debug-build"};
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<FakeCompiler> compiler = std::make_shared<FakeCompiler>();
  fsys::path base;
  fsys::path data;
  std::shared_ptr<HostState> host;
  protocol::RuntimeIdentity id;
  std::shared_ptr<rd::DebugProjectRecord const> project;
  std::shared_ptr<rd::ResourceLease> lease;
};

TEST_F(DebugBuild, OutputFolderIsCheckedBeforeTheRuntimeIsAsked) {
  fsys::create_directory(lease->directory / "native-build-xyz");
  auto const outside = base / "elsewhere" / ("native-build-" + platform::crypto::uuid_v4());
  fsys::create_directory(outside);
  fsys::create_directory_symlink(outside, data / "escape");
  std::ofstream(lease->directory / ("native-build-" + platform::crypto::uuid_v4() + ".txt")) << "x";
  struct Case {
    fsys::path folder;
    char const* code;
  };
  Case const cases[] = {
      {lease->directory / "native-build-xyz", "REMOTE_DEBUG_BUILD_FAILED"},
      {data / "escape", "REMOTE_DEBUG_BUILD_OUTSIDE_PROJECT"},
      {lease->directory / "missing", "REMOTE_DEBUG_RESOURCE_DIRECTORY_UNAVAILABLE"},
  };
  for (auto const& c : cases) {
    std::stop_source never;
    auto built = run(run_debug_compiler_build(host, project, c.folder, never.get_token()));
    ASSERT_FALSE(built) << c.folder;
    EXPECT_EQ(built.error(), c.code) << c.folder;
  }
  // A plain file named like a build folder is no folder to build into.
  for (auto const& entry : fsys::directory_iterator(lease->directory)) {
    if (entry.path().extension() != ".txt") continue;
    std::stop_source never;
    auto built = run(run_debug_compiler_build(host, project, entry.path(), never.get_token()));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "REMOTE_DEBUG_BUILD_OUTSIDE_PROJECT");
  }
  EXPECT_TRUE(compiler->calls.empty());
}

TEST_F(DebugBuild, BuildRequestAndHowEachAnswerEnds) {
  struct Case {
    ApiResult<bj::value> answer;
    char const* code;  // "" success
  };
  std::vector<Case> const cases{
      {bj::value(bj::object{{"result", bj::object{{"done", true}}}}), ""},
      {bj::value(bj::object{{"result", bj::object{{"error", nullptr}}}}), "REMOTE_DEBUG_BUILD_FAILED"},
      {bj::value(bj::object{{"result", bj::object{{"error", "syntax"}}}}), "REMOTE_DEBUG_BUILD_FAILED"},
      {bj::value(bj::object{{"result", nullptr}}), "REMOTE_DEBUG_CLEANUP_UNKNOWN"},
      {bj::value(bj::object{}), "REMOTE_DEBUG_CLEANUP_UNKNOWN"},
      {bj::value(bj::object{{"error", "runtime_busy"}}), "REMOTE_DEBUG_CLEANUP_UNKNOWN"},
      {api_refusal("node_unavailable"), "REMOTE_DEBUG_CLEANUP_UNKNOWN"},
  };
  for (auto const& c : cases) {
    compiler->calls.clear();
    compiler->build_answer = c.answer;
    auto folder = native_folder();
    std::stop_source never;
    auto built = run(run_debug_compiler_build(host, project, folder, never.get_token()));
    if (std::string(c.code).empty()) {
      ASSERT_TRUE(built) << built.error();
      EXPECT_EQ(*built, fsys::canonical(folder) / "full");
    } else {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error(), c.code);
    }
    ASSERT_EQ(compiler->calls.size(), 1u);
    auto const& call = compiler->calls[0];
    EXPECT_EQ(call.method, "debug.compiler.build");
    EXPECT_EQ(call.scope_key, protocol::execution_scope_key(id));
    EXPECT_EQ(call.limit, std::chrono::seconds(180));
    auto const build_id = folder.filename().string().substr(13);
    EXPECT_EQ(platform::json::write(bj::value(call.params)),
              R"([{"buildId":")" + build_id + R"(","debugBaseLibVersion":"3.41.4","outputRoot":")" +
                  fsys::canonical(folder).string() + R"("}])");
  }
}

TEST_F(DebugBuild, RuntimeReplacedDuringTheBuildIsStale) {
  auto replaced = id;
  replaced.epoch = 2;
  compiler->during_build = [this, replaced]() { return set_runtime(replaced); };
  std::stop_source never;
  auto built = run(run_debug_compiler_build(host, project, native_folder(), never.get_token()));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "REMOTE_DEBUG_STALE_RUNTIME");
  // Before the build too: nothing is asked of the new runtime.
  compiler->calls.clear();
  compiler->during_build = nullptr;
  auto again = run(run_debug_compiler_build(host, project, native_folder(), never.get_token()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "REMOTE_DEBUG_STALE_RUNTIME");
  EXPECT_TRUE(compiler->calls.empty());
}

TEST_F(DebugBuild, CancelSendsTheCancelRequestAndWaitsForTheBuild) {
  struct Case {
    ApiResult<bj::value> cancel_answer;
    ApiResult<bj::value> build_answer;
    char const* code;
  };
  std::vector<Case> const cases{
      {bj::value(bj::object{{"result", bj::object{}}}), bj::value(bj::object{{"result", bj::object{}}}),
       "REMOTE_DEBUG_CANCELLED"},
      {bj::value(bj::object{{"result", bj::object{{"error", "busy"}}}}),
       bj::value(bj::object{{"result", bj::object{}}}), "REMOTE_DEBUG_CLEANUP_UNKNOWN"},
      {bj::value(bj::object{{"error", "runtime_busy"}}), bj::value(bj::object{{"result", bj::object{}}}),
       "REMOTE_DEBUG_CLEANUP_UNKNOWN"},
      {bj::value(bj::object{{"result", bj::object{}}}), api_refusal("runtime_busy"),
       "REMOTE_DEBUG_CLEANUP_UNKNOWN"},
  };
  for (auto const& c : cases) {
    compiler->calls.clear();
    compiler->build_ended = false;
    compiler->cancel_answer = c.cancel_answer;
    compiler->build_answer = c.build_answer;
    compiler->hold = std::make_shared<platform::Latch>();
    auto folder = native_folder();
    std::stop_source cancel;
    std::optional<std::expected<fsys::path, std::string>> built;
    spawn(run_debug_compiler_build(host, project, folder, cancel.get_token()), built);
    step_until([&] { return !compiler->calls.empty(); });
    ASSERT_EQ(compiler->calls.size(), 1u);
    cancel.request_stop();
    step_until([&] { return compiler->calls.size() == 2; });
    ASSERT_EQ(compiler->calls.size(), 2u);
    auto const& sent = compiler->calls[1];
    EXPECT_EQ(sent.method, "debug.compiler.cancel");
    EXPECT_EQ(sent.limit, std::chrono::seconds(120));
    EXPECT_EQ(platform::json::write(bj::value(sent.params)),
              R"([{"buildId":")" + folder.filename().string().substr(13) + R"("}])");
    // The call ends only after the build request itself has.
    for (int i = 0; i < 50; ++i) {
      io.restart();
      io.poll();
    }
    EXPECT_FALSE(built.has_value());
    EXPECT_FALSE(compiler->build_ended);
    compiler->hold->set();
    step_until([&] { return built.has_value(); });
    ASSERT_TRUE(built.has_value());
    EXPECT_TRUE(compiler->build_ended);
    ASSERT_FALSE(*built);
    EXPECT_EQ(built->error(), c.code);
  }
}

TEST_F(DebugBuild, OperationWrapperTellsUnknownFromFailed) {
  struct Case {
    ApiResult<bj::value> answer;
    char const* error_code;  // "" success
    char const* message;
  };
  std::vector<Case> const cases{
      {bj::value(bj::object{{"result", nullptr}}), "result_unknown", "REMOTE_DEBUG_CLEANUP_UNKNOWN"},
      {bj::value(bj::object{{"result", bj::object{{"error", nullptr}}}}), "operation_failed",
       "REMOTE_DEBUG_BUILD_FAILED"},
      {bj::value(bj::object{{"result", bj::object{}}}), "", ""},
  };
  for (auto const& c : cases) {
    compiler->build_answer = c.answer;
    auto folder = native_folder();
    core::OperationContext context;
    context.cancellation.emplace();
    auto outcome = run(run_debug_compiler_build_in_operation(host, project, folder, context));
    if (std::string(c.error_code).empty()) {
      ASSERT_TRUE(outcome);
      EXPECT_EQ(*outcome, bj::value((fsys::canonical(folder) / "full").string()));
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().code, c.error_code);
      EXPECT_EQ(outcome.error().message, c.message);
    }
  }
}

TEST_F(DebugBuild, DevelopmentOutputNeedsItsFolderInsideTheDataFolder) {
  for (auto const* code : {"REMOTE_DEBUG_BUILD_UNAVAILABLE", "USB_COMPILE_REQUIRED"}) {
    std::stop_source cancel;
    auto built = run(build_debug_package(host, build_request(cancel, code, false)));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), code);
  }
  fsys::create_directory_symlink(base / "elsewhere", data / "dev");
  std::stop_source cancel;
  auto outside = run(build_debug_package(
      host, build_request(cancel, "REMOTE_DEBUG_BUILD_UNAVAILABLE", false)));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "REMOTE_DEBUG_BUILD_OUTSIDE_PROJECT");
  fsys::remove(data / "dev");
  fsys::create_directory(data / "dev");
  auto built = run(build_debug_package(
      host, build_request(cancel, "REMOTE_DEBUG_BUILD_UNAVAILABLE", false)));
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->output, data / "dev");
  EXPECT_FALSE(built->native_folder);
  EXPECT_TRUE(compiler->calls.empty());
}

TEST_F(DebugBuild, NativeBuildRunsAsOneAdmittedOperation) {
  compiler->hold = std::make_shared<platform::Latch>();
  std::stop_source cancel;
  auto request = build_request(cancel, "REMOTE_DEBUG_BUILD_UNAVAILABLE", true);
  std::optional<std::expected<DebugBuildResult, std::string>> first;
  spawn(build_debug_package(host, request), first);
  step_until([&] { return !compiler->calls.empty(); });
  ASSERT_EQ(compiler->calls.size(), 1u);
  // The build runs as "production.remote_debug" on the project, claiming all.
  auto set = host->operations->lock_scope(core::OperationScope{"p1"});
  std::vector<core::OperationRecord> running;
  for (auto const& [name, queue] : set.queues()) {
    for (auto const& entry : queue->active) running.push_back(entry.record);
  }
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].kind, "production.remote_debug");
  EXPECT_EQ(running[0].scope, core::OperationScope{"p1"});
  EXPECT_EQ(running[0].resources, std::vector<core::ResourceClaim>{core::ResourceClaim::all()});
  // A second one at once is refused.
  auto second = run(build_debug_package(host, request));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "REMOTE_DEBUG_PRODUCTION_NOT_ADMITTED");
  // The compiler writes its "full" folder.
  auto const folder = fsys::path(platform::json::write(compiler->calls[0].params[0].as_object().at("outputRoot")))
                          .string();
  fsys::path const output(folder.substr(1, folder.size() - 2));
  fsys::create_directory(output / "full");
  compiler->hold->set();
  step_until([&] { return first.has_value(); });
  ASSERT_TRUE(first && *first) << (first ? (*first).error() : "no end");
  EXPECT_EQ((*first)->output, output / "full");
  ASSERT_TRUE((*first)->native_folder);
  EXPECT_EQ(*(*first)->native_folder, output);
  test_support::run_void_stepped(io, remove_build_directory(host, **first));
  EXPECT_FALSE(fsys::exists(output));
}

TEST_F(DebugBuild, WithdrawnResourcesEndTheNativeBuild) {
  // Withdrawn during the build: the operation is cancelled and its code told.
  compiler->hold = std::make_shared<platform::Latch>();
  std::stop_source cancel;
  auto request = build_request(cancel, "REMOTE_DEBUG_BUILD_UNAVAILABLE", true);
  std::optional<std::expected<DebugBuildResult, std::string>> built;
  spawn(build_debug_package(host, request), built);
  step_until([&] { return !compiler->calls.empty(); });
  cancel.request_stop();
  step_until([&] { return compiler->calls.size() == 2; });
  ASSERT_EQ(compiler->calls.size(), 2u);
  EXPECT_EQ(compiler->calls[1].method, "debug.compiler.cancel");
  compiler->hold->set();
  step_until([&] { return built.has_value(); });
  ASSERT_TRUE(built && !*built);
  EXPECT_EQ(built->error(), "REMOTE_DEBUG_CANCELLED");

  // Withdrawn by the time the output is taken.
  fsys::create_directory(data / "dev");
  std::stop_source late;
  late.request_stop();
  auto stale = run(build_debug_package(
      host, build_request(late, "REMOTE_DEBUG_BUILD_UNAVAILABLE", false)));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "REMOTE_DEBUG_STALE_RESOURCE");
}

}  // namespace
}  // namespace workspace::host
