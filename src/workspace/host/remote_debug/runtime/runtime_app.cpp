// The session actor's app side: frames from the app's link (the LAN intake
// that tells protocol 2.0 from 3.0), the link events told to the protocol
// state, the engine outputs turned into effects and outgoing frames, and the
// effects themselves (session state, app ready, host requests, protocol
// errors).
#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/crypto.hpp"
#include "platform/error.hpp"
#include "platform/race.hpp"
#include "workspace/host/remote_debug/packages/secure_packages.hpp"
#include "remote_debug_core/cdp_build.hpp"
#include "remote_debug_core/fragments.hpp"
#include "remote_debug_core/legacy_session.hpp"
#include "remote_debug_core/relay_port.hpp"
#include "remote_debug_core/utf16.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"
#include "workspace/host/remote_debug/runtime/runtime_state.hpp"

namespace workspace::host::remote_debug {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

//! The identity of a host request's timing samples: the method, the target
//! "host" and the app's request id when it is a number.
rdc::TimingIds host_timing_ids(std::string const& method, rdc::CdpJson const& request_id) {
  rdc::TimingIds ids;
  ids.method = method;
  ids.target = "host";
  ids.original_id = rdc::CdpJson::opt_as_u64(&request_id);
  return ids;
}

//! One send item per framed piece of a message, all sharing `trace`.
Effects send_frame_items(std::vector<std::string> pieces, std::shared_ptr<TransportTrace> const& trace) {
  Effects items;
  items.reserve(pieces.size());
  for (auto& piece : pieces) {
    SessionEffect effect;
    effect.kind = SessionEffect::Kind::send_frame;
    effect.text = std::move(piece);
    effect.trace = trace;
    items.push_back(std::move(effect));
  }
  return items;
}

std::uint64_t later_by(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

//! An error code as the engine reports one in a notice ("REMOTE_DWEM_..."),
//! as opposed to a status word ("Connected", "PageShown").
bool is_error_code(std::string_view text) {
  if (text.find('_') == std::string_view::npos) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool is_fatal_code(std::string_view code) {
  return code.starts_with("REMOTE_DEBUG_") || code.starts_with("USB_AOA_") || code.starts_with("ACCESSORY_") ||
         code.starts_with("IOS_HTTP_") || code.starts_with("USB_HTTP_");
}

SessionEffect error_effect(std::string code) {
  SessionEffect effect;
  effect.kind = SessionEffect::Kind::protocol_error;
  effect.text = std::move(code);
  return effect;
}

void append(Effects& to, Effects from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

//! A fragment envelope: none of "nonce", "sessionId", "rd", a text "data"
//! and unsigned integers "idx" and "total".
bool is_fragment_envelope(rdc::CdpJson const& object) {
  if (object.get("nonce") || object.get("sessionId") || object.get("rd")) return false;
  return rdc::CdpJson::as_string(object.get("data")).has_value() &&
         rdc::CdpJson::opt_as_u64(object.get("idx")).has_value() &&
         rdc::CdpJson::opt_as_u64(object.get("total")).has_value();
}

std::string_view lower_platform(std::string_view platform) {
  if (platform == "Android") return "android";
  if (platform == "HarmonyOS") return "harmony";
  if (platform == "iOS") return "ios";
  return {};
}

//! What the 2.0 engine does with an app message: the early acknowledgement
//! of an event or a close first, then the engine's own outputs.
std::vector<rdc::SecureAction> legacy_app_outputs(rdc::LegacySession& engine, rdc::CdpJson const& message,
                                                  std::uint64_t now) {
  std::vector<rdc::SecureAction> outputs;
  auto const method = rdc::cdp_string(&message, "method");
  rdc::CdpJson const* id = message.get("id");
  if ((method == "IDE.2.PostEvent" || method == "IDE.CloseConnect") && id != nullptr && !id->is_null()) {
    rdc::SecureAction ack;
    ack.tag = rdc::SecureActionTag::to_app;
    ack.message = rdc::cdp_object({{"id", *id}});
    outputs.push_back(std::move(ack));
  }
  auto handled = rdc::handle_legacy_app_message(engine, message, now);
  outputs.insert(outputs.end(), std::make_move_iterator(handled.begin()), std::make_move_iterator(handled.end()));
  return outputs;
}

//! Writes every message for a front end ahead into its action's text; the
//! message keeps only what delivery reads (its "id" and "error"), so the
//! long one is freed where it was written.
void write_frontend_messages(std::vector<rdc::SecureAction>& outputs) {
  for (auto& action : outputs) {
    if (action.tag != rdc::SecureActionTag::to_frontend || !action.text.empty()) continue;
    action.text = action.message.to_string();
    rdc::CdpObject kept;
    if (auto const* members = action.message.if_object()) {
      for (auto const& member : *members) {
        if (member.key == u"id" || member.key == u"error") kept.push_back(member);
      }
    }
    action.message = rdc::CdpJson(std::move(kept));
  }
}

//! What the 2.0 engine does with an app piece the reassembler refused: the
//! request that a message refused for its size at its first piece answers
//! fails now, not at its time-out.
std::vector<rdc::SecureAction> refused_piece_outputs(rdc::LegacySession& engine, std::string_view piece,
                                                     platform::Error const& error, std::uint64_t now) {
  auto const opening = rdc::refused_message_opening(piece, error);
  if (!opening) return {};
  return rdc::refuse_long_legacy_app_message(engine, *opening, now);
}

//! The pool's part of a long text of a 2.0 link: its reassembly (a LAN
//! frame), its read, the engine's step and the writing of the front ends'
//! messages. The job owns everything it touches: the engine and the
//! reassembler are lent to it while the actor waits for it to its end.
struct LongAppJob {
  // Given.
  LongAppText work;
  std::optional<rdc::FragmentReassembler> reassembler;
  std::optional<rdc::LegacySession> engine;
  std::uint64_t now = 0;
  bool mqtt = false;
  bool capture = false;
  // Found.
  enum class Outcome { nothing, refused, unreadable, read };
  Outcome outcome = Outcome::nothing;
  //! A refusal's code.
  std::string code;
  std::size_t message_bytes = 0;
  std::vector<rdc::SecureAction> outputs;
  //! The message for the raw capture, when it is on.
  std::optional<json::value> captured;
};

void run_long_app_job(LongAppJob& job) {
  std::string whole;
  std::string_view message = job.work.text;
  if (job.work.reassemble) {
    auto accepted = job.reassembler->accept_text(job.work.text, static_cast<double>(job.now));
    if (!accepted) {
      job.outcome = LongAppJob::Outcome::refused;
      job.code = accepted.error().code;
      job.message_bytes = job.work.text.size();
      if (job.engine && !job.engine->closed) {
        job.outputs = refused_piece_outputs(*job.engine, job.work.text, accepted.error(), job.now);
        write_frontend_messages(job.outputs);
      }
      return;
    }
    if (!*accepted) return;
    whole = std::move(**accepted);
    message = whole;
    if (whole.size() > kLanFrameLimit) {
      job.outcome = LongAppJob::Outcome::refused;
      job.code = "REMOTE_DEBUG_FRAME_TOO_LARGE";
      job.message_bytes = whole.size();
      return;
    }
  }
  job.message_bytes = message.size();
  auto parsed = rdc::CdpJson::parse(message);
  if (!parsed) {
    job.outcome = LongAppJob::Outcome::unreadable;
    job.code = parsed.error().code;
    if (!job.mqtt && job.engine) rdc::refuse_legacy_app_message(*job.engine, message, parsed.error());
    return;
  }
  job.outcome = LongAppJob::Outcome::read;
  if (job.capture) job.captured = json_of_cdp(*parsed);
  if (!job.engine || job.engine->closed) return;
  job.outputs = legacy_app_outputs(*job.engine, *parsed, job.now);
  write_frontend_messages(job.outputs);
}

//! Runs the job; the text goes with it (freed on the pool, not on the state
//! thread).
struct LongAppJobRun {
  std::shared_ptr<LongAppJob> job;
  void operator()() const {
    run_long_app_job(*job);
    std::string().swap(job->work.text);
  }
};

}  // namespace

// ---- frames from the app ------------------------------------------------------------

void SessionRuntime::on_app_frame(AppFrame frame) {
  auto const now = now_ms();
  // 1. The text heartbeat never reaches the engine.
  if (frame.text == "pong") {
    last_pong_ = now;
    ping_outstanding_ = false;
    return;
  }
  if (frame.text == "ping") {
    if (!send_to_app("pong")) stop_sequence();
    return;
  }
  // 2.
  auto const started = rdc::TimingRecorder::Clock::now();
  auto const bytes = frame.text.size();
  record_input_dequeue(timing_, "app", bytes, frame.enqueued_at, {});
  // 3-4.
  Effects effects;
  std::optional<LongAppText> long_text;
  if (transport_connected_) {
    if (mqtt()) {
      if (pools_long_messages() && bytes > kPooledAppMessageBytes) {
        long_text.emplace(LongAppText{std::move(frame.text), false});
      } else if (auto parsed = rdc::CdpJson::parse(frame.text); !parsed) {
        effects.push_back(error_effect(std::string(kSessionInvalidFrame)));
      } else {
        effects = on_app_message(*parsed);
      }
    } else if (generation_ == 3) {
      effects = open_sealed(frame.text);
    } else {
      effects = read_lan_frame(frame.text, long_text);
    }
  }
  if (long_text) {
    long_intake_.emplace(LongAppIntake{std::move(frame), bytes, started, std::move(*long_text)});
    return;
  }
  finish_app_frame(std::move(frame), bytes, started, std::move(effects));
}

void SessionRuntime::finish_app_frame(AppFrame frame, std::size_t bytes, rdc::TimingRecorder::Clock::time_point started,
                                      Effects effects) {
  // 7.
  if (timing_.has_room()) timing_.record_with_duration("cdp.protocol.incoming", {},
                               rdc::cdp_object({{"inclusive", rdc::CdpJson(true)},
                                                {"bytes", rdc::cdp_number(bytes)},
                                                {"direction", rdc::cdp_text("app")}}),
                               started);
  // 8. The frame's bytes go back to its sender's budget.
  frame.permits.release();
  // 5.
  if (lan()) protocol_version_change();
  // 6.
  if (mqtt()) {
    bool const closing = std::any_of(effects.begin(), effects.end(), [](SessionEffect const& e) {
      return e.kind == SessionEffect::Kind::engine_output && e.action.tag == rdc::SecureActionTag::session_ended;
    });
    if (closing) {
      log("session.close.requested", json::object{{"reason", "app_close_rpc"},
                                                  {"method", "IDE.CloseConnect"},
                                                  {"connectionGeneration", status().connection_generation}});
    }
  }
  // 9.
  apply_effects(std::move(effects));
}

bool SessionRuntime::pools_long_messages() const {
  return options_.blocking_pool != nullptr && legacy_.has_value() && !secure_.has_value();
}

asio::awaitable<void> SessionRuntime::finish_long_app_intake() {
  auto intake = std::move(*long_intake_);
  long_intake_.reset();
  auto job = std::make_shared<LongAppJob>();
  job->work = std::move(intake.work);
  if (job->work.reassemble) job->reassembler.emplace(std::move(reassembler_));
  job->engine = std::move(legacy_);
  legacy_.reset();
  job->now = now_ms();
  job->mqtt = mqtt();
  job->capture = raw_ && raw_->enabled();
  log("app.message.pooled", json::object{{"bytes", job->work.text.size()}, {"protocol", log_label()}});
  // Waited for to its end whatever happens to the actor: the engine is the
  // job's meanwhile, and no later message may overtake this one.
  auto running = options_.blocking_pool->run(LongAppJobRun{job});
  co_await platform::run_to_end(std::move(running));
  legacy_ = std::move(job->engine);
  if (job->work.reassemble) reassembler_ = std::move(*job->reassembler);
  Effects effects;
  switch (job->outcome) {
    case LongAppJob::Outcome::nothing:
      break;
    case LongAppJob::Outcome::refused:
      effects = encode_engine_outputs(std::move(job->outputs), mqtt());
      append(effects, app_message_refused(job->code, job->message_bytes));
      break;
    case LongAppJob::Outcome::unreadable:
      // A cloud message must be JSON; a LAN one is dropped (its request,
      // when it answers one, has failed on the pool).
      if (mqtt()) {
        effects.push_back(error_effect(std::string(kSessionInvalidFrame)));
      } else {
        effects = app_message_refused(job->code, job->message_bytes);
      }
      break;
    case LongAppJob::Outcome::read:
      if (job->captured) capture_value("app-to-host", *job->captured);
      effects = encode_engine_outputs(std::move(job->outputs), mqtt());
      break;
  }
  finish_app_frame(std::move(intake.frame), intake.bytes, intake.started, std::move(effects));
}

Effects SessionRuntime::app_message_refused(std::string_view code, std::size_t bytes) {
  log("app.message.refused", json::object{{"errorCode", code}, {"bytes", bytes}, {"protocol", log_label()}});
  return {};
}

Effects SessionRuntime::read_lan_frame(std::string& text, std::optional<LongAppText>& long_text) {
  if (generation_ == 2) {
    auto parsed = rdc::CdpJson::parse(text);
    if (!parsed || !parsed->if_object()) return {error_effect(std::string(kSessionInvalidFrame))};
    if (!is_fragment_envelope(*parsed)) {
      // The app's protocol-3 hello.
      auto effects = on_protocol3_hello();
      append(effects, open_sealed(text));
      return effects;
    }
    generation_ = 1;
  }
  // Generation 0 or 1: protocol 2.0 in fragment envelopes.
  if (text.size() > kLanFrameLimit) return {error_effect("REMOTE_DEBUG_FRAME_TOO_LARGE")};
  // A 2.0 link's long text goes to the pool: a long frame with its
  // reassembly, a long message once complete.
  bool const pooled = generation_ == 0 && pools_long_messages();
  if (pooled && text.size() > kPooledAppMessageBytes) {
    long_text.emplace(LongAppText{std::move(text), true});
    return {};
  }
  // The message as UTF-8 at once: an ASCII message is never widened.
  auto accepted = reassembler_.accept_text(text, static_cast<double>(now_ms()));
  if (!accepted) {
    Effects effects;
    if (generation_ == 0 && legacy_ && !legacy_->closed) {
      effects = encode_engine_outputs(refused_piece_outputs(*legacy_, text, accepted.error(), now_ms()), mqtt());
    }
    append(effects, app_message_refused(accepted.error().code, text.size()));
    return effects;
  }
  if (!*accepted) return {};
  auto& message_text = *accepted;
  if (message_text->size() > kLanFrameLimit) {
    return app_message_refused("REMOTE_DEBUG_FRAME_TOO_LARGE", message_text->size());
  }
  if (pooled && message_text->size() > kPooledAppMessageBytes) {
    long_text.emplace(LongAppText{std::move(*message_text), false});
    return {};
  }
  auto message = rdc::CdpJson::parse(*message_text);
  if (!message) {
    // What it answers fails now rather than at its time-out.
    if (generation_ == 0 && legacy_) rdc::refuse_legacy_app_message(*legacy_, *message_text, message.error());
    return app_message_refused(message.error().code, message_text->size());
  }
  if (generation_ == 0) return on_app_message(*message);
  // Generation 1: the LAN token turns the link to 2.0 for good, while no
  // sealed frame was ever accepted under this pairing.
  auto const token = rdc::cdp_string(&*message, "token");
  bool const has_token = !options_.lan_token.empty() && token &&
                         platform::crypto::constant_time_equal(*token, options_.lan_token);
  if (has_token && !sealed_frame_accepted_) {
    generation_ = 0;
    if (channel_present_) {
      (void)rdc::fail_setup(setup_, "REMOTE_DEBUG_LEGACY_LINK");
      channel_present_ = false;
    }
    paired_ = true;
    return on_app_message(*message);
  }
  // Anything else is the protocol-3 hello.
  auto effects = on_protocol3_hello();
  append(effects, open_sealed(*message_text));
  return effects;
}

Effects SessionRuntime::open_sealed(std::string_view text) {
  if (!channel_present_) return {error_effect(std::string(kPairingClosed))};
  auto outcomes = rdc::handle_setup_frame(setup_, text, now_ms());
  if (setup_.last_inbound_counter > 0) sealed_frame_accepted_ = true;
  return apply_secure_outcomes(std::move(outcomes));
}

Effects SessionRuntime::on_app_message(rdc::CdpJson const& message) {
  auto const now = now_ms();
  capture("app-to-host", message);
  if (secure_) return encode_engine_outputs(rdc::handle_app_message(*secure_, message, now));
  if (!legacy_ || legacy_->closed) return {};
  return encode_engine_outputs(legacy_app_outputs(*legacy_, message, now), mqtt());
}

Effects SessionRuntime::on_protocol3_hello() {
  generation_ = 3;
  Effects effects = reset_engine();
  // The secure engine replaces the legacy one; front ends carry over.
  auto engine = new_secure_engine();
  legacy_.reset();
  secure_.emplace(std::move(engine));
  for (auto const& [id, entry] : frontends_) append(effects, encode_engine_outputs(rdc::attach_frontend(*secure_, id)));
  return effects;
}

// ---- link events into the protocol state ----------------------------------------------

Effects SessionRuntime::on_transport_connected() {
  auto const now = now_ms();
  if (raw_) raw_->clear_requests();
  transport_connected_ = true;
  reassembler_.clear();
  if (auth_deadline_ == 0) auth_deadline_ = later_by(now, kLanAuthMs);
  Effects effects = links_seen_++ > 0 ? reset_engine() : Effects{};
  if (!channel_present_) return effects;
  std::vector<rdc::SetupOutcome> outcomes;
  if (!setup_.cipher && !setup_.closed) {
    std::string secret = options_.secret;
    auto cipher = rdc::SecureFrameCipher::from_secret(
        secret, options_.pairing_session_id.empty() ? options_.lan_token : options_.pairing_session_id);
    if (!cipher) {
      effects.push_back(error_effect(cipher.error().code));
      return effects;
    }
    setup_.cipher.emplace(std::move(*cipher));
  }
  auto const expiry = setup_.pairing_expires_at;
  if (setup_.closed || setup_.link_accepted) {
    outcomes = rdc::fail_setup(setup_, std::string(kPairingClosed));
    if (outcomes.empty()) outcomes.push_back(rdc::SetupOutcome{rdc::SetupOutcomeTag::setup_failed, std::string(kPairingClosed), {}});
  } else if (!paired_ && expiry != 0 && now >= expiry) {
    outcomes = rdc::fail_setup(setup_, "REMOTE_DEBUG_PAIRING_EXPIRED");
  } else {
    setup_.link_accepted = true;
    auto ready = later_by(now, kLanAuthMs);
    if (expiry != 0) ready = std::min(ready, expiry);
    setup_.ready_deadline = ready;
  }
  append(effects, apply_secure_outcomes(std::move(outcomes)));
  return effects;
}

Effects SessionRuntime::on_transport_disconnected() {
  if (raw_) raw_->clear_requests();
  transport_connected_ = false;
  reassembler_.clear();
  if (generation_ != 0 && !mqtt() && channel_present_ && !setup_.closed) {
    // The link's part of the channel starts again; the pairing's send
    // counter goes on, so no nonce repeats under the key.
    setup_.cipher.reset();
    setup_.link_accepted = false;
    setup_.probe_id.reset();
    setup_.http_info_id.reset();
    setup_.transport_ready.reset();
    setup_.device_info.reset();
    setup_.pending_device_info.reset();
    setup_.last_inbound_counter = 0;
    setup_.last_ping_seq = -1;
    setup_.last_inbound_at = 0;
    setup_.ready_deadline.reset();
    setup_.http_info_deadline.reset();
    setup_.http_info_poll_at.reset();
    setup_.pong_sent = false;
    setup_.metadata_complete = false;
    setup_.ready_reported = false;
  }
  return reset_engine();
}

Effects SessionRuntime::reset_engine() {
  std::vector<rdc::SecureAction> kept;
  auto keep_answers = [&](std::vector<rdc::SecureAction> outputs) {
    // The close's words to the app and its status are not a reset's.
    for (auto& output : outputs) {
      if (output.tag == rdc::SecureActionTag::to_frontend) kept.push_back(std::move(output));
    }
  };
  if (secure_) {
    auto const epoch = secure_->connection_epoch;
    keep_answers(rdc::close_session(*secure_));
    // The close ended every command the engine ran: their entries take
    // those outcomes at the end of the turn, the new engine knows nothing
    // of them.
    auto ended = std::exchange(secure_->command_outcomes, {});
    ended_engine_outcomes_.insert(ended_engine_outcomes_.end(), std::make_move_iterator(ended.begin()),
                                  std::make_move_iterator(ended.end()));
    auto fresh = new_secure_engine();
    fresh.connection_epoch = epoch == UINT64_MAX ? 1 : epoch + 1;
    secure_.emplace(std::move(fresh));
    for (auto const& [id, entry] : frontends_) {
      auto replay = rdc::attach_frontend(*secure_, id);
      kept.insert(kept.end(), std::make_move_iterator(replay.begin()), std::make_move_iterator(replay.end()));
    }
    fail_pending_engine_callers("REMOTE_DWEM_RESET");
  } else if (legacy_) {
    // Commands that waited for a page of the departed link are answered.
    for (auto const& waiting : legacy_->waiting_commands) {
      auto reply = rdc::legacy_error_reply(waiting.frontend_id, waiting.command.get("id"), "REMOTE_DEBUG_RESET");
      kept.insert(kept.end(), std::make_move_iterator(reply.begin()), std::make_move_iterator(reply.end()));
    }
    keep_answers(rdc::close_legacy_session(*legacy_));
    legacy_->closed = false;
    legacy_->status_text = "Connected";
    fail_pending_engine_callers("REMOTE_DEBUG_RESET");
  }
  return encode_engine_outputs(std::move(kept));
}

Effects SessionRuntime::close_session_protocol() {
  std::vector<rdc::SecureAction> outputs;
  if (secure_) {
    outputs = rdc::close_session(*secure_);
  } else if (legacy_) {
    outputs = rdc::close_legacy_session(*legacy_);
  }
  auto effects = encode_engine_outputs(std::move(outputs), mqtt());
  if (channel_present_) {
    (void)rdc::fail_setup(setup_, std::string(kPairingClosed));
    channel_present_ = false;
  }
  return effects;
}

// ---- outgoing frames ---------------------------------------------------------------------

std::expected<std::vector<std::string>, std::string> SessionRuntime::frame_for_app(std::string text) {
  // A LAN link and the cloud publisher carry messages whole (the publisher
  // cuts them once itself).
  if (lan() || mqtt()) return std::vector<std::string>{std::move(text)};
  rdc::FragmentId id;
  if (generation_ == 3) {
    auto parsed = rdc::CdpJson::parse(text);
    if (parsed && parsed->get("nonce") != nullptr) return std::vector<std::string>{std::move(text)};
    if (parsed && rdc::cdp_string(&*parsed, "method") == "Client.GetDeviceInfo") {
      rdc::CdpJson const* own = parsed->get("id");
      if (own == nullptr) return std::unexpected(std::string(kSessionInvalidFrame));
      if (auto const* number = own->if_number()) {
        id = *number;
      } else if (auto const* units = own->if_string()) {
        id = *units;
      } else {
        return std::unexpected(std::string(kSessionInvalidFrame));
      }
    }
  }
  if (std::holds_alternative<std::u16string>(id) && std::get<std::u16string>(id).empty()) {
    if (host_fragment_counter_ == UINT64_MAX) return std::unexpected(std::string(kSessionRequestLimit));
    auto const units = rdc::utf8_to_utf16("host-" + std::to_string(++host_fragment_counter_));
    id = units.value_or(u"host");
  }
  auto units = rdc::utf8_to_utf16(text);
  if (!units) return std::unexpected(std::string(kSessionInvalidFrame));
  auto pieces = rdc::split_into_fragments(id, *units);
  if (!pieces) return std::unexpected(pieces.error().code);
  return std::move(*pieces);
}

Effects SessionRuntime::encode_engine_outputs(std::vector<rdc::SecureAction> outputs, bool mqtt_close_wanted) {
  Effects effects;
  for (auto& output : outputs) {
    if (output.tag != rdc::SecureActionTag::to_app) {
      SessionEffect effect;
      effect.kind = SessionEffect::Kind::engine_output;
      effect.action = std::move(output);
      effects.push_back(std::move(effect));
      continue;
    }
    auto message = std::move(output.message);
    if (transport_connected_) capture("host-to-app", message);
    if (mqtt_close_wanted && rdc::cdp_string(&message, "method") == "Client.CloseConnect") {
      message.object_insert("jsonrpc", rdc::cdp_text("2.0"));
      SessionEffect effect;
      effect.kind = SessionEffect::Kind::mqtt_close;
      effect.text = message.to_string();
      effects.push_back(std::move(effect));
      continue;
    }
    append_outbound_items(effects, encode_app_message(std::move(message)));
  }
  return effects;
}

void append_outbound_items(Effects& effects, Effects more) {
  effects.insert(effects.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

Effects SessionRuntime::encode_app_message(rdc::CdpJson message) {
  auto const span = timing_span_of(message);
  message.object_insert("jsonrpc", rdc::cdp_text("2.0"));
  std::string text;
  if (generation_ == 3) {
    if (!channel_present_) return {error_effect(std::string(kPairingClosed))};
    auto sealed = rdc::seal_message(setup_, message);
    if (!sealed) return {error_effect(sealed.error().code)};
    text = std::move(*sealed);
  } else {
    text = message.to_string();
  }
  auto pieces = frame_for_app(std::move(text));
  if (!pieces) return {error_effect(pieces.error())};
  auto trace = codec_trace(*pieces, span);
  return send_frame_items(std::move(*pieces), trace);
}

std::optional<rdc::TimingIds> SessionRuntime::timing_span_of(rdc::CdpJson const& message) const {
  if (!timing_.enabled()) return std::nullopt;
  if (auto const id = rdc::CdpJson::opt_as_u64(message.get("id"))) return timing_.take_context("rpc:" + std::to_string(*id));
  rdc::CdpJson const* params = message.get("params");
  if (auto const request = params ? rdc::cdp_string(params, "request_id") : std::nullopt) {
    return timing_.take_context("request:" + *request);
  }
  return std::nullopt;
}

std::shared_ptr<TransportTrace> SessionRuntime::codec_trace(std::vector<std::string> const& pieces,
                                                            std::optional<rdc::TimingIds> const& span) {
  if (!span) return nullptr;
  auto trace = std::make_shared<TransportTrace>();
  trace->packet_id = timing_.new_outbound_packet();
  trace->parts = static_cast<std::uint32_t>(pieces.size());
  for (auto const& piece : pieces) trace->bytes += piece.size();
  trace->ids = *span;
  trace->recorder = timing_;
  timing_.record("cdp.codec.encode", *span,
                 rdc::cdp_object({{"bytes", rdc::cdp_number(trace->bytes)},
                                  {"parts", rdc::cdp_number(trace->parts)},
                                  {"packetId", rdc::cdp_number(trace->packet_id)}}));
  return trace;
}

Effects SessionRuntime::apply_secure_outcomes(std::vector<rdc::SetupOutcome> outcomes) {
  auto const now = now_ms();
  Effects effects;
  for (auto& outcome : outcomes) {
    switch (outcome.tag) {
      case rdc::SetupOutcomeTag::send_frame: {
        auto pieces = frame_for_app(std::move(outcome.text));
        if (!pieces) {
          effects.push_back(error_effect(pieces.error()));
          break;
        }
        for (auto& piece : *pieces) {
          SessionEffect effect;
          effect.kind = SessionEffect::Kind::send_frame;
          effect.text = std::move(piece);
          effects.push_back(std::move(effect));
        }
        break;
      }
      case rdc::SetupOutcomeTag::app_message: {
        SessionEffect effect;
        effect.kind = SessionEffect::Kind::opened_message;
        effect.value = std::move(outcome.value);
        effects.push_back(std::move(effect));
        break;
      }
      case rdc::SetupOutcomeTag::pong_sent:
        if (secure_) rdc::renew_heartbeat_after_pong(*secure_, now);
        break;
      case rdc::SetupOutcomeTag::device_ready: {
        paired_ = true;
        SessionEffect effect;
        effect.kind = SessionEffect::Kind::app_authenticated;
        effect.value = outcome.value;
        effects.push_back(std::move(effect));
        // The same record is the app's device information; except on an
        // iPhone's USB link, where it describes the forward that has just
        // become ready: handed back to the link it would start that forward
        // again, without the key the description leaves out, and the failed
        // start would end the session.
        if (!options_.usb_http_port) {
          SessionEffect device;
          device.kind = SessionEffect::Kind::device_information;
          device.value = outcome.value;
          effects.push_back(std::move(device));
        }
        if (secure_) {
          auto started = rdc::accept_device_ready(*secure_, outcome.value, now);
          if (!started) {
            // A malformed hello does not end the session.
            effects.push_back(error_effect(started.error().code));
          } else {
            append(effects, encode_engine_outputs(std::move(*started)));
          }
        }
        break;
      }
      case rdc::SetupOutcomeTag::usb_http_forward_ready: {
        // The app's device information with its forward: the iOS link reads
        // it from the device-information channel and starts the forward.
        SessionEffect device;
        device.kind = SessionEffect::Kind::device_information;
        device.value = std::move(outcome.value);
        effects.push_back(std::move(device));
        break;
      }
      case rdc::SetupOutcomeTag::setup_failed:
        effects.push_back(error_effect(outcome.text));
        break;
    }
  }
  return effects;
}

// ---- effects ---------------------------------------------------------------------------

void SessionRuntime::apply_effects(Effects effects) {
  for (auto& effect : effects) {
    if (stopped_ || cancel_after_effects_) break;
    Effects follow;
    apply_effect(std::move(effect), follow);
    if (!follow.empty()) apply_effects(std::move(follow));
  }
  if (cancel_after_effects_ && !stopped_) {
    cancel_after_effects_ = false;
    session_->token.request_stop();
  }
}

void SessionRuntime::apply_effect(SessionEffect effect, Effects& follow) {
  using Kind = SessionEffect::Kind;
  switch (effect.kind) {
    case Kind::send_frame:
      if (!send_to_app(std::move(effect.text), std::move(effect.trace))) session_->token.request_stop();
      return;
    case Kind::opened_message: {
      auto const method = rdc::cdp_string(&effect.value, "method").value_or("");
      if (method.starts_with("IDE.Resource.") || method.starts_with("IDE.AccessoryResource")) {
        // The accessory resource server's, once this turn is over.
        queue_resource_request(std::move(effect.value));
        return;
      }
      follow = on_app_message(effect.value);
      return;
    }
    case Kind::engine_output: {
      auto& action = effect.action;
      switch (action.tag) {
        case rdc::SecureActionTag::to_frontend:
          deliver(action.frontend_id, action.message, std::move(action.text));
          return;
        case rdc::SecureActionTag::host_request:
          start_host_request(action);
          return;
        case rdc::SecureActionTag::notice:
          if (is_error_code(action.text)) {
            protocol_error(action.text);
          } else {
            on_session_state(action.text);
          }
          return;
        case rdc::SecureActionTag::session_ended:
          // The engine has closed: the session ends with it, unless a cloud
          // close still waits for its acknowledgement.
          flush_timing_samples(*session_->log, timing_.drain());
          if (!mqtt_close_) cancel_after_effects_ = true;
          return;
        case rdc::SecureActionTag::to_app:
          follow = encode_engine_outputs({std::move(action)});
          return;
      }
      return;
    }
    case Kind::usb_close:
      log("usb.close_notification", json::object{{"written", send_to_app(std::move(effect.text))}});
      return;
    case Kind::mqtt_close: {
      // Queued with an acknowledgement on the cloud publisher; the loop
      // waits for it until the stop deadline.
      auto ack = std::make_shared<TransportSendAck>();
      bool queued = false;
      if (options_.default_transport && transport_connected_) {
        queued = !options_.default_transport->send_text(std::move(effect.text), nullptr, ack).has_value();
      }
      if (!queued) {
        log("mqtt.close_notification",
            json::object{{"reason", "queue_unavailable"}, {"connectionGeneration", status().connection_generation}});
        return;
      }
      mqtt_close_ = ack;
      // The loop waits on its inbox: the acknowledgement rings it.
      auto inbox = session_->inbox;
      auto wake = [](std::shared_ptr<TransportSendAck> pending,
                     std::shared_ptr<SessionInboxCore> core) -> asio::awaitable<void> {
        co_await pending->settled.wait();
        core->arrived.notify_all();
      };
      tasks_.push_back(platform::TaskHandle<void>::spawn(executor_, wake(ack, inbox)));
      return;
    }
    case Kind::device_information:
      on_device_information(effect.value);
      return;
    case Kind::app_authenticated:
      on_app_ready(effect.value);
      return;
    case Kind::protocol_error:
      protocol_error(effect.text);
      return;
  }
}

bool SessionRuntime::send_to_app(std::string text, std::shared_ptr<TransportTrace> trace) {
  TransportQueueSender const* link = nullptr;
  if (app_link_) {
    link = &app_link_->second;
  } else if (options_.default_transport && transport_connected_) {
    link = &*options_.default_transport;
  }
  // An attached link whose task has let go of its queue (the phone's socket
  // is gone) counts as none: its close command is on its way, and the phone
  // may attach again on a new socket.
  if (link == nullptr || !transport_connected_ || (app_link_ && link->closed())) {
    // No link, no send: the message is dropped and the session goes on.
    if (!send_dropped_logged_) {
      send_dropped_logged_ = true;
      log("app.send.dropped", json::object{{"reason", "no_link"}});
    }
    return true;
  }
  auto failed = link->send_text(std::move(text), std::move(trace));
  return !failed.has_value();
}

void SessionRuntime::protocol_error(std::string const& code) {
  log("protocol.error", json::object{{"errorCode", code}, {"protocol", log_label()}});
  if (!is_fatal_code(code)) return;
  publish_phase(code);
  session_->token.request_stop();
}

// ---- session state and app ready -------------------------------------------------------

void SessionRuntime::finish_mqtt_close(std::string_view outcome) {
  log("mqtt.close_notification",
      json::object{{"reason", outcome}, {"connectionGeneration", status().connection_generation}});
  mqtt_close_.reset();
  on_session_state("Closed");
}

void SessionRuntime::on_session_state(std::string const& phase) {
  // 1.
  log("session.state", json::object{{"phase", phase}, {"connectionGeneration", status().connection_generation}});
  // 2. The device information of a 2.0 link, once per link.
  if (phase == "Connected" && generation_ != 3 && !device_info_requested_) {
    device_info_requested_ = true;
    auto sent = dispatch_engine_request("Client.GetDeviceInfo", rdc::CdpJson(rdc::CdpObject{}));
    if (sent) {
      PendingCall probe;
      probe.method = "Client.GetDeviceInfo";
      probe.engine_session = engine_session();
      probe.deadline = later_by(now_ms(), kDeviceInfoDeadlineMs);
      probe.version_probe = true;
      pending_calls_.insert_or_assign(*sent, std::move(probe));
    }
  }
  // 3.
  std::optional<std::string> path;
  if (secure_) path = rdc::current_page_path(*secure_);
  if (path != status().page_path) {
    publish([&](PublishedStatus& s) { s.page_path = path; });
    notify("onPagePathChanged", json::array{path ? json::value(*path) : json::value(nullptr)});
  }
  // 4.
  if (phase == "PageSnapshotChanged") return;
  // 5.
  bool const keep = phase == "PageShown" || phase == "PageHidden" || phase == "SessionsChanged";
  publish([&](PublishedStatus& s) {
    if (!keep) s.phase = phase;
  });
  // 6.
  if (phase == "Loaded" && package_slot_ == PackageSlot::served) {
    log("mqtt.hot_reload_complete",
        json::object{{"reason", "package_and_page_ready"}, {"connectionGeneration", status().connection_generation}});
    if (hot_reload_caller_) hot_reload_caller_->send(json::value(json::object{{"reloaded", true}}));
    hot_reload_caller_.reset();
    hot_reload_deadline_.reset();
    package_slot_ = PackageSlot::none;
  }
  // 7-8.
  notify("onStatusChanged", json::array{json::value(status().phase)});
  if (phase == "Loaded") notify("onLoaded", json::array{});
}

void SessionRuntime::on_app_ready(rdc::CdpJson const& hello) {
  // A 3.0 app names its platform in the hello; the secure package needs it.
  std::string platform;
  if (generation_ == 3) {
    platform = std::string(lower_platform(rdc::cdp_string(&hello, "platform").value_or("")));
    if (platform.empty()) {
      log("protocol.error", json::object{{"errorCode", kInvalidPlatform}, {"protocol", log_label()}});
      publish_phase(std::string(kInvalidPlatform));
      session_->token.request_stop();
      return;
    }
  }
  hello_ = json_of_cdp(hello).value_or(json::value(nullptr));
  // A secure package only for a link that proved the pairing secret: the
  // manifest needs the platform only the hello gives.
  if (generation_ == 3 && options_.lease) {
    if (!take_accessory_origin(*hello_, platform)) {
      log("protocol.error", json::object{{"errorCode", kResourceOriginUnavailable}, {"protocol", log_label()}});
      publish_phase(std::string(kResourceOriginUnavailable));
      session_->token.request_stop();
      return;
    }
    package_provider_ = make_secure_package_provider(std::move(platform), accessory_origin_.value_or(options_.lease->origin),
                                                     options_.lease);
    *provider_slot_ = package_provider_;
  }
  log("session.ready", json::object{{"protocol", log_label()}, {"phase", "ready"}});
  publish_phase("Connected");
  notify("onDeviceReady", json::array{*hello_});
}

void SessionRuntime::on_device_information(rdc::CdpJson const& info) {
  auto const channel = session_->device_information;
  // No link, nothing to hand over; a session whose link reads no device
  // information has no channel.
  if (!channel || !connected_ || !transport_connected_) return;
  DeviceInformation record{json_of_cdp(info).value_or(json::value(nullptr)), status().connection_generation,
                           engine_session()};
  if (!channel->try_push(std::move(record))) session_->token.request_stop();
}

Effects SessionRuntime::resource_chunk_effects(ResourceChunk const& chunk) {
  // 1.
  if (!channel_present_ || setup_.closed || !setup_.cipher) return {error_effect(std::string(kPairingClosed))};
  // 2.
  if (counter_.last_used() >= rdc::kMaxNonceCounter) return {error_effect("REMOTE_DEBUG_NONCE_EXHAUSTED")};
  // 3.
  if (chunk.data.size() > kResourceChunkLimit) return {error_effect("REMOTE_DEBUG_RESOURCE_CHUNK_LIMIT")};
  auto params = rdc::cdp_object({{"stream_id", rdc::cdp_text(chunk.stream_id)}, {"seq", rdc::cdp_number(chunk.seq)}});
  if (params.to_string().size() > kResourceChunkParamsLimit) {
    return {error_effect("REMOTE_DEBUG_RESOURCE_CHUNK_LIMIT")};
  }
  params.object_insert("data", rdc::cdp_text(platform::crypto::base64_encode(chunk.data)));
  auto message = rdc::cdp_object({{"jsonrpc", rdc::cdp_text("2.0")},
                                  {"method", rdc::cdp_text("Client.AccessoryResourceChunk")}});
  message.object_insert("params", std::move(params));
  // 4. Sealed whatever the link's generation: the chunk is the accessory
  // link's, which speaks 3.0 only.
  auto sealed = rdc::seal_message(setup_, message);
  if (!sealed) return {error_effect(sealed.error().code)};
  auto pieces = frame_for_app(std::move(*sealed));
  if (!pieces) return {error_effect(pieces.error())};
  return send_frame_items(std::move(*pieces), nullptr);
}

void SessionRuntime::on_usb_http_forward_ready(UsbHttpForwardReady ready) {
  // 1. News of another link or engine session is late.
  if (!connection_ || ready.generation != *connection_ || ready.engine_session != engine_session()) return;
  // 2.
  if (!ready.outcome) {
    protocol_error(ready.outcome.error());
    return;
  }
  // 3.
  if (!channel_present_) {
    protocol_error("USB_HTTP_NOT_READY");
    return;
  }
  // 4. No forward is waited for: the channel fails (nothing more when it
  // has failed already).
  auto const& pending = setup_.device_info;
  if (setup_.closed || !pending || setup_.metadata_complete) {
    apply_effects(apply_secure_outcomes(rdc::fail_setup(setup_, "USB_HTTP_NOT_READY")));
    return;
  }
  // 5.
  auto const& description = *ready.outcome;
  auto const platform = rdc::cdp_string(&description, "platform");
  bool const matches = rdc::cdp_is_integer(description.get("vizudavore_v"), 2) &&
                       rdc::cdp_is_integer(description.get("client_id"), 1) &&
                       rdc::same_device_identity(description, *pending) && platform == "iOS";
  if (!matches) {
    apply_effects(apply_secure_outcomes(rdc::fail_setup(setup_, "IOS_HTTP_METADATA_MISMATCH")));
    return;
  }
  // 6. The channel takes the description; the app is ready once its ping
  // was answered.
  setup_.device_info = description;
  setup_.metadata_complete = true;
  apply_effects(apply_secure_outcomes(rdc::device_ready_once(setup_)));
}

void SessionRuntime::protocol_version_change() {
  bool const speaks20 = generation_ == 0;
  if (status().relay20 == speaks20) return;
  if (!speaks20) {
    close_all_frontends("protocol_changed");
  } else {
    for (auto& [id, entry] : frontends_) entry.relay20 = true;
  }
  publish([&](PublishedStatus& s) {
    s.relay20 = speaks20;
    s.secure = generation_ == 3;
  });
}

// ---- requests to the app and host requests -----------------------------------------------

std::expected<std::uint64_t, std::string> SessionRuntime::dispatch_engine_request(std::string_view method,
                                                                                  rdc::CdpJson params) {
  auto const now = now_ms();
  if (secure_) {
    auto sent = rdc::request_app(*secure_, method, std::move(params), now);
    if (!sent) return std::unexpected(sent.error().code);
    apply_effects(encode_engine_outputs({std::move(sent->action)}));
    return sent->id;
  }
  if (!legacy_) return std::unexpected(std::string(kDebugClosed));
  auto sent = rdc::send_legacy_rpc(*legacy_, method, std::move(params), now);
  if (!sent) return std::unexpected(sent.error().code);
  apply_effects(encode_engine_outputs(std::move(sent->actions)));
  return sent->id;
}

void SessionRuntime::start_host_request(rdc::SecureAction const& action) {
  auto const method = std::string(rdc::secure_method_name(action.method_code));
  rdc::CdpJson request_id;
  if (legacy_) {
    if (auto found = legacy_->host_requests.find(action.request_number); found != legacy_->host_requests.end()) {
      request_id = found->second;
    }
  } else if (secure_) {
    if (auto found = secure_->host_requests.find(action.request_number);
        found != secure_->host_requests.end() && found->second.context) {
      request_id = found->second.context->request_id;
    }
  }
  auto const started = std::chrono::steady_clock::now();
  HostRequestComplete complete;
  complete.generation = engine_session();
  complete.sequence = action.request_number;
  complete.request_id = request_id;
  complete.started_at = started;
  complete.method = method;
  if (tasks_.size() >= kHostRequestTasks) {
    // Answered in place: a post to the full inbox could be lost.
    complete.outcome = std::unexpected(std::string(kSessionRequestLimit));
    complete_host_request(std::move(complete));
    return;
  }
  if (method == "IDE.2.GetMiniAppPackage") package_slot_ = PackageSlot::requested;
  timing_.record("host.request.start", host_timing_ids(method, request_id), rdc::CdpJson(rdc::CdpObject{}));
  HostRequestInput input{action.method_code, method, action.message, options_.lease, task_token_.get_token(),
                         package_provider_, session_->usb_http};
  auto body = [](HostRequestBody run, HostRequestInput input, HostRequestComplete complete,
                 SessionInboxSender inbox) -> asio::awaitable<void> {
    auto token = input.token;
    complete.outcome = co_await run(std::move(input));
    if (token.stop_requested()) co_return;
    (void)inbox.try_send(std::move(complete));
  };
  tasks_.push_back(platform::TaskHandle<void>::spawn(
      executor_, body(options_.host_requests, std::move(input), std::move(complete), own_sender_)));
}

void SessionRuntime::on_host_request_complete(HostRequestComplete complete) { complete_host_request(std::move(complete)); }

void SessionRuntime::complete_host_request(HostRequestComplete complete) {
  auto const elapsed = std::chrono::steady_clock::now() - complete.started_at;
  json::object fields{{"host", "ide"},
                      {"method", complete.method},
                      {"elapsedMs", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()}};
  if (!complete.outcome) fields["errorCode"] = complete.outcome.error();
  log("host.request.complete", std::move(fields));
  timing_.record_with_duration("host.request.complete", host_timing_ids(complete.method, complete.request_id),
                               rdc::cdp_object({{"ok", rdc::CdpJson(complete.outcome.has_value())}}),
                               complete.started_at);
  if (complete.generation != engine_session()) return;
  bool const package_served =
      complete.method == "IDE.2.GetMiniAppPackage" && package_slot_ == PackageSlot::requested && complete.outcome;
  if (secure_) {
    if (!secure_->host_requests.contains(complete.sequence)) return;
    auto const method_code = rdc::secure_method_code(complete.method);
    // A launch whose package could not be made never reaches the app: its
    // code is shown to the windows, or the phone just looks idle.
    std::optional<std::string> launch_failure;
    if (method_code == rdc::kMethodPreparePackage && !complete.outcome && secure_->launch) {
      launch_failure = secure_->launch->failure_code.value_or(complete.outcome.error());
    }
    // The engine answers under the app's own id, or, for the package of a
    // launch (no app request behind it), sends the launch's command.
    auto actions =
        rdc::answer_host_request(*secure_, complete.sequence, method_code, std::move(complete.outcome), now_ms());
    if (package_served) package_slot_ = PackageSlot::served;
    apply_effects(encode_engine_outputs(std::move(actions)));
    if (launch_failure && !stopped_ && !session_->token.stop_requested()) {
      publish_phase(*launch_failure);
      notify("onStatusChanged", json::array{json::value(*launch_failure)});
    }
    return;
  }
  if (!legacy_ || !take_pending_request(legacy_->host_requests, complete.sequence)) return;
  rdc::CdpJson answer;
  if (complete.outcome) {
    answer = rdc::cdp_object({{"id", complete.request_id}, {"result", std::move(*complete.outcome)}});
  } else {
    answer = rdc::cdp_object({{"id", complete.request_id}, {"error", rdc::rpc_error_object(complete.outcome.error())}});
  }
  rdc::SecureAction action;
  action.tag = rdc::SecureActionTag::to_app;
  action.message = std::move(answer);
  if (package_served) package_slot_ = PackageSlot::served;
  apply_effects(encode_engine_outputs({std::move(action)}));
}

}  // namespace workspace::host::remote_debug
