#include "agent/host/sessions/history_route.hpp"

#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "agent/host/common/handler_helpers.hpp"
#include "agent/host/common/routes.hpp"
#include "agent/point/records/sessions.hpp"
#include "platform/json.hpp"

namespace agent::host {

namespace net = platform::net;
namespace asio = boost::asio;
using platform::Result;

Result<HistoryQuery> tag_invoke(net::query_tag<HistoryQuery>, net::QueryReader& reader) {
  HistoryQuery query;
  reader.optional("before", query.before);
  return reader.finish(std::move(query));
}

namespace {

asio::awaitable<net::Response> session_history(std::shared_ptr<AgentHostState const> state,
                                               platform::BlockingPool* pool,
                                               std::shared_ptr<point::MessageSummary const> summary,
                                               net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  auto query = net::query<HistoryQuery>(request);
  if (!query) co_return net::rejection(query.error());
  auto store = state->store;
  if (!store) co_return api_error(500, "point_storage_error");
  std::int64_t const before = query->before.value_or(std::numeric_limits<std::int64_t>::max());
  std::function<Result<boost::json::value>()> job = [store, id = std::move(id), before, summary]() {
    return point::read_session_history(*store, id, *summary, before);
  };
  auto page = co_await pool->run(std::move(job));
  if (!page) {
    if (page.error().code == point::session_codes::kSessionNotFound) {
      co_return api_error(404, point::session_codes::kSessionNotFound);
    }
    co_return point_storage_error_response(page.error(), "session_history", state->notice);
  }
  co_return net::sorted_json_response(200, *page);
}

}  // namespace

net::Handler session_history_handler(std::shared_ptr<AgentHostState const> state, platform::BlockingPool& pool,
                                     point::MessageSummary summary) {
  auto shared = std::make_shared<point::MessageSummary const>(std::move(summary));
  return [state = std::move(state), pool = &pool, shared](net::Request& request) {
    return session_history(state, pool, shared, request);
  };
}

}  // namespace agent::host
