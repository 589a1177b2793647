// Putting a provider's configuration file back from its journal: what the
// file holds afterwards, what is left beside it (journal, snapshots,
// temporaries), the journal's reader, and the leases whose release runs the
// restore, down to a provider session that keeps its lease to the end.
#include "agent/adapter/common/mcp_config_journal.hpp"
#include "agent/adapter/provider_session.hpp"
#include "unit/agent_adapter/fake_agents.hpp"
#include "support/run_task.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "support/captured_stderr.hpp"

namespace {

namespace adapter = agent::adapter;
namespace stdfs = std::filesystem;

//! A folder of its own with one configuration file path in it.
class JournalFolder {
 public:
  JournalFolder() {
    dir_ = stdfs::temp_directory_path() / ("mcp_journal_" + platform::crypto::uuid_v4());
    stdfs::create_directories(dir_);
  }
  ~JournalFolder() {
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  JournalFolder(JournalFolder const&) = delete;
  JournalFolder& operator=(JournalFolder const&) = delete;

  stdfs::path const& dir() const { return dir_; }
  stdfs::path config() const { return dir_ / "opencode.json"; }
  stdfs::path journal() const { return dir_ / "opencode.ide-mcp.journal"; }

  void write(stdfs::path const& path, std::string const& bytes) const {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::optional<std::string> read(stdfs::path const& path) const {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  //! A journal in the object form; none writes null.
  void journal_of(std::optional<std::string> const& original, std::optional<std::string> const& installed,
                  std::string const& inserted) const {
    auto const text = [](std::optional<std::string> const& bytes) {
      return bytes ? "\"" + platform::crypto::base64_encode(*bytes) + "\"" : std::string("null");
    };
    write(journal(), R"({"version":1,"original":)" + text(original) + R"(,"installed":)" + text(installed) +
                         R"(,"inserted":)" + boost::json::serialize(boost::json::value(inserted)) + "}");
  }
  //! Names in the folder other than the configuration file and its journal.
  std::vector<std::string> others() const {
    std::vector<std::string> names;
    for (auto const& entry : stdfs::directory_iterator(dir_)) {
      auto const name = entry.path().filename().string();
      if (name != "opencode.json" && name != "opencode.ide-mcp.journal") names.push_back(name);
    }
    return names;
  }

 private:
  stdfs::path dir_;
};

mode_t permission_bits(stdfs::path const& path) {
  struct stat info{};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

bool is_conflict(agent::protocol::AdapterResult<void> const& result) {
  return !result && result.error().code == "mcp_project_config_conflict" && result.error().phase == "prepare" &&
         !result.error().native_code && !result.error().native_message;
}

constexpr char kEntry[] = R"(,"mcp":{"ide":1})";

TEST(McpJournalRestore, NoJournalTouchesNothing) {
  JournalFolder folder;
  folder.write(folder.config(), "{}");
  EXPECT_TRUE(adapter::restore_project_mcp_config(folder.config()).has_value());
  EXPECT_EQ(folder.read(folder.config()), "{}");
  EXPECT_TRUE(folder.others().empty());
}

TEST(McpJournalRestore, AnUntouchedEditIsUndone) {
  // No file before the edit: the file goes, then the journal.
  {
    JournalFolder folder;
    folder.write(folder.config(), R"({"mcp":{"ide":1}})");
    folder.journal_of(std::nullopt, R"({"mcp":{"ide":1}})", "x");
    EXPECT_TRUE(adapter::restore_project_mcp_config(folder.config()).has_value());
    EXPECT_FALSE(stdfs::exists(folder.config()));
    EXPECT_FALSE(stdfs::exists(folder.journal()));
    EXPECT_TRUE(folder.others().empty());
  }
  // A file before the edit: its content comes back with the file's bits.
  {
    JournalFolder folder;
    folder.write(folder.config(), R"({"a":1,"mcp":{"ide":1}})");
    ::chmod(folder.config().c_str(), 0640);
    folder.journal_of(R"({"a":1})", R"({"a":1,"mcp":{"ide":1}})", "x");
    EXPECT_TRUE(adapter::restore_project_mcp_config(folder.config()).has_value());
    EXPECT_EQ(folder.read(folder.config()), R"({"a":1})");
    EXPECT_EQ(permission_bits(folder.config()), 0640u);
    EXPECT_FALSE(stdfs::exists(folder.journal()));
    EXPECT_TRUE(folder.others().empty()) << "no temporary left behind";
  }
}

TEST(McpJournalRestore, LinesAddedSinceTheEditAreKept) {
  JournalFolder folder;
  folder.write(folder.config(), "{\"a\":1,\"mcp\":{\"ide\":1},\n\"user\":2}");
  folder.journal_of("{\"a\":1}", "{\"a\":1,\"mcp\":{\"ide\":1}}", kEntry);
  EXPECT_TRUE(adapter::restore_project_mcp_config(folder.config()).has_value());
  EXPECT_EQ(folder.read(folder.config()), "{\"a\":1,\n\"user\":2}");
  EXPECT_FALSE(stdfs::exists(folder.journal()));
}

TEST(McpJournalRestore, AFileThatCannotBeUndoneSafelyIsSnapshotted) {
  struct Case {
    char const* name;
    std::string current;
  };
  std::string const twice = "{\"a\":1,\"mcp\":{\"ide\":1},\"mcp\":{\"ide\":1}}";
  std::string const not_utf8 = "{\"a\":\"\xff\",\"mcp\":{\"ide\":1}}";
  for (auto const& row : {Case{"inserted twice", twice}, Case{"not UTF-8", not_utf8}}) {
    JournalFolder folder;
    folder.write(folder.config(), row.current);
    folder.journal_of("{\"a\":1}", "{\"a\":1,\"mcp\":{\"ide\":1}}", kEntry);
    EXPECT_TRUE(adapter::restore_project_mcp_config(folder.config()).has_value()) << row.name;
    EXPECT_EQ(folder.read(folder.config()), row.current) << row.name;
    EXPECT_FALSE(stdfs::exists(folder.journal())) << row.name;
    auto const others = folder.others();
    ASSERT_EQ(others.size(), 1u) << row.name;
    EXPECT_TRUE(others[0].starts_with("opencode.ide-mcp-recovery-")) << others[0];
    EXPECT_EQ(others[0].size(), std::string("opencode.ide-mcp-recovery-").size() + 36);
    EXPECT_EQ(folder.read(folder.dir() / others[0]), row.current) << row.name;
    EXPECT_EQ(permission_bits(folder.dir() / others[0]), 0600u) << row.name;
  }
}

TEST(McpJournalRestore, AnEditThatNeverRecordedItsResult) {
  // The file is gone: the original is written back (or nothing at all).
  {
    JournalFolder folder;
    folder.journal_of("{\"a\":1}", std::nullopt, "");
    EXPECT_TRUE(adapter::restore_project_mcp_config(folder.config()).has_value());
    EXPECT_EQ(folder.read(folder.config()), "{\"a\":1}");
    EXPECT_EQ(permission_bits(folder.config()), 0600u);
    EXPECT_FALSE(stdfs::exists(folder.journal()));
    EXPECT_TRUE(folder.others().empty());
  }
  {
    JournalFolder folder;
    folder.journal_of(std::nullopt, std::nullopt, "");
    EXPECT_TRUE(adapter::restore_project_mcp_config(folder.config()).has_value());
    EXPECT_FALSE(stdfs::exists(folder.config()));
    EXPECT_FALSE(stdfs::exists(folder.journal()));
  }
  // The file is there in some state: it is snapshotted, then put back.
  {
    JournalFolder folder;
    folder.write(folder.config(), "{\"a\":1,\"half");
    folder.journal_of("{\"a\":1}", std::nullopt, "");
    EXPECT_TRUE(adapter::restore_project_mcp_config(folder.config()).has_value());
    EXPECT_EQ(folder.read(folder.config()), "{\"a\":1}");
    auto const others = folder.others();
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(folder.read(folder.dir() / others[0]), "{\"a\":1,\"half");
  }
}

TEST(McpJournalRestore, ASymbolicLinkIsNeverReplaced) {
  JournalFolder folder;
  auto const target = folder.dir() / "elsewhere.json";
  folder.write(target, R"({"mcp":{"ide":1}})");
  stdfs::create_symlink(target, folder.config());
  folder.journal_of(R"({})", R"({"mcp":{"ide":1}})", "x");
  EXPECT_TRUE(is_conflict(adapter::restore_project_mcp_config(folder.config())));
  EXPECT_TRUE(stdfs::is_symlink(folder.config()));
  EXPECT_EQ(folder.read(target), R"({"mcp":{"ide":1}})");
  EXPECT_TRUE(stdfs::exists(folder.journal())) << "the journal stays as the record";
}

TEST(McpJournalRestore, AJournalThatCannotBeReadIsAConflictAndStays) {
  JournalFolder folder;
  folder.write(folder.config(), "{}");
  folder.write(folder.journal(), R"({"version":300,"inserted":""})");
  EXPECT_TRUE(is_conflict(adapter::restore_project_mcp_config(folder.config())));
  EXPECT_EQ(folder.read(folder.config()), "{}");
  EXPECT_TRUE(stdfs::exists(folder.journal()));
}

TEST(McpJournalRestore, TheGuardedReplaceComparesFirst) {
  JournalFolder folder;
  folder.write(folder.config(), "changed");
  EXPECT_TRUE(is_conflict(adapter::replace_config_guarded(folder.config(), std::string_view("before"), "after")));
  EXPECT_TRUE(is_conflict(adapter::replace_config_guarded(folder.config(), std::nullopt, "after")));
  EXPECT_EQ(folder.read(folder.config()), "changed");
  EXPECT_TRUE(folder.others().empty());
  EXPECT_TRUE(adapter::replace_config_guarded(folder.config(), std::string_view("changed"), "after").has_value());
  EXPECT_EQ(folder.read(folder.config()), "after");
  auto const fresh = folder.dir() / "fresh.json";
  EXPECT_TRUE(adapter::replace_config_guarded(fresh, std::nullopt, "new").has_value());
  EXPECT_EQ(folder.read(fresh), "new");
}

TEST(McpJournalReader, Forms) {
  struct Case {
    char const* text;
    bool accepted;
  };
  std::string const b64 = platform::crypto::base64_encode("{}");
  for (auto const& row : {
           Case{R"({"version":1,"inserted":"x"})", true},
           Case{R"({"inserted":"x","extra":[1,{"y":2}],"version":255,"original":null})", true},
           Case{R"( [0, null, null, ""] )", true},
           Case{R"({"version":1,"version":2,"inserted":"x"})", false},
           Case{R"({"version":300,"inserted":"x"})", false},
           Case{R"({"version":-1,"inserted":"x"})", false},
           Case{R"({"version":1.5,"inserted":"x"})", false},
           Case{R"({"version":1,"inserted":"x"} x)", false},
           Case{R"({"inserted":"x"})", false},
           Case{R"({"version":1})", false},
           Case{R"({"version":1,"inserted":7})", false},
           Case{R"({"version":1,"inserted":"x","original":"e30"})", false},
           Case{R"({"version":1,"inserted":"x","installed":5})", false},
           Case{R"([1,null,null])", false},
           Case{R"([1,null,null,"",5])", false},
           Case{R"("x")", false},
       }) {
    auto const read = adapter::read_mcp_journal(row.text);
    EXPECT_EQ(read.has_value(), row.accepted) << row.text;
    if (!read) {
      EXPECT_EQ(read.error().code, "mcp_project_config_conflict") << row.text;
    }
  }
  auto const list = adapter::read_mcp_journal("[7,\"" + b64 + "\",null,\"ins\"]");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->version, 7);
  EXPECT_EQ(list->original, "{}");
  EXPECT_FALSE(list->installed.has_value());
  EXPECT_EQ(list->inserted, "ins");
}

TEST(McpJournalPaths, SiblingNames) {
  struct Case {
    char const* config;
    char const* journal;
  };
  for (auto const& row : {Case{"/p/name.json", "/p/name.ide-mcp.journal"},
                          Case{"/p/.mcp.json", "/p/.mcp.ide-mcp.journal"},
                          Case{"/p/config", "/p/config.ide-mcp.journal"},
                          Case{"/p/.mcp", "/p/.mcp.ide-mcp.journal"},
                          Case{"/p.d/a.b.c", "/p.d/a.b.ide-mcp.journal"}}) {
    EXPECT_EQ(adapter::mcp_journal_path(row.config).string(), row.journal) << row.config;
  }
  EXPECT_EQ(adapter::config_lease_key("/a//b/./c"), adapter::config_lease_key("/a/b/c"));
  EXPECT_EQ(adapter::config_lease_key("/a/b/c/"), adapter::config_lease_key("/a/b/c"));
  EXPECT_NE(adapter::config_lease_key("/a/b/../c"), adapter::config_lease_key("/a/c"));
  EXPECT_NE(adapter::config_lease_key("/a/bc"), adapter::config_lease_key("/a/b/c"));
}

TEST(McpConfigLease, TheLastHandleRestores) {
  JournalFolder folder;
  folder.write(folder.config(), R"({"mcp":{"ide":1}})");
  folder.journal_of(R"({})", R"({"mcp":{"ide":1}})", "x");
  auto guard = adapter::ConfigLockGuard::acquire(folder.dir() / "lock");
  ASSERT_TRUE(guard.has_value());
  auto lease = adapter::GenericConfigLease::create(folder.config(), "ide", {}, std::move(*guard));
  // One lock file, one holder, also within this process.
  EXPECT_FALSE(adapter::ConfigLockGuard::acquire(folder.dir() / "./lock").has_value());
  // The registry knows the path however it is spelt.
  auto same = adapter::GenericConfigLease::find(folder.dir() / "." / "opencode.json");
  EXPECT_EQ(same, lease);
  lease.reset();
  EXPECT_EQ(folder.read(folder.config()), R"({"mcp":{"ide":1}})") << "a handle is still held";
  EXPECT_NE(adapter::GenericConfigLease::find(folder.config()), nullptr);
  EXPECT_FALSE(adapter::OpencodeConfigLease::find(folder.config())) << "each kind has its own registry";
  same.reset();
  EXPECT_EQ(folder.read(folder.config()), "{}");
  EXPECT_FALSE(stdfs::exists(folder.journal()));
  EXPECT_EQ(adapter::GenericConfigLease::find(folder.config()), nullptr);
  EXPECT_TRUE(adapter::ConfigLockGuard::acquire(folder.dir() / "lock").has_value()) << "the lock went with it";
}

TEST(McpConfigLease, NothingInstalledRestoresNothing) {
  JournalFolder folder;
  folder.write(folder.config(), R"({"mcp":{"ide":1}})");
  folder.journal_of(R"({})", R"({"mcp":{"ide":1}})", "x");
  adapter::GenericConfigLease::create(folder.config(), "", {}, {}).reset();
  adapter::OpencodeConfigLease::create(folder.config(), std::nullopt, {}, {}, {}).reset();
  EXPECT_EQ(folder.read(folder.config()), R"({"mcp":{"ide":1}})");
  EXPECT_TRUE(stdfs::exists(folder.journal()));
}

TEST(McpConfigLease, AnOpencodeLeaseSaysOnceWhereTheRecordIs) {
  JournalFolder parent_folder;
  JournalFolder child_folder;
  for (auto const* folder : {&parent_folder, &child_folder}) {
    folder->write(folder->config(), "changed");
    // A journal that cannot be read: the restore fails, the journal stays.
    folder->write(folder->journal(), "[1]");
  }
  auto child = adapter::OpencodeConfigLease::create(child_folder.config(), "ide", {}, {}, {});
  auto parent = adapter::OpencodeConfigLease::create(parent_folder.config(), "ide", {}, {}, {child});
  child.reset();
  EXPECT_NE(adapter::OpencodeConfigLease::find(child_folder.config()), nullptr) << "the parent keeps it";
  testing::internal::CaptureStderr();
  parent.reset();
  auto const said = test_support::captured_stderr();
  std::string const record = "OpenCode MCP configuration retained; recovery record: ";
  EXPECT_EQ(said, record + parent_folder.journal().string() + "\n" + record + child_folder.journal().string() + "\n")
      << "the parent first, then its child";
  EXPECT_TRUE(stdfs::exists(parent_folder.journal()));
  EXPECT_EQ(parent_folder.read(parent_folder.config()), "changed");
  EXPECT_EQ(adapter::OpencodeConfigLease::find(child_folder.config()), nullptr);
}

TEST(McpConfigLease, AProviderSessionHoldsItsLeaseToTheEnd) {
  fake_agents::Folder fakes;
  JournalFolder folder;
  folder.write(folder.config(), R"({"mcp":{"ide":1}})");
  folder.journal_of(R"({})", R"({"mcp":{"ide":1}})", "x");
  boost::asio::io_context io;
  auto options = adapter::ProviderSessionOptions::make(fakes.work());
  options.mcp_config_lease = adapter::GenericConfigLease::create(folder.config(), "ide", {}, {});
  std::optional<adapter::ProviderSession> session;
  auto const program = fakes.program("trae-cli");
  auto start = [&]() -> boost::asio::awaitable<std::string> {
    auto started = co_await adapter::start_provider_session(agent::protocol::Provider::trae, std::move(options), program);
    if (!started) co_return started.error().code;
    session.emplace(std::move(*started));
    co_return std::string();
  };
  ASSERT_EQ(test_support::run_on(io, start()), "");
  EXPECT_EQ(folder.read(folder.config()), R"({"mcp":{"ide":1}})") << "restored while the session lives";
  // Moved on, the session still holds it.
  std::optional<adapter::ProviderSession> moved(std::move(*session));
  session.reset();
  EXPECT_EQ(folder.read(folder.config()), R"({"mcp":{"ide":1}})");
  moved.reset();
  EXPECT_EQ(folder.read(folder.config()), "{}");
  EXPECT_FALSE(stdfs::exists(folder.journal()));
}

}  // namespace
