#include "agent/host/daemon/dev_routes.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "agent/host/common/api_error.hpp"
#include "agent/host/common/handler_helpers.hpp"
#include "agent/host/sessions/history_routes.hpp"
#include "agent/host/common/routes.hpp"
#include "agent/point/history/history_views.hpp"
#include "agent/point/records/run_events.hpp"
#include "agent/point/records/runs.hpp"
#include "agent/point/records/session_settings.hpp"
#include "agent/point/records/sessions.hpp"
#include "platform/crypto.hpp"

namespace agent::host {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace net = platform::net;
using platform::Result;

namespace {

constexpr std::string_view kRecoveryTitle = "恢复测试会话";
//! The fixture's provider: the first of the provider table, all of which
//! are flagged available.
constexpr std::string_view kFixtureProvider = "codex";

//! A session of `provider` as POST /api/sessions makes it without a body.
Result<point::Session> create_dev_session(point::PointStore& store, AgentHostConfig const& config) {
  return point::create_project_session(store, std::string(kFixtureProvider), "", config.cwd, config.project_id);
}

// ---- POST /api/dev/recovery-sessions --------------------------------------------------

asio::awaitable<net::Response> recovery_session(RunServices services, net::Request&) {
  auto& state = *services.state;
  {
    auto guard = co_await state.gate_state.mutex.lock();
    auto const& gates = state.gate_state;
    if (gates.stopping || !gates.unfinished_runs.empty() || !gates.workspace_gates.empty()) {
      co_return api_error(409, "host_not_idle");
    }
  }
  auto store = state.store;
  if (!store) co_return api_error(500, kPointStorageError);
  std::function<Result<point::Session>()> job = [store, config = state.config]() -> Result<point::Session> {
    auto created = create_dev_session(*store, config);
    if (!created) return created;
    auto connection = store->pool->acquire();
    if (!connection) return platform::fail(std::move(connection.error()));
    if (auto flagged = (*connection)->run("UPDATE sessions SET recovery_test=1,title=? WHERE id=?", kRecoveryTitle,
                                          created->id);
        !flagged) {
      return platform::fail(std::move(flagged.error()));
    }
    return point::load_session_record(*store, created->id);
  };
  auto session = co_await services.pool->run(std::move(job));
  if (!session) {
    if (session.error().code == "session_capacity_reached") co_return api_error(409, "session_capacity_reached");
    co_return api_error(500, kPointStorageError);
  }
  co_return net::json_response(200, bj::value_from(*session));
}

// ---- POST /api/dev/history-fixture ----------------------------------------------------

struct FixtureTurn {
  std::string user;
  std::string assistant;
};

std::vector<FixtureTurn> fixture_turns() {
  std::string long_reply = "A 回复：登录入口已记录，emoji 🧭 用于高亮验证。\n";
  for (int i = 0; i < 2000; ++i) long_reply += "混合存储验证正文。";
  long_reply += "\n长正文末尾 NEEDLE_AT_END";
  return {
      {"A：登录验证，记住项目代号 ORBIT_42", std::move(long_reply)},
      {"B：请说明 adapter-search 接口", "B 回复：使用 SQLite FTS5；可以从本轮继续，之后的内容不应进入新上下文。"},
      {"C：这是未来消息 FUTURE_ONLY", "C 回复：这是旧路线的后续内容。"},
  };
}

bj::value adapter_event(bj::object data) {
  bj::object event;
  event["provider"] = kFixtureProvider;
  event["data"] = std::move(data);
  return bj::object{{"type", "adapter"}, {"event", std::move(event)}};
}

std::vector<bj::value> fixture_events(std::size_t turn, FixtureTurn const& texts) {
  std::vector<bj::value> events;
  events.push_back(bj::object{{"type", "starting"}, {"prompt", texts.user}});
  events.push_back(adapter_event({{"type", "message_snapshot"},
                                  {"native_message_id", "fixture-" + std::to_string(turn)},
                                  {"text", texts.assistant}}));
  if (turn == 0) {
    events.push_back(adapter_event({{"type", "reasoning"},
                                    {"phase", "snapshot"},
                                    {"native_item_id", "r"},
                                    {"part", "summary"},
                                    {"text", "测试用公开思考摘要（非真实模型输出）"}}));
    events.push_back(adapter_event(
        {{"type", "tool_started"}, {"native_item_id", "t"}, {"command", "fixture-tool"}, {"kind", "command"}}));
    events.push_back(adapter_event({{"type", "tool_completed"},
                                    {"native_item_id", "t"},
                                    {"status", "completed"},
                                    {"output", "本地测试工具详情；没有执行任何命令。"},
                                    {"exit_code", 0}}));
  }
  events.push_back(bj::object{{"type", "finished"}, {"status", "completed"}, {"cleanup_confirmed", true},
                              {"error", nullptr}});
  return events;
}

//! The session with its three turns recorded; "missing_recorded_event" when
//! an append recorded nothing.
Result<point::Session> record_fixture(point::PointStore& store, AgentHostConfig const& config) {
  auto session = create_dev_session(store, config);
  if (!session) return session;
  auto const turns = fixture_turns();
  for (std::size_t n = 0; n < turns.size(); ++n) {
    point::NewRun run;
    run.run_id = platform::crypto::uuid_v4();
    run.session_id = session->id;
    run.request_id = platform::crypto::uuid_v4();
    run.prompt = turns[n].user;
    if (auto created = point::create_run(store, run); !created) return platform::fail(std::move(created.error()));
    std::int64_t sequence = 0;
    for (auto& event : fixture_events(n, turns[n])) {
      std::vector<point::BatchEvent> batch;
      batch.push_back(point::BatchEvent{++sequence, std::move(event)});
      auto recorded = point::append_run_event(store, run.run_id, std::move(batch));
      if (!recorded) return platform::fail(std::move(recorded.error()));
      if (recorded->empty()) return platform::fail("missing_recorded_event", 500, {});
    }
  }
  return session;
}

//! The id of the last entry of the turn list of the active branch.
Result<std::string> last_turn_id(point::PointStore& store, std::string const& session_id) {
  auto listed = point::list_turns(store, session_id, std::nullopt);
  if (!listed) return platform::fail(std::move(listed.error()));
  auto const* object = listed->if_object();
  auto const* turns = object == nullptr ? nullptr : object->if_contains("turns");
  if (turns == nullptr || !turns->is_array() || turns->get_array().empty()) {
    return platform::fail(std::string(kPointStorageError), 500, {});
  }
  auto const* last = turns->get_array().back().if_object();
  auto const* id = last == nullptr ? nullptr : last->if_contains("id");
  if (id == nullptr || !id->is_string()) return platform::fail(std::string(kPointStorageError), 500, {});
  return std::string(id->get_string());
}

asio::awaitable<net::Response> history_fixture(RunServices services, net::Request&) {
  auto& state = *services.state;
  {
    auto guard = co_await state.gate_state.mutex.lock();
    auto const& gates = state.gate_state;
    if (gates.stopping || !gates.unfinished_runs.empty() || !gates.blocked_scopes.empty()) {
      co_return api_error(409, "host_not_idle");
    }
  }
  auto store = state.store;
  if (!store) co_return api_error(500, kPointStorageError);
  std::function<Result<point::Session>()> record = [store, config = state.config] {
    return record_fixture(*store, config);
  };
  auto session = co_await services.pool->run(std::move(record));
  if (!session) co_return api_error(500, kPointStorageError);
  std::function<Result<std::string>()> last = [store, id = session->id] { return last_turn_id(*store, id); };
  auto turn = co_await services.pool->run(std::move(last));
  if (!turn) co_return api_error(500, kPointStorageError);
  std::function<Result<point::Session>()> fork = [store, session = *session, turn = *turn] {
    return point::fork_branch(*store, session.id, session.active_branch_id, turn, session.provider_revision);
  };
  auto forked = co_await services.pool->run(std::move(fork));
  if (!forked) co_return into_response(history_error_to_api_error(forked.error()));
  co_return net::json_response(
      200, bj::value(bj::object{{"session_id", session->id}, {"synthetic", true}, {"model_called", false}}));
}

}  // namespace

net::Handler dev_recovery_sessions_handler(RunServices services) {
  return [services = std::move(services)](net::Request& request) { return recovery_session(services, request); };
}

net::Handler dev_history_fixture_handler(RunServices services) {
  return [services = std::move(services)](net::Request& request) { return history_fixture(services, request); };
}

}  // namespace agent::host
