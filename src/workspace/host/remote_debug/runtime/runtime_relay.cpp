// The session actor's DevTools front ends: admission, command intake with
// the secure engine's refusals, delivery with the 2.0 backlog, and the
// closes with their reasons.
#include <boost/json/object.hpp>

#include <string>
#include <utility>
#include <vector>

#include "remote_debug_core/cdp_build.hpp"
#include "remote_debug_core/relay_port.hpp"
#include "workspace/host/remote_debug/runtime/runtime_state.hpp"

namespace workspace::host::remote_debug {

namespace json = boost::json;

namespace {

//! 1 to 160 characters: letters, digits, ". _ - : [ ]" and space.
bool recordable_method(std::string_view method) {
  if (method.empty() || method.size() > 160) return false;
  for (char const c : method) {
    bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || c == ':' || c == '[' || c == ']' || c == ' ';
    if (!ok) return false;
  }
  return true;
}

//! The "reason" of an error answer's message, when it has one.
std::optional<std::string_view> response_reason(std::string_view message) {
  if (message == "Remote command timed out" ||
      message == "DOM.getDocument timed out: no response from device after 3 retries") {
    return "response-timeout";
  }
  if (message == "RUNTIME_READY_TIMEOUT") return "target-ready-timeout";
  if (message == "REMOTE_DEBUG_PAGE_NOT_READY") return "page-not-ready";
  if (message == "REMOTE_DEBUG_PAGE_CHANGED" || message == "REMOTE_DWEM_PAGE_CHANGED") return "page-changed";
  if (message == "STALE_REMOTE_DWEM_CDP") return "stale-target";
  return std::nullopt;
}

std::vector<rdc::SecureAction> secure_refusal(std::uint64_t frontend_id, rdc::CdpJson const& command,
                                              std::string_view code) {
  rdc::CdpJson const* id = command.get("id");
  if (id == nullptr) return {};
  rdc::SecureAction action;
  action.tag = rdc::SecureActionTag::to_frontend;
  action.frontend_id = frontend_id;
  action.message = rdc::jsonrpc_error_response(*id, -32000, code);
  return {std::move(action)};
}

}  // namespace

rdc::RelayPort SessionRuntime::legacy_port() { return rdc::legacy_relay_port(*legacy_); }

void SessionRuntime::on_frontend_attach(AttachFrontend attach) {
  // 1.
  if (frontends_.size() >= kMaxFrontends || frontends_.contains(attach.frontend_id)) {
    attach.ack.refuse(std::string(kFrontendLimit));
    return;
  }
  // 2.
  auto const id = attach.frontend_id;
  FrontendEntry entry;
  entry.outbound = std::move(attach.outbound);
  entry.relay20 = status().relay20;
  entry.handle = std::move(attach.cancel);
  entry.diagnostic_id = attach.diagnostic_id;
  frontends_.emplace(id, std::move(entry));
  attach.ack.accept();
  // 3.
  log("frontend.open", json::object{{"frontendId", id}});
  if (attach.diagnostic_id) {
    log("frontend.claim", json::object{{"frontendId", id}, {"diagnosticId", *attach.diagnostic_id}});
  }
  // 4.
  apply_effects(attach_frontend_to_engine(id));
}

Effects SessionRuntime::attach_frontend_to_engine(std::uint64_t frontend_id) {
  if (secure_) return encode_engine_outputs(rdc::attach_frontend(*secure_, frontend_id));
  auto port = legacy_port();
  auto outputs = rdc::attach_frontend(port, frontend_id);
  if (legacy_->page_known) {
    // A front end that joins a page fetches its document afresh.
    rdc::SecureAction updated;
    updated.tag = rdc::SecureActionTag::to_frontend;
    updated.frontend_id = frontend_id;
    updated.message =
        rdc::cdp_object({{"method", rdc::cdp_text("DOM.documentUpdated")}, {"params", rdc::CdpJson(rdc::CdpObject{})}});
    outputs.push_back(std::move(updated));
  }
  return encode_engine_outputs(std::move(outputs));
}

Effects SessionRuntime::detach_frontend_from_engine(std::uint64_t frontend_id) {
  if (secure_) {
    rdc::detach_frontend(*secure_, frontend_id);
  } else if (legacy_) {
    auto port = legacy_port();
    rdc::detach_frontend(port, frontend_id);
  }
  return {};
}

void SessionRuntime::forget_frontend(std::uint64_t frontend_id) {
  auto const first = requests_.lower_bound({frontend_id, std::string()});
  auto last = first;
  while (last != requests_.end() && last->first.first == frontend_id) ++last;
  requests_.erase(first, last);
}

void SessionRuntime::on_frontend_frame(FrontendMessage frame) {
  // 1.
  if (!frontends_.contains(frame.frontend_id)) return;
  auto const id = frame.frontend_id;
  auto const now = now_ms();
  // 3. Text that is no JSON: the front end goes, without a close record.
  rdc::TimingIds frontend_ids;
  frontend_ids.frontend_id = id;
  record_input_dequeue(timing_, "frontend", frame.text.size(), frame.enqueued_at, frontend_ids);
  auto parsed = rdc::CdpJson::parse(frame.text);
  frame.permits.release();
  if (!parsed) {
    drop_frontend_entry(id);
    forget_frontend(id);
    apply_effects(detach_frontend_from_engine(id));
    return;
  }
  auto command = std::move(*parsed);
  // 4. The request table, for measurement only.
  rdc::CdpJson const* command_id = command.get("id");
  auto const method = rdc::cdp_string(&command, "method");
  if (command_id != nullptr && method) {
    std::erase_if(requests_, [&](auto const& item) {
      auto const received = item.second.received_at;
      return (now > received ? now - received : 0) >= kFrontendRequestAgeMs;
    });
    if (requests_.size() < kFrontendRequestTable && recordable_method(*method)) {
      auto const id_text = command_id->to_string();
      requests_.insert_or_assign({id, id_text}, RecordedRequest{*method, now});
      log("relay.command.receive", json::object{{"frontendId", id}, {"originalId", id_text}, {"method", *method}});
    }
  }
  if (method && timing_.has_room()) {
    auto ids = frontend_ids;
    ids.original_id = rdc::CdpJson::opt_as_u64(command_id);
    ids.method = *method;
    timing_.record("frontend.request.received", ids, rdc::CdpJson(rdc::CdpObject{}));
  }
  // 5.
  std::vector<rdc::SecureAction> outputs;
  if (!secure_) {
    outputs = rdc::legacy_frontend_command(*legacy_, id, std::move(command), now);
  } else {
    auto& engine = *secure_;
    auto const route = rdc::route_frontend_command(engine, id, method.value_or(""));
    if (!engine.link_ready || engine.closed || !route.session_id) {
      outputs = secure_refusal(id, command, "REMOTE_DWEM_NOT_READY");
    } else if (command.compact_size() > kSecureCommandLimit) {
      outputs = secure_refusal(id, command, "REMOTE_DWEM_CDP_LIMIT");
    } else if (!route.ready && engine.queued_commands.size() >= kSecureWaitingCommands) {
      outputs = secure_refusal(id, command, "REMOTE_DWEM_PAGE_NOT_READY");
    } else if (route.ready) {
      outputs = rdc::relay_frontend_request(engine, id, std::move(command), now);
    } else {
      outputs = rdc::queue_frontend_command(engine, id, std::move(command), now);
    }
  }
  // 6.
  apply_effects(encode_engine_outputs(std::move(outputs)));
}

void SessionRuntime::on_frontend_closed(DetachFrontend const& closed) {
  if (!frontends_.contains(closed.frontend_id)) return;
  close_frontend(closed.frontend_id, closed.reason, status().relay20);
}

void SessionRuntime::close_frontend(std::uint64_t frontend_id, std::string_view reason, bool log_close) {
  // 1-2. Dropping the entry closes its queue and stops its socket.
  if (!drop_frontend_entry(frontend_id)) return;
  forget_frontend(frontend_id);
  // 3.
  apply_effects(detach_frontend_from_engine(frontend_id));
  // 4.
  if (log_close) {
    log("frontend.close", json::object{{"frontendId", frontend_id},
                                       {"phase", status().phase},
                                       {"connectionGeneration", status().connection_generation},
                                       {"reason", reason}});
  }
}

bool SessionRuntime::drop_frontend_entry(std::uint64_t frontend_id) {
  auto node = frontends_.extract(frontend_id);
  if (node.empty()) return false;
  // The socket's task waits on this signal too: a window dropped here must
  // not stay open with nobody feeding it.
  node.mapped().handle.request_stop();
  return true;
}

void SessionRuntime::close_all_frontends(std::string_view reason) {
  auto entries = std::exchange(frontends_, {});
  for (auto& [id, entry] : entries) {
    entry.handle.request_stop();
    forget_frontend(id);
    (void)detach_frontend_from_engine(id);
    log("frontend.close", json::object{{"frontendId", id},
                                       {"phase", status().phase},
                                       {"connectionGeneration", status().connection_generation},
                                       {"reason", reason}});
  }
}

void SessionRuntime::deliver(std::uint64_t frontend_id, rdc::CdpJson const& message, std::string written) {
  auto text = written.empty() ? message.to_string() : std::move(written);
  bool sent = false;
  std::optional<std::string_view> failure;
  if (auto found = frontends_.find(frontend_id); found != frontends_.end()) {
    auto& entry = found->second;
    if (!entry.relay20) {
      if (entry.outbound.try_send(TransportPacket{std::move(text), nullptr, nullptr}) == TransportSend::sent) {
        sent = true;
      } else {
        failure = "send_failed";
      }
    } else if (entry.outbound.closed()) {
      failure = "receiver_closed";
    } else if (text.size() > kTransportQueueBytes) {
      failure = "frame_too_large";
    } else if (!entry.backlog.empty()) {
      if (entry.backlog.size() < kFrontendBacklog) {
        entry.backlog.push_back(std::move(text));
        sent = true;
      } else {
        failure = "frame_limit";
      }
    } else {
      std::string kept = text;
      switch (entry.outbound.try_send(TransportPacket{std::move(text), nullptr, nullptr})) {
        case TransportSend::sent:
          sent = true;
          break;
        case TransportSend::full:
          entry.backlog.push_back(std::move(kept));
          sent = true;
          log("frontend.backlog.started",
              json::object{{"frontendId", frontend_id}, {"connectionGeneration", status().connection_generation}});
          break;
        case TransportSend::closed:
          failure = "receiver_closed";
          break;
      }
    }
  }
  // 4. The answer to a recorded request is measured.
  if (rdc::CdpJson const* id = message.get("id"); id != nullptr) {
    auto const recorded = requests_.find({frontend_id, id->to_string()});
    if (recorded != requests_.end()) {
      auto const now = now_ms();
      json::object fields{{"frontendId", frontend_id},
                          {"originalId", recorded->first.second},
                          {"method", recorded->second.method},
                          {"elapsedMs", now > recorded->second.received_at ? now - recorded->second.received_at : 0},
                          {"sent", sent}};
      if (rdc::CdpJson const* error = message.get("error"); error != nullptr) {
        auto const text_message = rdc::cdp_string(error, "message").value_or("");
        if (auto const code = rdc::CdpJson::as_string(error->get("code"))) {
          fields["errorCode"] = *code;
        } else if (!text_message.empty()) {
          fields["errorCode"] = text_message;
        }
        if (auto const reason = response_reason(text_message)) fields["reason"] = *reason;
      }
      if (failure) fields["reason"] = *failure;
      requests_.erase(recorded);
      log("relay.response.deliver", std::move(fields));
    }
  }
  if (failure) close_frontend(frontend_id, *failure, true);
}

void SessionRuntime::drain_backlogs() {
  std::vector<std::pair<std::uint64_t, std::string_view>> to_close;
  for (auto& [id, entry] : frontends_) {
    if (entry.outbound.closed()) {
      to_close.emplace_back(id, "receiver_closed");
      continue;
    }
    bool const had = !entry.backlog.empty();
    for (std::size_t moved = 0; moved < kBacklogPerTick && !entry.backlog.empty(); ++moved) {
      auto const outcome = entry.outbound.try_send(TransportPacket{entry.backlog.front(), nullptr, nullptr});
      if (outcome == TransportSend::full) break;
      if (outcome == TransportSend::closed) {
        to_close.emplace_back(id, "receiver_closed");
        break;
      }
      entry.backlog.pop_front();
    }
    if (had && entry.backlog.empty()) {
      log("frontend.backlog.drained",
          json::object{{"frontendId", id}, {"connectionGeneration", status().connection_generation}});
    }
  }
  for (auto const& [id, reason] : to_close) close_frontend(id, reason, true);
}

}  // namespace workspace::host::remote_debug
