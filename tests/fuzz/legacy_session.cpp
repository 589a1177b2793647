// Fuzz target: a link of a pairing whose app presents the pairing token and
// then speaks the unsealed legacy protocol: page life-cycle events, DevTools
// traffic inside "IDE.2.PostEvent", host requests and the close, beside front
// ends that attach, send commands (many of which wait for a page) and detach.
//
// Input: lines separated by '\n', at most 256 per input; inputs above 1 MiB
// are skipped. The first byte sets the widget flag (bit 0) and whether the
// first line must carry the token (bit 1: the link starts legacy at once).
// Lines:
//   "L <text>"               an app message as the link receives it (raw text)
//   "P <json>"               an "IDE.2.PostEvent" whose params text is <json>
//   "Q <front end> <json>"   a front end's command
//   "A <front end> <kind> <session id json>"  attach (kind "-": relay only)
//   "D <front end>"          a front end detaches
//   "R <json>"               a direct request of a caller outside the relay
//   "T <ms>"                 the runtime's timer, that many ms later
// Every line is handled 100 ms after the last. Aborts on a broken invariant:
// a table above its limit, the recorded events' byte count off or above
// 2 MiB, a JSON-RPC or wire id above 2^53 - 1, a message to the app after the
// close other than an acknowledgement, a front-end answer under an id that
// front end never sent, a legacy request whose params are not a JSON text.
// fuzz-link: remote_debug_core platform
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "remote_debug_core/cdp_json.hpp"
#include "remote_debug_core/legacy_session.hpp"

namespace rd = remote_debug_core;

namespace {

constexpr std::size_t kMaxInput = 1 << 20;
constexpr std::size_t kMaxLines = 256;
constexpr std::string_view kToken = "tok-fuzz";

void require(bool holds) {
  if (!holds) std::abort();
}

rd::CdpJson parse_or_null(std::string_view text) {
  auto value = rd::CdpJson::parse(text);
  return value ? std::move(*value) : rd::CdpJson();
}

void check_tables(rd::LegacySession const& session) {
  require(session.legacy_events.size() <= rd::kMaxLegacyEvents);
  std::uint64_t bytes = 0;
  for (auto const& event : session.legacy_events) bytes += event.size;
  require(bytes == session.legacy_event_bytes && bytes <= rd::kMaxLegacyEventBytes);
  require(session.host_requests.size() <= rd::kMaxLegacyHostRequests);
  require(session.pending_app_requests.size() <= rd::kMaxLegacyPendingRequests);
  require(session.waiting_commands.size() <= rd::kMaxWaitingCommands);
  require(session.in_flight_ids.size() <= rd::kMaxInFlightIds);
  require(session.legacy_request_counter <= rd::kMaxJsonSafeInteger);
  require(session.last_host_request <= rd::kMaxJsonSafeInteger);
  require(session.relay.wire_id_counter <= rd::kMaxJsonSafeInteger);
  require(session.relay.pending.size() <= rd::kMaxRelayPending);
  require(session.relay.execution_contexts.size() <= rd::kMaxCachedContexts);
  require(session.relay.console_entries.size() <= rd::kMaxConsoleEntries);
  for (auto const& [id, retry] : session.retry_requests) require(retry.attempts <= 4);
  for (auto const& [wire_id, request] : session.relay.pending) require(session.relay.frontends.contains(request.frontend_id));
  if (session.page_known) require(session.page_id_form != rd::PageIdForm::none);
  if (session.closed) {
    require(session.pending_app_requests.empty() && session.waiting_commands.empty() &&
            session.direct_requests.empty() && session.relay.pending.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  std::string_view input(reinterpret_cast<char const*>(data), size);
  bool const widgets = (data[0] & 1) != 0;
  bool const start_legacy = (data[0] & 2) != 0;
  input.remove_prefix(1);

  rd::AppLinkRoute route;
  route.pairing_token = std::string(kToken);
  route.widget_targets = widgets;
  rd::SecureLinkSetup setup;  // no cipher: frames of a secure link are ignored
  std::uint64_t now = 1000;
  if (start_legacy) {
    auto const first = rd::route_app_message(
        route, setup, R"({"jsonrpc":"2.0","method":"IDE.GetBasicParams","id":1,"params":{},"token":"tok-fuzz"})", now);
    require(first.turned_legacy && route.legacy.has_value());
  }

  std::set<std::pair<std::uint64_t, std::string>> sent_ids;
  for (std::size_t line = 0; line < kMaxLines && !input.empty(); ++line) {
    auto const end = input.find('\n');
    std::string_view text = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    now += 100;
    // Every line is "<op> <body>" with a body of at least one byte.
    if (text.size() < 3) continue;
    std::string_view const body = text.substr(2);
    std::vector<rd::SecureAction> actions;
    bool const was_closed = route.legacy && route.legacy->closed;
    if (text.front() == 'L') {
      auto routed = rd::route_app_message(route, setup, body, now);
      actions = std::move(routed.actions);
    }
    if (!route.legacy) continue;  // the rest needs the legacy session
    rd::LegacySession& session = *route.legacy;
    switch (text.front()) {
      case 'P': {
        rd::CdpObject members;
        members.push_back(rd::CdpMember{u"method", rd::CdpJson::from_str("IDE.2.PostEvent")});
        members.push_back(rd::CdpMember{u"params", rd::CdpJson::from_str(body)});
        actions = rd::handle_legacy_app_message(session, rd::CdpJson(std::move(members)), now);
        break;
      }
      case 'Q': {
        std::uint64_t const frontend = static_cast<std::uint64_t>(body.front() % 3);
        rd::CdpJson command = parse_or_null(body.size() > 2 ? body.substr(2) : "");
        if (command.if_object() == nullptr) break;
        if (rd::CdpJson const* id = command.get("id")) sent_ids.emplace(frontend, id->to_string());
        actions = rd::legacy_frontend_command(session, frontend, command, now);
        break;
      }
      case 'A': {
        std::uint64_t const frontend = static_cast<std::uint64_t>(body.front() % 3);
        std::string_view rest = body.size() > 2 ? body.substr(2) : std::string_view();
        auto const space = rest.find(' ');
        std::string_view const kind = rest.substr(0, space);
        if (kind != "-") {
          rd::CdpJson const requested = parse_or_null(space == std::string_view::npos ? "" : rest.substr(space + 1));
          auto attached =
              rd::attach_legacy_target(session, kind, space == std::string_view::npos ? nullptr : &requested);
          if (attached) require(attached->get("generation") != nullptr);
        }
        rd::RelayPort port = rd::legacy_relay_port(session);
        actions = rd::attach_frontend(port, frontend);
        break;
      }
      case 'D': {
        rd::RelayPort port = rd::legacy_relay_port(session);
        rd::detach_frontend(port, static_cast<std::uint64_t>(body.front() % 3));
        break;
      }
      case 'R': {
        auto sent = rd::send_legacy_direct_request(session, parse_or_null(body), now);
        if (sent) actions = std::move(*sent);
        break;
      }
      case 'T':
        now += std::strtoull(std::string(body.substr(0, 12)).c_str(), nullptr, 10) % 1000000;
        actions = rd::legacy_timer_check(session, now);
        break;
      default:
        break;
    }
    for (auto const& action : actions) {
      if (action.tag == rd::SecureActionTag::to_app) {
        // After the close only the acknowledgement of a message goes out.
        if (was_closed) require(action.message.get("method") == nullptr && action.message.get("error") == nullptr);
        auto const method = rd::CdpJson::as_string(action.message.get("method"));
        if (method == "Client.2.MainEvent" || method == "Client.2.DomChange") {
          auto const params = rd::CdpJson::as_string(action.message.get("params"));
          require(params.has_value() && rd::CdpJson::parse(*params).has_value());
        }
      }
      bool const answer = action.tag == rd::SecureActionTag::to_frontend && action.message.get("method") == nullptr;
      rd::CdpJson const* id = answer ? action.message.get("id") : nullptr;
      if (id != nullptr) require(sent_ids.contains({action.frontend_id, id->to_string()}));
    }
    check_tables(session);
  }
  return 0;
}
