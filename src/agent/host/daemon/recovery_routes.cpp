#include "agent/host/daemon/recovery_routes.hpp"

#include <boost/json/object.hpp>

#include <functional>
#include <string>
#include <utility>

#include "agent/host/common/routes.hpp"
#include "agent/point/records/run_context.hpp"
#include "platform/error.hpp"
#include "platform/net/extract.hpp"

namespace agent::host {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace net = platform::net;

namespace {

asio::awaitable<net::Response> simulate_missing(std::shared_ptr<AgentHostState> state, platform::BlockingPool* pool,
                                                net::Request& request) {
  // The body checks the developer flag itself, whatever the router holds.
  if (!state->config.dev_ui) co_return api_error(404, "not_found");
  {
    auto guard = co_await state->gate_state.mutex.lock();
    auto const& gates = state->gate_state;
    if (gates.stopping || !gates.unconfirmed_cleanups.empty() || gates.hold_count != 0) {
      co_return api_error(409, "host_not_idle");
    }
  }
  std::string id(request.path_param("id").value_or(""));
  std::function<platform::Result<bool>()> simulate = [store = state->store, id] {
    return point::simulate_missing_native_session(*store, id);
  };
  auto simulated = co_await pool->run(std::move(simulate));
  // What failed is dropped: the session is simply not one this route serves.
  if (!simulated || !*simulated) co_return api_error(409, "dedicated_test_with_native_binding_required");
  bj::object answer;
  answer["native_files_untouched"] = true;
  answer["simulated"] = true;
  co_return net::sorted_json_response(200, bj::value(std::move(answer)));
}

}  // namespace

net::Handler simulate_missing_handler(std::shared_ptr<AgentHostState> state, platform::BlockingPool& pool) {
  return [state = std::move(state), pool = &pool](net::Request& request) { return simulate_missing(state, pool, request); };
}

}  // namespace agent::host
