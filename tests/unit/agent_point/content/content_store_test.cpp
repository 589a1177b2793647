// Content objects and run journals on a temporary agent folder: what lands on
// disk and in `content_objects`, the checks on the way back in, and the
// `ContentRef` fields.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "agent/point/content/content_store.hpp"
#include "agent/point/store/journal_folder.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "unit/agent_point/support.hpp"
#include "support/text.hpp"

namespace {

using namespace agent_point_test;
using agent::point::append_journal;
using agent::point::append_journal_lines;
using agent::point::JournalFolder;
using agent::point::put_content_object;
using agent::point::read_journal_ref;
using agent::point::resolve_content_ref;
namespace bj = boost::json;
namespace codes = agent::point::codes;

bj::value parse(std::string_view text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : bj::value{};
}

std::string read_all(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(fs::path const& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<std::string> names_in(fs::path const& dir) {
  std::vector<std::string> names;
  for (auto const& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

// A migrated store in a temporary folder, opened without start-up hooks.
class ContentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = agent::point::open_agent_store(request_for(dir_.path(), recorder_));
    ASSERT_TRUE(opened.has_value()) << opened.error().code << " " << opened.error().details;
    store_ = *opened;
    agent_ = store_->paths.agent_dir;
  }
  void TearDown() override { store_.reset(); }

  platform::sqlite::Database& db() {
    if (!connection_) connection_.emplace(std::move(*store_->pool->acquire()));
    return **connection_;
  }

  TempDir dir_;
  TempDir outside_;
  Recorder recorder_;
  std::shared_ptr<agent::point::PointStore> store_;
  std::optional<agent::point::PooledConnection> connection_;
  fs::path agent_;
};

TEST_F(ContentStoreTest, StoringTwiceKeepsOneObjectAndTheFirstRow) {
  bj::value const input = parse(R"({"text":"x","b":1})");
  std::string const bytes = R"({"b":1,"text":"x"})";
  std::string const digest = platform::crypto::sha256_hex(bytes);

  auto first = put_content_object(agent_, db(), input, 1000);
  ASSERT_TRUE(first.has_value()) << first.error().code << " " << first.error().details;
  auto second = put_content_object(agent_, db(), input, 2000);
  ASSERT_TRUE(second.has_value()) << second.error().code;

  EXPECT_EQ(platform::json::write(*first),
            R"({"_content_ref":")" + digest + R"(","blocks":[],"preview":"x","size_bytes":18})");
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(names_in(agent_ / "contents"), std::vector<std::string>{digest});
  EXPECT_EQ(read_all(agent_ / "contents" / digest), bytes);
  EXPECT_EQ(value(db(), "SELECT count(*) FROM content_objects"), 1);
  EXPECT_EQ(value(db(), "SELECT created_at FROM content_objects"), 1000);
  EXPECT_EQ(value(db(), "SELECT size_bytes FROM content_objects"), 18);

  auto back = resolve_content_ref(agent_, bj::value(*first));
  ASSERT_TRUE(back.has_value()) << back.error().code;
  EXPECT_EQ(platform::json::write_sorted(*back), bytes);
}

TEST_F(ContentStoreTest, AnObjectThatDoesNotHashToItsNameIsRefusedAndKept) {
  bj::value const input = parse(R"({"text":"x"})");
  std::string const digest = platform::crypto::sha256_hex(R"({"text":"x"})");
  fs::create_directories(agent_ / "contents");
  write_all(agent_ / "contents" / digest, R"({"text":"y"})");

  auto stored = put_content_object(agent_, db(), input);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().code, codes::kContentIntegrityFailed);
  EXPECT_EQ(read_all(agent_ / "contents" / digest), R"({"text":"y"})");
  EXPECT_EQ(value(db(), "SELECT count(*) FROM content_objects"), 0);

  bj::object ref;
  ref["_content_ref"] = digest;
  auto resolved = resolve_content_ref(agent_, ref);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().code, codes::kContentIntegrityFailed);
}

TEST_F(ContentStoreTest, FoldersLinkedOutsideTheAgentFolderAreRefused) {
  fs::create_directory_symlink(outside_.path(), agent_ / "contents");
  fs::create_directory_symlink(outside_.path(), agent_ / "journals");
  bj::value const input = parse(R"({"text":"x"})");
  // An object the outside folder does hold must not be read either.
  std::string const bytes = R"({"text":"x"})";
  std::string const digest = platform::crypto::sha256_hex(bytes);
  write_all(outside_.path() / digest, bytes);

  auto stored = put_content_object(agent_, db(), input);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().code, codes::kContentPathEscape);

  for (std::string const& ref : {digest, std::string(64, 'a')}) {
    bj::object object;
    object["_content_ref"] = ref;
    auto resolved = resolve_content_ref(agent_, object);
    ASSERT_FALSE(resolved.has_value()) << ref;
    EXPECT_EQ(resolved.error().code, codes::kContentPathEscape) << ref;
  }

  auto appended = append_journal(agent_, "r1", input);
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().code, codes::kContentPathEscape);
  EXPECT_EQ(names_in(outside_.path()), std::vector<std::string>{digest});
}

TEST_F(ContentStoreTest, ReferenceForms) {
  std::string const upper(64, 'A');
  fs::create_directories(agent_ / "contents");
  std::string const present_upper = std::string(63, 'B') + "C";
  write_all(agent_ / "contents" / present_upper, R"({"text":"x"})");

  struct Case {
    std::string ref;
    std::string code;
  };
  std::vector<Case> const cases{
      {upper, "not_found"},                          // form passes; no such file
      {present_upper, codes::kContentIntegrityFailed.data()},  // form passes; bytes are not its name
      {std::string(63, 'a'), codes::kInvalidContentRef.data()},
      {std::string(65, 'a'), codes::kInvalidContentRef.data()},
      {std::string(63, 'a') + "g", codes::kInvalidContentRef.data()},
      {std::string(62, 'a') + "/a", codes::kInvalidContentRef.data()},
  };
  for (auto const& c : cases) {
    bj::object object;
    object["_content_ref"] = c.ref;
    auto resolved = resolve_content_ref(agent_, object);
    ASSERT_FALSE(resolved.has_value()) << c.ref;
    EXPECT_EQ(resolved.error().code, c.code) << c.ref;
  }

  // Not a reference: comes back as it is (after the diff normalisation,
  // which leaves this value alone).
  for (std::string_view text : {R"({"_content_ref":5,"text":"t"})", R"({"_content_ref":null})", R"([1,2])", R"("s")"}) {
    auto resolved = resolve_content_ref(agent_, parse(text));
    ASSERT_TRUE(resolved.has_value()) << text;
    EXPECT_EQ(*resolved, parse(text)) << text;
  }
}

TEST_F(ContentStoreTest, OversizedContentObjectIsRefusedUnread) {
  // A sparse file one byte over the cap, under a well-formed name: refused
  // by its size before any byte is hashed or parsed.
  auto const dir = agent_ / "contents";
  std::filesystem::create_directories(dir);
  std::string const name(64, 'b');
  { std::ofstream(dir / name).put('x'); }
  std::filesystem::resize_file(dir / name, agent::point::kMaxContentObjectBytes + 1);
  bj::object object;
  object["_content_ref"] = name;
  auto resolved = resolve_content_ref(agent_, object);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().code, "file_too_large");
}

TEST_F(ContentStoreTest, ContentRefPreviewAndBlocks) {
  std::string chinese;
  for (int i = 0; i < 200; ++i) chinese += "\xE4\xB8\xAD";

  struct Case {
    std::string value;
    std::string preview;
    std::string blocks;
  };
  std::vector<Case> const cases{
      {R"({"output":"o"})", "", "[]"},
      {R"({"text":5})", "", "[]"},
      {R"({"text":")" + chinese + R"("})", chinese.substr(0, 480), "[]"},
      {R"({"blocks":[{"type":"image","data":"x"},{"type":"resource","uri":"u","text":"long"},)"
       R"({"type":"attachment","id":"a"},{"type":"unknown","metadata":{"type":"tool_reference"}},)"
       R"({"type":"unknown"},{"type":5},{"type":"resource","uri":"v"},{"type":"tool_reference","name":"n"},"s"]})",
       "",
       R"([{"text":null,"type":"resource","uri":"u"},{"id":"a","type":"attachment"},)"
       R"({"metadata":{"type":"tool_reference"},"type":"unknown"},{"text":null,"type":"resource","uri":"v"},)"
       R"({"name":"n","type":"tool_reference"}])"},
      {R"({"blocks":{"type":"attachment"}})", "", "[]"},
  };
  for (auto const& c : cases) {
    auto ref = put_content_object(agent_, db(), parse(c.value));
    ASSERT_TRUE(ref.has_value()) << c.value << ": " << ref.error().code;
    EXPECT_EQ(ref->at("preview").as_string(), c.preview) << c.value;
    EXPECT_EQ(platform::json::write_sorted(ref->at("blocks")), c.blocks) << c.value;
  }
  auto ref = put_content_object(agent_, db(), parse(R"({"text":")" + chinese + R"("})"));
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->at("preview").as_string().size(), 480u);
}

TEST_F(ContentStoreTest, JournalAppendsAndReadsBack) {
  // 10 and 20 bytes of compact JSON.
  auto first = append_journal(agent_, "r-1", bj::value("12345678"));
  ASSERT_TRUE(first.has_value()) << first.error().code << " " << first.error().details;
  auto second = append_journal(agent_, "r-1", bj::value("123456789012345678"));
  ASSERT_TRUE(second.has_value());

  std::string const name = platform::crypto::sha256_hex("r-1");
  EXPECT_EQ(*first, R"({"_journal":")" + name + R"(","length":10,"offset":0,"sha256":")" +
                        platform::crypto::sha256_hex(R"("12345678")") + R"("})");
  auto const second_ref = parse(*second);
  EXPECT_EQ(second_ref.at("offset").to_number<std::int64_t>(), 11);
  EXPECT_EQ(second_ref.at("length").to_number<std::int64_t>(), 20);
  fs::path const file = agent_ / "journals" / name;
  EXPECT_EQ(fs::file_size(file), 32u);
  EXPECT_EQ(read_all(file), "\"12345678\"\n\"123456789012345678\"\n");

  auto back = read_journal_ref(agent_, second_ref);
  ASSERT_TRUE(back.has_value()) << back.error().code;
  EXPECT_EQ(*back, bj::value("123456789012345678"));

  // Objects are written compact with their members in byte order.
  auto third = append_journal(agent_, "r-1", parse(R"({"type":"starting","prompt":"p"})"));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(read_all(file).substr(32), "{\"prompt\":\"p\",\"type\":\"starting\"}\n");
}

// Appends to one journal hold no store lock: writers racing on one file must
// still each get references to their own bytes.
TEST_F(ContentStoreTest, ConcurrentAppendsToOneJournalEachNameTheirOwnBytes) {
  constexpr int kWriters = 4;
  constexpr int kAppends = 150;
  std::vector<std::vector<std::pair<std::string, std::string>>> made(kWriters);  // (line, ref)
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kAppends; ++i) {
        // Lengths differ between writers, so a reference to another writer's
        // bytes shows in its length or hash.
        std::vector<std::string> lines{
            test_support::cat("\"", std::string(static_cast<std::size_t>(w + 1), 'a' + w), "-", std::to_string(i), "\""),
            test_support::cat("[", std::to_string(w), ",", std::to_string(i), "]")};
        auto refs = append_journal_lines(agent_, "r-shared", lines, false);
        if (!refs) return;
        for (std::size_t k = 0; k < lines.size(); ++k) made[w].emplace_back(lines[k], (*refs)[k]);
      }
    });
  }
  for (auto& writer : writers) writer.join();

  std::uint64_t expected_size = 0;
  int mismatched = 0;
  for (auto const& lines : made) {
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kAppends) * 2) << "an append failed";
    for (auto const& [line, ref] : lines) {
      expected_size += line.size() + 1;
      auto back = read_journal_ref(agent_, parse(ref));
      if (!back || platform::json::write(*back) != line) ++mismatched;
    }
  }
  EXPECT_EQ(mismatched, 0);
  EXPECT_EQ(fs::file_size(agent_ / "journals" / platform::crypto::sha256_hex("r-shared")), expected_size);
}

TEST_F(ContentStoreTest, JournalRefChecks) {
  auto appended = append_journal(agent_, "r-1", parse(R"({"a":"bcdefgh"})"));
  ASSERT_TRUE(appended.has_value());
  bj::object const good = parse(*appended).as_object();
  std::string const name(good.at("_journal").as_string());

  auto with = [&](std::string_view key, bj::value v) {
    bj::object ref = good;
    ref[key] = std::move(v);
    return ref;
  };
  bj::object without_sha = good;
  without_sha.erase("sha256");

  struct Case {
    std::string label;
    bj::value ref;
    std::string code;
  };
  std::vector<Case> const cases{
      {"length above 64 MiB", with("length", 67108865), codes::kJournalIntegrityFailed.data()},
      {"slice past the end", with("offset", 1), codes::kJournalIntegrityFailed.data()},
      {"offset overflows", with("offset", std::numeric_limits<std::uint64_t>::max()),
       codes::kJournalIntegrityFailed.data()},
      {"offset as text", with("offset", "0"), codes::kInvalidJournal.data()},
      {"negative length", with("length", -1), codes::kInvalidJournal.data()},
      {"fractional length", with("length", 15.0), codes::kInvalidJournal.data()},
      {"name of 63", with("_journal", bj::string(name.substr(1))), codes::kInvalidJournal.data()},
      {"name not text", with("_journal", 7), codes::kInvalidJournal.data()},
      {"name with a slash", with("_journal", bj::string("../" + name.substr(3))), codes::kInvalidJournal.data()},
      {"other digest", with("sha256", bj::string(std::string(64, '0'))), codes::kJournalIntegrityFailed.data()},
      {"no digest", without_sha, codes::kJournalIntegrityFailed.data()},
      {"unknown journal", with("_journal", bj::string(std::string(64, 'f'))), "not_found"},
      {"not an object", bj::value("x"), codes::kInvalidJournal.data()},
  };
  for (auto const& c : cases) {
    auto read = read_journal_ref(agent_, c.ref);
    ASSERT_FALSE(read.has_value()) << c.label;
    EXPECT_EQ(read.error().code, c.code) << c.label;
  }

  // One changed byte inside the record.
  fs::path const file = agent_ / "journals" / name;
  std::string bytes = read_all(file);
  bytes[6] = 'X';
  write_all(file, bytes);
  auto damaged = read_journal_ref(agent_, good);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().code, codes::kJournalIntegrityFailed);
}

// The store holds its journals folder open between appends; whatever
// happens to the folder in between, an append lands where a reader looks
// for it, or fails, and never goes through a link.
TEST_F(ContentStoreTest, AHeldJournalFolderFollowsWhatItsPathNames) {
  fs::path const journals = agent_ / "journals";
  struct Case {
    char const* label;
    std::function<void()> change;
    //! Empty: the append succeeds and reads back.
    std::string code;
  };
  std::vector<Case> const cases{
      {"unchanged", [] {}, ""},
      {"removed", [&] { fs::remove_all(journals); }, ""},
      {"moved away", [&] { fs::rename(journals, agent_ / "journals-old"); }, ""},
      {"replaced by a link",
       [&] {
         fs::rename(journals, agent_ / "journals-gone");
         fs::create_directories(outside_.path() / "elsewhere");
         fs::create_symlink(outside_.path() / "elsewhere", journals);
       },
       codes::kContentPathEscape.data()},
  };
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(agent_ / "journals-old");
    fs::remove_all(agent_ / "journals-gone");
    if (fs::is_symlink(journals)) fs::remove(journals);
    JournalFolder folder;
    std::string const run = "r-held-" + std::to_string(n++);
    std::vector<std::string> const first{"1"};
    ASSERT_TRUE(append_journal_lines(folder, agent_, run, first, false).has_value());
    c.change();
    std::vector<std::string> const second{"[2]"};
    auto refs = append_journal_lines(folder, agent_, run, second, false);
    if (!c.code.empty()) {
      ASSERT_FALSE(refs.has_value());
      EXPECT_EQ(refs.error().code, c.code);
      EXPECT_TRUE(names_in(outside_.path() / "elsewhere").empty());
      continue;
    }
    ASSERT_TRUE(refs.has_value()) << refs.error().code << " " << refs.error().details;
    auto back = read_journal_ref(agent_, parse(refs->front()));
    ASSERT_TRUE(back.has_value()) << back.error().code;
    EXPECT_EQ(platform::json::write(*back), "[2]");
  }
}

TEST_F(ContentStoreTest, AJournalThatIsALinkIsNeitherWrittenNorRead) {
  std::string const name = platform::crypto::sha256_hex("r-2");
  fs::create_directories(agent_ / "journals");
  fs::path const target = outside_.path() / "victim";
  write_all(target, "keep");
  fs::create_symlink(target, agent_ / "journals" / name);

  auto appended = append_journal(agent_, "r-2", bj::value(1));
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().code, codes::kJournalPathEscape);
  EXPECT_EQ(read_all(target), "keep");
  // A link to nothing yet: the journal's first append would make its target.
  std::string const dangling_name = platform::crypto::sha256_hex("r-3");
  fs::path const dangling_target = outside_.path() / "not-yet";
  fs::create_symlink(dangling_target, agent_ / "journals" / dangling_name);
  auto dangling = append_journal(agent_, "r-3", bj::value(1));
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error().code, codes::kJournalPathEscape);
  EXPECT_FALSE(fs::exists(dangling_target));

  bj::object ref;
  ref["_journal"] = name;
  ref["offset"] = 0;
  ref["length"] = 4;
  ref["sha256"] = platform::crypto::sha256_hex("keep");
  auto read = read_journal_ref(agent_, ref);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code, codes::kJournalPathEscape);
}

}  // namespace

namespace {

// A page's reader keeps its journal open between slices: a slice appended
// after it opened the journal is still read, and whatever it cannot read
// itself (a damaged slice, a journal gone, a link, a bad reference) ends as
// the path-checked read ends, with the same value or the same code.
TEST_F(ContentStoreTest, APageReaderReadsAsThePathCheckedReadDoes) {
  struct Case {
    std::string name;
    // Changes the folder or the reference after the reader read a first slice.
    std::function<void(fs::path const& journal, bj::object& ref)> change;
    std::string code;  // empty: the slice reads back as [2]; "*": any, as the checked read's
  };
  std::vector<Case> const cases{
      {"appended after the journal was opened", [](fs::path const&, bj::object&) {}, ""},
      {"a damaged slice",
       [](fs::path const& journal, bj::object&) {
         std::string bytes = read_all(journal);
         bytes[bytes.size() - 3] = '7';
         write_all(journal, bytes);
       },
       std::string(codes::kJournalIntegrityFailed)},
      {"the journal removed", [](fs::path const& journal, bj::object&) { fs::remove(journal); }, "*"},
      {"the journal replaced by a link",
       [this](fs::path const& journal, bj::object&) {
         fs::path const target = outside_.path() / "copy";
         fs::copy_file(journal, target, fs::copy_options::overwrite_existing);
         fs::remove(journal);
         fs::create_symlink(target, journal);
       },
       std::string(codes::kJournalPathEscape)},
      {"a slice past the end",
       [](fs::path const&, bj::object& ref) { ref["offset"] = ref["offset"].to_number<std::uint64_t>() + 100; },
       std::string(codes::kJournalIntegrityFailed)},
      {"a name that is not a digest", [](fs::path const&, bj::object& ref) { ref["_journal"] = "../x"; },
       std::string(codes::kInvalidJournal)},
  };
  int n = 0;
  for (auto const& c : cases) {
    std::string const run = "page-run-" + std::to_string(++n);
    std::vector<std::string> const first{"[1]"};
    auto first_ref = append_journal_lines(store_->journal_folder, agent_, run, first, false);
    ASSERT_TRUE(first_ref.has_value()) << c.name;
    agent::point::JournalSliceReader reader(store_->journal_folder, agent_);
    auto one = reader.read(parse(first_ref->front()));
    ASSERT_TRUE(one.has_value()) << c.name << ": " << one.error().code;
    EXPECT_EQ(platform::json::write(*one), "[1]") << c.name;

    std::vector<std::string> const second{"[2]"};
    auto second_ref = append_journal_lines(store_->journal_folder, agent_, run, second, false);
    ASSERT_TRUE(second_ref.has_value()) << c.name;
    bj::object ref = parse(second_ref->front()).as_object();
    c.change(agent_ / "journals" / platform::crypto::sha256_hex(run), ref);

    auto read = reader.read(ref);
    auto checked = read_journal_ref(agent_, ref);
    if (c.code.empty()) {
      ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().code;
      EXPECT_EQ(platform::json::write(*read), "[2]") << c.name;
      continue;
    }
    ASSERT_FALSE(read.has_value()) << c.name;
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(read.error().code, checked.error().code) << c.name;
    if (c.code != "*") {
      EXPECT_EQ(read.error().code, c.code) << c.name;
    }
  }
}

}  // namespace
