#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/host/common/routes.hpp"
#include "agent/host/daemon/transport_route.hpp"
#include "agent/host/common/workspaces_route.hpp"
#include "platform/crypto.hpp"
#include "unit/agent_point/support.hpp"

namespace agent::host {
namespace {

namespace net = platform::net;
namespace asio = boost::asio;
using namespace agent_point_test;

const std::string kTransportToken(40, 't');
constexpr std::string_view kTransportHost = "127.0.0.1:5123";
constexpr std::string_view kTransportEndpoint = "http://127.0.0.1:5123";

std::string transport_error_body(std::string_view code) { return R"({"error":{"code":")" + std::string(code) + R"("}})"; }

// ---------------------------------------------------------------------------
// The transport route's refusals, in their order.

struct UpgradeCase {
  std::string name;
  bool stopping = false;
  std::optional<std::string> authorization = "Bearer " + kTransportToken;
  bool with_key = true;
  std::vector<std::pair<std::string, std::string>> extra;
  unsigned status;
  //! Exact JSON body; empty for the library's own plain answers and the 101.
  std::string body;
};

void PrintTo(UpgradeCase const& c, std::ostream* os) { *os << c.name; }

class TransportUpgrade : public ::testing::TestWithParam<UpgradeCase> {};

TEST_P(TransportUpgrade, RefusesInOrder) {
  auto const& c = GetParam();
  auto state = std::make_shared<AgentHostState>();
  state->config.token = kTransportToken;
  state->listen_address = std::string(kTransportHost);
  state->endpoint = std::string(kTransportEndpoint);
  state->gate_state.stopping = c.stopping;
  HandlerTable handlers;
  handlers.emplace("handle_transport_http", transport_upgrade_handler(state));
  auto router = build_agent_router(state, handlers);

  net::Request request("GET", "/api/transport/http");
  request.headers().add("Host", std::string(kTransportHost));
  if (c.authorization) request.headers().add("Authorization", *c.authorization);
  request.headers().add("Connection", "Upgrade");
  request.headers().add("Upgrade", "websocket");
  request.headers().add("Sec-WebSocket-Version", "13");
  if (c.with_key) request.headers().add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  for (auto const& [name, value] : c.extra) request.headers().add(name, value);

  asio::io_context io;
  std::optional<net::Response> out;
  asio::co_spawn(io, router.dispatch(request), [&](std::exception_ptr error, net::Response response) {
    if (!error) out = std::move(response);
  });
  io.run();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status, c.status);
  if (c.status == 101) {
    EXPECT_TRUE(out->is_websocket());
  } else if (!c.body.empty()) {
    auto const* text = out->text_body();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(*text, c.body);
  } else {
    auto const* text = out->text_body();
    EXPECT_TRUE(text == nullptr || text->find("origin_not_allowed") == std::string::npos);
  }
}

using Extra = std::vector<std::pair<std::string, std::string>>;
const Extra kProtocol{{"Sec-WebSocket-Protocol", "ide-http-yamux-v1"}};
Extra with_protocol(Extra more) {
  Extra all = kProtocol;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransportUpgrade,
    ::testing::Values(
        UpgradeCase{"valid", false, "Bearer " + kTransportToken, true, kProtocol, 101, ""},
        UpgradeCase{"no_bearer", false, std::nullopt, true, kProtocol, 401, transport_error_body("unauthorized")},
        UpgradeCase{"wrong_bearer_before_origin", false, "Bearer " + std::string(40, 'x'), true,
                    with_protocol({{"Origin", "null"}}), 401, transport_error_body("unauthorized")},
        UpgradeCase{"origin_null", false, "Bearer " + kTransportToken, true, with_protocol({{"Origin", "null"}}), 403,
                    transport_error_body("origin_not_allowed")},
        UpgradeCase{"origin_empty", false, "Bearer " + kTransportToken, true, with_protocol({{"Origin", ""}}), 403,
                    transport_error_body("origin_not_allowed")},
        UpgradeCase{"origin_same_as_endpoint", false, "Bearer " + kTransportToken, true,
                    with_protocol({{"Origin", std::string(kTransportEndpoint)}}), 403, transport_error_body("origin_not_allowed")},
        UpgradeCase{"library_400_before_origin", false, "Bearer " + kTransportToken, false, with_protocol({{"Origin", "null"}}),
                    400, ""},
        UpgradeCase{"no_subprotocol", false, "Bearer " + kTransportToken, true, {}, 400,
                    transport_error_body("invalid_transport_protocol")},
        UpgradeCase{"subprotocol_list", false, "Bearer " + kTransportToken, true,
                    {{"Sec-WebSocket-Protocol", "ide-http-yamux-v1, x"}}, 400, transport_error_body("invalid_transport_protocol")},
        UpgradeCase{"subprotocol_other_case", false, "Bearer " + kTransportToken, true,
                    {{"Sec-WebSocket-Protocol", "IDE-HTTP-YAMUX-V1"}}, 400, transport_error_body("invalid_transport_protocol")},
        UpgradeCase{"second_line_ignored", false, "Bearer " + kTransportToken, true,
                    with_protocol({{"Sec-WebSocket-Protocol", "foo"}}), 101, ""},
        UpgradeCase{"only_second_line_right", false, "Bearer " + kTransportToken, true,
                    {{"Sec-WebSocket-Protocol", "foo"}, {"Sec-WebSocket-Protocol", "ide-http-yamux-v1"}}, 400,
                    transport_error_body("invalid_transport_protocol")},
        UpgradeCase{"stopping", true, "Bearer " + kTransportToken, true, kProtocol, 503, transport_error_body("host_stopping")},
        UpgradeCase{"stopping_after_origin", true, "Bearer " + kTransportToken, true, with_protocol({{"Origin", "null"}}), 403,
                    transport_error_body("origin_not_allowed")},
        UpgradeCase{"stopping_after_subprotocol", true, "Bearer " + kTransportToken, true, {}, 400,
                    transport_error_body("invalid_transport_protocol")},
        UpgradeCase{"stopping_after_bearer", true, std::nullopt, true, kProtocol, 401, transport_error_body("unauthorized")}),
    [](auto const& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The store side of the listing: labels and the relink.

class WorkspaceStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = agent::point::open_agent_store(request_for(dir_.path(), recorder_));
    ASSERT_TRUE(opened.has_value());
    store_ = std::move(*opened);
  }
  platform::sqlite::Database db() { return open_db(agent::point::AgentPaths::under(dir_.path()).database); }

  TempDir dir_;
  Recorder recorder_;
  std::shared_ptr<agent::point::PointStore> store_;
};

TEST_F(WorkspaceStore, LabelsAreInsertedThenRenamedNeverDeleted) {
  ASSERT_TRUE(upsert_workspace_labels(*store_, {{"p1", "A"}, {"p2", ""}}).has_value());
  ASSERT_TRUE(upsert_workspace_labels(*store_, {{"p2", "B"}}).has_value());
  ASSERT_TRUE(upsert_workspace_labels(*store_, {}).has_value());
  auto conn = db();
  EXPECT_EQ(value<std::string>(conn, "SELECT group_concat(id||'='||name,',') FROM (SELECT * FROM workspace_labels "
                                     "ORDER BY id)"),
            "p1=A,p2=B");
}

TEST_F(WorkspaceStore, LabelsAreAllOrNothing) {
  // A trigger that refuses one id makes the second pair fail: the first one
  // must not stay behind.
  {
    auto conn = db();
    exec(conn,
         "CREATE TRIGGER refuse_bad BEFORE INSERT ON workspace_labels WHEN NEW.id='bad' "
         "BEGIN SELECT RAISE(ABORT,'refused'); END");
  }
  EXPECT_FALSE(upsert_workspace_labels(*store_, {{"good", "G"}, {"bad", "X"}}).has_value());
  auto conn = db();
  EXPECT_EQ(value(conn, "SELECT count(*) FROM workspace_labels"), 0);
}

class Relink : public WorkspaceStore {
 protected:
  void seed() {
    auto conn = db();
    exec(conn, "PRAGMA foreign_keys=ON");
    insert_session(conn, "s1", "w1", 1);  // cwd '/w'
    insert_session(conn, "s2", "w2", 2);  // another workspace
    insert_session(conn, "s3", "w1", 3);
    exec(conn, "UPDATE sessions SET cwd='/new' WHERE id='s3'");
    exec(conn, "INSERT INTO provider_bindings VALUES('b1','s1','codex','n1','{}',1,'active',1,1)");
    exec(conn, "INSERT INTO provider_bindings VALUES('b2','s2','codex','n2','{}',1,'active',1,1)");
    insert_queued(conn, "q1", "s1", "queued", 1);
    insert_queued(conn, "q2", "s2", "queued", 2);
  }
};

TEST_F(Relink, MovesOnlyTheWorkspacesSessionsWithAnotherRoot) {
  seed();
  ASSERT_TRUE(relink_workspace_sessions(*store_, "w1", "/new", 777).has_value());
  auto conn = db();
  auto const digest = platform::crypto::sha256_hex("/new");
  EXPECT_EQ(value<std::string>(conn, "SELECT cwd||'|'||project_id||'|'||provider_revision||'|'||context_reason "
                                     "FROM sessions WHERE id='s1'"),
            "/new|" + digest + "|1|workspace_relinked");
  // Already on the root: untouched.
  EXPECT_EQ(value(conn, "SELECT provider_revision FROM sessions WHERE id='s3'"), 0);
  EXPECT_EQ(value(conn, "SELECT count(*) FROM sessions WHERE id='s3' AND context_reason IS NULL"), 1);
  EXPECT_EQ(value<std::string>(conn, "SELECT status||'@'||updated_at FROM provider_bindings WHERE id='b1'"),
            "superseded@777");
  EXPECT_EQ(value<std::string>(conn, "SELECT status||'@'||revision FROM queued_inputs WHERE id='q1'"), "paused@1");
  // Another workspace: untouched.
  EXPECT_EQ(value<std::string>(conn, "SELECT cwd FROM sessions WHERE id='s2'"), "/w");
  EXPECT_EQ(value<std::string>(conn, "SELECT status FROM provider_bindings WHERE id='b2'"), "active");
  EXPECT_EQ(value<std::string>(conn, "SELECT status FROM queued_inputs WHERE id='q2'"), "queued");
}

struct BusyCase {
  std::string status;
  std::string cleanup;
  bool busy;
};

class RelinkBusy : public Relink, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(RelinkBusy, ALiveRunRefusesAndChangesNothing) {
  auto const& c = GetParam();
  seed();
  {
    auto conn = db();
    insert_run(conn, "r1", "s1", "w1", c.status, c.cleanup);
  }
  auto relinked = relink_workspace_sessions(*store_, "w1", "/new", 5);
  auto conn = db();
  if (c.busy) {
    ASSERT_FALSE(relinked.has_value());
    EXPECT_EQ(relinked.error().code, kSessionBusyCode);
    EXPECT_EQ(value<std::string>(conn, "SELECT cwd FROM sessions WHERE id='s1'"), "/w");
    EXPECT_EQ(value<std::string>(conn, "SELECT status FROM provider_bindings WHERE id='b1'"), "active");
    EXPECT_EQ(value<std::string>(conn, "SELECT status FROM queued_inputs WHERE id='q1'"), "queued");
  } else {
    ASSERT_TRUE(relinked.has_value());
    EXPECT_EQ(value<std::string>(conn, "SELECT cwd FROM sessions WHERE id='s1'"), "/new");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RelinkBusy,
                         ::testing::Values(BusyCase{"running", "none", true}, BusyCase{"starting", "none", true},
                                           BusyCase{"awaiting_approval", "none", true},
                                           BusyCase{"stopping", "none", true}, BusyCase{"completed", "pending", true},
                                           BusyCase{"failed", "unknown", true},
                                           BusyCase{"completed", "cleaning", true},
                                           BusyCase{"completed", "none", false}));

TEST_F(Relink, NothingToMoveIgnoresALiveRun) {
  seed();
  {
    auto conn = db();
    exec(conn, "UPDATE sessions SET cwd='/new' WHERE workspace_id='w1'");
    insert_run(conn, "r1", "s1", "w1", "running", "none");
  }
  EXPECT_TRUE(relink_workspace_sessions(*store_, "w1", "/new", 5).has_value());
  auto conn = db();
  EXPECT_EQ(value<std::string>(conn, "SELECT status FROM provider_bindings WHERE id='b1'"), "active");
}

}  // namespace
}  // namespace agent::host
