// The start-up recovery through a real open: a run it cannot read is left as
// it is and named on the notice line; the others are closed; the delivery
// states follow the prepared-or-unknown rule.
#include <gtest/gtest.h>

#include "agent/point/repairs.hpp"
#include "platform/crypto.hpp"
#include "run_store_support.hpp"

namespace {

using namespace agent_point_test;

TEST(PointRecovery, AnUnreadableRunIsSkippedWithANoticeAndTheRestAreClosed) {
  TempDir dir;
  Recorder recorder;
  std::string const readable = platform::crypto::uuid_v4();
  std::string const unreadable = platform::crypto::uuid_v4();
  {
    auto store = agent::point::open_agent_store(request_for(dir.path(), recorder));
    ASSERT_TRUE(store.has_value());
    auto d = open_db((*store)->paths.database);
    seed_run(d, readable, "stopping", 2, "pending", "s-a");
    seed_run(d, unreadable, "awaiting_approval", 0, "cleaned", "s-b");
    exec(d, "UPDATE runs SET error_json='not json' WHERE id='" + unreadable + "';"
            "INSERT INTO messages(id,session_id,run_id,ordinal,role,content_json,status,created_at) VALUES"
            "('u1','s-a','" + readable + "',1,'user','{}','completed',1),"
            "('u2','s-b','" + unreadable + "',1,'user','{}','completed',1);"
            "INSERT INTO run_inputs(run_id,user_message_id,policy_version,prepared_input_json,input_digest,"
            "delivery_state) VALUES('" + readable + "','u1','v','{}','d','prepared'),"
            "('" + unreadable + "','u2','v','{}','d','sent');"
            "INSERT INTO recovery_attempts(run_id,reason,status,source_event_id,before_ordinal,delivery_state,"
            "created_at,updated_at) VALUES('" + readable + "','r','prepared',1,1,'sent',1,1);");
  }
  auto request = request_for(dir.path(), recorder);
  request.hooks = agent::point::startup_hooks();
  auto store = agent::point::open_agent_store(std::move(request));
  ASSERT_TRUE(store.has_value()) << store.error().code << " " << store.error().details;
  auto d = open_db((*store)->paths.database);

  EXPECT_EQ(value<std::string>(d, "SELECT status||'/'||cleanup_status||'/'||last_seq FROM runs WHERE id='" + readable + "'"),
            "interrupted/unknown/3");
  EXPECT_EQ(value<std::string>(d, "SELECT delivery_state FROM run_inputs WHERE run_id='" + readable + "'"), "prepared");
  EXPECT_EQ(value<std::string>(d, "SELECT delivery_state FROM recovery_attempts WHERE run_id='" + readable + "'"),
            "unknown");
  EXPECT_EQ((*store)->change_channel.current().event_id,
            value(d, "SELECT event_id FROM events WHERE run_id='" + readable + "'"));

  EXPECT_EQ(value<std::string>(d, "SELECT status||'/'||last_seq FROM runs WHERE id='" + unreadable + "'"),
            "awaiting_approval/0");
  EXPECT_EQ(value<std::string>(d, "SELECT delivery_state FROM run_inputs WHERE run_id='" + unreadable + "'"), "sent");
  EXPECT_EQ(value(d, "SELECT count(*) FROM events WHERE run_id='" + unreadable + "'"), 0);
  bool named = false;
  for (auto const& line : *recorder.lines) {
    if (line.starts_with("agent_run_recovery_skipped: " + unreadable + ": ")) named = true;
  }
  EXPECT_TRUE(named) << "no skip line for " << unreadable;
}

}  // namespace
