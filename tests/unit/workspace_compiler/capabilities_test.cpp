// The capability handler on a real workspace registry with a live compiler
// runtime, a scripted capability source, a real blocking pool and real
// project folders: intake checks, relays and their failures, the
// compiler.kits rewrite with its kit typings, the prepareFunctional limits.
// Time is a hand-driven clock: the preparation limit, the identity watch and
// the source's scripted delays move only when a test moves it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "support/run_task.hpp"
#include "support/text.hpp"
#include "workspace/compiler/capabilities.hpp"
#include "workspace/compiler/kit_typings.hpp"
#include "workspace/core/engine.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/core/workspace_paths.hpp"

namespace workspace::compiler {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fsys = std::filesystem;
using protocol::RuntimeIdentity;

std::string read_text(fsys::path const& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

//! The source's answer to one body: a reply, a failure text, or a wait of
//! `delay` on the test's clock first (for time-outs).
struct Scripted {
  std::expected<SourceReply, std::string> reply;
  std::chrono::steady_clock::duration delay{0};
};

class CapabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/compiler-capabilities-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base = fsys::canonical(pattern);
    root = base / "project";
    fsys::create_directories(root);
    fsys::create_directories(base / "data/p1");
    registry = core::WorkspaceRegistry::create(*core::Engine::create("inst", {core::Project{"p1", "P1", root}}));
    id = RuntimeIdentity{"p1", "c1", protocol::ResourceKind::compiler, 1, root.string()};
    test_support::run_void_stepped(io, open_p1());
    env = std::make_shared<CompilerEnv>();
    env->workspaces = registry;
    env->root_locks = &locks;
    env->pool = &pool;
    env->data_root = base / "data";
    env->clock = clock;
    env->log = [this](std::string_view component, std::string_view text) {
      logs.push_back("[" + std::string(component) + "] " + std::string(text));
    };
    env->send = [this](json::value body, std::chrono::steady_clock::duration timeout)
        -> asio::awaitable<std::expected<SourceReply, std::string>> {
      return answer(std::move(body), timeout);
    };
  }
  void TearDown() override {
    busy.reset();
    env.reset();
    pool.join();
    fsys::remove_all(base);
  }

  asio::awaitable<std::expected<SourceReply, std::string>> answer(json::value body,
                                                                  std::chrono::steady_clock::duration timeout) {
    sent.push_back(body);
    timeouts.push_back(timeout);
    std::string const method(body.as_object().at("method").as_string());
    auto found = script.find(method);
    if (found == script.end()) co_return SourceReply{200, json::object()};
    if (found->second.delay.count() > 0) co_await clock->wait_for(found->second.delay);
    co_return found->second.reply;
  }

  asio::awaitable<void> open_p1() {
    auto access = co_await registry->workspace_for_project("p1");
    (void)core::ensure_project_workspace(access, [] { return std::string("c1"); });
    core::RuntimeRecord runtime;
    runtime.project_id = "p1";
    runtime.identity = id;
    runtime.phase = protocol::ResourcePhase::ready;
    access.engine().runtimes[protocol::execution_scope_key(id)] = runtime;
    access.release();
    // The Node runtime is up: an engine-wide fact, set on the root engine.
    auto scope = co_await registry->exclusive_scope();
    scope.engine().node_available = true;
  }

  asio::awaitable<void> set_phase(protocol::ResourcePhase phase) {
    auto access = co_await registry->workspace_for_project("p1");
    access.engine().runtimes[protocol::execution_scope_key(id)].phase = phase;
  }

  json::value request(std::string method, json::value params = json::object()) const {
    json::object body;
    body["method"] = std::move(method);
    body["projectId"] = "p1";
    body["context"] = json::value_from(id);
    body["params"] = std::move(params);
    body["extra"] = "kept";
    return body;
  }

  CapabilityAnswer call(json::value body) {
    return test_support::run_stepped(io, handle_node_capability(env, std::move(body)));
  }

  //! Starts the handler without waiting for its answer.
  std::shared_ptr<std::optional<CapabilityAnswer>> start(json::value body) {
    auto out = std::make_shared<std::optional<CapabilityAnswer>>();
    asio::co_spawn(io, handle_node_capability(env, std::move(body)),
                   [out](std::exception_ptr failure, CapabilityAnswer answer) {
                     if (failure) std::rethrow_exception(failure);
                     out->emplace(std::move(answer));
                   });
    return out;
  }

  //! Moves the clock on and runs what that made ready.
  void advance(std::chrono::steady_clock::duration length) {
    clock->advance(length);
    io.restart();
    io.poll();
  }

  static std::string error_of(CapabilityAnswer const& answer) {
    auto const* object = answer.body.if_object();
    auto const* error = object ? object->if_contains("error") : nullptr;
    return error && error->is_string() ? std::string(error->get_string()) : std::string();
  }

  asio::io_context io;
  //! Keeps `io` from running out of work while a pool thread holds the only
  //! job in flight, so each step of `run_until` waits its 5 ms rather than
  //! returning at once (nothing else here holds a real timer).
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> busy{asio::make_work_guard(io)};
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::BlockingPool pool{2, "compiler-test"};
  core::ProjectRootLocks locks;
  fsys::path base;
  fsys::path root;
  std::shared_ptr<core::WorkspaceRegistry> registry;
  RuntimeIdentity id;
  std::shared_ptr<CompilerEnv> env;
  std::map<std::string, Scripted> script;
  std::vector<json::value> sent;
  std::vector<std::chrono::steady_clock::duration> timeouts;
  std::vector<std::string> logs;
};

TEST_F(CapabilityTest, IntakeTable) {
  auto without = [this](std::string_view key) {
    auto body = request("compiler.context");
    body.as_object().erase(key);
    return body;
  };
  auto with_identity = [this](auto change) {
    auto body = request("compiler.context");
    auto other = id;
    change(other);
    body.as_object()["context"] = json::value_from(other);
    return body;
  };
  auto save_file = [this](json::object params) {
    params["module"] = "utils";
    params["method"] = "saveFile";
    return request("plugin.call", std::move(params));
  };
  struct Case {
    char const* name;
    json::value body;
    unsigned status;
    std::string error;  // "" for a relayed answer
  };
  std::vector<Case> const cases = {
      {"debug.logs without context", json::object{{"method", "debug.logs"}}, 404, ""},
      {"no context", without("context"), 400, "runtime_identity_required"},
      {"context without epoch",
       [&] {
         auto body = request("compiler.context");
         body.as_object()["context"].as_object().erase("epoch");
         return body;
       }(),
       400, "runtime_identity_required"},
      {"no top-level projectId", without("projectId"), 409, "runtime_identity_mismatch"},
      {"another epoch", with_identity([](RuntimeIdentity& i) { i.epoch += 1; }), 409, "runtime_identity_mismatch"},
      {"another checkout", with_identity([](RuntimeIdentity& i) { i.checkout_id = "c2"; }), 409,
       "runtime_identity_mismatch"},
      {"save file from elsewhere", save_file(json::object{{"source", "x"}, {"plugin", "ide-virtual-device"}}), 403,
       "unsupported_plugin_capability"},
      {"save file for an unknown plugin", save_file(json::object{{"source", "view"}, {"plugin", "nope"}}), 400,
       "unknown_workspace_plugin"},
      {"save file without its plugin runtime",
       save_file(json::object{{"source", "view"}, {"plugin", "ide-virtual-device"}, {"leaseId", "l1"}}), 404,
       "plugin_not_running"},
      {"plugin.call of no plugin runtime", request("plugin.call", json::object{{"module", "x"}}), 200, ""},
  };
  script["debug.logs"] = Scripted{SourceReply{404, json::object{{"x", 1}}}};
  for (auto const& c : cases) {
    sent.clear();
    auto answer = call(c.body);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(error_of(answer), c.error) << c.name;
    if (c.error.empty()) {
      ASSERT_EQ(sent.size(), 1u) << c.name;
      EXPECT_EQ(sent.front(), c.body) << c.name << ": relayed unchanged";
    } else {
      EXPECT_TRUE(sent.empty()) << c.name;
    }
  }
  // A compiler that is stopping is no longer live.
  test_support::run_void_stepped(io, set_phase(protocol::ResourcePhase::stopping));
  auto answer = call(request("compiler.context"));
  EXPECT_EQ(answer.status, 409u);
  EXPECT_EQ(error_of(answer), "runtime_identity_mismatch");
}

TEST_F(CapabilityTest, RelayFailuresAreMappedAndLogged) {
  struct Case {
    char const* text;
    std::string error;
  };
  for (auto const& c : std::vector<Case>{{"Main request timed out", "main_capability_timeout"},
                                         {"response body exceeds configured limit", "main_capability_too_large"},
                                         {"capability source unreachable: connect_failed",
                                          "main_capability_unavailable"}}) {
    logs.clear();
    script["framework.resolve"] = Scripted{std::unexpected(std::string(c.text))};
    auto answer = call(request("framework.resolve"));
    EXPECT_EQ(answer.status, 502u) << c.text;
    EXPECT_EQ(error_of(answer), c.error) << c.text;
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs.front(), std::string("[Workspace] main capability framework.resolve failed: ") + c.text);
    EXPECT_EQ(timeouts.back(), std::chrono::seconds(840));
  }
}

TEST_F(CapabilityTest, KitsRewriteTheConfigurationAndStageTypings) {
  auto kit = base / "kit";
  fsys::create_directories(kit / "@types/sub");
  std::ofstream(kit / "@types/index.d.ts") << "declare const k: 1;";
  std::ofstream(kit / "@types/sub/a.d.ts") << "export {};";
  std::ofstream(root / "project.zolt.json") << R"({"b":1.5,"a":{"z":1,"y":2}})";
  ::chmod((root / "project.zolt.json").c_str(), 0640);
  json::object answer{{"deps", json::object{{"k", "1.0.1"}}},
                      {"originalDependencies", json::object()},
                      {"packages", json::array{json::object{{"name", "@zolt-miniapp/kit"}, {"module", kit.string()}}}}};
  script["compiler.kits"] = Scripted{SourceReply{200, answer}};
  auto reply = call(request("compiler.kits"));
  EXPECT_EQ(reply.status, 200u) << error_of(reply);
  EXPECT_EQ(reply.body, json::value(answer));
  EXPECT_EQ(read_text(root / "project.zolt.json"),
            "{\n  \"a\": {\n    \"y\": 2,\n    \"z\": 1\n  },\n  \"b\": 1.5,\n  \"dependencies\": {\n    \"k\": \"1.0.1\"\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat((root / "project.zolt.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The detached staging runs on: wait for the typings.
  auto const typings = root / "node_modules/@types/zolt-miniapp__kit/sub/a.d.ts";
  test_support::run_until(io, [&] { return fsys::exists(typings); });
  EXPECT_EQ(read_text(typings), "export {};");
  EXPECT_EQ(read_text(root / "node_modules/@types/zolt-miniapp__kit/index.d.ts"), "declare const k: 1;");
  test_support::run_until(io, [&] {
    for (auto const& entry : fsys::directory_iterator(root)) {
      if (entry.path().filename().string().starts_with(".")) return false;
    }
    return true;
  });
  for (auto const& entry : fsys::directory_iterator(root)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
  EXPECT_TRUE(logs.empty()) << logs.front();
}

TEST_F(CapabilityTest, KitsRefusalsLeaveTheConfiguration) {
  json::object deps_map;
  for (int i = 0; i < 1025; ++i) deps_map[test_support::cat("k", std::to_string(i))] = "1";
  struct Case {
    char const* name;
    std::optional<std::string> config;  // none: no file
    json::value answer;
    unsigned status;
    std::string error;
  };
  auto kits = [](json::value deps, json::value original) {
    return json::value(json::object{{"deps", std::move(deps)}, {"originalDependencies", std::move(original)},
                                    {"packages", json::array()}});
  };
  std::vector<Case> const cases = {
      {"dependencies changed", R"({"dependencies":{"k":"0.1"}})", kits(json::object{{"k", "1"}}, json::object()), 409,
       "compiler_dependencies_changed"},
      {"1025 dependencies", "{}", kits(deps_map, json::object()), 409, "invalid_compiler_kits"},
      {"packages missing", "{}", json::object{{"deps", json::object()}, {"originalDependencies", json::object()}}, 409,
       "invalid_compiler_kits"},
      {"configuration an array", "[]", kits(json::object{{"k", "1"}}, json::object()), 409, "invalid_compiler_config"},
      {"configuration not JSON", "{", kits(json::object{{"k", "1"}}, json::object()), 409, "invalid_compiler_config"},
      {"no configuration", std::nullopt, kits(json::object{{"k", "1"}}, json::object()), 409,
       "invalid_compiler_config"},
      {"configuration null", "null", kits(json::object{{"k", "1"}}, json::object()), 200, ""},
      {"nothing changes", R"({"dependencies":{"k":"1"}})", kits(json::object{{"k", "1"}}, json::object{{"k", "1"}}),
       200, ""},
  };
  for (auto const& c : cases) {
    fsys::remove(root / "project.zolt.json");
    if (c.config) std::ofstream(root / "project.zolt.json") << *c.config;
    struct stat before {};
    ::stat((root / "project.zolt.json").c_str(), &before);
    script["compiler.kits"] = Scripted{SourceReply{200, c.answer}};
    auto reply = call(request("compiler.kits"));
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(error_of(reply), c.error) << c.name;
    if (std::string_view(c.name) == "configuration null") {
      EXPECT_EQ(read_text(root / "project.zolt.json"), "{\n  \"dependencies\": {\n    \"k\": \"1\"\n  }\n}");
    } else if (c.config) {
      EXPECT_EQ(read_text(root / "project.zolt.json"), *c.config) << c.name;
      struct stat after {};
      ::stat((root / "project.zolt.json").c_str(), &after);
      EXPECT_EQ(after.st_ino, before.st_ino) << c.name << ": never replaced";
    }
  }
  // Main refusing the call.
  script["compiler.kits"] = Scripted{SourceReply{404, json::object{{"x", 1}}}};
  auto reply = call(request("compiler.kits"));
  EXPECT_EQ(reply.status, 409u);
  EXPECT_EQ(error_of(reply), "compiler_capability_failed");
}

TEST_F(CapabilityTest, KitTypingsFailuresTable) {
  auto kit = base / "kit";
  fsys::create_directories(kit / "@types");
  std::ofstream(kit / "@types/index.d.ts") << "x";
  auto packages = [&kit](std::string name) {
    return json::value(json::array{json::object{{"name", std::move(name)}, {"module", kit.string()}}});
  };
  struct Case {
    char const* name;
    std::function<void()> before;
    json::value packages;
    std::string code;
  };
  std::vector<Case> const cases = {
      {"a link inside @types", [&] { fsys::create_symlink("/etc/passwd", kit / "@types/link"); },
       packages("@zolt-miniapp/kit"), "kit_types_copy_failed"},
      {"tsconfig with a comment", [&] { std::ofstream(root / "tsconfig.json") << "{// no\n}"; },
       packages("@zolt-miniapp/kit"), "invalid_tsconfig"},
      {"bad package name", [] {}, packages("@zolt-miniapp/a.b"), "invalid_kit_packages"},
      {"destination a regular file",
       [&] {
         fsys::create_directories(root / "node_modules/@types");
         std::ofstream(root / "node_modules/@types/zolt-miniapp__kit") << "file";
       },
       packages("@zolt-miniapp/kit"), "kit_types_path_invalid"},
  };
  for (auto const& c : cases) {
    fsys::remove(kit / "@types/link");
    fsys::remove(root / "tsconfig.json");
    fsys::remove_all(root / "node_modules");
    c.before();
    auto code = test_support::run_stepped(io, run_kit_typings(env, id, c.packages));
    EXPECT_EQ(code, c.code) << c.name;
    test_support::run_until(io, [&] {
      for (auto const& entry : fsys::directory_iterator(root)) {
        if (entry.path().filename().string().starts_with(".kit-types-")) return false;
      }
      return true;
    });
    for (auto const& entry : fsys::directory_iterator(root)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".kit-types-")) << c.name;
    }
  }
  // The failure is logged by the detached form.
  logs.clear();
  test_support::run_void_stepped(io, prepare_kit_typings(env, id, packages("@zolt-miniapp/a.b")));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs.front(), "[Compiler] Kit typings preparation failed: invalid_kit_packages");
}

TEST_F(CapabilityTest, PrepareFunctionalParametersAndLimits) {
  struct Case {
    char const* name;
    json::value params;
  };
  std::vector<Case> const cases = {
      {"dot in the app id", json::object{{"functionalAppId", "a.b"}}},
      {"129 characters", json::object{{"functionalAppId", std::string(129, 'a')}}},
      {"both parameters", json::object{{"functionalAppId", "a"}, {"vekpackAppIds", json::array{"a"}}}},
      {"empty id list", json::object{{"vekpackAppIds", json::array()}}},
      {"65 ids", json::object{{"vekpackAppIds", json::array(65, json::value("a"))}}},
  };
  for (auto const& c : cases) {
    auto reply = call(request("compiler.prepareFunctional", c.params));
    EXPECT_EQ(reply.status, 400u) << c.name;
    EXPECT_EQ(error_of(reply), "invalid_functional_appid") << c.name;
  }
  EXPECT_TRUE(sent.empty());

  // Main's functionalInfo is asked with the method replaced, within 25 s.
  script["compiler.functionalInfo"] = Scripted{SourceReply{200, json::object{{"error", "FUNCTIONAL_INFO_AUTH_REQUIRED"}}}};
  auto reply = call(request("compiler.prepareFunctional"));
  EXPECT_EQ(reply.status, 409u);
  EXPECT_EQ(error_of(reply), "functional_auth_required");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.front().as_object().at("method"), "compiler.functionalInfo");
  EXPECT_EQ(sent.front().as_object().at("extra"), "kept");
  EXPECT_EQ(timeouts.front(), std::chrono::seconds(25));

  // A preparation still running at its 295 s limit, and one whose compiler
  // stops meanwhile: Main takes longer than either.
  script["compiler.functionalInfo"] = Scripted{SourceReply{200, json::object()}, std::chrono::seconds(400)};
  struct Limit {
    char const* name;
    bool stop_compiler;
    std::chrono::steady_clock::duration quiet;  // the clock moves this far without an answer
    std::chrono::steady_clock::duration last;   // then this much more gives it
    unsigned status;
    std::string error;
  };
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  std::vector<Limit> const limits = {
      {"still preparing at the limit", false, seconds(294) + milliseconds(999), milliseconds(1), 504,
       "functional_prepare_timeout"},
      {"the compiler stopped meanwhile", true, milliseconds(99), milliseconds(1), 409, "runtime_identity_mismatch"},
  };
  for (auto const& c : limits) {
    test_support::run_void_stepped(io, set_phase(protocol::ResourcePhase::ready));
    auto const asked = sent.size();
    auto answer = start(request("compiler.prepareFunctional"));
    test_support::run_until(io, [&] { return sent.size() > asked; });
    ASSERT_EQ(sent.size(), asked + 1) << c.name << ": Main was asked";
    if (c.stop_compiler) test_support::run_void_stepped(io, set_phase(protocol::ResourcePhase::stopped));
    advance(c.quiet);
    EXPECT_FALSE(answer->has_value()) << c.name;
    advance(c.last);
    ASSERT_TRUE(answer->has_value()) << c.name;
    EXPECT_EQ((*answer)->status, c.status) << c.name;
    EXPECT_EQ(error_of(**answer), c.error) << c.name;
  }
}

}  // namespace
}  // namespace workspace::compiler

namespace workspace::compiler {
namespace {

TEST_F(CapabilityTest, FunctionalStagingNeedsTheDataFolder) {
  // No package listed: the whole folder is replaced by an empty one.
  script["compiler.functionalInfo"] = Scripted{SourceReply{200, json::object{{"packages", json::array()}}}};
  auto reply = call(request("compiler.prepareFunctional"));
  EXPECT_EQ(reply.status, 200u) << error_of(reply);
  EXPECT_TRUE(fsys::is_directory(base / "data/p1/functional"));
  EXPECT_TRUE(fsys::is_empty(base / "data/p1/functional"));
  // The staging folder goes in the background.
  auto staged = [this] {
    for (auto const& entry : fsys::directory_iterator(base / "data/p1")) {
      if (entry.path().filename().string().starts_with(".functional-")) return true;
    }
    return false;
  };
  test_support::run_until(io, [&] { return !staged(); });
  EXPECT_FALSE(staged());
  // Without the project's data folder nothing can be staged.
  fsys::remove_all(base / "data/p1");
  reply = call(request("compiler.prepareFunctional"));
  EXPECT_EQ(reply.status, 409u);
  EXPECT_EQ(error_of(reply), "functional_stage_failed");
  EXPECT_FALSE(fsys::exists(base / "data/p1"));
}

TEST_F(CapabilityTest, TheFifthPreparationOrCopyWaitsForAPermit) {
  // Four preparations hold every permit: a fifth does not even ask Main.
  std::vector<platform::AsyncSemaphore::Permit> held;
  for (int i = 0; i < 4; ++i) held.push_back(*env->permits->prepare.try_acquire());
  std::optional<CapabilityAnswer> answer;
  asio::co_spawn(io, handle_node_capability(env, request("compiler.prepareFunctional")),
                 [&answer](std::exception_ptr, CapabilityAnswer a) { answer = std::move(a); });
  test_support::run_until(io, [&] { return env->permits->prepare.waiting() == 1; });
  EXPECT_EQ(env->permits->prepare.waiting(), 1u);
  EXPECT_TRUE(sent.empty());
  held.pop_back();
  script["compiler.functionalInfo"] = Scripted{SourceReply{200, json::object{{"packages", json::array()}}}};
  test_support::run_until(io, [&] { return answer.has_value(); });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200u) << error_of(*answer);

  // Four extractions or copies hold the staging permits: a kit copy waits.
  auto kit = base / "kit";
  fsys::create_directories(kit / "@types");
  std::ofstream(kit / "@types/index.d.ts") << "x";
  std::vector<platform::AsyncSemaphore::Permit> staging;
  for (int i = 0; i < 4; ++i) staging.push_back(*env->permits->staging.try_acquire());
  std::optional<std::string> code;
  json::value packages = json::array{json::object{{"name", "@zolt-miniapp/kit"}, {"module", kit.string()}}};
  asio::co_spawn(io, run_kit_typings(env, id, packages), [&code](std::exception_ptr, std::string c) { code = c; });
  test_support::run_until(io, [&] { return env->permits->staging.waiting() == 1; });
  EXPECT_EQ(env->permits->staging.waiting(), 1u);
  EXPECT_FALSE(fsys::exists(root / "node_modules"));
  staging.pop_back();
  test_support::run_until(io, [&] { return code.has_value(); });
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, "");
  EXPECT_TRUE(fsys::exists(root / "node_modules/@types/zolt-miniapp__kit/index.d.ts"));
}

TEST_F(CapabilityTest, KitTypingsStopWhenTheRuntimeGoesOrTsconfigChanges) {
  auto kit = base / "kit";
  fsys::create_directories(kit / "@types");
  std::ofstream(kit / "@types/index.d.ts") << "x";
  json::value packages = json::array{json::object{{"name", "@zolt-miniapp/kit"}, {"module", kit.string()}}};
  // The copy is held up by the staging permits while the change happens.
  // Where the watch looks (the clock moves 100 ms), it ends the run while
  // the copy still waits; where it does not, the copy's own checks end it.
  auto stop_compiler = [this] { test_support::run_void_stepped(io, set_phase(protocol::ResourcePhase::stopped)); };
  struct Case {
    char const* name;
    std::function<void()> change;
    bool watch_looks;
    std::string code;
  };
  std::vector<Case> const cases = {
      {"tsconfig edited", [this] { std::ofstream(root / "tsconfig.json") << R"({"compilerOptions":{}})"; }, false,
       "tsconfig_changed"},
      {"compiler restarted, seen by the watch", stop_compiler, true, "runtime_identity_mismatch"},
      {"compiler restarted, seen before publishing", stop_compiler, false, "runtime_identity_mismatch"},
  };
  for (auto const& c : cases) {
    test_support::run_void_stepped(io, set_phase(protocol::ResourcePhase::ready));
    std::ofstream(root / "tsconfig.json") << "{}";
    std::vector<platform::AsyncSemaphore::Permit> staging;
    for (int i = 0; i < 4; ++i) staging.push_back(*env->permits->staging.try_acquire());
    std::optional<std::string> code;
    asio::co_spawn(io, run_kit_typings(env, id, packages), [&code](std::exception_ptr, std::string got) { code = got; });
    test_support::run_until(io, [&] { return env->permits->staging.waiting() == 1; });
    c.change();
    if (c.watch_looks) {
      advance(std::chrono::milliseconds(100));
      ASSERT_TRUE(code.has_value()) << c.name << ": ended while the copy still waited";
      EXPECT_EQ(env->permits->staging.waiting(), 0u) << c.name << ": the copy was dropped";
    } else {
      EXPECT_FALSE(code.has_value()) << c.name;
    }
    staging.clear();
    test_support::run_until(io, [&] { return code.has_value(); });
    ASSERT_TRUE(code.has_value()) << c.name;
    EXPECT_EQ(*code, c.code) << c.name;
    EXPECT_FALSE(fsys::exists(root / "typings")) << c.name;
  }
}

}  // namespace
}  // namespace workspace::compiler
