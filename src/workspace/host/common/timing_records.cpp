#include "workspace/host/common/timing_records.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <utility>

#include "module_transport/main_bridge.hpp"
#include "platform/json.hpp"
#include "workspace/host/common/host_core.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;

json::value timing_record(std::string_view event, json::value fields, std::uint64_t pid) {
  json::object record;
  record["event"] = event;
  record["fields"] = std::move(fields);
  record["pid"] = pid;
  record["source"] = "Timing";
  return platform::json::sorted(std::move(record));
}

json::value debug_logs_body(json::value record) {
  json::array records;
  records.push_back(std::move(record));
  json::object params;
  params["records"] = std::move(records);
  json::object body;
  body["method"] = "debug.logs";
  body["params"] = std::move(params);
  return body;
}

namespace {

//! Gives the in-flight place back however the delivery ends.
struct InFlight {
  explicit InFlight(std::shared_ptr<TimingLog> l) : log(std::move(l)) { ++log->in_flight; }
  ~InFlight() { --log->in_flight; }
  InFlight(InFlight const&) = delete;
  InFlight& operator=(InFlight const&) = delete;
  std::shared_ptr<TimingLog> log;
};

// By value: the frame owns everything it uses.
asio::awaitable<void> deliver(std::shared_ptr<InFlight> place, std::shared_ptr<module_transport::MainBridge> bridge,
                              module_transport::MainRequest request) {
  // The answer and any failure are dropped; the bridge logs its own failures.
  auto answer = co_await bridge->request_json(std::move(request));
  (void)answer;
  place.reset();
}

}  // namespace

void record_timing_event(std::shared_ptr<TimingLog> const& log, std::string_view event, json::value fields) {
  if (!log || !log->executor || !log->bridge) return;
  if (log->in_flight >= log->max_in_flight) {
    ++log->dropped;
    return;
  }
  module_transport::MainRequest request;
  request.method = "POST";
  request.path = std::string(kCapabilitiesPath);
  request.body = debug_logs_body(timing_record(event, std::move(fields), log->pid));
  request.timeout = log->timeout;
  request.clock = log->clock;
  request.response_limit = kTimingAnswerLimit;
  auto place = std::make_shared<InFlight>(log);
  asio::co_spawn(log->executor, deliver(std::move(place), log->bridge, std::move(request)), asio::detached);
}

asio::awaitable<bool> send_log_batch(std::shared_ptr<module_transport::MainBridge> bridge, json::value body) {
  if (!bridge) co_return false;
  module_transport::MainRequest request;
  request.method = "POST";
  request.path = std::string(kCapabilitiesPath);
  request.body = std::move(body);
  request.response_limit = kLogBatchAnswerLimit;
  auto answer = co_await bridge->request_json(std::move(request));
  co_return answer && answer->status >= 200 && answer->status <= 299;
}

void record_timing_event(HostCore const& host, std::string_view event, json::value fields) {
  record_timing_event(host.timing, event, std::move(fields));
}

}  // namespace workspace::host
