// The production build's follower against a scripted runtime on the manual
// clock: every runtime call lands in a log, each method answers from its
// own list (taken in turn, the last one repeating), and the clock moves on
// whenever the follower waits on it.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "support/run_task.hpp"
#include "workspace/host/node/production_build.hpp"
#include "workspace/protocol/errors.hpp"

namespace workspace::host::production_build_test {

namespace asio = boost::asio;
namespace json = boost::json;

//! A scripted answer: JSON text, or "!code" for a failed call.
ApiValue scripted(std::string const& text) {
  if (text.starts_with("!")) {
    protocol::WorkspaceApiError error;
    error.status = 400;
    error.code = text.substr(1);
    return std::unexpected(std::move(error));
  }
  return json::parse(text);
}

std::string shown(core::OperationOutcome const& outcome) {
  if (!outcome) return outcome.error().code + " / " + outcome.error().message;
  return json::serialize(*outcome);
}

struct Follower {
  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::map<std::string, std::vector<std::string>> answers;
  std::map<std::string, std::size_t> taken;
  std::vector<std::string> log;
  std::vector<std::string> request_ids;
  bool current = true;
  core::CancellationToken token;
  //! Runs before the n-th status answer (1-based).
  std::map<std::size_t, std::function<void()>> on_status;

  ProductionBuildSteps steps() {
    ProductionBuildSteps out;
    out.clock = clock;
    out.runtime_current = [this]() -> asio::awaitable<bool> { co_return current; };
    out.call = [this](std::string method, json::value payload, std::string request_id,
                      std::chrono::seconds limit) -> asio::awaitable<ApiValue> {
      log.push_back(method + " " + json::serialize(payload) + " " + std::to_string(limit.count()));
      request_ids.push_back(request_id);
      auto const n = ++taken[method];
      if (method == "production.status") {
        if (auto hook = on_status.find(n); hook != on_status.end()) hook->second();
      }
      auto const& list = answers[method];
      if (list.empty()) co_return json::value(json::object{{"result", json::object()}});
      co_return scripted(list[std::min(n, list.size()) - 1]);
    };
    return out;
  }

  core::OperationOutcome run() {
    RuntimeMethodRequest start{"caller-request", "production.start", json::parse(R"([{"minify":false}])")};
    // The runtime is scripted: only the clock is ever waited on, so a follower
    // left waiting on nothing else has stuck.
    auto out = test_support::run_advancing(io, *clock, follow_production_build(steps(), std::move(start), token));
    EXPECT_TRUE(out.has_value()) << "the follower did not end";
    return out.value_or(core::outcomes::failed("not finished"));
  }

  std::size_t count(std::string const& method) const {
    auto found = taken.find(method);
    return found == taken.end() ? 0 : found->second;
  }
};

constexpr char const* kRunning = R"({"result":{"buildId":"b1","state":"running"}})";
constexpr char const* kStarted = R"({"result":{"buildId":"b1"}})";

TEST(ProductionBuild, FollowsABuildToItsStatusAndPollsEvery100Milliseconds) {
  Follower f;
  f.answers["production.start"] = {kStarted};
  f.answers["production.status"] = {kRunning, kRunning, R"({"result":{"buildId":"b1","state":"succeeded","size":1}})"};
  auto const begun = f.clock->now();
  EXPECT_EQ(shown(f.run()), R"({"buildId":"b1","state":"succeeded","size":1})");
  EXPECT_EQ(f.log, (std::vector<std::string>{R"(production.start [{"minify":false}] 30)",
                                             R"(production.status [{"buildId":"b1"}] 20)",
                                             R"(production.status [{"buildId":"b1"}] 20)",
                                             R"(production.status [{"buildId":"b1"}] 20)"}));
  // Two waits between three polls.
  EXPECT_EQ(f.clock->now() - begun, std::chrono::milliseconds(200));
  EXPECT_EQ(f.request_ids[0], "caller-request");
  EXPECT_NE(f.request_ids[1], f.request_ids[2]) << "each status call has a fresh request id";
  EXPECT_EQ(f.request_ids[1].size(), 36u);
}

TEST(ProductionBuild, OutcomesOfTheStartTheStatusAndTheCleanup) {
  struct Case {
    char const* name;
    std::string start;
    std::vector<std::string> status;
    std::vector<std::string> cancel;
    std::string outcome;
    std::size_t cancels;
  };
  std::vector<Case> const cases = {
      {"start answer without result", R"({"buildId":"b1"})", {R"({"buildId":"b1","state":"succeeded"})"}, {},
       R"({"buildId":"b1","state":"succeeded"})", 0},
      {"empty build id", R"({"result":{"buildId":""}})", {}, {}, "result_unknown / invalid_production_build_start", 0},
      {"error reply, no build id", R"({"error":"E_START"})", {}, {}, "result_unknown / invalid_production_build_start",
       0},
      {"start call failed", "!runtime_busy", {}, {}, "result_unknown / production_start_unknown: runtime_busy", 0},
      {"status of another build", kStarted, {R"({"result":{"buildId":"other","state":"running"}})"}, {},
       "operation_failed / invalid_production_build_status", 1},
      {"status without a text state", kStarted, {R"({"result":{"buildId":"b1","state":1}})"}, {},
       "operation_failed / invalid_production_build_status", 1},
      {"unknown state", kStarted, {R"({"result":{"buildId":"b1","state":"paused"}})"}, {},
       "operation_failed / invalid_production_build_status", 1},
      {"build failed with its error", kStarted, {R"({"result":{"buildId":"b1","state":"failed","error":"E_BUILD"}})"},
       {}, "operation_failed / E_BUILD", 1},
      {"build failed without error", kStarted, {R"({"result":{"buildId":"b1","state":"failed"}})"}, {},
       "operation_failed / production_build_failed", 1},
      {"status call failed", kStarted, {"!node_unavailable"}, {}, "operation_failed / node_unavailable", 1},
      {"failed build, cancel failed", kStarted, {R"({"result":{"buildId":"b1","state":"failed","error":"E"}})"},
       {"!runtime_busy"}, "result_unknown / production_cleanup_unconfirmed: runtime_busy", 1},
      {"failed build, cancel refused", kStarted, {R"({"result":{"buildId":"b1","state":"failed"}})"},
       {R"({"error":{"why":"busy"}})"}, R"(result_unknown / production_cleanup_unconfirmed: {"why":"busy"})", 1},
  };
  for (auto const& c : cases) {
    Follower f;
    f.answers["production.start"] = {c.start};
    f.answers["production.status"] = c.status;
    f.answers["production.cancel"] = c.cancel;
    EXPECT_EQ(shown(f.run()), c.outcome) << c.name;
    EXPECT_EQ(f.count("production.cancel"), c.cancels) << c.name;
    if (c.cancels > 0) {
      EXPECT_EQ(f.log.back(), R"(production.cancel [{"buildId":"b1"}] 120)") << c.name;
    }
  }
}

TEST(ProductionBuild, ACancelWhileRunningSucceedsOnlyWhenTheRuntimeConfirmsIt) {
  struct Case {
    std::vector<std::string> cancel;
    std::string outcome;
  };
  Case const cases[] = {
      {{R"({"result":{}})"}, R"({"cancelled":true})"},
      {{R"({"error":"busy"})"}, R"(result_unknown / production_cleanup_unconfirmed: "busy")"},
  };
  for (auto const& c : cases) {
    Follower f;
    f.answers["production.start"] = {kStarted};
    f.answers["production.status"] = {kRunning};
    f.answers["production.cancel"] = c.cancel;
    f.on_status[2] = [&] { f.token.cancel(); };
    EXPECT_EQ(shown(f.run()), c.outcome);
    EXPECT_EQ(f.count("production.status"), 2u) << "no poll after the cancel";
    EXPECT_EQ(f.count("production.cancel"), 1u);
  }
}

TEST(ProductionBuild, ABuildStillRunningAfter600SecondsIsCancelled) {
  Follower f;
  f.answers["production.start"] = {kStarted};
  f.answers["production.status"] = {kRunning};
  auto const begun = f.clock->now();
  EXPECT_EQ(shown(f.run()), "operation_failed / production_cancelled_or_timeout");
  EXPECT_EQ(f.count("production.cancel"), 1u);
  auto const waited = f.clock->now() - begun;
  EXPECT_GE(waited, std::chrono::seconds(600));
  EXPECT_LT(waited, std::chrono::milliseconds(600'100));
  EXPECT_EQ(f.count("production.status"), 6000u);
}

TEST(ProductionBuild, NothingIsSentForAReplacedRuntimeOrACancelBeforeTheStart) {
  Follower replaced;
  replaced.current = false;
  EXPECT_EQ(shown(replaced.run()), "operation_failed / runtime_identity_mismatch");
  EXPECT_TRUE(replaced.log.empty());
  Follower cancelled;
  cancelled.token.cancel();
  EXPECT_EQ(shown(cancelled.run()), R"({"cancelled":true})");
  EXPECT_TRUE(cancelled.log.empty());
}

}  // namespace workspace::host::production_build_test
