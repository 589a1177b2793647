#include "agent/point/history/history_search.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <map>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "agent/point/content/content_store.hpp"
#include "agent/point/store/text.hpp"
#include "platform/json.hpp"
#include "platform/sqlite/statement.hpp"
#include "platform/sqlite/transaction.hpp"
#include "platform/startup.hpp"
#include "platform/utf8.hpp"

namespace agent::point {

using platform::fail;
using platform::Result;
namespace sql = platform::sqlite;
namespace bj = boost::json;

namespace {

std::unexpected<platform::Error> search_refusal(std::string_view code, unsigned status) {
  return fail(std::string(code), status, {});
}

//! Byte offsets of every character of `text`, and the end.
std::vector<std::size_t> character_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  starts.reserve(text.size() + 1);
  for (std::size_t at = 0; at < text.size();) {
    starts.push_back(at);
    at += platform::decode_utf8(text, at).length;
  }
  starts.push_back(text.size());
  return starts;
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) at += platform::decode_utf8(text, at).length;
  return count;
}

struct SearchRow {
  std::int64_t id = 0;
  std::string session_id;
  std::optional<std::string> message_id;
  std::optional<std::string> turn_id;
  std::string role;
  std::string revision;
  std::string preview;
  std::string title;
  std::optional<std::string> active_branch_id;
  std::optional<std::string> content_json;
};

std::optional<std::string> search_optional_text(sql::Statement const& statement, int index) {
  if (statement.column_type(index) != sql::ColumnType::text) return std::nullopt;
  return std::string(statement.column_text(index));
}

bool oversized(bj::value const& content) {
  if (!content.is_object()) return false;
  auto const* size = content.as_object().if_contains("size_bytes");
  if (size == nullptr) return false;
  if (size->is_uint64()) return size->get_uint64() > kSearchLargeContent;
  if (size->is_int64()) return size->get_int64() > static_cast<std::int64_t>(kSearchLargeContent);
  return false;
}

bool all_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

//! The case-insensitive match of an already lowered needle.
std::optional<SearchMatch> match_lowered(std::string_view text, std::string_view wanted) {
  if (wanted.empty()) return SearchMatch{0, 0};
  if (all_ascii(text)) {
    // One byte per character: the lowered text's offsets are the text's.
    std::string lowered(text);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    auto const at = lowered.find(wanted);
    if (at == std::string::npos) return std::nullopt;
    return SearchMatch{at, at + wanted.size()};
  }
  auto const lowered = platform::utf8_lower_mapped(text);
  auto const at = lowered.text.find(wanted);
  if (at == std::string::npos || at + wanted.size() > lowered.source.size()) return std::nullopt;
  return SearchMatch{lowered.source[at], static_cast<std::size_t>(lowered.source[at + wanted.size() - 1]) + 1};
}

std::optional<SearchMatch> match_exact(std::string_view text, std::string_view needle) {
  if (needle.empty()) return SearchMatch{0, 0};
  auto const at = text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t const start = character_count(text.substr(0, at));
  return SearchMatch{start, start + character_count(needle)};
}

}  // namespace

std::optional<SearchMatch> find_search_match(std::string_view text, std::string_view needle, bool case_sensitive) {
  if (needle.empty()) return SearchMatch{0, 0};
  // A stray continuation byte would match inside a character of the text.
  if (!platform::startup::is_valid_utf8(needle)) return std::nullopt;
  if (case_sensitive) return match_exact(text, needle);
  return match_lowered(text, platform::utf8_lower_text(needle));
}

Result<bj::value> search_history(PointStore& store, HistorySearch const& query) {
  // Validation before anything is locked. Offsets count characters, which a
  // query that is not UTF-8 does not have.
  if (!platform::startup::is_valid_utf8(query.q)) return search_refusal(search_codes::kInvalidSearch, 400);
  // No text holds a NUL (the index refuses a phrase with one): pasted bytes,
  // not a search.
  if (query.q.find('\0') != std::string::npos) return search_refusal(search_codes::kInvalidSearch, 400);
  std::string const text(trim_unicode_space(query.q));
  std::size_t const text_scalars = character_count(text);
  if (text_scalars > kSearchTextScalars) return search_refusal(search_codes::kInvalidSearch, 400);
  std::string const scope = query.scope.value_or("conversation");
  if (scope != "conversation" && scope != "workspace" && scope != "global" && scope != "unbound") {
    return search_refusal(search_codes::kInvalidSearch, 400);
  }
  if (query.branch_scope && *query.branch_scope != "current" && *query.branch_scope != "all") {
    return search_refusal(search_codes::kInvalidSearch, 400);
  }
  bool const all_branches = query.branch_scope && *query.branch_scope == "all";

  // Content files stay in place until every document is read.
  std::shared_lock reading(store.lifecycle_lock);
  if (scope == "workspace" && (!query.project_id || query.project_id->empty())) {
    return search_refusal(search_codes::kWorkspaceRequired, 400);
  }

  std::vector<SearchRow> rows;
  std::map<std::string, std::pair<std::string, std::int64_t>, std::less<>> turn_branches;
  std::int64_t revision = 0;
  {
    auto connection = store.pool->acquire();
    if (!connection) return fail(std::move(connection.error()));
    sql::Database& db = **connection;
    auto tx = sql::Transaction::begin(db);
    if (!tx) return fail(std::move(tx.error()));

    if (scope == "conversation") {
      if (!query.session_id) return search_refusal(search_codes::kSessionRequired, 400);
      auto head = db.query_optional("SELECT active_branch_id FROM sessions WHERE id=?", *query.session_id);
      if (!head) return fail(std::move(head.error()));
      if (!*head) return search_refusal("session_not_found", 404);
      std::optional<std::string> branch = query.branch_id;
      if (!branch) {
        if (auto const* active = std::get_if<std::string>(&(**head)[0])) branch = *active;
      }
      auto exists = db.query_value<bool>("SELECT EXISTS(SELECT 1 FROM branches WHERE id=? AND session_id=?)",
                                         branch, *query.session_id);
      if (!exists) return fail(std::move(exists.error()));
      if (!*exists) return search_refusal("branch_not_found", 404);
    }

    auto current = db.query_value<std::int64_t>("SELECT value FROM history_state WHERE key='index_revision'");
    if (!current) return fail(std::move(current.error()));
    revision = *current;
    if (query.index_revision && *query.index_revision != revision) {
      return search_refusal(search_codes::kSearchChanged, 409);
    }

    // Fixed fragments; every value is bound.
    std::vector<sql::Value> values;
    std::string statement_text =
        "SELECT d.*,s.title,s.active_branch_id,m.content_json,m.ordinal FROM search_documents d JOIN sessions s ON "
        "s.id=d.session_id LEFT JOIN messages m ON m.id=d.message_id WHERE d.id>? AND s.lifecycle='active'";
    values.emplace_back(std::max<std::int64_t>(query.after, 0));
    if (text_scalars >= 3) {
      std::string phrase = "\"";
      for (char c : text) {
        phrase += c;
        if (c == '"') phrase += '"';
      }
      phrase += '"';
      statement_text += " AND d.id IN (SELECT rowid FROM history_fts WHERE history_fts MATCH ?)";
      values.emplace_back(std::move(phrase));
    }
    if (scope == "conversation") {
      statement_text += " AND s.id=?";
      values.emplace_back(*query.session_id);
    } else if (scope == "workspace") {
      statement_text += " AND s.workspace_id=?";
      values.emplace_back(*query.project_id);
    } else if (scope == "unbound") {
      statement_text += " AND s.scope='unbound' AND s.workspace_id IS NULL";
    }
    if (text.empty()) {
      statement_text += " AND d.role='title'";
    } else if (query.only_user) {
      statement_text += " AND d.role='user'";
    } else if (!query.tools) {
      statement_text += " AND d.role IN ('user','assistant','title')";
    }
    auto const preferred = [&]() -> sql::Value {
      if (query.branch_id) return *query.branch_id;
      return nullptr;
    };
    if (!all_branches) {
      statement_text +=
          " AND (d.turn_id IS NULL OR EXISTS(SELECT 1 FROM branch_turns bt WHERE bt.turn_id=d.turn_id AND bt.branch_id=";
      if (scope == "conversation") {
        statement_text += "COALESCE(?,s.active_branch_id)";
        values.push_back(preferred());
      } else {
        statement_text += "s.active_branch_id";
      }
      statement_text += "))";
    }
    statement_text += " ORDER BY d.id LIMIT " + std::to_string(kSearchFetchRows);

    auto statement = db.prepare(statement_text);
    if (!statement) return fail(std::move(statement.error()));
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (auto bound = statement->bind(static_cast<int>(i + 1), values[i]); !bound) {
        return fail(std::move(bound.error()));
      }
    }
    std::map<std::string, int, std::less<>> columns;
    for (int i = 0; i < statement->column_count(); ++i) columns.emplace(statement->column_name(i), i);
    auto index = [&](std::string_view name) { return columns.find(name)->second; };
    for (;;) {
      auto stepped = statement->step();
      if (!stepped) return fail(std::move(stepped.error()));
      if (*stepped == sql::Step::done) break;
      SearchRow row;
      row.id = statement->column_int64(index("id"));
      row.session_id = search_optional_text(*statement, index("session_id")).value_or("");
      row.message_id = search_optional_text(*statement, index("message_id"));
      row.turn_id = search_optional_text(*statement, index("turn_id"));
      row.role = search_optional_text(*statement, index("role")).value_or("");
      row.revision = search_optional_text(*statement, index("revision")).value_or("");
      row.preview = search_optional_text(*statement, index("preview")).value_or("");
      row.title = search_optional_text(*statement, index("title")).value_or("");
      row.active_branch_id = search_optional_text(*statement, index("active_branch_id"));
      row.content_json = search_optional_text(*statement, index("content_json"));
      rows.push_back(std::move(row));
    }

    std::vector<std::string> turns;
    for (auto const& row : rows) {
      if (row.turn_id) turns.push_back(*row.turn_id);
    }
    std::sort(turns.begin(), turns.end());
    turns.erase(std::unique(turns.begin(), turns.end()), turns.end());
    if (!turns.empty()) {
      std::string resolve =
          "SELECT turn_id,branch_id,position FROM (SELECT bt.turn_id,bt.branch_id,bt.position,ROW_NUMBER() "
          "OVER(PARTITION BY bt.turn_id ORDER BY bt.branch_id=COALESCE(?,s.active_branch_id) DESC,bt.branch_id) AS "
          "rank FROM branch_turns bt JOIN turns t ON t.id=bt.turn_id JOIN sessions s ON s.id=t.session_id WHERE "
          "bt.turn_id IN (";
      for (std::size_t i = 0; i < turns.size(); ++i) resolve += i == 0 ? "?" : ",?";
      resolve += ")) WHERE rank=1 ORDER BY turn_id";
      auto resolving = db.prepare(resolve);
      if (!resolving) return fail(std::move(resolving.error()));
      if (auto bound = resolving->bind(1, preferred()); !bound) return fail(std::move(bound.error()));
      for (std::size_t i = 0; i < turns.size(); ++i) {
        if (auto bound = resolving->bind(static_cast<int>(i + 2), turns[i]); !bound) {
          return fail(std::move(bound.error()));
        }
      }
      for (;;) {
        auto stepped = resolving->step();
        if (!stepped) return fail(std::move(stepped.error()));
        if (*stepped == sql::Step::done) break;
        turn_branches[std::string(resolving->column_text(0))] = {std::string(resolving->column_text(1)),
                                                                 resolving->column_int64(2)};
      }
    }
    if (auto committed = tx->commit(); !committed) return fail(std::move(committed.error()));
  }

  std::string const lowered_text = platform::utf8_lower_text(text);
  bj::array results;
  std::int64_t scanned = 0;
  std::int64_t omitted = 0;
  std::uint64_t bytes = 0;
  std::optional<std::int64_t> cursor;
  bool stopped = false;
  for (auto const& row : rows) {
    if (scanned == kSearchScanRows || results.size() == kSearchResults || bytes > kSearchScanBytes) {
      stopped = true;
      break;
    }
    ++scanned;
    cursor = row.id;

    std::string document;
    if (row.role == "title") {
      document = row.title;
    } else if (row.role == "tool") {
      document = row.preview;
    } else {
      bj::value content = nullptr;
      if (row.content_json) {
        auto parsed = platform::json::parse(*row.content_json);
        if (!parsed) return fail(platform::json::to_error(parsed.error()));
        content = std::move(*parsed);
      }
      if (oversized(content)) {
        ++omitted;
        continue;
      }
      auto resolved = resolve_content_ref(store.paths.agent_dir, std::move(content));
      if (!resolved) return fail(std::move(resolved.error()));
      if (resolved->is_object()) {
        if (auto const* member = resolved->as_object().if_contains("text"); member != nullptr && member->is_string()) {
          document = std::string(member->get_string());
        }
      }
    }
    bytes += document.size();

    auto match = text.empty()            ? std::optional<SearchMatch>(SearchMatch{0, 0})
                 : query.case_sensitive ? match_exact(document, text)
                                        : match_lowered(document, lowered_text);
    if (!match) continue;

    auto const starts = character_starts(document);
    std::size_t const count = starts.size() - 1;
    auto slice = [&](std::size_t from, std::size_t to) {
      return document.substr(starts[from], starts[to] - starts[from]);
    };
    std::size_t const s = match->start > kSnippetBefore ? match->start - kSnippetBefore : 0;
    std::size_t const e = std::min(count, match->end + kSnippetAfter);

    bj::object result;
    auto const found = row.turn_id ? turn_branches.find(*row.turn_id) : turn_branches.end();
    if (found != turn_branches.end()) {
      result["branch_id"] = found->second.first;
    } else {
      result["branch_id"] = row.active_branch_id ? bj::value(bj::string(*row.active_branch_id)) : bj::value(nullptr);
    }
    result["content_start"] = match->start;
    result["match_end"] = match->end - s;
    result["match_start"] = match->start - s;
    result["message_id"] = row.message_id ? bj::value(bj::string(*row.message_id)) : bj::value(nullptr);
    result["position"] = found != turn_branches.end() ? bj::value(found->second.second) : bj::value(nullptr);
    result["preview"] = slice(0, std::min<std::size_t>(count, 160));
    result["revision"] = row.revision;
    result["role"] = row.role;
    result["session_id"] = row.session_id;
    result["session_title"] = row.title;
    result["snippet"] = slice(s, e);
    result["turn_id"] = row.turn_id ? bj::value(bj::string(*row.turn_id)) : bj::value(nullptr);
    results.push_back(std::move(result));
  }

  bj::object out;
  out["count_kind"] = text.empty() ? "conversations" : "matching_messages";
  out["engine"] = text_scalars >= 3 ? "fts5_trigram" : "bounded_substring";
  out["index_revision"] = revision;
  out["index_state"] = "ready";
  out["next_cursor"] = stopped && cursor ? bj::value(*cursor) : bj::value(nullptr);
  out["omitted_large_blocks"] = omitted;
  out["partial"] = stopped || omitted > 0;
  out["results"] = std::move(results);
  out["scanned"] = scanned;
  return bj::value(std::move(out));
}

}  // namespace agent::point
