// The pure steps of the resource routes: which runtime a runtime method of
// a resource command goes to, binding a payload to the path's project, and
// the operations-route body a resource operation submits.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <optional>
#include <string>
#include <vector>

#include "workspace/core/engine.hpp"
#include "workspace/host/operations/resource_routes.hpp"

namespace workspace::host {
namespace {

namespace json = boost::json;
using protocol::ResourceKind;
using protocol::ResourcePhase;
using protocol::RuntimeIdentity;

RuntimeIdentity runtime_of(std::uint64_t epoch, ResourceKind kind = ResourceKind::compiler,
                           std::string checkout = "c1", std::string project = "p1") {
  return RuntimeIdentity{std::move(project), std::move(checkout), kind, epoch, "/root/p1"};
}

struct Held {
  RuntimeIdentity identity;
  ResourcePhase phase;
};

std::string resolved_text(std::vector<Held> const& table, std::string_view method,
                          std::optional<RuntimeIdentity> const& expected) {
  auto engine = core::Engine::create("instance", {});
  EXPECT_TRUE(engine.has_value());
  for (auto const& held : table) {
    core::RuntimeRecord record;
    record.project_id = held.identity.project_id;
    record.identity = held.identity;
    record.phase = held.phase;
    engine->runtimes[protocol::execution_scope_key(held.identity)] = record;
  }
  protocol::Snapshot workspace;
  workspace.project_id = "p1";
  workspace.checkout_id = "c1";
  auto resolved = resolve_method_runtime(*engine, workspace, method, expected);
  if (!resolved) return resolved.error().code;
  return protocol::execution_scope_key(*resolved);
}

TEST(ResourceRoutes, TheRuntimeOfAMethod) {
  auto const key = [](RuntimeIdentity const& identity) { return protocol::execution_scope_key(identity); };
  auto const ready = ResourcePhase::ready;
  struct Case {
    char const* name;
    std::vector<Held> table;
    char const* method;
    std::optional<RuntimeIdentity> expected;
    std::string answer;
  };
  std::vector<Case> const cases = {
      {"none", {}, "reload", std::nullopt, "runtime_not_found"},
      {"greatest epoch", {{runtime_of(1), ready}, {runtime_of(3), ready}, {runtime_of(2), ready}}, "reload",
       std::nullopt, key(runtime_of(3))},
      {"equal epochs: the later key", {{runtime_of(2, ResourceKind::simulator), ready}, {runtime_of(2), ready}},
       "reload", std::nullopt, key(runtime_of(2, ResourceKind::simulator))},
      {"another checkout or project does not count",
       {{runtime_of(1), ready}, {runtime_of(5, ResourceKind::compiler, "c0"), ready},
        {runtime_of(6, ResourceKind::compiler, "c1", "p2"), ready}},
       "reload", std::nullopt, key(runtime_of(1))},
      {"newest stopping, older ready", {{runtime_of(1), ready}, {runtime_of(2), ResourcePhase::stopping}}, "reload",
       std::nullopt, "runtime_not_found"},
      {"newest stopped", {{runtime_of(1), ready}, {runtime_of(2), ResourcePhase::stopped}}, "getRuntimeStatus",
       std::nullopt, "runtime_not_found"},
      {"starting and failed pass", {{runtime_of(1), ResourcePhase::failed}}, "reload", std::nullopt,
       key(runtime_of(1))},
      {"close with an older epoch reaches it", {{runtime_of(1), ResourcePhase::stopped}, {runtime_of(2), ready}},
       "channel.close", runtime_of(1), key(runtime_of(1))},
      {"the same expected for reload", {{runtime_of(1), ResourcePhase::stopped}, {runtime_of(2), ready}}, "reload",
       runtime_of(1), "execution_replaced"},
      {"close: expected of another project", {{runtime_of(1), ready}}, "channel.close",
       runtime_of(1, ResourceKind::compiler, "c1", "p2"), "execution_scope_mismatch"},
      {"close: expected of another resource", {{runtime_of(1, ResourceKind::simulator), ready}}, "channel.close",
       runtime_of(1, ResourceKind::simulator), "execution_scope_mismatch"},
      {"close: expected gone", {{runtime_of(2), ready}}, "channel.close", runtime_of(1), "execution_replaced"},
      {"close: another root under the key", {{runtime_of(1), ready}}, "channel.close",
       RuntimeIdentity{"p1", "c1", ResourceKind::compiler, 1, "/elsewhere"}, "execution_replaced"},
      {"close without expected: the current runtime", {{runtime_of(1), ready}, {runtime_of(2), ready}},
       "channel.close", std::nullopt, key(runtime_of(2))},
      {"expected equal to the current", {{runtime_of(1), ready}}, "reload", runtime_of(1), key(runtime_of(1))},
  };
  for (auto const& c : cases) EXPECT_EQ(resolved_text(c.table, c.method, c.expected), c.answer) << c.name;
}

TEST(ResourceRoutes, PayloadsAreBoundToThePathsProject) {
  struct Case {
    char const* payload;
    std::string answer;
  };
  std::vector<Case> const cases = {
      {R"("x")", "invalid_request"},
      {R"(null)", "invalid_request"},
      {R"([{"projectId":"p1"}])", "invalid_request"},
      {R"({"projectId":7})", "runtime_identity_mismatch"},
      {R"({"projectId":"p2","compiler":"auto"})", "runtime_identity_mismatch"},
      {R"({"projectId":null})", "runtime_identity_mismatch"},
      {R"({"compiler":"auto"})", R"({"compiler":"auto","projectId":"p1"})"},
      {R"({"projectId":"p1","compiler":"auto"})", R"({"projectId":"p1","compiler":"auto"})"},
  };
  for (auto const& c : cases) {
    auto bound = bind_payload_to_project(json::parse(c.payload), "p1");
    EXPECT_EQ(bound ? json::serialize(*bound) : bound.error().code, c.answer) << c.payload;
  }
}

TEST(ResourceRoutes, TheBodyAResourceOperationSubmits) {
  struct Case {
    ResourceKind kind;
    char const* method;
    char const* payload;
    std::string answer;
  };
  std::vector<Case> const cases = {
      {ResourceKind::compiler, "stop", R"("ignored")", R"({"kind":"compile.stop","projectId":"p1","parameters":null})"},
      {ResourceKind::compiler, "restart", "{}", R"({"kind":"compile.restart","projectId":"p1","parameters":null})"},
      {ResourceKind::compiler, "restart", "null", R"({"kind":"compile.restart","projectId":"p1","parameters":null})"},
      {ResourceKind::compiler, "restart", R"({"compiler":"auto"})",
       R"({"kind":"compile.restart","projectId":"p1","parameters":{"compiler":"auto","projectId":"p1"}})"},
      {ResourceKind::compiler, "restart", R"("x")", "invalid_request"},
      {ResourceKind::compiler, "start", R"({"compiler":"auto"})",
       R"({"kind":"compile.start","parameters":{"compiler":"auto","projectId":"p1"}})"},
      {ResourceKind::compiler, "start", R"({"projectId":7})", "runtime_identity_mismatch"},
      {ResourceKind::virtualDevice, "start", "null",
       R"({"kind":"plugin.start","projectId":"p1","pluginId":"ide-virtual-device","parameters":{"payload":null}})"},
      {ResourceKind::language, "restart", R"({"a":1})",
       R"({"kind":"plugin.restart","projectId":"p1","pluginId":"ide-miniapp-multilingual-manager","parameters":{"payload":{"a":1}}})"},
      {ResourceKind::compiler, "call", "{}", "unsupported_resource_method"},
      {ResourceKind::simulator, "start", "null", "unsupported_resource_method"},
      {ResourceKind::terminal, "stop", "null", "unsupported_resource_method"},
  };
  for (auto const& c : cases) {
    auto body = resource_operation_body("p1", c.kind, c.method, json::parse(c.payload));
    EXPECT_EQ(body ? json::serialize(*body) : body.error().code, c.answer)
        << protocol::to_string(c.kind) << " " << c.method << " " << c.payload;
  }
}

TEST(ResourceRoutes, RuntimeMethodsOfEachKind) {
  struct Case {
    ResourceKind kind;
    char const* method;
    bool allowed;
  };
  std::vector<Case> const cases = {
      {ResourceKind::compiler, "production.start", true},
      {ResourceKind::compiler, "reload", false},
      {ResourceKind::simulator, "deleteCustomSimulatorSize", true},
      {ResourceKind::simulator, "production.start", false},
      {ResourceKind::remoteDebug, "debug.getStatus", true},
      {ResourceKind::remoteDebug, "debug.compiler.build", false},
      {ResourceKind::remoteDebug, "debug", false},
      {ResourceKind::terminal, "create", false},
      {ResourceKind::devToolsRemote, "channel.open", false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(resource_method_allowed(c.kind, c.method), c.allowed) << protocol::to_string(c.kind) << " " << c.method;
  }
}

}  // namespace
}  // namespace workspace::host
