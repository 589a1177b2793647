// Fuzz target: the secure session's dwem tables (session list, pages, DevTools
// targets, queued front-end commands) under the app's session lists, session
// and page events and "IDE.CDP" traffic, on a session already loaded with
// instance i1/o1 (the link set-up and its cipher have their own target).
//
// Input: lines separated by '\n', at most 256 per input; inputs above 1 MiB
// are skipped. The first byte picks the device platform (odd: iOS) and the
// widget flag (bit 1). Lines:
//   "M <json>"                      an opened app message for the dispatch
//   "S <json>"                      the result of the outstanding session-list
//                                   request (one is made when none is out)
//   "C <session>|<request_id>|<text>"  "IDE.CDP" of the current instance with
//                                   the DevTools message text as given
//   "A <kind> <session id json>"    a front end attaches (and joins the relay)
//   "D <front end>"                 a front end detaches
//   "Q <front end> <json>"          a front end's command, routed or queued
//   "E <json>"                      a DevTools message of the app for the relay
//   "T <ms>"                        the runtime's timer, that many ms later
// Every line is handled 100 ms after the last. Aborts on a broken invariant:
// a table above its limit, an event budget exceeded, a page target of a
// session that is gone, a wire id without its request, a message to the app
// after the session closed, a closed session that keeps a phone table, a relay
// cache above its limit, an answer to a front end under an id it never sent.
// fuzz-link: remote_debug_core platform
#include <cstdint>
#include <cstdlib>
#include <set>
#include <utility>
#include <string>
#include <string_view>

#include "remote_debug_core/cdp_json.hpp"
#include "remote_debug_core/secure_link_setup.hpp"
#include "remote_debug_core/secure_session.hpp"

namespace rd = remote_debug_core;

namespace {

constexpr std::size_t kMaxInput = 1 << 20;
constexpr std::size_t kMaxLines = 256;
constexpr std::string_view kHello = R"("vizudavore_v":2,"session_generation":5,"client_id":1,"miniapp_id":"m1")";

void require(bool holds) {
  if (!holds) std::abort();
}

rd::CdpJson parse_or_null(std::string_view text) {
  auto value = rd::CdpJson::parse(text);
  return value ? std::move(*value) : rd::CdpJson();
}

void check_tables(rd::SecureSession const& session) {
  require(session.pending_requests.size() <= rd::kMaxOpenRequests);
  require(session.session_events.size() <= rd::kMaxWaitingSessionEvents);
  require(session.relay_requests.size() <= rd::kMaxRelayRequests);
  require(session.queued_commands.size() <= rd::kMaxQueuedCommands);
  require(session.app_events.count <= rd::kMaxAppEvents && session.app_events.bytes <= rd::kMaxAppEventBytes);
  require(session.wire_ids_in_flight.size() <= session.relay_requests.size());
  rd::RelayState const& relay = session.relay;
  require(relay.pending.size() <= rd::kMaxRelayPending);
  require(relay.execution_contexts.size() <= rd::kMaxCachedContexts);
  require(relay.console_entries.size() <= rd::kMaxConsoleEntries && relay.console_bytes <= rd::kMaxConsoleBytes);
  std::uint64_t console_bytes = 0;
  for (auto const& entry : relay.console_entries) console_bytes += entry.size;
  require(console_bytes == relay.console_bytes);
  require(relay.document_retry.nudges <= 3 && relay.document_retry.child_attempts <= 3);
  for (auto const& [wire_id, request] : relay.pending) require(relay.frontends.contains(request.frontend_id));
  for (auto const& [id, target] : session.page_targets) {
    require(session.sessions.contains(id));
    require(target.next_step <= target.init_steps.size());
  }
  for (auto const& [id, entry] : session.sessions) {
    require(rd::check_session_entry(entry, session.target_miniapp_id, true));
  }
  if (session.closed) {
    require(session.sessions.empty() && session.pages.empty() && session.relay_requests.empty() &&
            session.page_targets.empty() && session.session_events.empty());
  }
}

rd::SecureSession loaded_session(bool ios, bool widgets) {
  rd::SecureSession session = rd::create_secure_session("m1", widgets);
  std::string info = R"({"vizudavore_v":2,"session_generation":5,"client_id":1,"platform":")";
  info += ios ? "iOS\"}" : "Android\"}";
  require(rd::accept_device_ready(session, parse_or_null(info), 1000).has_value());
  auto sent = rd::send_app_request(session, "Client.Start", rd::CdpJson(rd::CdpObject{}), rd::AppRequestKind::start, 1000);
  require(sent.has_value());
  rd::handle_app_message(
      session, parse_or_null(R"({"id":)" + std::to_string(sent->id) + R"(,"result":{"instance_id":"i1","operation_id":"o1"}})"),
      1000);
  rd::handle_app_message(session,
                         parse_or_null(std::string(R"({"method":"IDE.StartResult","params":{)") + std::string(kHello) +
                                       R"(,"instance_id":"i1","operation_id":"o1","status":"success"}})"),
                         1000);
  require(session.current_instance.has_value());
  return session;
}

std::vector<rd::SecureAction> snapshot(rd::SecureSession& session, std::string_view text, std::uint64_t now) {
  std::uint64_t id = 0;
  for (auto const& [pending, request] : session.pending_requests) {
    if (request.kind == rd::AppRequestKind::session_list) id = pending;
  }
  if (id == 0) {
    session.list_in_flight = false;
    auto sent = rd::request_session_list(session, now);
    if (sent.empty() || sent.front().tag != rd::SecureActionTag::to_app) return {};
    id = rd::CdpJson::opt_as_u64(sent.front().message.get("id")).value_or(0);
  }
  rd::CdpObject members;
  members.push_back(rd::CdpMember{u"id", rd::CdpJson(static_cast<double>(id))});
  members.push_back(rd::CdpMember{u"result", parse_or_null(text)});
  return rd::handle_app_message(session, rd::CdpJson(std::move(members)), now);
}

std::vector<rd::SecureAction> app_cdp(rd::SecureSession& session, std::string_view spec, std::uint64_t now) {
  auto const first = spec.find('|');
  auto const second = first == std::string_view::npos ? first : spec.find('|', first + 1);
  if (second == std::string_view::npos) return {};
  rd::CdpJson params = parse_or_null(std::string("{") + std::string(kHello) + R"(,"instance_id":"i1","session_id":)" +
                                     std::string(spec.substr(0, first)) + "}");
  if (params.if_object() == nullptr) return {};
  std::string_view const request_id = spec.substr(first + 1, second - first - 1);
  if (!request_id.empty()) params.object_insert("request_id", rd::CdpJson::from_str(request_id));
  params.object_insert("message", rd::CdpJson::from_str(spec.substr(second + 1)));
  rd::CdpObject members;
  members.push_back(rd::CdpMember{u"method", rd::CdpJson::from_str("IDE.CDP")});
  members.push_back(rd::CdpMember{u"params", std::move(params)});
  return rd::handle_app_message(session, rd::CdpJson(std::move(members)), now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  std::string_view input(reinterpret_cast<char const*>(data), size);
  rd::SecureSession session = loaded_session((data[0] & 1) != 0, (data[0] & 2) != 0);
  input.remove_prefix(1);
  rd::SecureLinkSetup setup;
  setup.closed = true;

  std::uint64_t now = 2000;
  // Ids each front end sent, as JSON text.
  std::set<std::pair<std::uint64_t, std::string>> sent_ids;
  for (std::size_t line = 0; line < kMaxLines && !input.empty(); ++line) {
    auto const end = input.find('\n');
    std::string_view text = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    now += 100;
    // Every line is "<op> <body>" with a body of at least one byte.
    if (text.size() < 3) continue;
    std::string_view const body = text.substr(2);
    // The front end named by a line's first byte after the tag ("D x", "Q x ...");
    // a line of just the tag and its space names front end 0.
    std::uint64_t const frontend = body.empty() ? 0 : static_cast<unsigned char>(body.front()) % 3;
    bool const was_closed = session.closed;
    std::vector<rd::SecureAction> actions;
    switch (text.front()) {
      case 'M':
        actions = rd::handle_app_message(session, parse_or_null(body), now);
        break;
      case 'S':
        actions = snapshot(session, body, now);
        break;
      case 'C':
        actions = app_cdp(session, body, now);
        break;
      case 'A': {
        auto const space = body.find(' ');
        rd::CdpJson const requested = parse_or_null(space == std::string_view::npos ? "" : body.substr(space + 1));
        auto attached = rd::attach_target(session, body.substr(0, space), space == std::string_view::npos ? nullptr : &requested);
        if (attached) session.frontend_targets[line % 3] = *attached;
        actions = rd::attach_frontend(session, line % 3);
        break;
      }
      case 'D':
        rd::detach_frontend(session, frontend);
        break;
      case 'E':
        actions = rd::relay_app_message(session, parse_or_null(body), now);
        break;
      case 'Q': {
        rd::CdpJson command = parse_or_null(body.size() > 2 ? body.substr(2) : "");
        if (command.if_object() == nullptr) break;
        if (rd::CdpJson const* id = command.get("id")) sent_ids.emplace(frontend, id->to_string());
        auto const route = rd::route_frontend_command(session, frontend, rd::CdpJson::as_string(command.get("method")).value_or(""));
        actions = route.ready ? rd::relay_frontend_request(session, frontend, command, now)
                              : rd::queue_frontend_command(session, frontend, command, now);
        break;
      }
      case 'T':
        now += std::strtoull(std::string(body.substr(0, 12)).c_str(), nullptr, 10) % 1000000;
        actions = rd::secure_deadline_check(session, setup, now).actions;
        break;
      default:
        break;
    }
    // Once closed, nothing more goes to the app (front ends may still get
    // answers for commands they queue afterwards).
    for (auto const& action : actions) {
      require(!was_closed || action.tag == rd::SecureActionTag::to_frontend);
      // Answers (no "method") carry an id their front end sent; app events
      // pass with whatever id they have.
      bool const answer = action.tag == rd::SecureActionTag::to_frontend && action.message.get("method") == nullptr;
      rd::CdpJson const* id = answer ? action.message.get("id") : nullptr;
      if (id != nullptr) require(sent_ids.contains({action.frontend_id, id->to_string()}));
    }
    check_tables(session);
  }
  return 0;
}
