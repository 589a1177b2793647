// The history search and the turn list in the store, with their baselines
// from the same run on the same database file. Seeds 200 sessions of 100
// user messages each (20,000 documents written by the store's own index
// writer, one turn per message), then prints:
// - the median of `searches` global searches of a 3-character text (the
//   trigram index; about one message in fifty matches, so 50 results stop
//   the scan) and of a 2-character text found nowhere (the bounded scan of
//   500 documents), each against the same document query with the same
//   bound values and the same content reads (parse, "text") run directly;
// - the median of `searches` turn lists of a 50-turn page against the page's
//   three statements run directly;
// - the time of removing an archived session of 500 runs (one transaction
//   and the file pass after it) and of one index rebuild over 1,000 runs.
// Usage: history_search [searches=200]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/point/content/history.hpp"
#include "agent/point/history/history_search.hpp"
#include "agent/point/history/history_views.hpp"
#include "agent/point/sessions/lifecycle.hpp"
#include "agent/point/repairs.hpp"
#include "platform/json.hpp"
#include "platform/sqlite/transaction.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double micros_from(Clock::time_point begin) {
  return std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
}

[[noreturn]] void stop_with(char const* what, platform::Error const& error) {
  std::fprintf(stderr, "%s: %s %s\n", what, error.code.c_str(), error.details.c_str());
  std::exit(1);
}

template <class T>
T must(char const* what, platform::Result<T> result) {
  if (!result) stop_with(what, result.error());
  return std::move(*result);
}

void must_void(char const* what, platform::Result<void> result) {
  if (!result) stop_with(what, result.error());
}

//! The document query as the search builds it for a global search.
std::string document_query(bool trigram) {
  std::string sql =
      "SELECT d.*,s.title,s.active_branch_id,m.content_json,m.ordinal FROM search_documents d JOIN sessions s ON "
      "s.id=d.session_id LEFT JOIN messages m ON m.id=d.message_id WHERE d.id>? AND s.lifecycle='active'";
  if (trigram) sql += " AND d.id IN (SELECT rowid FROM history_fts WHERE history_fts MATCH ?)";
  sql +=
      " AND d.role IN ('user','assistant','title') AND (d.turn_id IS NULL OR EXISTS(SELECT 1 FROM branch_turns bt "
      "WHERE bt.turn_id=d.turn_id AND bt.branch_id=s.active_branch_id)) ORDER BY d.id LIMIT 501";
  return sql;
}

//! The baseline: the document query and the content reads, nothing else.
std::size_t raw_search(agent::point::PointStore& store, bool trigram, std::string const& text) {
  auto connection = must("acquire", store.pool->acquire());
  auto statement = must("prepare", connection->prepare(document_query(trigram)));
  if (trigram) {
    must_void("bind", statement.bind_all(std::int64_t{0}, "\"" + text + "\""));
  } else {
    must_void("bind", statement.bind_all(std::int64_t{0}));
  }
  int content_column = -1;
  for (int i = 0; i < statement.column_count(); ++i) {
    if (statement.column_name(i) == "content_json") content_column = i;
  }
  // The route fetches every row of the query first, then reads contents
  // until its bounds stop it; so does the baseline.
  std::vector<std::string> contents;
  for (;;) {
    auto step = must("step", statement.step());
    if (step == platform::sqlite::Step::done) break;
    contents.emplace_back(statement.column_text(content_column));
  }
  std::size_t matched = 0;
  for (std::size_t row = 0; row < contents.size() && row < 500 && matched < 50; ++row) {
    auto content = platform::json::parse(contents[row]);
    if (!content) return 0;
    auto const* member = content->as_object().if_contains("text");
    if (member != nullptr && std::string_view(member->get_string()).find(text) != std::string_view::npos) ++matched;
  }
  return matched;
}

}  // namespace

int main(int argc, char** argv) {
  int const searches = argc > 1 ? std::atoi(argv[1]) : 200;
  std::string pattern = (fs::temp_directory_path() / "history_search_bench_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  fs::path const dir = pattern;

  agent::point::OpenRequest request;
  request.data_dir = dir.string();
  request.project_dir = dir.string();
  auto store = must("open", agent::point::open_agent_store(std::move(request)));
  {
    auto connection = must("acquire", store->pool->acquire());
    auto tx = must("begin", platform::sqlite::Transaction::begin(*connection));
    for (int s = 0; s < 200; ++s) {
      std::string const session = "s" + std::to_string(s);
      std::string const run = "r" + std::to_string(s);
      must_void("session", connection->run("INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,"
                                           "updated_at) VALUES(?,'p','codex','conversation','/w',?,1,1)",
                                           session, s + 1));
      must_void("run", connection->run("INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,"
                                       "cwd,status,cleanup_status,cleanup_updated_at,started_at) VALUES(?,?,'p',?,'d',"
                                       "'/w','completed','cleaned',1,1)",
                                       run, session, run));
      for (int m = 0; m < 100; ++m) {
        std::string const id = session + "m" + std::to_string(m);
        std::string const text = "message " + std::to_string(m) + " of " + session + " about w" +
                                 std::to_string((s * 100 + m) % 50) + " and more words";
        must_void("turn", connection->run("INSERT INTO turns VALUES(?,?,?,'user',1)", id, session, m + 1));
        must_void("branch", connection->run("INSERT INTO branch_turns VALUES(?,?,?)", session, id, m + 1));
        must_void("message", connection->run("INSERT INTO messages(id,session_id,run_id,ordinal,role,content_json,"
                                              "status,created_at,turn_id) VALUES(?,?,?,?,'user',?,'complete',1,?)",
                                              id, session, run, m + 1,
                                              platform::json::write_sorted(boost::json::value{{"text", text}}), id));
        must_void("index", agent::point::upsert_search_document(*connection, session, "user", text, id, id));
      }
    }
    must_void("commit", tx.commit());
  }

  struct Case {
    char const* name;
    std::string text;
  };
  for (auto const& c : {Case{"3 characters (trigram index)", "w17"}, Case{"2 characters (bounded scan)", "zq"}}) {
    bool const trigram = c.text.size() >= 3;
    std::vector<double> route;
    std::vector<double> raw;
    std::size_t results = 0;
    for (int k = 0; k < searches; ++k) {
      agent::point::HistorySearch query;
      query.q = c.text;
      query.scope = "global";
      auto begin = Clock::now();
      auto answer = must("search", agent::point::search_history(*store, query));
      route.push_back(micros_from(begin));
      results = answer.at("results").as_array().size();
      begin = Clock::now();
      raw_search(*store, trigram, c.text);
      raw.push_back(micros_from(begin));
    }
    double const r = median_of(route);
    double const b = median_of(raw);
    std::printf("search %-30s results %3zu  route median %8.1f us  baseline median %8.1f us  ratio %.2f\n", c.name,
                results, r, b, r / b);
  }

  {
    std::vector<double> route;
    std::vector<double> raw;
    for (int k = 0; k < searches; ++k) {
      auto begin = Clock::now();
      auto list = must("turns", agent::point::list_turns(*store, "s7", std::nullopt, 51));
      route.push_back(micros_from(begin));
      if (list.at("turns").as_array().size() != 50) return 1;
      auto connection = must("acquire", store->pool->acquire());
      begin = Clock::now();
      auto page = must("page", connection->query_all(
                                   "SELECT t.*,b.position,m.content_json,(SELECT status FROM runs WHERE turn_id=t.id "
                                   "ORDER BY rowid DESC LIMIT 1) status FROM branch_turns b JOIN turns t ON "
                                   "t.id=b.turn_id LEFT JOIN messages m ON m.id=t.id WHERE b.branch_id=? AND "
                                   "b.position<? ORDER BY b.position DESC LIMIT 50",
                                   std::string("s7"), std::int64_t{51}));
      std::string in = "SELECT turn_id,role,content_json FROM messages WHERE turn_id IN (";
      for (std::size_t i = 0; i < page.size(); ++i) in += i == 0 ? "'s7m" + std::to_string(i) + "'" : ",'s7m" + std::to_string(i) + "'";
      in += ") ORDER BY ordinal";
      auto messages = must("messages", connection->query_all(in));
      auto branches = must("branches", connection->query_all("SELECT * FROM branches WHERE session_id=? ORDER BY "
                                                             "created_at,id",
                                                             std::string("s7")));
      raw.push_back(micros_from(begin));
      if (messages.empty() || branches.empty()) return 1;
    }
    double const r = median_of(route);
    double const b = median_of(raw);
    std::printf("turn list of 50 turns                  route median %8.1f us  baseline median %8.1f us  ratio %.2f\n",
                r, b, r / b);
  }

  {
    // One archived session of 500 runs, each with a message and a journal.
    auto connection = must("acquire", store->pool->acquire());
    auto tx = must("begin", platform::sqlite::Transaction::begin(*connection));
    must_void("session", connection->run("INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,"
                                         "updated_at,lifecycle,archived_at) VALUES('big','p','codex','t','/w',100000,1,"
                                         "1,'archived',1)"));
    for (int r = 0; r < 500; ++r) {
      std::string const run = "big" + std::to_string(r);
      must_void("run", connection->run("INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,"
                                       "cwd,status,cleanup_status,cleanup_updated_at,started_at) VALUES(?,'big','p',?,"
                                       "'d','/w','completed','cleaned',1,1)",
                                       run, run));
      must_void("message", connection->run("INSERT INTO messages(id,session_id,run_id,ordinal,role,content_json,"
                                           "status,created_at) VALUES(?,'big',?,?,'user','{\"text\":\"x\"}',"
                                           "'complete',1)",
                                           run, run, r + 1));
      must("journal", agent::point::append_journal(store->paths.agent_dir, run, boost::json::value{{"k", r}}));
    }
    must_void("commit", tx.commit());
  }
  auto begin = Clock::now();
  must_void("remove", agent::point::remove_archived_session(*store, "big", 0));
  double const removal_tx = micros_from(begin);
  must_void("sweep", agent::point::sweep_deleted_files(*store));
  double const removal = micros_from(begin);
  std::printf("removal of a session of 500 runs        transaction %8.1f ms  with the file pass %8.1f ms\n",
              removal_tx / 1000, removal / 1000);

  {
    // 800 more runs, so that the rebuild goes over 1,000.
    auto connection = must("acquire", store->pool->acquire());
    auto tx = must("begin", platform::sqlite::Transaction::begin(*connection));
    for (int r = 0; r < 800; ++r) {
      std::string const run = "x" + std::to_string(r);
      must_void("run", connection->run("INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,"
                                       "cwd,status,cleanup_status,cleanup_updated_at,started_at) VALUES(?,?,'p',?,"
                                       "'d','/w','completed','cleaned',1,1)",
                                       run, "s" + std::to_string(r % 200), run));
    }
    must_void("commit", tx.commit());
  }
  begin = Clock::now();
  must_void("rebuild", agent::point::rebuild_search_index(*store));
  std::printf("rebuild over 1,000 runs (20,000 documents)  %8.1f ms\n", micros_from(begin) / 1000);

  store.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
