// Test-only driver of the remote-debug codec, so that black-box tests can
// check its byte formats against an independent implementation.
//
//   remote_debug_codec_tool json-roundtrip   raw JSON text on stdin; prints the
//                                            compact text, or the error (exit 1)
//   remote_debug_codec_tool <op>             a JSON request on stdin; prints
//                                            one JSON object per line
//     seal        {"secret","sessionId","sendCounter","messages":[...]}
//     open        {"secret","sessionId","lastInboundCounter","expectedPlatform"?,
//                  "check":"frame"|"cipher","frames":[...]}
//     split       {"id":<string|number>,"text":"..."}
//     reassemble  {"messageLimitBytes","pendingLimit","fragments":[{"text","now"}]}
//     frame       {"text":"..."}
//     unframe     {"chunks":["<hex>",...]}
//   remote_debug_codec_tool bench <iterations>  seal and open of a 1 MiB
//                                            payload; prints MB/s (measured,
//                                            never asserted)
//   remote_debug_codec_tool script           JSON lines on stdin drive a secure
//                                            session and its links; one line
//                                            {"actions":[...]} per input line.
//                                            Ops: session {...,pairingToken?},
//                                            link, frame, command, appRequest,
//                                            tick, requestClose, close,
//                                            attach {frontend,kind?,sessionId?},
//                                            detach {frontend},
//                                            frontend {frontend,message,now}.
//                                            A frame carrying the pairing token
//                                            turns the link legacy (action
//                                            {"legacy":true}); from then on the
//                                            ops drive the legacy session and
//                                            "send" texts are unsealed JSON
//   remote_debug_codec_tool fuzz-session <iterations> <seed>
//                                            sealed frames from mutated
//                                            plaintexts and routing members fed
//                                            through the link set-up and the
//                                            session dispatch; aborts on a
//                                            broken invariant
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "platform/crypto.hpp"
#include "remote_debug_core/cdp_json.hpp"
#include "remote_debug_core/cipher.hpp"
#include "remote_debug_core/fragments.hpp"
#include "remote_debug_core/inbound_frame.hpp"
#include "remote_debug_core/legacy_session.hpp"
#include "remote_debug_core/secure_link_setup.hpp"
#include "remote_debug_core/secure_session.hpp"
#include "remote_debug_core/usb_frame.hpp"

namespace rd = remote_debug_core;

namespace {

std::string read_stdin() {
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  return text;
}

rd::CdpJson text_value(std::string_view utf8) { return rd::CdpJson::from_str(utf8); }

rd::CdpJson object(std::initializer_list<std::pair<char const*, rd::CdpJson>> members) {
  rd::CdpObject out;
  for (auto const& [key, value] : members) out.push_back(rd::CdpMember{*rd::CdpJson::from_str(key).if_string(), value});
  return rd::CdpJson(std::move(out));
}

void print(rd::CdpJson const& value) { std::cout << value.to_string() << '\n'; }
void print_error(std::string const& code) { print(object({{"error", text_value(code)}})); }

std::string string_member(rd::CdpJson const& request, char const* name) {
  return rd::CdpJson::as_string(request.get(name)).value_or("");
}

std::uint64_t u64_member(rd::CdpJson const& request, char const* name) {
  return rd::CdpJson::opt_as_u64(request.get(name)).value_or(0);
}

platform::Result<rd::SecureFrameCipher> cipher_of(rd::CdpJson const& request) {
  auto secret = rd::decode_pairing_secret(string_member(request, "secret"));
  if (!secret) return platform::fail(secret.error());
  return rd::SecureFrameCipher::from_secret(*secret, string_member(request, "sessionId"));
}

rd::CdpArray const& array_member(rd::CdpJson const& request, char const* name) {
  static rd::CdpArray const empty;
  auto const* array = rd::CdpJson::as_array(request.get(name));
  return array != nullptr ? *array : empty;
}

int run_seal(rd::CdpJson const& request) {
  auto cipher = cipher_of(request);
  if (!cipher) {
    print_error(cipher.error().code);  // the answer, not a tool failure
    return 0;
  }
  rd::SendCounter counter(u64_member(request, "sendCounter"));
  for (auto const& message : array_member(request, "messages")) {
    auto input = rd::seal_input_of(message);
    if (!input) {
      print_error(input.error().code);
      continue;
    }
    auto frame = cipher->seal_next(counter, std::move(input->plaintext), input->method, input->id, input->field);
    if (frame) {
      print(object({{"frame", text_value(*frame)}}));
    } else {
      print_error(frame.error().code);
    }
  }
  return 0;
}

// Opening at the cipher alone: routing read from the envelope without checks.
platform::Result<std::string> open_loosely(rd::SecureFrameCipher const& cipher, std::string const& frame) {
  auto value = rd::CdpJson::parse(frame);
  if (!value) return platform::fail(value.error());
  rd::EnvelopeRouting routing;
  routing.method = rd::CdpJson::as_string(value->get("method"));
  if (auto const* id = value->get("id")) {
    auto raw = rd::raw_id_text(id->to_string());
    if (!raw) return platform::fail(raw.error());
    routing.id = *raw;
  }
  routing.platform = rd::CdpJson::as_string(value->get("platform")).value_or("");
  routing.session_id = rd::CdpJson::as_string(value->get("sessionId")).value_or("");
  routing.nonce = rd::CdpJson::as_string(value->get("nonce")).value_or("");
  routing.field = value->get("result") != nullptr ? rd::PayloadField::result : rd::PayloadField::params;
  auto payload = rd::CdpJson::as_string(value->get(rd::payload_field_name(routing.field))).value_or("");
  return cipher.open(routing, payload);
}

int run_open(rd::CdpJson const& request) {
  auto cipher = cipher_of(request);
  if (!cipher) {
    print_error(cipher.error().code);  // the answer, not a tool failure
    return 0;
  }
  bool const cipher_only = string_member(request, "check") == "cipher";
  std::uint64_t floor = u64_member(request, "lastInboundCounter");
  auto const expected = rd::CdpJson::as_string(request.get("expectedPlatform"));
  for (auto const& entry : array_member(request, "frames")) {
    std::string const frame = rd::CdpJson::as_string(&entry).value_or("");
    if (cipher_only) {
      auto plaintext = open_loosely(*cipher, frame);
      if (plaintext) {
        print(object({{"plaintext", text_value(*plaintext)}}));
      } else {
        print_error(plaintext.error().code);
      }
      continue;
    }
    auto opened = rd::check_inbound_frame(*cipher, frame, floor,
                                          expected ? std::optional<std::string_view>(*expected) : std::nullopt);
    if (!opened) {
      print_error(opened.error().code);
      continue;
    }
    auto message = rd::app_message_of(*opened);
    if (!message) {
      print_error(message.error().code);
      continue;
    }
    floor = opened->counter;
    print(object({{"counter", rd::CdpJson(static_cast<double>(opened->counter))}, {"message", std::move(*message)}}));
  }
  return 0;
}

int run_split(rd::CdpJson const& request) {
  rd::FragmentId id;
  if (auto const* number = request.get("id") ? request.get("id")->if_number() : nullptr) {
    id = *number;
  } else if (auto const* text = request.get("id") ? request.get("id")->if_string() : nullptr) {
    id = *text;
  }
  auto const* text = request.get("text") ? request.get("text")->if_string() : nullptr;
  auto fragments = rd::split_into_fragments(id, text != nullptr ? *text : std::u16string());
  if (!fragments) {
    print_error(fragments.error().code);
    return 0;
  }
  rd::CdpArray out;
  for (auto const& fragment : *fragments) out.push_back(text_value(fragment));
  print(object({{"fragments", rd::CdpJson(std::move(out))}}));
  return 0;
}

int run_reassemble(rd::CdpJson const& request) {
  rd::FragmentReassembler reassembler(u64_member(request, "messageLimitBytes"), u64_member(request, "pendingLimit"));
  for (auto const& entry : array_member(request, "fragments")) {
    double const* now = entry.get("now") ? entry.get("now")->if_number() : nullptr;
    auto result = reassembler.accept(rd::CdpJson::as_string(entry.get("text")).value_or(""), now ? *now : 0);
    if (!result) {
      print_error(result.error().code);
    } else if (!*result) {
      print(object({{"none", rd::CdpJson(true)}}));
    } else {
      print(object({{"message", rd::CdpJson(std::move(**result))}}));
    }
  }
  return 0;
}

int run_frame(rd::CdpJson const& request) {
  auto frame = rd::encode_usb_frame(string_member(request, "text"));
  if (frame) {
    print(object({{"hex", text_value(platform::crypto::hex_encode(*frame))}}));
  } else {
    print_error(frame.error().code);
  }
  return 0;
}

int run_unframe(rd::CdpJson const& request) {
  rd::UsbFrameDecoder decoder;
  for (auto const& chunk : array_member(request, "chunks")) {
    auto bytes = platform::crypto::hex_decode(rd::CdpJson::as_string(&chunk).value_or(""));
    if (!bytes) {
      print_error("bad hex chunk");
      return 1;
    }
    auto batch = decoder.push(*bytes);
    rd::CdpArray texts;
    for (auto const& text : batch.texts) texts.push_back(text_value(text));
    rd::CdpJson line = object({{"texts", rd::CdpJson(std::move(texts))}});
    if (batch.error) line.object_insert("error", text_value(batch.error->code));
    print(line);
  }
  return 0;
}


// ---- fuzzing -------------------------------------------------------------------

[[noreturn]] void broken(char const* what, std::string const& input) {
  std::cerr << "invariant broken: " << what << "\ninput hex: " << platform::crypto::hex_encode(input) << '\n';
  std::abort();
}

std::string mutate(std::string input, std::mt19937_64& random) {
  static char const* const kTokens[] = {"\"", "\\", "\\u", "\\ud800", "\\udc00", "{", "}", "[", "]", ",", ":",
                                        "1e400", "-", "0", ".", "e", "null", "\xEF\xBB\xBF", "\xF0\x9F\x98\x80",
                                        "\xFF", "\x00", "\"idx\":", "\"total\":256", "\"id\":"};
  int const rounds = 1 + static_cast<int>(random() % 8);
  for (int i = 0; i < rounds; ++i) {
    std::size_t const at = input.empty() ? 0 : random() % (input.size() + 1);
    switch (random() % 6) {
      case 0:  // flip a byte
        if (!input.empty()) input[at % input.size()] = static_cast<char>(random());
        break;
      case 1:  // delete a run
        if (!input.empty()) input.erase(at % input.size(), 1 + random() % 8);
        break;
      case 2: {  // insert a token
        std::string const token = kTokens[random() % std::size(kTokens)];
        input.insert(at, token.empty() ? std::string(1, '\0') : token);
        break;
      }
      case 3:  // duplicate a slice
        if (!input.empty()) {
          std::size_t const from = random() % input.size();
          input.insert(at, input.substr(from, 1 + random() % 32));
        }
        break;
      case 4:  // truncate
        input.resize(at);
        break;
      default:  // deep nesting
        input.insert(at, std::string(random() % 700, random() % 2 ? '[' : '{'));
        break;
    }
  }
  return input;
}


int run_bench(std::uint64_t iterations) {
  std::string secret(32, '\0');
  for (int i = 0; i < 32; ++i) secret[i] = static_cast<char>(i);
  std::string const session = "EU_0123456789abcdef0123456789abcdef";
  auto cipher = rd::SecureFrameCipher::from_secret(secret, session);
  if (!cipher) return 2;
  std::size_t const size = 1024 * 1024;
  std::string const plaintext = "\"" + std::string(size - 2, 'x') + "\"";
  using Clock = std::chrono::steady_clock;
  auto rate = [&](Clock::duration spent) {
    return static_cast<double>(size) * static_cast<double>(iterations) / 1e6 /
           std::chrono::duration<double>(spent).count();
  };

  // Each seal takes its own copy of the plaintext (seal_next takes it by
  // value), as relay_path_bench's seal stage does. One seal and one open run
  // before each clock starts: the process's first large allocations cost
  // more than the later ones, and with them the figure hung on the count of
  // rounds.
  rd::SendCounter counter;
  std::string envelope;
  if (!cipher->seal_next(counter, plaintext, "IDE.CDP", "0", rd::PayloadField::params)) return 2;
  auto start = Clock::now();
  for (std::uint64_t i = 0; i < iterations; ++i) {
    auto sealed = cipher->seal_next(counter, plaintext, "IDE.CDP", std::to_string(i), rd::PayloadField::params);
    if (!sealed) return 2;
    envelope = std::move(*sealed);
  }
  double const seal_rate = rate(Clock::now() - start);

  // An envelope as the app would send it, opened through the full inbound check.
  std::string const nonce = "A00000000001";
  std::string const aad = rd::frame_aad("2.0", "IDE.CDP", "1", "Android", session, nonce, "params");
  std::string key(32, '\0');
  for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(i);
  auto sealed = platform::crypto::seal(key, nonce, plaintext, aad);
  if (!sealed) return 2;
  std::string const inbound = R"({"jsonrpc":"2.0","method":"IDE.CDP","id":"1","platform":"Android","sessionId":")" +
                              session + R"(","nonce":")" + nonce + R"(","params":")" +
                              platform::crypto::base64_encode(*sealed) + "\"}";
  if (!rd::check_inbound_frame(*cipher, inbound, 0, std::nullopt)) return 2;
  start = Clock::now();
  for (std::uint64_t i = 0; i < iterations; ++i) {
    auto opened = rd::check_inbound_frame(*cipher, inbound, 0, std::nullopt);
    if (!opened || opened->plaintext.size() != size) return 2;
  }
  double const open_rate = rate(Clock::now() - start);
  std::cout << R"({"payloadBytes":)" << size << R"(,"iterations":)" << iterations << R"(,"sealMBps":)" << seal_rate
            << R"(,"openMBps":)" << open_rate << "}\n";
  return 0;
}

// ---- script: a secure session driven line by line ---------------------------------

// The secure session of a script with its current link, as the session
// runtime will hold them. The pairing secret is kept (to key each new link of
// the pairing) and wiped when the session is replaced or the tool ends.
struct ScriptState {
  std::string secret;
  std::string session_id;
  std::optional<rd::SendCounter> counter;
  std::optional<rd::SecureSession> session;
  std::optional<rd::SecureLinkSetup> setup;
  std::optional<std::string> target;
  bool widget_targets = false;
  //! The pairing's protocol choice; holds the legacy session once a link
  //! turned legacy.
  rd::AppLinkRoute route;

  ~ScriptState() { wipe_secret(); }
  void wipe_secret() {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
    if (!route.pairing_token.empty()) OPENSSL_cleanse(route.pairing_token.data(), route.pairing_token.size());
    route.pairing_token.clear();
  }
  rd::LegacySession* legacy() { return route.legacy ? &*route.legacy : nullptr; }
};

struct ScriptOutput {
  rd::CdpArray actions;
  void add(char const* key, rd::CdpJson value) { actions.push_back(object({{key, std::move(value)}})); }
};

void apply_secure_actions(ScriptState& state, std::vector<rd::SecureAction> const& actions, ScriptOutput& out);
void apply_setup_outcomes(ScriptState& state, std::vector<rd::SetupOutcome> outcomes, ScriptOutput& out, std::uint64_t now);

void apply_secure_actions(ScriptState& state, std::vector<rd::SecureAction> const& actions, ScriptOutput& out) {
  for (auto const& action : actions) {
    switch (action.tag) {
      case rd::SecureActionTag::to_frontend:
        out.actions.push_back(object({{"frontend", rd::CdpJson(static_cast<double>(action.frontend_id))},
                                      {"message", action.message}}));
        break;
      case rd::SecureActionTag::to_app: {
        rd::CdpJson message = object({{"jsonrpc", text_value("2.0")}});
        if (auto const* members = action.message.if_object()) {
          // A message that names "jsonrpc" itself keeps its value in first place.
          for (auto const& member : *members) {
            if (member.key == u"jsonrpc") {
              message.if_object()->front().value = member.value;
            } else {
              message.if_object()->push_back(member);
            }
          }
        }
        if (state.legacy() != nullptr) {
          // A legacy link speaks unsealed JSON.
          out.add("send", text_value(message.to_string()));
          break;
        }
        if (!state.setup) {
          out.add("sealFailed", text_value("REMOTE_DEBUG_PAIRING_CLOSED"));
          break;
        }
        auto sealed = rd::seal_message(*state.setup, message);
        if (sealed) {
          out.add("send", text_value(*sealed));
        } else {
          out.add("sealFailed", text_value(sealed.error().code));
          apply_setup_outcomes(state, rd::fail_setup(*state.setup, sealed.error().code), out, state.session->clock);
        }
        break;
      }
      case rd::SecureActionTag::host_request:
        out.add("hostRequest", object({{"code", rd::CdpJson(static_cast<int>(action.method_code))},
                                       {"number", rd::CdpJson(static_cast<double>(action.request_number))},
                                       {"params", action.message}}));
        break;
      case rd::SecureActionTag::notice:
        out.add("notice", text_value(action.text));
        break;
      case rd::SecureActionTag::session_ended:
        out.add("sessionEnded", rd::CdpJson(true));
        break;
    }
  }
}

void apply_setup_outcomes(ScriptState& state, std::vector<rd::SetupOutcome> outcomes, ScriptOutput& out,
                          std::uint64_t now) {
  for (auto& outcome : outcomes) {
    switch (outcome.tag) {
      case rd::SetupOutcomeTag::send_frame:
        out.add("send", text_value(outcome.text));
        break;
      case rd::SetupOutcomeTag::app_message:
        out.add("appMessage", outcome.value);
        apply_secure_actions(state, rd::handle_app_message(*state.session, outcome.value, now), out);
        break;
      case rd::SetupOutcomeTag::pong_sent:
        out.add("pongSent", rd::CdpJson(true));
        rd::renew_heartbeat_after_pong(*state.session, now);
        break;
      case rd::SetupOutcomeTag::device_ready: {
        out.add("deviceReady", outcome.value);
        auto ready = rd::accept_device_ready(*state.session, outcome.value, now);
        if (ready) {
          apply_secure_actions(state, *ready, out);
        } else {
          out.add("setupFailed", text_value(ready.error().code));
        }
        break;
      }
      case rd::SetupOutcomeTag::usb_http_forward_ready:
        out.add("usbHttpForwardReady", outcome.value);
        break;
      case rd::SetupOutcomeTag::setup_failed:
        out.add("setupFailed", text_value(outcome.text));
        break;
    }
  }
}

// The outcomes collected for waiters, taken at the end of every line.
void collect_outcomes(ScriptState& state, ScriptOutput& out) {
  if (rd::LegacySession* legacy = state.legacy()) {
    for (auto& response : legacy->responses) {
      out.add("response", object({{"id", rd::CdpJson(static_cast<double>(response.id))},
                                  {response.ok ? "ok" : "err", response.value}}));
    }
    legacy->responses.clear();
    for (auto& done : legacy->completed_requests) {
      out.add("completed", object({{"id", rd::CdpJson(static_cast<double>(done.id))}, {done.ok ? "ok" : "err", done.value}}));
    }
    legacy->completed_requests.clear();
    return;
  }
  if (!state.session) return;
  for (auto& outcome : state.session->command_outcomes) {
    out.add("commandOutcome", object({{"name", text_value(outcome.name)}, {outcome.ok ? "ok" : "err", outcome.value}}));
  }
  state.session->command_outcomes.clear();
  for (auto& response : state.session->responses) {
    out.add("response",
            object({{"id", rd::CdpJson(static_cast<double>(response.id))}, {response.ok ? "ok" : "err", response.value}}));
  }
  state.session->responses.clear();
}

std::optional<std::string> optional_text(rd::CdpJson const& line, char const* name) {
  return rd::CdpJson::as_string(line.get(name));
}

bool bool_member(rd::CdpJson const& line, char const* name) {
  auto const* value = line.get(name);
  return value != nullptr && value->if_bool() != nullptr && *value->if_bool();
}

// One script line of a link that turned legacy.
std::optional<std::string> run_legacy_line(ScriptState& state, rd::LegacySession& legacy, std::string const& op,
                                           rd::CdpJson const& line, ScriptOutput& out) {
  std::uint64_t const now = u64_member(line, "now");
  if (op == "frame") {
    auto routed = rd::route_app_message(state.route, *state.setup, string_member(line, "text"), now);
    apply_secure_actions(state, routed.actions, out);
    return std::nullopt;
  }
  if (op == "frontend") {
    rd::CdpJson const* message = line.get("message");
    if (message == nullptr || message->if_object() == nullptr) return "message must be an object";
    apply_secure_actions(state, rd::legacy_frontend_command(legacy, u64_member(line, "frontend"), *message, now), out);
    return std::nullopt;
  }
  if (op == "attach") {
    auto const frontend = u64_member(line, "frontend");
    legacy.clock = now;
    if (line.get("kind") != nullptr) {
      auto attached = rd::attach_legacy_target(legacy, string_member(line, "kind"), line.get("sessionId"));
      if (!attached) {
        out.add("attachError", text_value(attached.error().code));
        return std::nullopt;
      }
      out.add("attached", *attached);
    }
    rd::RelayPort port = rd::legacy_relay_port(legacy);
    apply_secure_actions(state, rd::attach_frontend(port, frontend), out);
    return std::nullopt;
  }
  if (op == "detach") {
    rd::RelayPort port = rd::legacy_relay_port(legacy);
    rd::detach_frontend(port, u64_member(line, "frontend"));
    return std::nullopt;
  }
  if (op == "direct") {
    rd::CdpJson const* message = line.get("message");
    if (message == nullptr || message->if_object() == nullptr) return "message must be an object";
    auto sent = rd::send_legacy_direct_request(legacy, *message, now);
    if (!sent) return sent.error().code;
    apply_secure_actions(state, *sent, out);
    return std::nullopt;
  }
  if (op == "tick") {
    apply_secure_actions(state, rd::legacy_timer_check(legacy, now), out);
    return std::nullopt;
  }
  if (op == "command") {
    // Old apps take no app commands.
    out.add("notice", text_value("REMOTE_DEBUG_UNSUPPORTED_COMMAND"));
    return std::nullopt;
  }
  if (op == "close") {
    apply_secure_actions(state, rd::close_legacy_session(legacy), out);
    return std::nullopt;
  }
  return "not available on a legacy link: " + op;
}

// One script line; an error text when the line cannot be carried out.
std::optional<std::string> run_script_line(ScriptState& state, rd::CdpJson const& line, ScriptOutput& out) {
  auto const op = string_member(line, "op");
  std::uint64_t const now = u64_member(line, "now");
  if (op == "session") {
    state.wipe_secret();
    auto secret = rd::decode_pairing_secret(string_member(line, "secret"));
    if (!secret) return secret.error().code;
    state.secret = std::move(*secret);
    state.session_id = string_member(line, "sessionId");
    state.counter.emplace(u64_member(line, "sendCounter"));
    state.target = optional_text(line, "targetMiniappId");
    state.widget_targets = bool_member(line, "widgetTargets");
    state.session = rd::create_secure_session(state.target, state.widget_targets);
    state.setup.reset();
    state.route = rd::AppLinkRoute{};
    state.route.pairing_token = string_member(line, "pairingToken");
    state.route.widget_targets = state.widget_targets;
    return std::nullopt;
  }
  if (!state.session) return "no session";
  if (rd::LegacySession* legacy = state.legacy(); legacy != nullptr && op != "link" && op != "session") {
    return run_legacy_line(state, *legacy, op, line, out);
  }
  if (op == "link") {
    if (rd::LegacySession* legacy = state.legacy()) {
      // A new link of the pairing starts secure again.
      apply_secure_actions(state, rd::close_legacy_session(*legacy), out);
      collect_outcomes(state, out);
      state.route.legacy.reset();
      state.session = rd::create_secure_session(state.target, state.widget_targets);
    } else if (state.setup) {
      // A new link ends the old secure session; the pairing's counter goes on.
      apply_secure_actions(state, rd::close_session(*state.session), out);
      collect_outcomes(state, out);
      state.session = rd::create_secure_session(state.target, state.widget_targets);
    }
    rd::SecureLinkSetup setup;
    std::string secret = state.secret;  // from_secret wipes this copy
    auto cipher = rd::SecureFrameCipher::from_secret(secret, state.session_id);
    if (cipher) {
      setup.cipher.emplace(std::move(*cipher));
    } else {
      setup.cipher_unusable = true;
    }
    setup.send_counter = &*state.counter;
    setup.transport_kind = string_member(line, "transportKind");
    setup.link_accepted = bool_member(line, "linkAccepted");
    setup.accessory_link = bool_member(line, "accessoryLink");
    setup.expected_platform = optional_text(line, "expectedPlatform");
    if (auto port = rd::CdpJson::opt_as_u64(line.get("usbHttpPort")); port && *port <= 65535) {
      setup.usb_http_port = static_cast<std::uint16_t>(*port);
    }
    setup.pairing_expires_at = rd::CdpJson::opt_as_u64(line.get("pairingExpiresAt")).value_or(UINT64_MAX);
    setup.ready_deadline = rd::CdpJson::opt_as_u64(line.get("readyDeadline"));
    state.setup = std::move(setup);
    return std::nullopt;
  }
  if (op == "frame") {
    if (!state.setup) return "no link";
    auto routed = rd::route_app_message(state.route, *state.setup, string_member(line, "text"), now);
    if (routed.turned_legacy) {
      out.add("legacy", rd::CdpJson(true));
      if (!state.route.legacy) return "legacy session missing";
      state.route.legacy->timing = state.session->timing;
      apply_secure_actions(state, routed.actions, out);
      return std::nullopt;
    }
    apply_setup_outcomes(state, std::move(routed.setup), out, now);
    return std::nullopt;
  }
  if (op == "command") {
    apply_secure_actions(state, rd::accept_app_command(*state.session, string_member(line, "method"), now), out);
    return std::nullopt;
  }
  if (op == "appRequest") {
    auto const kind = u64_member(line, "kind");
    if (kind > 4) return "kind must be 0 to 4";
    rd::CdpJson params = line.get("params") != nullptr ? *line.get("params") : rd::CdpJson(rd::CdpObject{});
    state.session->clock = now;
    apply_secure_actions(state,
                         rd::app_request_actions(*state.session, string_member(line, "method"), std::move(params),
                                                 static_cast<rd::AppRequestKind>(kind), now),
                         out);
    return std::nullopt;
  }
  if (op == "tick") {
    if (!state.setup) return "no link";
    auto check = rd::secure_deadline_check(*state.session, *state.setup, now);
    apply_setup_outcomes(state, std::move(check.setup), out, now);
    apply_secure_actions(state, check.actions, out);
    return std::nullopt;
  }
  if (op == "attach") {
    // Every attach joins the relay; with a kind the front end is also bound
    // to a target, and the runtime records the descriptor.
    auto const frontend = u64_member(line, "frontend");
    state.session->clock = now;
    if (line.get("kind") != nullptr) {
      auto attached = rd::attach_target(*state.session, string_member(line, "kind"), line.get("sessionId"));
      if (!attached) {
        out.add("attachError", text_value(attached.error().code));
        return std::nullopt;
      }
      state.session->frontend_targets[frontend] = *attached;
      out.add("attached", *attached);
    }
    apply_secure_actions(state, rd::attach_frontend(*state.session, frontend), out);
    return std::nullopt;
  }
  if (op == "detach") {
    auto const frontend = u64_member(line, "frontend");
    rd::detach_frontend(*state.session, frontend);
    state.session->frontend_targets.erase(frontend);
    return std::nullopt;
  }
  if (op == "frontend") {
    // A front end's DevTools command: waits unless its target can be routed.
    auto const frontend = u64_member(line, "frontend");
    rd::CdpJson const* message = line.get("message");
    if (message == nullptr || message->if_object() == nullptr) return "message must be an object";
    state.session->clock = now;
    auto const method = rd::CdpJson::as_string(message->get("method")).value_or("");
    auto const route = rd::route_frontend_command(*state.session, frontend, method);
    apply_secure_actions(state,
                         route.ready ? rd::relay_frontend_request(*state.session, frontend, *message, now)
                                     : rd::queue_frontend_command(*state.session, frontend, *message, now),
                         out);
    return std::nullopt;
  }
  if (op == "requestClose") {
    state.session->clock = now;
    apply_secure_actions(state, rd::request_close(*state.session), out);
    return std::nullopt;
  }
  if (op == "close") {
    apply_secure_actions(state, rd::close_session(*state.session), out);
    return std::nullopt;
  }
  return "unknown op " + op;
}

int run_script() {
  ScriptState state;
  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.empty()) continue;
    auto line = rd::CdpJson::parse(text);
    if (!line || line->if_object() == nullptr) {
      print(object({{"scriptError", text_value(line ? "a line must be an object" : line.error().code)}}));
      continue;
    }
    ScriptOutput out;
    if (auto error = run_script_line(state, *line, out)) {
      print(object({{"scriptError", text_value(*error)}}));
      continue;
    }
    collect_outcomes(state, out);
    print(object({{"actions", rd::CdpJson(std::move(out.actions))}}));
  }
  return 0;
}

// ---- fuzz-session: the set-up and the dispatch under mutated sealed frames -------------

struct FuzzStep {
  std::optional<std::string> method;
  std::optional<std::string> id;
  bool result;
  std::string plaintext;
};

std::string const kFuzzSession = "EU_0123456789abcdef0123456789abcdef";

std::string fuzz_key() {
  std::string key(32, '\0');
  for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(i);
  return key;
}

std::string seal_as_phone(FuzzStep const& step, std::string const& platform, std::string const& nonce) {
  std::string const field = step.result ? "result" : "params";
  std::string const aad =
      rd::frame_aad("2.0", step.method.value_or(""), step.id.value_or(""), platform, kFuzzSession, nonce, field);
  auto sealed = platform::crypto::seal(fuzz_key(), nonce, step.plaintext, aad);
  rd::CdpJson envelope = object({{"jsonrpc", text_value("2.0")}});
  if (step.method) envelope.object_insert("method", text_value(*step.method));
  if (step.id) envelope.object_insert("id", text_value(*step.id));
  envelope.object_insert("platform", text_value(platform));
  envelope.object_insert("sessionId", text_value(kFuzzSession));
  envelope.object_insert("nonce", text_value(nonce));
  envelope.object_insert(field, text_value(sealed ? platform::crypto::base64_encode(*sealed) : std::string()));
  return envelope.to_string();
}

std::vector<FuzzStep> fuzz_steps(std::uint64_t now, std::uint64_t list_id, std::uint64_t wire_id) {
  std::string const hello = R"("vizudavore_v":2,"session_generation":5,"client_id":1)";
  std::string const ids = R"("miniapp_id":"m1","instance_id":"i1","operation_id":"o1")";
  std::string const logic = R"({"session_id":1,"instance_id":"i1","miniapp_id":"m1","type":"logic","cdp_backend":"synthetic"})";
  std::string const view =
      R"({"session_id":2,"instance_id":"i1","miniapp_id":"m1","type":"view","cdp_backend":"lynx","page_id":"p1","path":"/pages/a?x"})";
  std::string const web =
      R"({"session_id":3,"instance_id":"i1","miniapp_id":"m1","type":"web","cdp_backend":"synthetic","page_id":"p2","capabilities":["DOM","Runtime.evaluate"]})";
  std::string const page = R"({"page_id":"p1","instance_id":"i1","miniapp_id":"m1","page_seq":4,"session_id":2,"visible":true,"type":"view"})";
  std::string const wire = std::to_string(wire_id);
  auto cdp = [&](std::string const& session_id, std::string const& request_id, std::string const& message) {
    rd::CdpJson params = rd::CdpJson::parse("{" + hello + "," + ids + R"(,"session_id":)" + session_id + "}").value();
    if (!request_id.empty()) params.object_insert("request_id", text_value(request_id));
    params.object_insert("message", text_value(message));
    return params.to_string();
  };
  return {
      {"IDE.TransportReady", std::nullopt, false, "{" + hello + R"(,"transport":"websocket"})"},
      {std::nullopt, "lan-probe-" + std::to_string(now), true, "{" + hello + R"(,"platform":"Android"})"},
      {"IDE.Ping", "1", false, "{" + hello + R"(,"ping_seq":0})"},
      {"IDE.Ping", "2", false, "{" + hello + R"(,"ping_seq":7})"},
      {std::nullopt, "1", true, "{" + ids + "}"},
      {std::nullopt, "2", true, R"({"stopped":true})"},
      {std::nullopt, "3", true, R"({"ok":false,"error":{"code":"X_Y: z"}})"},
      {"IDE.StartResult", "6", false, "{" + hello + "," + ids + R"(,"status":"success"})"},
      {"IDE.StartResult", "7", false, "{" + hello + "," + ids + R"(,"status":"failure","code":"BAD"})"},
      {"IDE.InstanceClosed", "8", false, "{" + hello + "," + ids + R"(,"reason":"stop"})"},
      {"IDE.GetBasicParams", "9", false, "{" + hello + "," + ids + "}"},
      {"IDE.2.GetMiniAppPackage", "10", false, "{" + hello + "," + ids + R"(,"langKey":"en"})"},
      {"IDE.CloseConnect", "11", false, "{}"},
      {"IDE.Package.ReadChunk", "12", false, "{}"},
      {"IDE.SessionChanged", "13", false, "{" + hello + R"(,"change_seq":0,"action":"added","session":{}})"},
      {"IDE.Ping", "14", false, "{" + hello + R"(,"miniapp_id":"m1","ping_seq":9})"},
      {std::nullopt, std::to_string(list_id), true,
       "{" + hello + R"(,"miniapp_id":"m1","change_seq":3,"sessions":[)" + logic + "," + view + "," + web +
           R"(],"page_seq":5,"pages":[)" + page + "]}"},
      {"IDE.SessionChanged", "15", false,
       "{" + hello + R"(,"miniapp_id":"m1","change_seq":4,"action":"added","instance_id":"i1","session":)" + web + "}"},
      {"IDE.SessionChanged", "16", false,
       "{" + hello + R"(,"miniapp_id":"m1","change_seq":5,"action":"removed","instance_id":"i1","session":)" + view + "}"},
      {"IDE.PageShow", "17", false,
       "{" + hello + R"(,"page_id":"p2","instance_id":"i1","miniapp_id":"m1","page_seq":6,"session_id":3})"},
      {"IDE.PageHide", "18", false,
       "{" + hello + R"(,"page_id":"p1","instance_id":"i1","miniapp_id":"m1","page_seq":7,"session_id":null})"},
      {"IDE.CDP", std::nullopt, false, cdp("1", "init-2-" + wire, R"({"id":)" + wire + R"(,"result":{}})")},
      {"IDE.CDP", std::nullopt, false, cdp("2", "init-2-" + wire, R"({"id":)" + wire + R"(,"error":{"code":-32601}})")},
      {"IDE.CDP", std::nullopt, false, cdp("3", "", R"({"method":"DOM.documentUpdated","params":{}})")},
      {"IDE.CDP", std::nullopt, false, cdp("1", "", R"({"method":"Runtime.executionContextsCleared"})")},
      {"IDE.CDP", std::nullopt, false, cdp("2", "", R"({"method":"Remote.lifecycleEvent.onShow"})")},
      {"IDE.CDP", "19", false, cdp("2", "raw-1", R"({"id":4,"result":{"root":{}}})")},
  };
}

void check_tables(rd::SecureSession const& session, std::string const& input) {
  if (session.pending_requests.size() > rd::kMaxOpenRequests) broken("pending request table above its limit", input);
  if (session.host_requests.size() > rd::kMaxOpenRequests) broken("host request table above its limit", input);
  if (session.session_events.size() > rd::kMaxWaitingSessionEvents) broken("waiting session events above 512", input);
  if (session.relay_requests.size() > rd::kMaxRelayRequests) broken("relay requests above 256", input);
  if (session.queued_commands.size() > rd::kMaxQueuedCommands) broken("queued commands above 512", input);
  if (session.app_events.count > rd::kMaxAppEvents || session.app_events.bytes > rd::kMaxAppEventBytes) {
    broken("event budget exceeded", input);
  }
  if (session.wire_ids_in_flight.size() > session.relay_requests.size()) broken("a wire id without its request", input);
  for (auto const& [id, target] : session.page_targets) {
    if (!session.sessions.contains(id)) broken("a page target of a session that is gone", input);
    if (target.next_step > target.init_steps.size()) broken("a preparation step past the last", input);
  }
  if (session.relay.wire_id_counter > rd::kMaxJsonSafeInteger) broken("a wire id above 2^53 - 1", input);
  // The phone's tables stay empty once the session is closed.
  if (session.closed && (!session.sessions.empty() || !session.pages.empty() || !session.relay_requests.empty() ||
                         !session.page_targets.empty() || !session.session_events.empty())) {
    broken("a closed session keeps a table", input);
  }
}

// Checks the frames the daemon sends: only the probe goes unsealed, and only
// in answer to a TransportReady; every sealed frame uses a new counter.
void check_sends(std::vector<rd::SetupOutcome> const& outcomes, bool was_ready, std::uint64_t& last_nonce,
                 std::string const& input) {
  for (auto const& outcome : outcomes) {
    if (outcome.tag != rd::SetupOutcomeTag::send_frame) continue;
    auto frame = rd::CdpJson::parse(outcome.text);
    if (!frame) broken("a sent frame is not JSON", input);
    auto nonce = rd::CdpJson::as_string(frame->get("nonce"));
    if (!nonce) {
      if (was_ready || rd::CdpJson::as_string(frame->get("method")) != "Client.GetDeviceInfo") {
        broken("an unsealed frame other than the first probe", input);
      }
      continue;
    }
    if (!was_ready) broken("a sealed frame before TransportReady", input);
    auto counter = rd::nonce_counter_from_text(nonce->substr(1));
    if (!counter || *counter <= last_nonce || nonce->front() != 'I') broken("a nonce counter that did not grow", input);
    last_nonce = *counter;
  }
}

int run_fuzz_session(std::uint64_t iterations, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  rd::SendCounter counter;
  std::uint64_t last_nonce = 0;
  auto const start = std::chrono::steady_clock::now();
  std::optional<rd::SecureSession> session;
  std::optional<rd::SecureLinkSetup> setup;
  std::uint64_t now = 0;
  std::uint64_t phone_counter = 0;
  int ready_reports = 0;
  // How far the inputs got, so a run shows that it reached the handlers.
  std::uint64_t reached_ready = 0;
  std::uint64_t reached_app = 0;
  std::uint64_t replies = 0;
  std::uint64_t reached_loaded = 0;
  std::uint64_t reached_sessions = 0;
  std::uint64_t reached_targets = 0;

  for (std::uint64_t n = 0; n < iterations; ++n) {
    if (!setup || random() % 64 == 0 || (setup->closed && random() % 4 == 0)) {
      if (counter.last_used() > rd::kMaxNonceCounter - 1000) counter = rd::SendCounter(last_nonce = 0);
      session = rd::create_secure_session(random() % 4 ? std::optional<std::string>("m1") : std::nullopt, false);
      setup.emplace();
      std::string key = fuzz_key();
      setup->cipher.emplace(std::move(*rd::SecureFrameCipher::from_secret(key, kFuzzSession)));
      setup->send_counter = &counter;
      setup->transport_kind = random() % 3 == 0 ? "usb" : "lan";
      setup->accessory_link = random() % 2 == 0;
      setup->usb_http_port = random() % 2 ? std::optional<std::uint16_t>(8123) : std::nullopt;
      if (random() % 3 == 0) setup->expected_platform = "Android";
      setup->link_accepted = random() % 16 != 0;
      setup->pairing_expires_at = now + 1000000;
      phone_counter = random() % 3 == 0 ? 0 : random() % 100;
      ready_reports = 0;
    }
    now += random() % 2000;
    std::uint64_t list_id = 2;
    for (auto const& [pending, request] : session->pending_requests) {
      if (request.kind == rd::AppRequestKind::session_list) list_id = pending;
    }
    std::uint64_t wire_id = 1;
    if (!session->relay_requests.empty()) wire_id = session->relay_requests.begin()->second.wire_id;
    auto steps = fuzz_steps(setup->probe_id ? std::strtoull(setup->probe_id->substr(10).c_str(), nullptr, 10) : now,
                            list_id, wire_id);
    FuzzStep step = steps[random() % steps.size()];
    // Walk the set-up in order often enough that the handlers past it are reached.
    bool const walking = !setup->pong_sent;
    if (!setup->transport_ready && random() % 8) step = steps[0];
    else if (setup->transport_ready && !setup->device_info && random() % 8) step = steps[1];
    else if (setup->device_info && !setup->pong_sent && random() % 8) step = steps[2];
    // Then through the start to a loaded instance with its session list.
    else if (setup->pong_sent && !session->current_instance && session->launch && random() % 4) {
      step = steps[session->launch->acknowledged ? 7 : 4];
    } else if (session->current_instance && !session->snapshot_received && random() % 4) {
      step = steps[16];
    }
    if (random() % (walking ? 4 : 2) == 0) step.plaintext = mutate(step.plaintext, random);
    if (random() % 16 == 0 && step.method) step.method = mutate(*step.method, random);
    if (random() % 16 == 0) step.id = random() % 2 ? std::optional<std::string>(mutate(step.id.value_or("1"), random)) : std::nullopt;
    if (random() % 32 == 0) step.result = !step.result;
    std::string const platform = random() % 64 == 0 ? "iOS" : "Android";
    phone_counter += random() % 32 == 0 ? 0 : 1 + random() % 3;
    char nonce[16];
    std::snprintf(nonce, sizeof nonce, "%c%011llu", random() % 64 == 0 ? 'I' : 'A',
                  static_cast<unsigned long long>(phone_counter % 100000000000ULL));
    std::string input = seal_as_phone(step, platform, nonce);
    if (random() % 16 == 0) input = mutate(input, random);

    bool const was_closed = setup->closed;
    bool const was_ready = setup->transport_ready.has_value();
    std::uint64_t const floor = setup->last_inbound_counter;
    auto outcomes = rd::handle_setup_frame(*setup, input, now);
    if (was_closed && !outcomes.empty()) broken("an outcome after the set-up closed", input);
    if (setup->last_inbound_counter < floor) broken("the replay floor went down", input);
    check_sends(outcomes, was_ready, last_nonce, input);
    for (auto const& outcome : outcomes) {
      if (outcome.tag == rd::SetupOutcomeTag::device_ready) {
        if (++ready_reports > 1) broken("DeviceReady twice on one link", input);
        ++reached_ready;
        auto ready = rd::accept_device_ready(*session, outcome.value, now);
        if (ready) {
          // As the runtime does once the package is prepared.
          (void)rd::send_app_request(*session, "Client.Start", object({}), rd::AppRequestKind::start, now);
          check_tables(*session, input);
        }
      } else if (outcome.tag == rd::SetupOutcomeTag::app_message) {
        bool const session_closed = session->closed;
        auto actions = rd::handle_app_message(*session, outcome.value, now);
        if (session_closed && !actions.empty()) broken("an action after the session closed", input);
        ++reached_app;
        replies += actions.size();
        for (auto const& action : actions) {
          if (action.tag != rd::SecureActionTag::to_app) continue;
          std::vector<rd::SetupOutcome> sent = rd::seal_and_send(*setup, action.message);
          check_sends(sent, true, last_nonce, input);
        }
      } else if (outcome.tag == rd::SetupOutcomeTag::pong_sent) {
        rd::renew_heartbeat_after_pong(*session, now);
      }
    }
    // The session's own entries, fed the opened message directly as well.
    if (auto message = rd::CdpJson::parse(step.plaintext); message && random() % 4 == 0) {
      rd::CdpJson wrapped = object({});
      if (step.method) wrapped.object_insert("method", text_value(*step.method));
      if (step.id) wrapped.object_insert("id", text_value(*step.id));
      wrapped.object_insert(step.result ? "result" : "params", std::move(*message));
      bool const session_closed = session->closed;
      auto actions = rd::handle_app_message(*session, wrapped, now);
      if (session_closed && !actions.empty()) broken("an action after the session closed", input);
    }
    switch (random() % 16) {
      case 0:
        rd::accept_app_command(*session, random() % 2 ? "Client.Start" : "Client.Stop", now);
        break;
      case 1: {
        bool const setup_closed = setup->closed;
        bool const had_info = setup->device_info.has_value();
        auto check = rd::secure_deadline_check(*session, *setup, now + random() % 200000);
        if (setup_closed && !check.setup.empty()) broken("a timer outcome after the set-up closed", input);
        check_sends(check.setup, had_info, last_nonce, input);
        break;
      }
      case 2:
        rd::request_close(*session);
        break;
      case 3:
        for (int i = 0; i < 600; ++i) rd::app_request_actions(*session, "Client.CDP", object({}), rd::AppRequestKind::other, now);
        break;
      case 4: {
        static char const* const kinds[] = {"service", "page", "widget", "console"};
        rd::CdpJson const requested(static_cast<double>(random() % 5));
        auto attached = rd::attach_target(*session, kinds[random() % 4], random() % 2 ? &requested : nullptr);
        if (attached) session->frontend_targets[random() % 3] = *attached;
        break;
      }
      case 5: {
        static char const* const methods[] = {"DOM.getDocument", "Runtime.evaluate", "Page.getResourceTree", "CSS.enable"};
        rd::CdpJson command = object({{"id", rd::CdpJson(static_cast<double>(random() % 100))},
                                      {"method", text_value(methods[random() % 4])}});
        for (int i = 0, count = random() % 8 == 0 ? 600 : 1; i < count; ++i) {
          rd::queue_frontend_command(*session, random() % 3, command, now);
        }
        break;
      }
      case 6:
        if (session->current_instance && random() % 2) {
          session->direct_requests["raw-1"] =
              rd::DirectRequest{4, session->connection_epoch, "i1", "o1", 2, now + random() % 5000};
        }
        break;
      case 7:
        rd::drain_queued_commands(*session, now + random() % 100000);
        break;
      default:
        break;
    }
    check_tables(*session, input);
    reached_loaded += session->current_instance ? 1 : 0;
    reached_sessions += session->sessions.empty() ? 0 : 1;
    reached_targets += session->page_targets.empty() ? 0 : 1;
    if (n % 100000 == 0 && n > 0) std::cerr << n << " inputs\n";
  }
  double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << R"({"iterations":)" << iterations << R"(,"seed":)" << seed << R"(,"seconds":)" << seconds
            << R"(,"deviceReady":)" << reached_ready << R"(,"appMessages":)" << reached_app << R"(,"actions":)" << replies
            << R"(,"loaded":)" << reached_loaded << R"(,"withSessions":)" << reached_sessions
            << R"(,"preparedTargets":)" << reached_targets << "}\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: remote_debug_codec_tool <json-roundtrip|seal|open|split|reassemble|frame|unframe|bench|script|fuzz-session>\n";
    return 2;
  }
  std::string const op = argv[1];
  if (op == "bench") return run_bench(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50);
  if (op == "script") return run_script();
  if (op == "fuzz-session") {
    std::uint64_t const iterations = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
    std::uint64_t const seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
    return run_fuzz_session(iterations, seed);
  }
  std::string const input = read_stdin();
  if (op == "json-roundtrip") {
    auto value = rd::CdpJson::parse(input);
    if (!value) {
      std::cout << value.error().code << '\n';
      return 1;
    }
    std::cout << value->to_string() << '\n';
    return 0;
  }
  auto request = rd::CdpJson::parse(input);
  if (!request) {
    std::cerr << "request: " << request.error().code << '\n';
    return 2;
  }
  if (op == "seal") return run_seal(*request);
  if (op == "open") return run_open(*request);
  if (op == "split") return run_split(*request);
  if (op == "reassemble") return run_reassemble(*request);
  if (op == "frame") return run_frame(*request);
  if (op == "unframe") return run_unframe(*request);
  std::cerr << "unknown operation " << op << '\n';
  return 2;
}
