// The one attachment writer and the invalid-binding test: what is stored and
// named, what is refused with nothing left behind, and when a session's native
// binding counts as invalid.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent/point/records/runs.hpp"
#include "agent/point/records/sessions.hpp"
#include "platform/crypto.hpp"
#include "unit/agent_point/run_store_support.hpp"
#include "unit/agent_point/support.hpp"
#include "support/text.hpp"

namespace agent_point_test {
namespace {

class AttachmentStoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto opened = agent::point::open_agent_store(request_for(dir_.path(), recorder_));
    ASSERT_TRUE(opened.has_value()) << opened.error().code;
    store_ = *opened;
    auto d = open_db(store_->paths.database);
    auto done = d.run(
        "INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at) "
        "VALUES(?,'p1','codex','T','/w',1,1,1)",
        kSession);
    ASSERT_TRUE(done.has_value()) << done.error().details;
  }
  void TearDown() override { store_.reset(); }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto const& entry : std::filesystem::directory_iterator(store_->paths.attachments, ec)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TempDir dir_;
  Recorder recorder_;
  std::shared_ptr<agent::point::PointStore> store_;
};

TEST_F(AttachmentStoreTest, StoresTheFileAndRowWithTheNameCutToItsCharacters) {
  std::string name;
  for (int i = 0; i < 150; ++i) name += "ä";
  name += std::string(150, 'b');
  std::string const bytes = "\x89PNG\r\n\x1a\nbytes";
  auto stored = agent::point::store_attachment(*store_, kSession, bytes, name, "image/png");
  ASSERT_TRUE(stored.has_value()) << stored.error().code;
  // 150 two-byte characters and 50 one-byte ones.
  EXPECT_EQ(stored->filename, name.substr(0, 350));
  EXPECT_EQ(stored->size_bytes, bytes.size());
  EXPECT_EQ(files(), std::vector<std::string>{stored->id});
  auto const file = store_->paths.attachments / stored->id;
  EXPECT_EQ(mode_of(file) & 0777, 0600u);
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), bytes);
  // The loader accepts what the writer wrote.
  auto loaded = agent::point::load_attachment(*store_, kSession, stored->id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().code;
  EXPECT_EQ(loaded->bytes, bytes);
  EXPECT_EQ(loaded->description.at("filename"), boost::json::value(stored->filename));
}

TEST_F(AttachmentStoreTest, RefusalsLeaveNoFileAndNoRow) {
  struct Case {
    std::string label;
    std::string session;
    std::size_t size;
    std::string code;
  };
  Case const cases[] = {
      {"empty", kSession, 0, "image_too_large"},
      {"one byte over", kSession, agent::point::kAttachmentByteLimit + 1, "image_too_large"},
      {"unknown session", "99999999-9999-4999-8999-999999999999", 10, "session_not_found"},
  };
  for (auto const& c : cases) {
    auto stored = agent::point::store_attachment(*store_, c.session, std::string(c.size, 'x'), "f", "image/png");
    ASSERT_FALSE(stored.has_value()) << c.label;
    EXPECT_EQ(stored.error().code, c.code) << c.label;
    EXPECT_TRUE(files().empty()) << c.label;
  }
  auto d = open_db(store_->paths.database);
  EXPECT_EQ(d.query_value<std::int64_t>("SELECT count(*) FROM attachments"), 0);
  auto exact = agent::point::store_attachment(*store_, kSession, std::string(agent::point::kAttachmentByteLimit, 'x'),
                                              "f", "image/png");
  EXPECT_TRUE(exact.has_value());
}

// The store fails after the file was written and synced (its row cannot be
// inserted): nothing names the file, so it goes too, and nothing is left.
TEST_F(AttachmentStoreTest, ARowThatCannotBeInsertedTakesItsFileWithIt) {
  {
    auto d = open_db(store_->paths.database);
    auto made = d.exec("CREATE TRIGGER refuse_attachment BEFORE INSERT ON attachments BEGIN "
                       "SELECT RAISE(ABORT, 'database or disk is full'); END");
    ASSERT_TRUE(made.has_value()) << made.error().details;
  }
  auto stored = agent::point::store_attachment(*store_, kSession, "\x89PNG\r\n\x1a\nbytes", "p.png", "image/png");
  ASSERT_FALSE(stored.has_value());
  EXPECT_TRUE(files().empty());
  auto d = open_db(store_->paths.database);
  EXPECT_EQ(d.query_value<std::int64_t>("SELECT count(*) FROM attachments"), 0);
  // The store works again once the fault is gone.
  ASSERT_TRUE(d.exec("DROP TRIGGER refuse_attachment").has_value());
  auto again = agent::point::store_attachment(*store_, kSession, "\x89PNG\r\n\x1a\nbytes", "p.png", "image/png");
  ASSERT_TRUE(again.has_value()) << again.error().code;
  EXPECT_EQ(files(), std::vector<std::string>{again->id});
}

TEST_F(AttachmentStoreTest, ABindingIsInvalidOnlyWithoutAnActiveOne) {
  struct Case {
    std::string label;
    std::vector<std::string> statuses;
    bool invalid;
  };
  Case const cases[] = {
      {"no binding", {}, false},
      {"invalid only", {"invalid"}, true},
      {"invalid and superseded", {"invalid", "superseded"}, true},
      {"invalid and active", {"invalid", "active"}, false},
      {"active only", {"active"}, false},
  };
  for (auto const& c : cases) {
    auto d = open_db(store_->paths.database);
    ASSERT_TRUE(d.run("DELETE FROM provider_bindings").has_value());
    int n = 0;
    for (auto const& status : c.statuses) {
      auto done = d.run("INSERT INTO provider_bindings VALUES(?,?,'codex','n','{}',1,?,1,1)", test_support::cat("b", std::to_string(++n)),
                        kSession, status);
      ASSERT_TRUE(done.has_value()) << done.error().details;
    }
    auto invalid = agent::point::session_binding_invalid(*store_, kSession);
    ASSERT_TRUE(invalid.has_value()) << c.label;
    EXPECT_EQ(*invalid, c.invalid) << c.label;
  }
}

}  // namespace
}  // namespace agent_point_test
