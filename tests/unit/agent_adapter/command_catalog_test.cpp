// Command catalogs on small temporary trees: which command files a folder
// scan takes and how it names them, the scan's limits, the catalog's merge
// (earlier entries win, "help" and the built-ins are never replaced), and
// codex's skill listing through the fake codex app-server, its deadline
// counted on a hand-moved clock.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/adapter/command_catalog.hpp"
#include "support/run_task.hpp"
#include "support/text.hpp"
#include "unit/agent_adapter/fake_agents.hpp"

namespace agent::adapter {
namespace {

namespace asio = boost::asio;
namespace cfs = std::filesystem;
using protocol::Provider;

struct IgnorePipeSignalCatalog {
  IgnorePipeSignalCatalog() { ::signal(SIGPIPE, SIG_IGN); }
} const ignore_pipe_signal_catalog;

//! A project folder and an empty home folder under one temporary folder.
class CatalogTree {
 public:
  CatalogTree() {
    std::string pattern = (cfs::temp_directory_path() / "command_catalog_XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    cfs::create_directories(project());
    cfs::create_directories(home());
  }
  ~CatalogTree() {
    std::error_code ec;
    cfs::remove_all(root_, ec);
  }
  CatalogTree(CatalogTree const&) = delete;
  CatalogTree& operator=(CatalogTree const&) = delete;

  cfs::path project() const { return root_ / "project"; }
  cfs::path home() const { return root_ / "home"; }
  cfs::path const& root() const { return root_; }

  //! Writes `content` at `relative` below `base`, making its folders.
  static cfs::path put(cfs::path const& base, std::string const& relative, std::string const& content) {
    auto const file = base / relative;
    cfs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  cfs::path root_;
};

//! name → description of a scan's result, and the names in scan order.
std::map<std::string, std::string> by_name(std::vector<CommandSpec> const& specs) {
  std::map<std::string, std::string> out;
  for (auto const& spec : specs) out.emplace(spec.name, spec.description);
  return out;
}

TEST(CommandFolderScan, NamesDescriptionsAndWhatIsIgnored) {
  CatalogTree tree;
  auto const claude = tree.project() / ".claude";
  auto const commit = CatalogTree::put(claude, "commands/git/commit.md", "commit it");
  CatalogTree::put(claude, "commands/v1.2.md", "x");
  CatalogTree::put(claude, "commands/notes.txt", "x");
  CatalogTree::put(claude, "commands/a/b/c/d/deep.md", "x");
  CatalogTree::put(claude, "commands/a/b/c/d/e/deeper.md", "x");
  CatalogTree::put(claude, "skills/deploy/SKILL.md", "no front matter");
  CatalogTree::put(claude, "skills/rel/SKILL.md", "---\nname: release\ndescription: 'Ship it'\n---\nbody");
  CatalogTree::put(claude, "skills/block/Skill.md", "---\ndescription: |\n  text\n---\n");
  CatalogTree::put(claude, "skills/indented/skill.md", "---\n  description: hidden key\n---\n");
  CatalogTree::put(claude, "skills/hidden/SKILL.md", "---\nuser-invocable: false\n---\n");
  CatalogTree::put(claude, "skills/shown/SKILL.md", "---\nuser-invocable: False\n---\n");
  CatalogTree::put(claude, "skills/upper/SKILL.MD", "x");
  CatalogTree::put(claude, "skills/help/SKILL.md", "x");
  CatalogTree::put(tree.project() / "_agent", "skills/SKILL.md", "x");
  CatalogTree::put(tree.project() / ".agents", "skills/plugins/acme/lint/SKILL.md", "x");
  CatalogTree::put(tree.project() / ".agents", "skills/plugins/beta/lint/SKILL.md", "x");
  // Links inside a command folder are never followed.
  auto const outside = CatalogTree::put(tree.root(), "outside/linked.md", "x");
  CatalogTree::put(tree.root(), "outside/dir/inner.md", "x");
  cfs::create_symlink(outside, claude / "commands/linked.md");
  cfs::create_symlink(tree.root() / "outside/dir", claude / "commands/linkdir");

  auto scanned = scan_provider_command_folders(Provider::claude_code, tree.project(), tree.home());
  ASSERT_TRUE(scanned.has_value()) << scanned.error().code;
  auto const names = by_name(*scanned);
  std::map<std::string, std::string> const expected = {
      {"git:commit", std::string(kDefaultCommandDescription)},
      {"a:b:c:d:deep", std::string(kDefaultCommandDescription)},
      {"deploy", std::string(kDefaultCommandDescription)},
      {"release", "Ship it"},
      {"block", std::string(kDefaultCommandDescription)},
      {"indented", std::string(kDefaultCommandDescription)},
      {"shown", std::string(kDefaultCommandDescription)},
      {"help", std::string(kDefaultCommandDescription)},
      {"lint", std::string(kDefaultCommandDescription)},
      {"acme:lint", std::string(kDefaultCommandDescription)},
      {"beta:lint", std::string(kDefaultCommandDescription)},
      {"skills", std::string(kDefaultCommandDescription)},
  };
  EXPECT_EQ(names, expected);
  // The second plugin's plain "lint" is listed again; the merge drops it.
  EXPECT_EQ(std::count_if(scanned->begin(), scanned->end(), [](auto const& s) { return s.name == "lint"; }), 2);
  auto const found = std::find_if(scanned->begin(), scanned->end(), [](auto const& s) { return s.name == "git:commit"; });
  ASSERT_NE(found, scanned->end());
  EXPECT_EQ(found->path, commit.string());
  EXPECT_EQ(found->source, "filesystem");
  EXPECT_EQ(found->kind, "skill");
  EXPECT_EQ(found->native_name, "git:commit");
}

TEST(CommandFolderScan, ALinkedRootIsUsedAndHomeComesFirstForClaude) {
  CatalogTree tree;
  CatalogTree::put(tree.root(), "elsewhere/skills/tool/SKILL.md", "---\ndescription: linked root\n---\n");
  cfs::create_symlink(tree.root() / "elsewhere", tree.project() / ".claude");
  CatalogTree::put(tree.home() / ".claude", "skills/tool/SKILL.md", "---\ndescription: from home\n---\n");
  auto scanned = scan_provider_command_folders(Provider::claude_code, tree.project(), tree.home());
  ASSERT_TRUE(scanned.has_value()) << scanned.error().code;
  ASSERT_EQ(scanned->size(), 2u);
  EXPECT_EQ((*scanned)[0].description, "from home");
  EXPECT_EQ((*scanned)[1].description, "linked root");
  // Other providers read the project's .claude but not the home folder's.
  auto trae = scan_provider_command_folders(Provider::trae, tree.project(), tree.home());
  ASSERT_TRUE(trae.has_value());
  ASSERT_EQ(trae->size(), 1u);
  EXPECT_EQ((*trae)[0].description, "linked root");
}

TEST(CommandFolderScan, FileSizeEntryBudgetAndUnreadableContent) {
  struct LimitCase {
    std::string label;
    std::size_t file_bytes;
    std::size_t extra_entries;
    std::string content_suffix;
    std::string outcome;
  };
  // The project's .claude/commands holds one command file plus the extra
  // entries; the fallback roots and HOME add none.
  std::vector<LimitCase> const cases = {
      {"65536 bytes", 65536, 0, "", ""},
      {"65537 bytes", 65537, 0, "", "command_file_too_large"},
      {"4096 entries", 10, 4095, "", ""},
      {"4097 entries", 10, 4096, "", "command_catalog_too_large"},
      {"not UTF-8", 10, 0, "\xC3", "command_file_unreadable"},
  };
  for (auto const& c : cases) {
    CatalogTree tree;
    auto const commands = tree.project() / ".claude/commands";
    CatalogTree::put(commands, "big.md", std::string(c.file_bytes - c.content_suffix.size(), 'x') + c.content_suffix);
    for (std::size_t i = 0; i < c.extra_entries; ++i) {
      std::ofstream(commands / test_support::cat("f", std::to_string(i), ".txt")).put('x');
    }
    auto scanned = scan_provider_command_folders(Provider::claude_code, tree.project(), tree.home());
    if (c.outcome.empty()) {
      ASSERT_TRUE(scanned.has_value()) << c.label << ": " << scanned.error().code;
      EXPECT_EQ(scanned->size(), 1u) << c.label;
    } else {
      ASSERT_FALSE(scanned.has_value()) << c.label;
      EXPECT_EQ(scanned.error().code, c.outcome) << c.label;
      EXPECT_EQ(scanned.error().phase, "command") << c.label;
    }
  }
}

TEST(CommandFolderScan, FrontMatterValues) {
  std::string const front = "name: a\n description: indented\ndescription:  \"quoted\" \r\nempty:\nname: second";
  EXPECT_EQ(front_matter_value(front, "name:"), "a");
  EXPECT_EQ(front_matter_value(front, "description:"), "quoted");
  EXPECT_EQ(front_matter_value(front, "empty:"), "");
  EXPECT_EQ(front_matter_value(front, "missing:"), std::nullopt);
}

//! A catalog context whose scan runs inline and whose clock the test moves.
CommandCatalogContext inline_context(std::optional<cfs::path> home, std::shared_ptr<platform::Clock> clock) {
  CommandCatalogContext context;
  context.run_blocking = [](std::function<protocol::AdapterResult<std::vector<CommandSpec>>()> job)
      -> asio::awaitable<protocol::AdapterResult<std::vector<CommandSpec>>> { co_return job(); };
  context.clock = std::move(clock);
  context.home = std::move(home);
  return context;
}

protocol::AdapterResult<CommandCatalog> catalog_for(Provider provider, CatalogTree const& tree,
                                                    std::string program = {}) {
  asio::io_context io;
  auto context = inline_context(tree.home(), platform::steady_clock());
  return test_support::run_stepped(io, load_command_catalog(provider, std::move(program), tree.project().string(), context));
}

std::vector<std::string> names_of(CommandCatalog const& catalog) {
  std::vector<std::string> names;
  for (auto const& spec : catalog.commands) names.push_back(spec.name);
  return names;
}

TEST(CommandCatalogs, BuiltinsPerProviderAndTheMergeRule) {
  CatalogTree tree;
  auto claude = catalog_for(Provider::claude_code, tree);
  ASSERT_TRUE(claude.has_value()) << claude.error().code;
  EXPECT_EQ(names_of(*claude), (std::vector<std::string>{"clear", "compact", "cost", "doctor", "help", "init", "memory",
                                                         "pr_comments", "review"}));
  ASSERT_EQ(claude->notes.size(), 1u);
  EXPECT_EQ(claude->commands[4], (CommandSpec{"help", "显示当前 Agent 的命令目录，不调用模型", "help", "host",
                                              std::nullopt, "help"}));
  EXPECT_EQ(claude->commands[0].source, "builtin");

  auto trae = catalog_for(Provider::trae, tree);
  ASSERT_TRUE(trae.has_value());
  EXPECT_EQ(names_of(*trae), (std::vector<std::string>{"compact", "help"}));
  EXPECT_EQ(trae->commands[0].kind, "compact");
  EXPECT_EQ(trae->notes, (std::vector<std::string>{"目录列出项目自定义 Skill 与内置控制命令。"}));

  auto agy = catalog_for(Provider::agy, tree);
  ASSERT_TRUE(agy.has_value());
  EXPECT_EQ(agy->commands.size(), 20u);
  auto const compact = std::find_if(agy->commands.begin(), agy->commands.end(), [](auto& s) { return s.name == "compact"; });
  ASSERT_NE(compact, agy->commands.end());
  EXPECT_EQ(compact->kind, "skill");

  // A project command named like a built-in or "help" never replaces it.
  CatalogTree::put(tree.project() / ".claude", "commands/review.md", "---\ndescription: mine\n---\n");
  CatalogTree::put(tree.project() / ".claude", "commands/ship.md", "x");
  auto merged = catalog_for(Provider::claude_code, tree);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->commands.size(), 10u);
  auto const review = std::find_if(merged->commands.begin(), merged->commands.end(), [](auto& s) { return s.name == "review"; });
  EXPECT_EQ(review->source, "builtin");
}

TEST(CommandCatalogs, AtMost1024Commands) {
  for (std::size_t files : {1022u, 1023u}) {
    CatalogTree tree;
    for (std::size_t i = 0; i < files; ++i) {
      CatalogTree::put(tree.project() / ".agents", "workflows/c" + std::to_string(i) + ".md", "x");
    }
    auto catalog = catalog_for(Provider::trae, tree);
    if (files + 2 <= kMaxCatalogCommands) {
      ASSERT_TRUE(catalog.has_value()) << catalog.error().code;
      EXPECT_EQ(catalog->commands.size(), kMaxCatalogCommands);
    } else {
      ASSERT_FALSE(catalog.has_value());
      EXPECT_EQ(catalog.error().code, "command_catalog_too_large");
    }
  }
}

TEST(CommandCatalogs, CodexSkillListing) {
  struct ListingCase {
    std::string label;
    std::string skills;
    std::string outcome;  // the error code, or the commands' names joined by ","
    std::size_t notes;
  };
  std::vector<ListingCase> const cases = {
      {"enabled and disabled",
       R"({"data":[{"skills":[{"name":"deploy","path":"/s/deploy/SKILL.md","enabled":true,"description":"Ship"},)"
       R"({"name":"off","path":"/s/off","enabled":false},{"name":"has space","path":"/s/x","enabled":true},)"
       R"({"name":"compact","path":"/s/c","enabled":true}],"errors":[]}]})",
       "compact,deploy,help", 0},
      {"errors noted per entry", R"({"data":[{"skills":[],"errors":[{"m":1}]},{"skills":[],"errors":["e"]}]})",
       "compact,help", 2},
      {"a path that is a number", R"({"data":[{"skills":[{"name":"x","path":7,"enabled":true}]}]})",
       "invalid_command_catalog", 0},
      {"no data list", R"({"items":[]})", "invalid_command_catalog", 0},
  };
  for (auto const& c : cases) {
    fake_agents::Folder fakes;
    fakes.scenario(R"({"codex":{"skills":)" + c.skills + "}}");
    CatalogTree tree;
    // An unreadable command file is ignored for codex: its folder commands go.
    CatalogTree::put(tree.project() / ".agents", "workflows/bad.md", "\xC3");
    auto catalog = catalog_for(Provider::codex, tree, fakes.program("codex"));
    if (c.outcome.find(',') == std::string::npos) {
      ASSERT_FALSE(catalog.has_value()) << c.label;
      EXPECT_EQ(catalog.error().code, c.outcome) << c.label;
      continue;
    }
    ASSERT_TRUE(catalog.has_value()) << c.label << ": " << catalog.error().code;
    std::string joined;
    for (auto const& name : names_of(*catalog)) joined += (joined.empty() ? "" : ",") + name;
    EXPECT_EQ(joined, c.outcome) << c.label;
    EXPECT_EQ(catalog->notes.size(), c.notes) << c.label;
    auto const deploy = std::find_if(catalog->commands.begin(), catalog->commands.end(), [](auto& s) { return s.name == "deploy"; });
    if (deploy != catalog->commands.end()) {
      EXPECT_EQ(*deploy, (CommandSpec{"deploy", "Ship", "skill", "native_skills_list", "/s/deploy/SKILL.md", "deploy"}));
    }
    auto const compact = std::find_if(catalog->commands.begin(), catalog->commands.end(), [](auto& s) { return s.name == "compact"; });
    ASSERT_NE(compact, catalog->commands.end());
    EXPECT_EQ(compact->source, "native_rpc") << c.label;
  }
}

TEST(CommandCatalogs, ASilentCodexEndsAtTheListingDeadline) {
  fake_agents::Folder fakes;
  fakes.scenario(R"({"codex":{"silent":true,"stderr_text":"listing stuck"}})");
  CatalogTree tree;
  auto clock = std::make_shared<platform::ManualClock>();
  auto context = inline_context(tree.home(), clock);
  asio::io_context io;
  std::optional<protocol::AdapterResult<CommandCatalog>> result;
  asio::co_spawn(io, load_command_catalog(Provider::codex, fakes.program("codex"), tree.project().string(), context),
                 [&](std::exception_ptr failure, protocol::AdapterResult<CommandCatalog> got) {
                   EXPECT_FALSE(failure);
                   result = std::move(got);
                 });
  // The program has read the first request, which it never answers (its
  // standard error is written by then), and the listing waits on its deadline.
  auto const asked = [&] {
    for (auto const& entry : cfs::directory_iterator(fakes.dir() / "log")) {
      if (!entry.path().filename().string().starts_with("stdin.codex.")) continue;
      std::ifstream in(entry.path());
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("\"initialize\"") != std::string::npos) return true;
    }
    return false;
  };
  test_support::run_until(io, [&] { return result.has_value() || (clock->waiting() > 0 && asked()); });
  ASSERT_FALSE(result.has_value());
  clock->advance(std::chrono::seconds(kCodexListingLimit) - std::chrono::milliseconds(1));
  for (int i = 0; i < 20; ++i) io.poll();
  EXPECT_FALSE(result.has_value());
  clock->advance(std::chrono::milliseconds(1));
  test_support::run_until(io, [&] { return result.has_value(); });
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().code, "catalog_timeout");
  EXPECT_EQ(result->error().phase, "codex");
  ASSERT_TRUE(result->error().startup_stderr.has_value());
  EXPECT_NE(result->error().startup_stderr->find("listing stuck"), std::string::npos);
}

}  // namespace
}  // namespace agent::adapter
