// The session's status object from the actor's two answers, its link record
// and its package state.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/run_task.hpp"
#include "workspace/host/remote_debug/runtime/runtime.hpp"

namespace {

namespace json = boost::json;
namespace rd = workspace::host::remote_debug;

std::shared_ptr<rd::DebugSession> snapshot_session(std::string transport) {
  auto session = std::make_shared<rd::DebugSession>();
  session->status = std::make_shared<rd::PublishedStatusCell>();
  session->status->value.transport = std::move(transport);
  session->status->value.connection_generation = "gen-1";
  return session;
}

json::value const pairing_object = json::parse(
    R"({"deviceId":"","expiresAt":5,"pairingId":"p-1","platform":"","qrCode":"q","state":"waiting","transport":"lan"})");

TEST(StatusSnapshot, MembersFromTheAnswersTheLinkAndThePackage) {
  struct Row {
    char const* name;
    char const* transport;
    char const* status;
    std::optional<json::value> secure;
    std::optional<json::value> device;
    bool with_pairing;
    char const* package_stage;
    //! Members checked, as compact JSON of each.
    std::vector<std::pair<char const*, char const*>> expect;
    std::vector<char const*> absent;
  };
  std::vector<Row> const rows = {
      {"no selection, no pairing", "lan", R"({"connected":false,"handshake":false})", json::value(false),
       std::nullopt, false, "idle",
       {{"kind", R"("lan")"}, {"device", "null"}, {"transportReady", "false"}, {"secure", "false"}},
       {"pairing"}},
      {"usb with handshake", "usb", R"({"connected":true,"handshake":true,"miniappSelected":false})",
       json::value(true), json::parse(R"({"platform":"usb","deviceId":"d"})"), true, "idle",
       {{"transportConnected", "true"},
        {"transportReady", "true"},
        {"secure", "true"},
        {"package", R"({"stage":"idle"})"},
        {"pairing",
         R"({"deviceId":"","expiresAt":5,"pairingId":"p-1","platform":"","state":"authenticated","transport":"lan"})"}},
       {}},
      {"lan with handshake", "lan", R"({"connected":true,"handshake":true})", json::value(true), std::nullopt, true,
       "idle",
       {{"pairing",
         R"({"deviceId":"","expiresAt":5,"pairingId":"p-1","phase":"authenticating","platform":"","state":"authenticated","transport":"lan"})"}},
       {}},
      {"lan waiting", "lan", R"({"connected":false,"handshake":false})", json::value(true), std::nullopt, true, "idle",
       {{"pairing",
         R"({"deviceId":"","expiresAt":5,"pairingId":"p-1","phase":"awaiting-app","platform":"","state":"waiting","transport":"lan"})"}},
       {}},
      {"idle and selected is installed", "usb", R"({"handshake":true,"miniappSelected":true})", json::value(true),
       std::nullopt, false, "idle", {{"package", R"({"stage":"installed"})"}}, {}},
      {"failed stays failed", "usb", R"({"handshake":true,"miniappSelected":true})", json::value(true), std::nullopt,
       false, "failed", {{"package", R"({"error":"E","stage":"failed"})"}}, {}},
      {"ios device speaks http", "usb", R"({})", std::nullopt, json::parse(R"({"platform":"ios","deviceId":"d"})"),
       false, "idle",
       {{"packageCapabilities",
         R"({"clearOverride":false,"functional":true,"incremental":false,"language":"http","mainArchive":true})"},
        {"transportConnected", "false"},
        {"secure", "false"}},
       {}},
      {"iOS in another case does not", "usb", R"({})", json::value("true"),
       json::parse(R"({"platform":"iOS","deviceId":"d"})"), false, "idle",
       {{"packageCapabilities",
         R"({"clearOverride":false,"functional":true,"incremental":false,"language":"none","mainArchive":true})"},
        {"secure", "false"}},
       {}},
      {"protocol 2: not ready, secure as the link says", "lan",
       R"({"connected":true,"generation":2,"handshake":false,"miniappId":"m","miniappSelected":false,"sessions":[],"targets":{}})",
       json::value(true), std::nullopt, false, "idle",
       {{"transportReady", "false"}, {"secure", "true"}, {"miniappId", R"("m")"}, {"connectionGeneration", R"("gen-1")"}},
       {}},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    auto session = snapshot_session(row.transport);
    session->project.device = row.device;
    if (row.with_pairing) session->project.pairing = pairing_object;
    rd::set_package_stage(*session, row.package_stage,
                          std::string_view(row.package_stage) == "failed" ? std::optional<std::string_view>("E")
                                                                         : std::nullopt);
    auto const out =
        rd::assemble_status_snapshot(*session, json::parse(row.status).as_object(), row.secure);
    for (auto const& [key, expected] : row.expect) {
      ASSERT_TRUE(out.contains(key)) << key;
      EXPECT_EQ(json::serialize(out.at(key)), expected) << key;
    }
    for (auto const* key : row.absent) EXPECT_FALSE(out.contains(key)) << key;
    EXPECT_EQ(out.at("stopped"), false);
    // Keys in ascending byte order.
    std::string previous;
    for (auto const& member : out) {
      EXPECT_LT(previous, std::string(member.key()));
      previous = member.key();
    }
  }
}

TEST(StatusSnapshot, AClosingSessionAnswersClosed) {
  boost::asio::io_context io;
  auto session = snapshot_session("lan");
  session->closing = true;
  auto const out = test_support::run_on(io, rd::status_snapshot(session));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "REMOTE_DEBUG_CLOSED");
  auto const stopped = rd::assemble_status_snapshot(*session, json::object(), std::nullopt);
  EXPECT_EQ(stopped.at("stopped"), true) << "the closing flag counts as stopped";
}

}  // namespace
