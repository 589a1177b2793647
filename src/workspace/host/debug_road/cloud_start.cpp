#include "workspace/host/debug_road/cloud_start.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/race.hpp"
#include "workspace/host/common/timing_records.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/clients/clients_host.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/debug_road/debug_host.hpp"
#include "workspace/host/debug_road/debug_commands.hpp"
#include "workspace/host/debug_road/debug_start.hpp"
#include "workspace/host/debug_road/package_requests.hpp"
#include "workspace/host/debug_road/package_watch_start.hpp"
#include "workspace/host/debug_road/prepared_package.hpp"
#include "workspace/host/debug_road/remote_debug_shutdown.hpp"
#include "workspace/host/debug_road/view_notices.hpp"
#include "workspace/host/remote_debug/transports/mqtt_transport.hpp"
#include "workspace/host/remote_debug/packages/packages.hpp"
#include "workspace/host/remote_debug/transports/pairing.hpp"
#include "workspace/host/remote_debug/runtime/runtime.hpp"
#include "workspace/host/remote_debug/session/step_failure.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace rd = remote_debug;

namespace cloud_start_detail {

struct Start {
  std::shared_ptr<HostState> host;
  protocol::RuntimeIdentity identity;
  std::shared_ptr<rd::RuntimeRecord> record;
  std::uint64_t start_token = 0;
  std::stop_source cancel;

  bool cancelled() const {
    return cancel.stop_requested() || record->revoked || part_of<DebugHost>(*host).remote_debug.stopping;
  }
  //! The token holds and the record's generation is still this start's.
  bool current() const { return !cancelled() && record->start_counter == start_token; }
  void set_phase(std::string_view phase) const {
    if (record->start_counter == start_token) record->stage = std::string(phase);
  }
};

//! The connected link with its two tasks, or the code that ended the wait.
struct Connected {
  rd::MqttTransport transport;
  rd::MqttTopics topics;
};

asio::awaitable<void> wait_reply(std::shared_ptr<rd::ReplyReceiver<rd::SendOutcome>> reply) {
  auto waiting = reply->wait();
  (void)co_await std::move(waiting);
}

//! The link's tasks and the wait for the first subscription, which has no limit of its own: the poller retries an
//! unreachable broker until the start is cancelled.
asio::awaitable<std::expected<Connected, std::string>> connect_link(Start const& start,
                                                                    rd::CloudDebugConfig config) {
  auto executor = co_await asio::this_coro::executor;
  auto connection = rd::build_mqtt_connection(config);
  if (!connection) co_return std::unexpected(connection.error());
  std::stop_source connect;
  std::stop_callback const chained(start.cancel.get_token(), [connect]() mutable { connect.request_stop(); });
  Connected out;
  out.topics = connection->topics;
  auto shared = std::make_shared<rd::MqttLinkShared>();
  shared->clock = part_of<DebugHost>(*start.host).remote_debug.clock;
  shared->recorder = remote_debug_core::TimingRecorder::new_enabled();
  std::stop_callback const link_chained(connect.get_token(), [cancel = shared->cancel]() mutable {
    cancel.request_stop();
  });
  out.transport.shared = shared;
  auto [notify, reply] = rd::make_reply<rd::SendOutcome>();
  auto waiter = std::make_shared<rd::ReplyReceiver<rd::SendOutcome>>(std::move(reply));
  rd::MqttClientFactory factory = [executor](rd::MqttConnectionOptions const& options) {
    return rd::make_broker_client(executor, options);
  };
  out.transport.poller_task = platform::TaskHandle<void>::spawn(
      executor, rd::run_poller(shared, std::move(factory), connection->options, connection->topics.ide,
                               std::move(notify)));
  out.transport.publish_task =
      platform::TaskHandle<void>::spawn(executor, rd::run_publish_loop(shared, connection->topics.app));
  auto answered = wait_reply(waiter);
  auto stopped = rd::wait_stopped(connect.get_token());
  (void)co_await platform::race(std::move(answered), std::move(stopped));
  std::optional<std::string> failure;
  if (connect.stop_requested()) {
    failure = std::string(kDebugCancelled);
  } else if (!waiter->settled() || !waiter->value()) {
    failure = std::string(rd::kMqttConnectionClosed);
  } else if (*waiter->value()) {
    failure = **waiter->value();
  }
  if (failure) {
    // Both tasks end before the start answers.
    shared->cancel.request_stop();
    (void)co_await out.transport.poller_task.join();
    (void)co_await out.transport.publish_task.join();
    co_return std::unexpected(std::move(*failure));
  }
  co_return std::move(out);
}

}  // namespace cloud_start_detail

rd::LogBatchSender log_batch_sender(std::shared_ptr<HostState> const& host) {
  std::weak_ptr<HostState> weak = host;
  return [weak](json::value body) -> asio::awaitable<bool> {
    auto held = weak.lock();
    if (!held) co_return false;
    auto sending = send_log_batch(part_of<HostCore>(*held).main_bridge, std::move(body));
    co_return co_await std::move(sending);
  };
}

asio::awaitable<rd::DebugOutcome> start_cloud_debug_session(std::shared_ptr<HostState> host,
                                                            protocol::RuntimeIdentity identity,
                                                            std::shared_ptr<rd::RuntimeRecord> record,
                                                            std::uint64_t start_token, std::stop_source cancel) {
  using namespace cloud_start_detail;
  Start const start{host, identity, record, start_token, cancel};
  // 1.
  auto loaded = co_await load_remote_debug_project(host, identity);
  if (!loaded) co_return std::unexpected(loaded.error());
  auto panel = co_await ensure_panel_device(host, *loaded);
  if (!panel) co_return std::unexpected(panel.error());
  auto project = std::make_shared<rd::DebugProjectRecord const>(std::move(*loaded));
  // 2.
  if (start.cancelled()) co_return rd::fail_with(kDebugCancelled);
  // 3. The token is a secret of the session: it stays out of every log.
  // The cloud knows the mini-program by the project file's validated id.
  auto const project_id = rd::validated_project_id(*project);
  auto token_answer = co_await call_main_capability(host, identity, "debug.cloudRequest",
                                                    json::value(rd::cloud_token_request(project_id)));
  if (!token_answer) co_return std::unexpected(token_answer.error());
  auto token = rd::read_cloud_token_answer(*token_answer);
  *token_answer = nullptr;
  if (!token) co_return std::unexpected(token.error());
  auto endpoint_answer = co_await call_main_capability(host, identity, "debug.mqttEndpoint", json::object{});
  if (!endpoint_answer) co_return std::unexpected(endpoint_answer.error());
  auto endpoint = rd::read_mqtt_endpoint_answer(*endpoint_answer);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  // 4.
  if (start.cancelled()) co_return rd::fail_with(kDebugCancelled);
  // 5. The lease's token is a child of the start's.
  auto registration = std::make_shared<rd::RuntimeRegistration>();
  std::stop_callback const child(cancel.get_token(), [lease_token = registration->token]() mutable {
    lease_token.request_stop();
  });
  auto lease = co_await prepare_resource_directory(host, std::string(), project, "mqtt", registration->token);
  if (!lease) co_return std::unexpected(lease.error());
  registration->lease = std::move(*lease);
  // A start that is no longer current lets its lease go.
  auto abandon = [&registration] {
    registration->token.request_stop();
    return rd::fail_with(kDebugCancelled);
  };
  // 6.
  if (!start.current()) co_return abandon();
  if (record->runtime_handle && record->runtime_handle != registration) record->runtime_handle->token.request_stop();
  record->runtime_handle = registration;
  // 7-8.
  start.set_phase("Uploading");
  if (!start.current()) co_return abandon();
  // 9.
  auto package = co_await prepare_debug_package(host, registration->lease, "zh");
  if (!package) co_return std::unexpected(package.error());
  // 10.
  if (!start.current()) co_return abandon();
  start.set_phase("StartServer");
  if (!start.current()) co_return abandon();
  // 11.
  auto const link = rd::cloud_pairing_link(*endpoint, token->debug_token);
  auto image = rd::render_pairing_qr(link);
  if (!image) co_return std::unexpected(image.error());
  json::object pairing;
  pairing["qrCode"] = link;
  pairing["qrcodeBase64"] = *image;
  // 12.
  rd::CloudDebugConfig config{*endpoint, token->debug_token, project_id, token->uid};
  auto connecting = connect_link(start, std::move(config));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(connected.error());
  // 12.7: the runtime over the link's queue, with its log sink.
  auto executor = co_await asio::this_coro::executor;
  auto [outbound, outbound_receiver] = rd::TransportQueue::make();
  auto sink = rd::make_log_sink("mqtt", part_of<DebugHost>(*host).remote_debug.clock);
  rd::SessionRuntimeOptions options;
  options.transport = "mqtt";
  if (auto const heartbeat = part_of<DebugHost>(*host).remote_debug_timings.heartbeat) {
    options.heartbeat_ms = static_cast<std::uint64_t>(heartbeat->count());
  }
  options.project_id = identity.project_id;
  options.miniapp_id = project_id;
  if (auto const* name = project->project_info.if_contains("projectName"); name && name->is_string()) {
    options.project_name = std::string(name->get_string());
  }
  options.widget_targets = project->is_widget;
  options.clock = part_of<DebugHost>(*host).remote_debug.clock;
  options.lease = registration->lease;
  options.host_requests = package_request_body(host);
  options.default_transport = outbound;
  options.pairing = pairing;
  options.session_trace = platform::crypto::uuid_v4();
  options.log_channel = sink->records;
  options.log_dropped = sink->dropped;
  options.notify_views = make_view_notifier(part_of<ClientsHost>(host), identity, executor);
  options.control_hooks = runtime_control_hooks(host, project, registration->lease);
  // Long app messages are handled there, off the state thread.
  options.blocking_pool = part_of<HostCore>(*host).blocking_pool;
  auto session = rd::spawn_session_runtime(executor, std::move(options));
  session->selection = json::value(pairing);
  rd::start_log_forwarder(*sink, executor, log_batch_sender(host), session->token.get_token());
  // 12.8: the bridge, the only one that talks to the actor.
  session->second_task = platform::TaskHandle<void>::spawn(
      executor, rd::run_mqtt_bridge(std::move(connected->transport), std::move(outbound_receiver),
                                    rd::SessionInboxSender(session->inbox), session->token.get_token()));
  // 12.9: the package watch and its auto-update.
  start_session_package_watch(host, executor, session, registration->lease);
  // 13.
  if (start.current()) {
    record->session = session;
    record->stage = "QRcode";
    // 14.
    json::object answer;
    answer["qrCode"] = link;
    answer["qrcodeBase64"] = std::move(*image);
    answer["status"] = "QRcode";
    answer["type"] = "mqtt";
    co_return json::value(std::move(answer));
  }
  // 16.
  registration->token.request_stop();
  auto discarded = co_await discard_start_candidate(record, session, part_of<DebugHost>(*host).remote_debug_timings);
  if (discarded) co_return std::unexpected(*discarded);
  co_return rd::fail_with(kDebugCancelled);
}

}  // namespace workspace::host
