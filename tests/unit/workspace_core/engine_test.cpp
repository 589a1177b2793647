#include "workspace/core/engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "workspace/core/registry.hpp"

namespace wc = workspace::core;
namespace fs = std::filesystem;
using workspace::protocol::Resource;
using workspace::protocol::ResourcePhase;

namespace {

// A scratch folder with project folders p1 and p2 and a spare "other".
class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("ws_core_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    for (char const* name : {"p1", "p2", "other"}) fs::create_directories(base_ / name);
    base_ = fs::canonical(base_);
  }
  void TearDown() override { fs::remove_all(base_); }
  std::string root(char const* name) const { return (base_ / name).string(); }
  std::vector<wc::Project> catalog() const { return {{"p2", "P2", root("p2")}, {"p1", "", root("p1")}}; }

  fs::path base_;
};

std::string next_checkout() {
  static int n = 0;
  return "checkout-" + std::to_string(++n);
}

wc::Snapshot record(std::string const& id, std::string const& root, std::uint64_t seq = 1) {
  return wc::Snapshot{"inst", id, "c-" + id, root, seq, {}, std::nullopt};
}

}  // namespace

TEST(Catalog, Validation) {
  struct Case {
    std::vector<wc::Project> entries;
    bool valid;
  };
  Case const cases[] = {
      {{}, true},
      {{{"a", "", "/x"}}, true},
      {{{"a", "A", "/x"}, {"a", "B", "/y"}}, false},
      {{{"", "A", "/x"}}, false},
      {{{"a", "A", ""}}, false},
      {{{"a", "A", "rel/x"}}, false},
  };
  for (auto const& c : cases) EXPECT_EQ(wc::Engine::create("i", c.entries).has_value(), c.valid);
  auto engine = wc::Engine::create("i", {{"b", "B", "/b"}, {"a", "A", "/a"}});
  ASSERT_TRUE(engine);
  auto entries = engine->catalog_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].project_id, "a");
  // A refused replacement leaves the catalog as it was.
  EXPECT_FALSE(engine->replace_catalog({{"x", "", "/x"}, {"x", "", "/y"}}));
  EXPECT_EQ(engine->catalog_entries(), entries);
}

TEST_F(Folders, ResolveProjectOutcomes) {
  auto engine = *wc::Engine::create("i", catalog());
  engine.put_workspace(record("p1", root("p1")));
  engine.put_workspace(record("p2", root("p2")));
  engine.put_workspace(record("gone", "/nowhere"));
  EXPECT_TRUE(engine.resolve_project("p1"));
  EXPECT_EQ(engine.resolve_project("zz").error(), "workspace_not_found");
  EXPECT_EQ(engine.resolve_project("gone").error(), "project_not_found");

  fs::remove_all(root("p2"));
  EXPECT_EQ(engine.resolve_project("p2").error(), "root_unavailable");
  std::ofstream(root("p2")) << "file";
  EXPECT_EQ(engine.resolve_project("p2").error(), "root_unavailable");
  engine.mutating["p2"] = "gate";
  EXPECT_EQ(engine.resolve_project("p2").error(), "project_mutating");

  fs::remove_all(root("p1"));
  fs::create_directory_symlink(root("other"), root("p1"));
  EXPECT_EQ(engine.resolve_project("p1").error(), "root_changed");

  engine.stopping = true;
  EXPECT_EQ(engine.ensure_project_active("zz").error(), "workspace_stopping");
}

TEST_F(Folders, UpsertResourceRules) {
  auto engine = *wc::Engine::create("i", catalog());
  engine.put_workspace(record("p1", root("p1"), 5));
  engine.put_workspace(record("p2", root("p2"), 1));
  Resource r{"k1", "compiler", 2, ResourcePhase::starting, "node-runtime"};
  struct Step {
    char const* project;
    Resource resource;
    char const* error;  // nullptr: accepted
  };
  Step const steps[] = {
      {"p1", r, nullptr},
      {"p1", {"k1", "compiler", 2, ResourcePhase::ready, "node-runtime"}, nullptr},
      {"p1", {"k1", "compiler", 1, ResourcePhase::ready, "node-runtime"}, "stale_generation"},
      {"p1", {"k1", "compiler", 3, ResourcePhase::ready, "rust-pty"}, "owner_conflict"},
      {"p2", {"k1", "compiler", 3, ResourcePhase::ready, "node-runtime"}, "owner_conflict"},
      {"zz", {"k1", "compiler", 3, ResourcePhase::ready, "node-runtime"}, "owner_conflict"},
      {"zz", {"k2", "compiler", 3, ResourcePhase::ready, "node-runtime"}, "workspace_not_found"},
      {"p1", {"", "compiler", 3, ResourcePhase::ready, "node-runtime"}, "invalid_resource"},
      {"p1", {"k3", "compiler", 3, ResourcePhase::ready, ""}, "invalid_resource"},
      {"p1", {"k2", "terminal", 0, ResourcePhase::stopped, "rust-pty"}, nullptr},
  };
  std::uint64_t expected_seq = 5;
  for (auto const& step : steps) {
    auto result = engine.upsert_resource(step.project, step.resource);
    if (step.error) {
      ASSERT_FALSE(result) << step.resource.resource_id;
      EXPECT_EQ(result.error(), step.error);
    } else {
      ASSERT_TRUE(result) << result.error();
      ++expected_seq;
    }
    EXPECT_EQ(engine.find_workspace("p1")->seq, expected_seq);
  }
  auto p1 = *engine.find_workspace("p1");
  ASSERT_EQ(p1.resources.size(), 2u);
  EXPECT_EQ(p1.resources[0].phase, ResourcePhase::ready);
  EXPECT_EQ(p1.resources[1].resource_id, "k2");
}

TEST(EngineMoves, SplitThenAbsorbRestores) {
  auto engine = *wc::Engine::create("i", {{"p1", "", "/a"}, {"p2", "", "/b"}});
  engine.put_workspace(record("p1", "/a"));
  engine.put_workspace(record("p2", "/b"));
  engine.mutating["p1"] = "g";
  engine.epochs["p1"] = 4;
  engine.epochs["p2"] = 9;
  engine.stopping_projects.insert("p1");
  auto const before_list = engine.list_workspaces();

  auto split = engine.split_off_project("p1");
  EXPECT_EQ(split.project_ids(), (std::set<std::string>{"p1"}));
  EXPECT_EQ(split.catalog_entries().size(), 1u);
  EXPECT_EQ(split.epochs.at("p1"), 4u);
  EXPECT_EQ(engine.catalog_entries().size(), 2u);  // the source keeps its entry
  EXPECT_FALSE(engine.find_workspace("p1"));
  EXPECT_FALSE(engine.mutating.contains("p1"));
  EXPECT_TRUE(engine.stopping_projects.contains("p1"));  // copied, not moved

  engine.absorb(std::move(split));
  EXPECT_EQ(engine.list_workspaces(), before_list);
  EXPECT_EQ(engine.mutating.at("p1"), "g");
  EXPECT_EQ(engine.epochs.at("p1"), 4u);
}

TEST(EngineMoves, CopyCommitDefersEventsAndReplacesOnlyScope) {
  auto engine = *wc::Engine::create("i", {{"p1", "", "/a"}, {"p2", "", "/b"}});
  engine.put_workspace(record("p1", "/a", 10));
  engine.put_workspace(record("p2", "/b", 20));
  engine.epochs["p1"] = 1;

  auto copy = engine.copy_projects({"p1"});
  ASSERT_TRUE(copy.publish_event("p1", "stop.started", "{}"));
  ASSERT_TRUE(copy.publish_event("p1", "custom", "{}"));
  copy.epochs.erase("p1");
  ASSERT_TRUE(copy.upsert_resource("p1", {"k", "compiler", 1, ResourcePhase::stopping, "node-runtime"}));
  // The source stays unchanged until the commit.
  EXPECT_EQ(engine.find_workspace("p1")->seq, 10u);
  EXPECT_TRUE(engine.published.empty());
  EXPECT_EQ(copy.pending_events.size(), 2u);

  engine.commit(std::move(copy));
  auto p1 = *engine.find_workspace("p1");
  EXPECT_EQ(p1.seq, 13u);
  EXPECT_EQ(p1.resources.size(), 1u);
  EXPECT_FALSE(engine.epochs.contains("p1"));  // removed on the copy, gone after commit
  EXPECT_EQ(engine.find_workspace("p2")->seq, 20u);
  ASSERT_EQ(engine.published.size(), 2u);
  EXPECT_EQ(engine.published[0].seq, 11u);
  EXPECT_EQ(engine.published[1].seq, 12u);
  EXPECT_EQ(engine.published[1].kind, "custom");
}

TEST_F(Folders, RegistryOpensReusesAndFlags) {
  auto registry = *wc::WorkspaceRegistry::create("inst", catalog());
  auto state = registry.workspace_for_project("p1");
  auto opened = wc::ensure_project_workspace(registry, *state, "p1", next_checkout);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->canonical_root, root("p1"));
  EXPECT_EQ(opened->seq, 1u);
  EXPECT_EQ(opened->instance_id, "inst");
  auto again = wc::ensure_project_workspace(registry, *registry.workspace_for_project("p1"), "p1", next_checkout);
  EXPECT_EQ(again->checkout_id, opened->checkout_id);
  EXPECT_EQ(registry.project_ids(), (std::vector<std::string>{"p1"}));

  // Outside the catalog: a detached state, nothing registered.
  auto detached = registry.workspace_for_project("zz");
  EXPECT_EQ(wc::ensure_project_workspace(registry, *detached, "zz", next_checkout).error(), "project_not_found");
  EXPECT_EQ(registry.project_ids().size(), 1u);

  fs::remove_all(root("p2"));
  EXPECT_EQ(wc::ensure_project_workspace(registry, *registry.workspace_for_project("p2"), "p2", next_checkout).error(),
            "root_unavailable");

  // Root replaced by a link elsewhere: flagged, then refused for good.
  fs::remove_all(root("p1"));
  fs::create_directory_symlink(root("other"), root("p1"));
  EXPECT_EQ(wc::ensure_project_workspace(registry, *registry.workspace_for_project("p1"), "p1", next_checkout).error(),
            "project_mutating");
  EXPECT_TRUE(state->cancelled);
  EXPECT_EQ(wc::ensure_project_workspace(registry, *registry.workspace_for_project("p1"), "p1", next_checkout).error(),
            "project_mutating");
}

TEST_F(Folders, CatalogReplacementFlagsMovedAndRemovedOnly) {
  auto registry =
      *wc::WorkspaceRegistry::create("inst", {{"a", "", root("p1")}, {"b", "", root("p2")}, {"c", "", root("other")}});
  auto a = registry.workspace_for_project("a");
  auto b = registry.workspace_for_project("b");
  auto c = registry.workspace_for_project("c");
  EXPECT_FALSE(registry.replace_catalog({{"a", "", "/x"}, {"a", "", "/y"}}));
  EXPECT_EQ(registry.catalog().size(), 3u);
  EXPECT_FALSE(a->cancelled);

  ASSERT_TRUE(registry.replace_catalog({{"a", "renamed", root("p1")}, {"b", "", root("other")}, {"d", "", "/d"}}));
  EXPECT_FALSE(a->cancelled);
  EXPECT_TRUE(b->cancelled);
  EXPECT_TRUE(c->cancelled);
  EXPECT_EQ(registry.catalog().size(), 3u);
  EXPECT_EQ(registry.catalog()[2].project_id, "d");
  // A removed project that is still registered answers "project_not_found".
  EXPECT_EQ(wc::ensure_project_workspace(registry, *registry.workspace_for_project("c"), "c", next_checkout).error(),
            "project_not_found");
}
