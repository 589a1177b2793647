// Fuzz target: a live LAN debug session's actor on a hand-driven clock, fed
// a mutated sequence of its inbox commands: app frames (raw, or a message cut
// into fragment envelopes, with or without the pairing token), app links
// that attach and close, front ends that attach, send and leave, control
// calls, time passing and the close.
//
// Input: lines separated by '\n', at most 128 per input; inputs above 256 KiB
// are skipped. Lines:
//   "A"              an app link attaches (ids count up)
//   "X"              the current app link closes
//   "R <text>"       a raw frame of the current app link
//   "M <json>"       a message of the current app link as fragment envelopes
//   "K <json>"       the same with the pairing token added
//   "a <id>"         a front end attaches (ids 0..255)
//   "f <id> <text>"  a front end's frame
//   "d <id>"         a front end leaves
//   "C <method>"     a control call ("status", "secure", "refresh", ...)
//   "T <ms>"         time passes (at most 20000 ms per line)
//   "Q"              the close
// At the end the session is closed and given 3 s. Aborts when the actor has
// not stopped, the published phase is not "Closed", a control call was never
// answered, an app link or front end refused an attach with an unknown code,
// or a queue holds more than its bound.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "remote_debug_core/fragments.hpp"
#include "remote_debug_core/utf16.hpp"
#include "workspace/host/remote_debug/runtime/runtime.hpp"
#include "workspace/host/remote_debug/session/session_inbox.hpp"

namespace {

namespace asio = boost::asio;
namespace rd = workspace::host::remote_debug;

constexpr std::size_t kMaxInput = 256 * 1024;
constexpr std::size_t kMaxLines = 128;
constexpr std::string_view kToken = "EU_0123456789abcdef0123456789abcdef";

void require(bool holds) {
  if (!holds) std::abort();
}

asio::awaitable<void> run_call(std::shared_ptr<rd::DebugSession> session, std::string method,
                               std::shared_ptr<std::optional<rd::ControlAnswer>> out) {
  auto calling = rd::control_call(std::move(session), std::move(method), boost::json::object(), std::nullopt,
                                  std::nullopt);
  *out = co_await std::move(calling);
}

struct Run {
  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<rd::DebugSession> session;
  std::optional<std::uint64_t> link;
  std::uint64_t next_link = 1;
  std::vector<rd::TransportQueueReceiver> app_queues;
  std::map<std::uint64_t, rd::TransportQueueReceiver> frontends;
  std::vector<std::shared_ptr<rd::AttachAckState>> acks;
  std::vector<std::shared_ptr<std::optional<rd::ControlAnswer>>> calls;
  std::uint64_t fragment = 0;

  void settle() {
    for (int i = 0; i < 200; ++i) {
      io.restart();
      if (io.poll() == 0) break;
    }
  }
  void push(rd::SessionCommand command) {
    (void)session->inbox->try_push(std::move(command));
    settle();
  }
  void pass(std::uint64_t ms) {
    for (std::uint64_t left = ms; left > 0;) {
      auto const step = std::min<std::uint64_t>(left, 100);
      clock->advance(std::chrono::milliseconds(step));
      settle();
      left -= step;
    }
  }
  void message(std::string text) {
    if (!link) return;
    auto units = remote_debug_core::utf8_to_utf16(text);
    if (!units) return;
    auto id = remote_debug_core::utf8_to_utf16("f" + std::to_string(++fragment));
    auto pieces = remote_debug_core::split_into_fragments(remote_debug_core::FragmentId(*id), *units);
    if (!pieces) return;
    for (auto& piece : *pieces) push(rd::AppFrame{*link, std::move(piece), {}, {}});
  }
  void drain() {
    for (auto& queue : app_queues) {
      while (queue.try_receive()) {
      }
    }
    for (auto& [id, queue] : frontends) {
      while (queue.try_receive()) {
      }
    }
  }
};

bool accepted_link(std::shared_ptr<rd::AttachAckState> const& ack) {
  return ack->settled.is_set() && ack->answer && !*ack->answer;
}

std::uint64_t number(std::string_view text) {
  std::uint64_t out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
    if (out > 1'000'000) break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view input(reinterpret_cast<char const*>(data), size);
  Run run;
  rd::SessionRuntimeOptions options;
  options.transport = "lan";
  options.project_id = "p1";
  options.miniapp_id = "p1";
  options.lan_token = std::string(kToken);
  options.secret = std::string(32, 's');
  options.clock = run.clock;
  options.start_unix_ms = 1'700'000'000'000;
  options.seed = 3;
  run.session = rd::spawn_session_runtime(run.io.get_executor(), std::move(options));
  run.settle();

  std::size_t lines = 0;
  while (!input.empty() && lines++ < kMaxLines) {
    auto const end = input.find('\n');
    auto line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line.empty()) continue;
    char const op = line[0];
    auto const rest = line.size() > 2 ? line.substr(2) : std::string_view();
    switch (op) {
      case 'A': {
        auto [tx, rx] = rd::TransportQueue::make();
        auto ack = std::make_shared<rd::AttachAckState>();
        auto const id = run.next_link++;
        run.push(rd::AppLinkAttach{id, rd::AttachAckSender(ack), std::move(tx)});
        if (accepted_link(ack)) run.link = id;
        run.app_queues.push_back(std::move(rx));
        run.acks.push_back(ack);
        break;
      }
      case 'X':
        if (run.link) run.push(rd::AppLinkClosed{*run.link});
        run.link.reset();
        break;
      case 'R':
        if (run.link) run.push(rd::AppFrame{*run.link, std::string(rest), {}, {}});
        break;
      case 'M':
        run.message(std::string(rest));
        break;
      case 'K': {
        std::string text(rest);
        auto const brace = text.rfind('}');
        if (brace != std::string::npos) {
          text.insert(brace, std::string(text.find(':') != std::string::npos ? "," : "") + "\"token\":\"" +
                                 std::string(kToken) + "\"");
        }
        run.message(std::move(text));
        break;
      }
      case 'a': {
        auto const id = number(rest) % 256;
        auto [tx, rx] = rd::TransportQueue::make(8);
        auto ack = std::make_shared<rd::AttachAckState>();
        run.push(rd::AttachFrontend{id, std::move(tx), std::stop_source(), rd::AttachAckSender(ack), std::nullopt});
        run.frontends.insert_or_assign(id, std::move(rx));
        run.acks.push_back(ack);
        break;
      }
      case 'f': {
        auto const space = rest.find(' ');
        auto const id = number(rest) % 256;
        auto const text = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        run.push(rd::FrontendMessage{id, std::string(text), {}, {}});
        break;
      }
      case 'd':
        run.push(rd::DetachFrontend{number(rest) % 256, "socket_closed"});
        break;
      case 'C': {
        auto out = std::make_shared<std::optional<rd::ControlAnswer>>();
        asio::co_spawn(run.io, run_call(run.session, std::string(rest), out), asio::detached);
        run.calls.push_back(out);
        run.settle();
        break;
      }
      case 'T':
        run.pass(std::min<std::uint64_t>(number(rest), 20000));
        break;
      case 'Q':
        rd::close_debug_session_with_reason(*run.session, "fuzz_close");
        run.settle();
        break;
      default:
        break;
    }
    // Queues hold no more than their bounds, whatever the actor did.
    require(run.session->inbox->items.size() <= run.session->inbox->capacity);
    if (op == 'T' || lines % 8 == 0) run.drain();
  }
  rd::close_debug_session_with_reason(*run.session, "fuzz_end");
  run.settle();
  run.pass(3000);
  require(run.session->actor.finished());
  require(run.session->status && run.session->status->value.phase == "Closed");
  for (auto const& call : run.calls) require(call->has_value());
  for (auto const& ack : run.acks) {
    require(ack->settled.is_set());
    if (ack->answer && *ack->answer) {
      auto const& code = **ack->answer;
      require(code == rd::kPeerBusy || code == rd::kFrontendLimit);
    }
  }
  return 0;
}
