// Fixture pieces of the run event tests: a store with one session and one
// run seeded, batch building from JSON texts, and the append child that the
// crash tests kill (kept here so that other crash tests can run it too).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/point/records/run_events.hpp"
#include "platform/json.hpp"
#include "support.hpp"

namespace agent_point_test {

inline constexpr char const* kSession = "11111111-1111-4111-8111-111111111111";
inline constexpr char const* kRun = "22222222-2222-4222-8222-222222222222";
inline constexpr char const* kOtherRun = "33333333-3333-4333-8333-333333333333";

inline boost::json::value json(std::string_view text) {
  auto parsed = platform::json::parse(text);
  if (!parsed) {
    ADD_FAILURE() << "test JSON does not parse: " << text;
    return nullptr;
  }
  return std::move(*parsed);
}

//! A batch from (sequence, JSON text) pairs.
inline std::vector<agent::point::BatchEvent> batch_of(std::vector<std::pair<std::int64_t, std::string>> const& items) {
  std::vector<agent::point::BatchEvent> out;
  for (auto const& [seq, text] : items) out.push_back({seq, json(text)});
  return out;
}

//! An adapter event around `data`.
inline std::string adapter(std::string const& data) {
  return R"({"type":"adapter","event":{"provider":"codex","run_id":"r","sequence":1,"data":)" + data + "}}";
}

//! Seeds one session and its run (status, last_seq, cleanup) on `db`.
inline void seed_run(platform::sqlite::Database& db, std::string const& run_id, std::string const& status,
                     std::int64_t last_seq, std::string const& cleanup = "cleaned",
                     std::string const& session = kSession, std::string const& project = "p1") {
  auto exists = db.query_value<std::int64_t>("SELECT count(*) FROM sessions WHERE id=?", session);
  ASSERT_TRUE(exists.has_value());
  if (*exists == 0) {
    auto done = db.run(
        "INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at) "
        "VALUES(?,?,'codex','A title','/w',(SELECT COALESCE(MAX(ordinal),0)+1 FROM sessions),1,1)",
        session, project);
    ASSERT_TRUE(done.has_value()) << done.error().details;
  }
  auto done = db.run(
      "INSERT INTO turns(id,session_id,ordinal,kind,created_at) VALUES(?,?,(SELECT COALESCE(MAX(ordinal),0)+1 FROM "
      "turns WHERE session_id=?),'user',1)",
      "turn-" + run_id, session, session);
  ASSERT_TRUE(done.has_value()) << done.error().details;
  done = db.run(
      "INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,cleanup_status,"
      "cleanup_updated_at,started_at,last_seq,turn_id,model) VALUES(?,?,?,?,'d','/w',?,?,1,1,?,?,'m')",
      run_id, session, project + "-" + run_id, "req-" + run_id, status, cleanup, last_seq, "turn-" + run_id);
  ASSERT_TRUE(done.has_value()) << done.error().details;
}

//! The crash tests' child: opens the store under `data_dir` without start-up
//! hooks, then appends one-event batches to `run_id` for ever, writing each
//! returned sequence number (8 bytes, native order) to `fd` after the append
//! has returned. Never returns: exits 3 when the open or an append fails.
[[noreturn]] inline void append_child_main(std::string const& data_dir, std::string const& run_id, int fd) {
  agent::point::OpenRequest request;
  request.data_dir = data_dir;
  request.project_dir = data_dir;
  auto store = agent::point::open_agent_store(std::move(request));
  if (!store) ::_exit(3);
  auto run = agent::point::read_run_record(**store, run_id);
  if (!run) ::_exit(3);
  std::int64_t seq = run->last_sequence;
  for (;;) {
    ++seq;
    std::vector<agent::point::BatchEvent> batch;
    batch.push_back({seq, json(adapter(R"({"type":"text_delta","text":"x)" + std::to_string(seq) + R"("})"))});
    auto appended = agent::point::append_run_event(**store, run_id, std::move(batch));
    if (!appended) ::_exit(3);
    if (::write(fd, &seq, sizeof seq) != static_cast<ssize_t>(sizeof seq)) ::_exit(3);
  }
}

}  // namespace agent_point_test
