// The debug request table: a request id runs once, a repeat gets the first
// outcome or joins it, other arguments conflict, and both maps stay bounded.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "support/run_task.hpp"
#include "support/text.hpp"
#include "workspace/host/remote_debug/session/request_table.hpp"

namespace workspace::host::remote_debug {
namespace {

namespace json = boost::json;

RequestFingerprint print(char const* text) { return *debug_request_fingerprint(*platform::json::parse(text)); }

std::string hex(RequestFingerprint const& digest) {
  return platform::crypto::hex_encode(std::string_view(reinterpret_cast<char const*>(digest.data()), digest.size()));
}

Registration registered(DebugRequestTable& table, std::string const& id, char const* kind = "debug.reload",
                        char const* args = "[]") {
  auto out = table.lookup_or_register(id, kind, print(args));
  EXPECT_TRUE(out.has_value());
  return std::get<Registration>(*out);
}

TEST(DebugRequestFingerprint, KeySortedCompactText) {
  struct Case {
    char const* args;
    char const* digest;
  };
  Case const cases[] = {
      {R"(["lan"])", "364ee8d7acabcc83c10476fca4f7969f95e2bd24d6be39eb48628acf4ad4be3f"},
      {"[]", "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945"},
      {R"(["usb",{"deviceId":"aoa:1-2","platform":"usb"}])",
       "2430801feb8dd3ca0fa1f5c5d093f18ac8f0306fedbf9007a7caf171d8bd9cc0"},
      {R"([ "usb" , { "platform" : "usb", "deviceId" : "aoa:1-2" } ])",
       "2430801feb8dd3ca0fa1f5c5d093f18ac8f0306fedbf9007a7caf171d8bd9cc0"},
  };
  for (auto const& c : cases) EXPECT_EQ(hex(print(c.args)), c.digest) << c.args;
}

TEST(DebugRequestTable, RepeatsConflictsAndStoredErrors) {
  boost::asio::io_context io;
  DebugRequestTable table;
  auto first = registered(table, "q1", "debug.reload", "[]");
  EXPECT_EQ(first.sequence, 1u);
  // Running: the same request joins, another kind or other args conflict.
  auto join = table.lookup("q1", "debug.reload", print("[]"));
  ASSERT_TRUE(join.has_value());
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<RequestWaiter>>(*join));
  EXPECT_EQ(table.lookup("q1", "debug.close", print("[]")).error(), "DEBUG_REQUEST_ID_CONFLICT");
  EXPECT_EQ(table.lookup("q1", "debug.reload", print("[1]")).error(), "DEBUG_REQUEST_ID_CONFLICT");
  table.complete("q1", std::unexpected(std::string("REMOTE_DEBUG_CLOSED")));
  auto joined = test_support::run_on(io, join_request(std::get<std::shared_ptr<RequestWaiter>>(*join)));
  EXPECT_EQ(joined, DebugOutcome(std::unexpected(std::string("REMOTE_DEBUG_CLOSED"))));
  // Completed: a stored error comes back as that error.
  auto stored = table.lookup_or_register("q1", "debug.reload", print("[]"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(std::get<DebugOutcome>(*stored), DebugOutcome(std::unexpected(std::string("REMOTE_DEBUG_CLOSED"))));
  EXPECT_EQ(table.lookup("q1", "debug.getUsbStatus", print("[]")).error(), "DEBUG_REQUEST_ID_CONFLICT");
  EXPECT_EQ(table.running(), 0u);
}

TEST(DebugRequestTable, ADroppedRunningEntryAbortsItsJoiners) {
  boost::asio::io_context io;
  auto waiter = std::make_shared<RequestWaiter>();
  {
    WaiterPublisher publisher(waiter);
    EXPECT_EQ(waiter->publishers, 1u);
  }
  auto joined = test_support::run_on(io, join_request(waiter));
  EXPECT_EQ(joined, DebugOutcome(std::unexpected(std::string("DEBUG_REQUEST_ABORTED"))));
}

TEST(DebugRequestTable, ThirtyTwoRunAtOnce) {
  DebugRequestTable table;
  for (int i = 0; i < 32; ++i) registered(table, test_support::cat("r", std::to_string(i)));
  auto over = table.lookup_or_register("r32", "debug.reload", print("[]"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "DEBUG_REQUEST_LIMIT");
  EXPECT_EQ(table.running(), 32u);
  table.complete("r0", json::value(true));
  auto next = table.lookup_or_register("r32", "debug.reload", print("[]"));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(std::get<Registration>(*next).sequence, 33u);
}

TEST(DebugRequestTable, CompletedOutcomesAreForgottenOldestFirst) {
  DebugRequestTable table;
  registered(table, "q1");
  table.complete("q1", json::value("Closed"));
  for (int i = 0; i < 255; ++i) {
    registered(table, test_support::cat("n", std::to_string(i)));
    table.complete(test_support::cat("n", std::to_string(i)), json::value(i));
  }
  // 256 kept: q1 is still answered from the table.
  auto kept = table.lookup("q1", "debug.reload", print("[]"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(std::holds_alternative<DebugOutcome>(*kept));
  registered(table, "n255");
  table.complete("n255", json::value(255));
  EXPECT_EQ(table.completed(), 256u);
  auto gone = table.lookup_or_register("q1", "debug.reload", print("[]"));
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(std::holds_alternative<Registration>(*gone));
  // The untrimmed completion keeps its entry until the next ordinary one.
  table.complete_untrimmed("q1", std::unexpected(std::string("REMOTE_DEBUG_HOST_STOPPING")));
  EXPECT_EQ(table.completed(), 257u);
  registered(table, "n256");
  table.complete("n256", json::value(256));
  EXPECT_EQ(table.completed(), 256u);
}

}  // namespace
}  // namespace workspace::host::remote_debug
