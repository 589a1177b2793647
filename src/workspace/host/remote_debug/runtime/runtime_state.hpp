// The session actor's own state and steps (runtime.hpp is the interface
// for everyone else). Split over runtime.cpp (loop, tick, link, stop,
// control calls), runtime_relay.cpp (DevTools front ends) and
// runtime_app.cpp (app frames, engine outputs, effects, outgoing frames).
// Tests reach the steps through this header.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/task.hpp"
#include "remote_debug_core/cipher.hpp"
#include "remote_debug_core/fragments.hpp"
#include "remote_debug_core/legacy_session.hpp"
#include "remote_debug_core/secure_link_setup.hpp"
#include "remote_debug_core/secure_session.hpp"
#include "remote_debug_core/timing_recorder.hpp"
#include "workspace/host/remote_debug/transports/accessory_resource_server.hpp"
#include "workspace/host/remote_debug/session/raw_log.hpp"
#include "workspace/host/remote_debug/runtime/runtime.hpp"

namespace workspace::host::remote_debug {

namespace rdc = remote_debug_core;

//! One thing the actor must do because of the protocol state.
struct SessionEffect {
  enum class Kind {
    send_frame,
    engine_output,
    opened_message,
    usb_close,
    mqtt_close,
    device_information,
    app_authenticated,
    protocol_error,
  };
  Kind kind = Kind::send_frame;
  //! The frame, the close text, or the error code.
  std::string text;
  std::shared_ptr<TransportTrace> trace;
  rdc::SecureAction action;
  rdc::CdpJson value;
};
using Effects = std::vector<SessionEffect>;

struct FrontendEntry {
  TransportQueueSender outbound;
  bool relay20 = false;
  std::deque<std::string> backlog;
  //! The socket's own signal: kept while the entry lives.
  std::stop_source handle;
  std::optional<std::string> diagnostic_id;
};

struct RecordedRequest {
  std::string method;
  std::uint64_t received_at = 0;
};

//! A call sent to the app that waits for its answer.
struct PendingCall {
  std::string method;
  //! The engine session it was sent in.
  std::uint64_t engine_session = 0;
  ReplySender<ControlAnswer> plain;
  ReplySender<RpcAnswer> rpc;
  std::optional<FenceTicket> ticket;
  std::uint64_t deadline = 0;
  //! The version probe of a link's "Client.GetDeviceInfo".
  bool version_probe = false;
  //! The secure engine's request id of an automation request.
  std::string direct_request_id;
  //! Registered but not sent yet (a relaunch waiting for its package
  //! release): ending it releases its ticket, since the app never saw it.
  bool unsent = false;
  //! A relaunch's own number, which its package release reports with: a
  //! report acts only on the entry of its own reload.
  std::uint64_t relaunch_serial = 0;
  //! Fires when the entry ends (it is dropped, not moved): the reload's
  //! package release then stops, and nothing reports for it.
  platform::StopSender release_stop;
  //! An app command's number with the engine once handed to it (0 before):
  //! only the engine's outcome carrying it ends the entry. An entry whose
  //! caller leaves first stays, without a caller, until that outcome.
  std::uint64_t engine_command = 0;
};

enum class PackageSlot { none, requested, served };

//! A resource request of the app waiting for the accessory resource server,
//! with the session's identity as it was when the request arrived.
struct PendingResourceRequest {
  rdc::CdpJson message;
  std::optional<boost::json::object> identity;
};

//! A long text of a 2.0 link for the blocking pool: a LAN frame still to
//! reassemble, or a whole message.
struct LongAppText {
  std::string text;
  bool reassemble = false;
};

//! An app frame whose long text waits for the blocking pool, with what the
//! rest of its intake needs.
struct LongAppIntake {
  //! The frame (its text moved out): its byte permits go back at the end.
  AppFrame frame;
  std::size_t bytes = 0;
  rdc::TimingRecorder::Clock::time_point started;
  LongAppText work;
};

//! Removes and gives the pending host request stored under `wire_id`.
template <class Table>
std::optional<typename Table::mapped_type> take_pending_request(Table& table, typename Table::key_type const& wire_id) {
  auto node = table.extract(wire_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

//! The CdpJson value as a JSON value; none for text JSON cannot read back.
std::optional<boost::json::value> json_of_cdp(rdc::CdpJson const& value);

//! Moves the items of `more` to the end of `effects`.
void append_outbound_items(Effects& effects, Effects more);

//! The "runtime.input.dequeue" sample of a frame the actor takes from its
//! inbox: how long it waited, its size and where it came from.
void record_input_dequeue(rdc::TimingRecorder const& timing, std::string_view direction, std::size_t bytes,
                          SteadyTime enqueued_at, rdc::TimingIds const& ids);

class SessionRuntime {
 public:
  SessionRuntime(std::shared_ptr<DebugSession> session, SessionRuntimeOptions options);

  //! The actor's body.
  boost::asio::awaitable<void> run();

  // ---- time, status, log (runtime.cpp) ----
  std::uint64_t now_ms() const;
  void publish(std::function<void(PublishedStatus&)> const& change);
  void publish_phase(std::string phase);
  void log(std::string_view event, boost::json::object fields);
  void notify(std::string_view name, boost::json::array args);
  PublishedStatus const& status() const { return session_->status->value; }
  std::string log_label() const;
  bool lan() const { return options_.transport == "lan"; }
  bool mqtt() const { return options_.transport == "mqtt"; }

  // ---- commands (runtime.cpp) ----
  void handle(SessionCommand command);
  void on_connect(std::uint64_t attempt);
  void on_attach(AppLinkAttach attach);
  void on_disconnect(TransportDisconnected const& command);
  void on_detach(std::uint64_t link_id);
  void on_reconnecting(std::uint64_t generation);
  //! Ends any package delivery: the slot is free again and a waiting hot
  //! reload gets `code`.
  void reset_package_delivery(std::string_view code);
  void on_close_requested(std::string const& reason);
  void on_control_call(ControlCall call);
  void on_runtime_query(RuntimeQuery query);
  void on_control_request(ControlRequest request);
  void on_relaunch(RelaunchRequest request);
  void tick();
  void stop_sequence();
  void end_of_turn();
  void append_event(rdc::CdpJson identity, rdc::CdpJson const& event);
  boost::json::value status_answer() const;
  void answer_pending(std::uint64_t id, bool ok, rdc::CdpJson const& value, std::uint64_t engine_session);
  void collect_engine_answers();
  //! Ends the in-flight entry of the command `outcome` ends, if it still
  //! waits: its ticket settles by the outcome, its caller (if any) is
  //! answered. `engine_replaced`: the outcome is the close of an engine a new
  //! link replaced.
  void settle_app_command(rdc::CommandOutcome const& outcome, bool engine_replaced);
  void sweep_pending_calls();
  void fail_pending_engine_callers(std::string_view code);

  // ---- front ends (runtime_relay.cpp) ----
  void on_frontend_attach(AttachFrontend attach);
  void on_frontend_frame(FrontendMessage frame);
  void on_frontend_closed(DetachFrontend const& closed);
  //! `written`, when not empty, is the message's text already written
  //! (long ones are written on the pool); `message` then gives its id and
  //! error only.
  void deliver(std::uint64_t frontend_id, rdc::CdpJson const& message, std::string written = {});
  void close_frontend(std::uint64_t frontend_id, std::string_view reason, bool log_close);
  void close_all_frontends(std::string_view reason);
  void drain_backlogs();
  void forget_frontend(std::uint64_t frontend_id);
  //! Removes a front end's entry and stops its socket; false when unknown.
  bool drop_frontend_entry(std::uint64_t frontend_id);
  Effects attach_frontend_to_engine(std::uint64_t frontend_id);
  Effects detach_frontend_from_engine(std::uint64_t frontend_id);

  // ---- app side (runtime_app.cpp) ----
  //! Steps 1-4 of the intake; a long text of a 2.0 link is left in
  //! `long_intake_` for `finish_long_app_intake`, which the loop runs before
  //! its next command.
  void on_app_frame(AppFrame frame);
  //! Steps 5-9 of the intake: timing, permits, the link's protocol and the
  //! effects.
  void finish_app_frame(AppFrame frame, std::size_t bytes, rdc::TimingRecorder::Clock::time_point started,
                        Effects effects);
  //! Reassembles, reads and hands the engine the long text on the blocking
  //! pool, the engine and the reassembler lent to the job, and waits for it
  //! to its end; then the rest of the intake.
  boost::asio::awaitable<void> finish_long_app_intake();
  //! A 2.0 engine, and a pool to take long texts to.
  bool pools_long_messages() const;
  //! Generation 0 and 1 frames: `text` may be moved into `long_text`.
  Effects read_lan_frame(std::string& text, std::optional<LongAppText>& long_text);
  //! The log record of an app message that was refused unread; no effects.
  Effects app_message_refused(std::string_view code, std::size_t bytes);
  Effects on_app_message(rdc::CdpJson const& message);
  Effects on_protocol3_hello();
  //! A new secure engine with the session's heartbeat and its timing hook.
  remote_debug_core::SecureSession new_secure_engine();
  Effects open_sealed(std::string_view text);
  Effects on_transport_connected();
  Effects on_transport_disconnected();
  Effects reset_engine();
  Effects close_session_protocol();
  Effects encode_engine_outputs(std::vector<rdc::SecureAction> outputs, bool mqtt_close_wanted = false);
  //! One message for the app as the items that carry it: sealed on a 3.0
  //! link, framed for the transport, each frame one send item sharing the
  //! timing span's trace; or one error item.
  Effects encode_app_message(rdc::CdpJson message);
  Effects apply_secure_outcomes(std::vector<rdc::SetupOutcome> outcomes);
  std::expected<std::vector<std::string>, std::string> frame_for_app(std::string text);
  //! The open timing span of the request a message to the app answers or
  //! carries ("rpc:<id>", "request:<request_id>"), taken out.
  std::optional<rdc::TimingIds> timing_span_of(rdc::CdpJson const& message) const;
  //! With a span: the "cdp.codec.encode" sample and the trace the pieces
  //! share under the next packet number.
  std::shared_ptr<TransportTrace> codec_trace(std::vector<std::string> const& pieces,
                                              std::optional<rdc::TimingIds> const& span);
  void apply_effects(Effects effects);
  void apply_effect(SessionEffect effect, Effects& follow);
  //! Sends a text on the attached app link or the default transport; false
  //! when it failed (the session is then cancelled) and true when it went
  //! out or was dropped for want of a link.
  bool send_to_app(std::string text, std::shared_ptr<TransportTrace> trace = nullptr);
  void on_session_state(std::string const& phase);
  void on_app_ready(rdc::CdpJson const& hello);
  //! Hands the app's device information to the link task's channel; a
  //! full or closed channel ends the session.
  void on_device_information(rdc::CdpJson const& info);
  //! A chunk of an accessory resource stream as the sealed request
  //! "Client.AccessoryResourceChunk", or the protocol error that ends the
  //! session.
  Effects resource_chunk_effects(ResourceChunk const& chunk);
  //! The iOS HTTP forward reports where it listens.
  void on_usb_http_forward_ready(UsbHttpForwardReady ready);
  void protocol_error(std::string const& code);
  void start_host_request(rdc::SecureAction const& action);
  void on_host_request_complete(HostRequestComplete complete);
  void complete_host_request(HostRequestComplete complete);
  void protocol_version_change();
  //! Sends a request to the app through the engine; its id.
  std::expected<std::uint64_t, std::string> dispatch_engine_request(std::string_view method, rdc::CdpJson params);
  std::uint64_t engine_session() const;
  bool engine_is_secure() const { return secure_.has_value(); }
  rdc::RelayPort legacy_port();

  // ---- accessory resources (runtime_accessory.cpp) ----
  //! Keeps a resource request for `serve_resource_requests`.
  void queue_resource_request(rdc::CdpJson message);
  //! Hands each waiting resource request to the server (started on the
  //! first one), one at a time, and answers a failure to the app; closes
  //! the server once the link it served is gone.
  boost::asio::awaitable<void> serve_resource_requests();
  //! Ends the server's streams and waits for them; the next resource
  //! request starts a new server.
  boost::asio::awaitable<void> release_accessory_streams();
  //! The error answer of a failed resource request, and its log record.
  void answer_resource_failure(rdc::CdpJson const& message, std::string const& code);
  //! The origin an Android or HarmonyOS app serves its resources under, from
  //! its hello; none for any other session. False when the app's hello
  //! names none on a link that needs one.
  bool take_accessory_origin(boost::json::value const& hello, std::string_view platform);
  //! The session's current instance identity, read under the provider's lock.
  std::optional<boost::json::object> current_accessory_identity() const;

  // ---- state ----
  std::shared_ptr<DebugSession> session_;
  SessionRuntimeOptions options_;
  std::shared_ptr<platform::Clock> clock_;
  boost::asio::any_io_executor executor_;
  platform::Clock::time_point start_instant_{};
  std::uint64_t start_ms_ = 0;
  SessionInboxSender own_sender_;
  std::mt19937_64 random_;
  rdc::TimingRecorder timing_;
  std::optional<RawCaptureWriter> raw_;
  void capture(std::string_view direction, rdc::CdpJson const& frame);
  void capture_value(std::string_view direction, boost::json::value const& frame);

  // Protocol state: exactly one engine.
  std::optional<rdc::LegacySession> legacy_;
  std::optional<rdc::SecureSession> secure_;
  rdc::SecureLinkSetup setup_;
  rdc::SendCounter counter_;
  bool channel_present_ = false;
  bool sealed_frame_accepted_ = false;
  rdc::FragmentReassembler reassembler_{rdc::kSessionFragmentMessageBytes, rdc::kSessionFragmentPending};
  //! The frame whose long text goes to the pool next.
  std::optional<LongAppIntake> long_intake_;
  bool transport_connected_ = false;
  bool paired_ = false;
  std::uint8_t generation_ = 0;
  //! The generation the log label was last set for.
  std::optional<std::uint8_t> labelled_generation_;
  std::uint64_t auth_deadline_ = 0;
  std::uint64_t host_fragment_counter_ = 0;
  std::uint64_t links_seen_ = 0;

  // Link.
  std::optional<std::uint64_t> connection_;
  //! The generation the last reconnecting carried, until a link connects or
  //! the session shows "Disconnected".
  std::optional<std::uint64_t> reconnecting_;
  std::optional<std::pair<std::uint64_t, TransportQueueSender>> app_link_;
  bool connected_ = false;
  bool device_info_requested_ = false;
  bool ping_outstanding_ = false;
  std::uint64_t last_ping_ = 0;
  std::uint64_t last_pong_ = 0;
  bool send_dropped_logged_ = false;
  std::optional<boost::json::value> hello_;
  //! Made at a protocol-3 hello; package requests are served from it.
  std::shared_ptr<SecurePackageProvider> package_provider_;
  //! The same, as the accessory resource server reads it: shared so that a
  //! stream task that outlives the actor never reads a freed runtime.
  std::shared_ptr<std::shared_ptr<SecurePackageProvider>> provider_slot_ =
      std::make_shared<std::shared_ptr<SecurePackageProvider>>();
  //! Where the accessory app serves resources (from its hello).
  std::optional<std::string> accessory_origin_;
  std::shared_ptr<AccessoryResourceServer> accessory_server_;
  std::deque<PendingResourceRequest> resource_requests_;

  // Front ends.
  std::map<std::uint64_t, FrontendEntry> frontends_;
  std::map<std::pair<std::uint64_t, std::string>, RecordedRequest> requests_;

  // Pending work.
  std::map<std::uint64_t, PendingCall> pending_calls_;
  std::map<std::int64_t, PendingCall> pending_direct_;
  std::int64_t next_direct_id_ = 0;
  std::map<std::string, PendingCall> in_flight_;
  //! The last number given to a reload's relaunch.
  std::uint64_t relaunch_serial_ = 0;
  //! The last number an app command was handed to the engine with.
  std::uint64_t engine_commands_ = 0;
  //! Outcomes of an engine that a new one replaced (its close ends every
  //! command it held), for the entries of those commands.
  std::vector<rdc::CommandOutcome> ended_engine_outcomes_;
  PackageSlot package_slot_ = PackageSlot::none;
  std::optional<ReplySender<ControlAnswer>> hot_reload_caller_;
  //! When a hot reload stops waiting for its page.
  std::optional<std::uint64_t> hot_reload_deadline_;
  std::vector<platform::TaskHandle<void>> tasks_;
  std::stop_source task_token_;

  std::optional<std::uint64_t> stop_deadline_;
  //! The close notification queued on the cloud publisher, until its
  //! acknowledgement or the stop deadline.
  std::shared_ptr<TransportSendAck> mqtt_close_;
  //! Logs the pending cloud close's outcome and publishes "Closed".
  void finish_mqtt_close(std::string_view outcome);
  bool stopped_ = false;
  bool cancel_after_effects_ = false;
};

}  // namespace workspace::host::remote_debug
