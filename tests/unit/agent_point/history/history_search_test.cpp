#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <optional>
#include <string>
#include <vector>

#include "agent/point/content/content_store.hpp"
#include "agent/point/content/history.hpp"
#include "agent/point/history/history_search.hpp"
#include "support/text.hpp"
#include "unit/agent_point/support.hpp"

namespace agent::point {
namespace {

using namespace agent_point_test;
namespace bj = boost::json;

TEST(PointSearchMatch, OffsetsCountCharactersOfTheStoredText) {
  struct Case {
    char const* name;
    std::string text;
    std::string needle;
    bool exact;
    std::optional<std::size_t> start;
    std::size_t end = 0;
  };
  std::string const istanbul = "\xC4\xB0STANBUL stra\xC3\x9F" "e";  // İSTANBUL straße
  Case const cases[] = {
      {"dotted capital I lowers to two characters", istanbul, "i\xCC\x87stanbul", false, 0, 8},
      {"after the expansion", istanbul, "STRA\xC3\x9F", false, 9, 14},
      {"no folding beyond lower case", istanbul, "STRASSE", false, std::nullopt},
      {"final sigma in the query", "\xCE\xBF\xCE\xB4\xCF\x8C\xCF\x82", "\xCE\x94\xCE\x8C\xCE\xA3", false, 1, 4},
      {"multibyte prefix", "\xE5\xAD\x97\xE5\xAD\x97" "abc", "ABC", false, 2, 5},
      {"exact case only", "abc ABC", "ABC", true, 4, 7},
      {"exact case misses", "abc", "ABC", true, std::nullopt},
      {"empty needle", "anything", "", false, 0, 0},
      {"a continuation byte alone is no character", "\xC3\xA9", "\xA9", true, std::nullopt},
      {"nor when lowered", "\xC3\xA9", "\xA9", false, std::nullopt},
  };
  for (auto const& c : cases) {
    auto match = find_search_match(c.text, c.needle, c.exact);
    if (!c.start) {
      EXPECT_FALSE(match.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(match.has_value()) << c.name;
    EXPECT_EQ(match->start, *c.start) << c.name;
    EXPECT_EQ(match->end, c.end) << c.name;
  }
}

//! Sessions "s" (workspace w1) and "u" (unbound), each with one run; the
//! documents are written by the store's own writer.
class PointSearch : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    insert_session(db(), "s", "w1", 1);
    exec(db(), "UPDATE sessions SET title='Alpha' WHERE id='s'");
    insert_session(db(), "u", "", 2);
    exec(db(), "UPDATE sessions SET workspace_id=NULL,scope='unbound',title='Beta' WHERE id='u'");
    insert_run(db(), "r-s", "s", "w1", "completed", "cleaned");
    insert_run(db(), "r-u", "u", "", "completed", "cleaned");
  }

  void doc(std::string const& session, std::string const& id, bj::value const& content, std::string const& role = "user") {
    auto done = db().run(
        "INSERT INTO messages(id,session_id,run_id,ordinal,role,content_json,status,created_at) "
        "VALUES(?,?,?,(SELECT COALESCE(MAX(ordinal),0)+1 FROM messages WHERE session_id=?),?,?,'complete',1)",
        id, session, "r-" + session, session, role, bj::serialize(content));
    ASSERT_TRUE(done.has_value()) << done.error().details;
    std::string text;
    if (content.is_object() && content.as_object().contains("text")) text = content.at("text").as_string();
    auto indexed = upsert_search_document(db(), session, role, text, id, std::nullopt);
    ASSERT_TRUE(indexed.has_value()) << indexed.error().details;
  }
  void title_doc(std::string const& session, std::string const& title) {
    ASSERT_TRUE(upsert_search_document(db(), session, "title", title, std::nullopt, std::nullopt).has_value());
  }

  bj::object search(HistorySearch query) {
    auto answer = search_history(*store_, query);
    EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error().code + " " + answer.error().details);
    return answer ? answer->as_object() : bj::object{};
  }
  static HistorySearch global(std::string q) {
    HistorySearch query;
    query.q = std::move(q);
    query.scope = "global";
    return query;
  }
};

TEST_F(PointSearch, FindsUserTextWithCharacterSnippetsAndTitlesForAnEmptyText) {
  title_doc("s", "Alpha");
  std::string const prefix(60, 'x');
  doc("s", "m1", bj::value{{"text", "\xE5\xAD\x97" + prefix + " ORBIT_42 then " + std::string(120, 'y')}});
  doc("s", "m2", bj::value{{"text", "ab nothing"}});

  HistorySearch query;
  query.q = "  orbit_42 ";
  query.session_id = "s";
  auto answer = search(query);
  EXPECT_EQ(answer.at("engine"), "fts5_trigram");
  EXPECT_EQ(answer.at("count_kind"), "matching_messages");
  EXPECT_EQ(answer.at("partial"), false);
  auto const& results = answer.at("results").as_array();
  ASSERT_EQ(results.size(), 1u);
  auto const& r = results[0].as_object();
  EXPECT_EQ(r.at("content_start"), 62);  // 1 + 60 + the space, in characters
  EXPECT_EQ(r.at("match_start"), 48);
  EXPECT_EQ(r.at("match_end"), 56);
  EXPECT_EQ(r.at("snippet").as_string().size(), std::size_t(48 + 8 + 96));
  EXPECT_EQ(r.at("message_id"), "m1");
  EXPECT_EQ(r.at("session_title"), "Alpha");
  EXPECT_EQ(r.at("branch_id"), "s");
  EXPECT_EQ(r.at("position"), nullptr);

  query.q = "ab";
  auto two = search(query);
  EXPECT_EQ(two.at("engine"), "bounded_substring");
  EXPECT_EQ(two.at("results").as_array().size(), 1u);

  query.q = "";
  auto titles = search(query);
  EXPECT_EQ(titles.at("count_kind"), "conversations");
  ASSERT_EQ(titles.at("results").as_array().size(), 1u);
  EXPECT_EQ(titles.at("results").as_array()[0].at("role"), "title");
  EXPECT_EQ(titles.at("results").as_array()[0].at("match_end"), 0);
}

TEST_F(PointSearch, SearchTextIsOneLiteralPhrase) {
  std::string const odd = R"x(say "it's 50% (done)")x";
  doc("s", "m1", bj::value{{"text", "we " + odd + " now"}});
  doc("s", "m2", bj::value{{"text", "say it is 50 done"}});
  auto answer = search(global(odd));
  ASSERT_EQ(answer.at("results").as_array().size(), 1u);
  EXPECT_EQ(answer.at("results").as_array()[0].at("message_id"), "m1");
}

TEST_F(PointSearch, RefusalsBeforeAndDuringTheRead) {
  struct Case {
    char const* name;
    HistorySearch query;
    std::string code;
  };
  HistorySearch long_text = global(" " + std::string(257, 'a') + " ");
  HistorySearch not_utf8 = global("caf\xC3");
  HistorySearch bad_scope = global("abc");
  bad_scope.scope = "other";
  HistorySearch bad_branches = global("abc");
  bad_branches.branch_scope = "x";
  HistorySearch no_session;
  HistorySearch no_workspace = global("abc");
  no_workspace.scope = "workspace";
  HistorySearch unknown_session;
  unknown_session.session_id = "nope";
  HistorySearch other_branch;
  other_branch.session_id = "s";
  other_branch.branch_id = "u";
  HistorySearch stale = global("abc");
  stale.index_revision = 12345;
  // Pasted bytes with a NUL: the index refuses such a phrase, the short scan
  // would never match it; neither is a storage failure.
  HistorySearch nul_inside = global(std::string("abc\0def", 7));
  HistorySearch nuls_only = global(std::string(3, '\0'));
  HistorySearch nul_short = global(std::string("a\0", 2));
  HistorySearch nul_in_conversation;
  nul_in_conversation.q = std::string("abc\0def", 7);
  nul_in_conversation.session_id = "s";
  std::vector<Case> const cases{{"257 characters", long_text, "invalid_search"},
                                {"not UTF-8", not_utf8, "invalid_search"},
                                {"scope", bad_scope, "invalid_search"},
                                {"branch scope", bad_branches, "invalid_search"},
                                {"conversation without session", no_session, "session_required"},
                                {"workspace without id", no_workspace, "workspace_required"},
                                {"unknown session", unknown_session, "session_not_found"},
                                {"branch of another session", other_branch, "branch_not_found"},
                                {"stale revision on the first page", stale, "search_changed"},
                                {"NUL inside", nul_inside, "invalid_search"},
                                {"NULs only", nuls_only, "invalid_search"},
                                {"NUL in a short text", nul_short, "invalid_search"},
                                {"NUL in a conversation", nul_in_conversation, "invalid_search"}};
  for (auto const& c : cases) {
    auto answer = search_history(*store_, c.query);
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error().code, c.code) << c.name;
  }
  EXPECT_TRUE(search_history(*store_, global(" " + std::string(256, 'a') + " ")).has_value());
}

TEST_F(PointSearch, ScanStopsAtItsBoundsAndTheCursorGoesOn) {
  exec(db(), "BEGIN");
  for (int i = 0; i < 501; ++i) {
    doc("s", test_support::cat("m", std::to_string(i)), bj::value{{"text", i % 100 == 0 ? "hit" : "miss"}});
  }
  exec(db(), "COMMIT");
  auto first = search(global("hi"));
  EXPECT_EQ(first.at("scanned"), 500);
  EXPECT_EQ(first.at("partial"), true);
  EXPECT_EQ(first.at("results").as_array().size(), 5u);
  auto const cursor = first.at("next_cursor").as_int64();
  EXPECT_EQ(cursor, value(db(), "SELECT id FROM search_documents WHERE message_id='m499'"));

  HistorySearch next = global("hi");
  next.after = cursor;
  next.index_revision = first.at("index_revision").as_int64();
  auto rest = search(next);
  EXPECT_EQ(rest.at("scanned"), 1);
  EXPECT_EQ(rest.at("partial"), false);
  EXPECT_EQ(rest.at("next_cursor"), nullptr);
  EXPECT_EQ(rest.at("results").as_array().size(), 1u);

  // Exactly 500 rows behind the cursor: all scanned, not partial.
  HistorySearch five_hundred = global("hi");
  five_hundred.after = value(db(), "SELECT id FROM search_documents WHERE message_id='m0'");
  auto whole = search(five_hundred);
  EXPECT_EQ(whole.at("scanned"), 500);
  EXPECT_EQ(whole.at("partial"), false);

  // Fifty matches stop the scan before the next document.
  exec(db(), "BEGIN");
  for (int i = 0; i < 60; ++i) doc("u", test_support::cat("h", std::to_string(i)), bj::value{{"text", "zzhit"}});
  exec(db(), "COMMIT");
  HistorySearch many = global("zzh");
  auto fifty = search(many);
  EXPECT_EQ(fifty.at("results").as_array().size(), 50u);
  EXPECT_EQ(fifty.at("partial"), true);
  EXPECT_EQ(fifty.at("scanned"), 50);
}

TEST_F(PointSearch, LargeContentIsCountedNotLoadedAndArchivedIsNeverFound) {
  doc("s", "big", bj::value{{"_content_ref", std::string(64, 'a')}, {"size_bytes", 4194305}, {"text", "needle"}});
  // The text is what the document was indexed with; the stored reference
  // names no file, so loading it would fail the search.
  auto answer = search(global("needle"));
  EXPECT_EQ(answer.at("omitted_large_blocks"), 1);
  EXPECT_EQ(answer.at("partial"), true);
  EXPECT_EQ(answer.at("scanned"), 1);

  doc("u", "ub", bj::value{{"text", "unbound needle"}});
  HistorySearch unbound = global("needle");
  unbound.scope = "unbound";
  auto only_unbound = search(unbound);
  ASSERT_EQ(only_unbound.at("results").as_array().size(), 1u);
  EXPECT_EQ(only_unbound.at("results").as_array()[0].at("session_id"), "u");

  exec(db(), "UPDATE sessions SET lifecycle='archived' WHERE id='u'");
  EXPECT_EQ(search(unbound).at("scanned"), 0);
}

TEST_F(PointSearch, BranchScopeAllReportsTheRequestedBranch) {
  exec(db(),
       "INSERT INTO turns VALUES('t1','s',1,'user',1),('t2','s',2,'user',1);"
       "INSERT INTO branch_turns VALUES('s','t1',1),('s','t2',2);"
       "INSERT INTO branches VALUES('fork','s','s','t1',2);"
       "INSERT INTO branch_turns VALUES('fork','t1',1);"
       "UPDATE sessions SET active_branch_id='fork' WHERE id='s'");
  doc("s", "t1", bj::value{{"text", "shared turn text"}});
  doc("s", "t2", bj::value{{"text", "old branch text"}});
  exec(db(), "UPDATE search_documents SET turn_id=message_id");

  HistorySearch current;
  current.session_id = "s";
  current.q = "text";
  auto on_fork = search(current);
  ASSERT_EQ(on_fork.at("results").as_array().size(), 1u);
  EXPECT_EQ(on_fork.at("results").as_array()[0].at("branch_id"), "fork");

  current.branch_scope = "all";
  auto all = search(current);
  auto const& results = all.at("results").as_array();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].at("branch_id"), "fork");
  EXPECT_EQ(results[1].at("branch_id"), "s");
  EXPECT_EQ(results[1].at("position"), 2);

  current.branch_id = "s";
  EXPECT_EQ(search(current).at("results").as_array()[0].at("branch_id"), "s");
}

}  // namespace
}  // namespace agent::point
