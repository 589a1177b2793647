// The relay path of one message to and from the phone: seal_message ->
// split_text_into_fragments of the envelope (one buffer) -> every fragment
// through FragmentReassembler::accept_text -> SecureFrameCipher::open of the
// reassembled envelope (routing and payload read as member texts of it). Baseline from the same run: OpenSSL EVP
// AES-256-GCM encrypt + decrypt of the same payload bytes with a same-size AAD
// and a 12-byte nonce. Prints one JSON line per size:
//   {"payloadBytes","framesPerSec","mbPerSec","rawGcmMbPerSec","ratio"}
// and the time per stage on standard error.
//
// Case "events": 1 KiB "IDE.CDP" events of one target, sealed as the phone
// seals them, through handle_setup_frame + handle_app_message of a loaded
// secure session, against the bare check_inbound_frame of the same frames in
// the same run. The event budget is emptied every 1000 events, as a change of
// the selected target does, so that it never refuses (1 KiB events and their
// descriptors reach its 2 MiB bound after about 1600). Prints
//   {"case":"events","framesPerSec","baselineFramesPerSec","ratio"}
//
// Stages: for a 1 MiB payload, the
// seal of an envelope (SecureFrameCipher::seal_next) and the full inbound
// check and open of one (check_inbound_frame), each against raw AES-256-GCM,
// and every stage of theirs against its library's own limit on the same
// bytes: base64 against OpenSSL's EVP_EncodeBlock/EVP_DecodeBlock, the cipher
// against raw EVP, the envelope's JSON parse and write against Boost.JSON,
// and the member read of the inbound check (values left as texts of the
// frame) against the same Boost.JSON parse.
// One JSON line each: {"stage","mbPerSec","limitMbPerSec","ratio"}.
//
// Case "relay": a front end's request and the app's answer of the payload size
// through the whole relay (see run_relay), against the codec path and raw GCM
// of the same size in the same run. Prints
//   {"case":"relay","payloadBytes","framesPerSec","mbPerSec","codecPathMbPerSec","rawGcmMbPerSec","ratio"}
// Case "legacy-relay": the same round trip on the unsealed link of an older
// app (see run_legacy_relay), against the secure relay case of the same size
// in the same run. Prints
//   {"case":"legacy-relay","payloadBytes","framesPerSec","mbPerSec","secureRelayMbPerSec","ratio"}
// Case "actor": the legacy round trip through the session runtime itself (no
// sockets): the front end's request into the inbox, the actor, the legacy
// engine, the app link's send queue, the app's answer back as fragment
// envelopes in `AppFrame`s, and the answer in the front end's queue, at 1 KiB
// and 64 KiB; the baseline is the "legacy-relay" round trip of the same size
// in the same run:
//   {"case":"actor","payloadBytes","framesPerSec","mbPerSec","engineOnlyMbPerSec","ratio"}
// and first the worst time of hostile class-prefix patterns at the length
// caps: {"case":"hostile-class-prefix","worstMs"}.
//
// Case 8 MiB: the codec path alone, last, the largest message a session
// carries (183 pieces), where a step quadratic in the piece count would show.
// Lines with a target end with "target" and "met".
//
// Measured, never asserted.
//
//   relay_path_bench [seconds-per-size]
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.hpp"
#include "remote_debug_core/cdp_json.hpp"
#include "remote_debug_core/cipher.hpp"
#include "remote_debug_core/fragments.hpp"
#include "remote_debug_core/inbound_frame.hpp"
#include "remote_debug_core/legacy_session.hpp"
#include "remote_debug_core/panel_dom.hpp"
#include "remote_debug_core/utf16.hpp"
#include "workspace/host/remote_debug/runtime/runtime.hpp"
#include "workspace/host/remote_debug/session/session_inbox.hpp"

#include <boost/asio/io_context.hpp>
#include "remote_debug_core/secure_link_setup.hpp"
#include "remote_debug_core/secure_session.hpp"

namespace rd = remote_debug_core;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kSession[] = "EU_0123456789abcdef0123456789abcdef";

std::string key_bytes() {
  std::string key(32, '\0');
  for (int i = 0; i < 32; ++i) key[static_cast<std::size_t>(i)] = static_cast<char>(i);
  return key;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A "Client.CDP"-shaped request carrying `bytes` of DevTools message text.
rd::CdpJson cdp_message(std::uint64_t id, std::size_t bytes) {
  std::string text = R"({"id":1,"method":"Runtime.evaluate","params":{"expression":")";
  text.append(bytes > text.size() + 3 ? bytes - text.size() - 3 : 0, 'x');
  text += "\"}}";
  rd::CdpObject params;
  params.push_back(rd::CdpMember{u"sessionId", rd::CdpJson(7)});
  params.push_back(rd::CdpMember{u"message", rd::CdpJson::from_str(text)});
  rd::CdpObject message;
  message.push_back(rd::CdpMember{u"id", rd::CdpJson(static_cast<double>(id))});
  message.push_back(rd::CdpMember{u"method", rd::CdpJson::from_str("Client.CDP")});
  message.push_back(rd::CdpMember{u"params", rd::CdpJson(std::move(params))});
  return rd::CdpJson(std::move(message));
}

// The routing members and the payload text of a whole envelope, read as the
// inbound check reads a frame: member texts, the payload a view of `frame`.
bool read_envelope(std::string_view frame, rd::EnvelopeRouting& routing, std::string_view& payload) {
  auto members = rd::CdpJson::parse_members(frame, rd::CdpParseOptions{rd::kInboundFrameMaxDepth,
                                                                       rd::CdpDuplicateKeys::keep_all});
  if (!members || !*members) return false;
  for (auto const& member : **members) {
    auto const text = rd::CdpJson::unescaped_string_text(member.value_text);
    if (!text) return false;  // the daemon's own envelopes hold no escapes
    if (member.key == u"method") routing.method = std::string(*text);
    if (member.key == u"id") routing.id = std::string(*text);
    if (member.key == u"platform") routing.platform = std::string(*text);
    if (member.key == u"sessionId") routing.session_id = std::string(*text);
    if (member.key == u"nonce") routing.nonce = std::string(*text);
    if (member.key == u"params") payload = *text;
  }
  return true;
}

struct Stages {
  double seal = 0, split = 0, reassemble = 0, open = 0;
};

// Raw AES-256-GCM encrypt + decrypt of `plaintext`; false on any failure.
bool raw_gcm_round(EVP_CIPHER_CTX* ctx, std::string const& key, std::string const& nonce, std::string const& aad,
                   std::string const& plaintext, std::string& sealed, std::string& opened) {
  int length = 0;
  unsigned char tag[16];
  auto const* k = reinterpret_cast<unsigned char const*>(key.data());
  auto const* n = reinterpret_cast<unsigned char const*>(nonce.data());
  auto const* a = reinterpret_cast<unsigned char const*>(aad.data());
  sealed.resize(plaintext.size());
  opened.resize(plaintext.size());
  if (EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, n) != 1) return false;
  if (EVP_EncryptUpdate(ctx, nullptr, &length, a, static_cast<int>(aad.size())) != 1) return false;
  if (EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(sealed.data()), &length,
                        reinterpret_cast<unsigned char const*>(plaintext.data()), static_cast<int>(plaintext.size())) != 1)
    return false;
  if (EVP_EncryptFinal_ex(ctx, nullptr, &length) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1) return false;
  if (EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, n) != 1) return false;
  if (EVP_DecryptUpdate(ctx, nullptr, &length, a, static_cast<int>(aad.size())) != 1) return false;
  if (EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(opened.data()), &length,
                        reinterpret_cast<unsigned char const*>(sealed.data()), static_cast<int>(sealed.size())) != 1)
    return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) != 1) return false;
  return EVP_DecryptFinal_ex(ctx, nullptr, &length) == 1;
}

int failed(char const* stage, platform::Error const& error) {
  std::fprintf(stderr, "%s failed: %s %s\n", stage, error.code.c_str(), error.details.c_str());
  return 2;
}

struct PathFigures {
  double mb_per_sec = 0;
  double raw_mb_per_sec = 0;
};

// ,"target":T,"met":true|false for a ratio with a target (none at 0).
std::string target_members(double ratio, double target) {
  if (target <= 0) return {};
  char text[64];
  std::snprintf(text, sizeof text, R"(,"target":%.2f,"met":%s)", target, ratio >= target ? "true" : "false");
  return text;
}

int run_size(std::size_t payload_bytes, double budget_seconds, PathFigures& figures, double target = 0) {
  rd::SendCounter counter;
  rd::SecureLinkSetup setup;
  std::string secret = key_bytes();
  setup.cipher.emplace(std::move(*rd::SecureFrameCipher::from_secret(secret, kSession)));
  setup.send_counter = &counter;
  rd::FragmentReassembler reassembler(rd::kSessionFragmentMessageBytes, rd::kSessionFragmentPending);

  // The messages are built before the clock starts: the path begins at sealing.
  std::vector<rd::CdpJson> messages;
  for (std::uint64_t id = 1; id <= 8; ++id) messages.push_back(cdp_message(id, payload_bytes));
  std::size_t plaintext_bytes = 0;
  std::size_t aad_bytes = 0;

  Stages stages;
  std::uint64_t frames = 0;
  auto const start = Clock::now();
  while (seconds_since(start) < budget_seconds) {
    auto t = Clock::now();
    auto envelope = rd::seal_message(setup, messages[frames % messages.size()]);
    if (!envelope) return failed("seal", envelope.error());
    stages.seal += seconds_since(t);

    t = Clock::now();
    auto pieces = rd::split_text_into_fragments(static_cast<double>(frames + 1), *envelope);
    if (!pieces) return failed("split", pieces.error());
    stages.split += seconds_since(t);

    t = Clock::now();
    std::optional<std::string> whole;
    for (std::size_t k = 0; k < pieces->size(); ++k) {
      auto accepted = reassembler.accept_text((*pieces)[k], 0);
      if (!accepted) return failed("reassemble", accepted.error());
      if (*accepted) whole = std::move(**accepted);
    }
    if (!whole) return 2;
    stages.reassemble += seconds_since(t);

    t = Clock::now();
    rd::EnvelopeRouting routing;
    std::string_view payload;
    if (!read_envelope(*whole, routing, payload)) return 2;
    auto opened = setup.cipher->open(routing, payload);
    if (!opened) return failed("open", opened.error());
    stages.open += seconds_since(t);
    plaintext_bytes = opened->size();
    aad_bytes = rd::frame_aad("2.0", *routing.method, *routing.id, routing.platform, routing.session_id,
                              routing.nonce, "params").size();
    ++frames;
  }
  double const path_seconds = stages.seal + stages.split + stages.reassemble + stages.open;

  // Baseline: the same number of plaintext bytes through raw GCM.
  std::string const plaintext(plaintext_bytes, 'x');
  std::string const aad(aad_bytes, 'a');
  std::string const raw_key = key_bytes();
  std::string const nonce = "I00000000001";
  std::string sealed, opened;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::uint64_t rounds = 0;
  auto const raw_start = Clock::now();
  while (seconds_since(raw_start) < budget_seconds) {
    if (!raw_gcm_round(ctx, raw_key, nonce, aad, plaintext, sealed, opened)) return 2;
    ++rounds;
  }
  double const raw_seconds = seconds_since(raw_start);
  EVP_CIPHER_CTX_free(ctx);

  double const mb_per_sec = static_cast<double>(payload_bytes) * static_cast<double>(frames) / 1e6 / path_seconds;
  double const raw_mb_per_sec = static_cast<double>(plaintext_bytes) * static_cast<double>(rounds) / 1e6 / raw_seconds;
  std::printf(R"({"payloadBytes":%zu,"framesPerSec":%.1f,"mbPerSec":%.2f,"rawGcmMbPerSec":%.2f,"ratio":%.3f%s})"
              "\n",
              payload_bytes, static_cast<double>(frames) / path_seconds, mb_per_sec, raw_mb_per_sec,
              mb_per_sec / raw_mb_per_sec, target_members(mb_per_sec / raw_mb_per_sec, target).c_str());
  figures.mb_per_sec = mb_per_sec;
  figures.raw_mb_per_sec = raw_mb_per_sec;
  std::fprintf(stderr, R"({"payloadBytes":%zu,"frames":%llu,"secondsPerStage":{"seal":%.4f,"split":%.4f,"reassemble":%.4f,"open":%.4f}})"
               "\n",
               payload_bytes, static_cast<unsigned long long>(frames), stages.seal, stages.split, stages.reassemble,
               stages.open);
  return 0;
}

// ---- case "events" ---------------------------------------------------------------

constexpr char kHello[] = R"("vizudavore_v":2,"session_generation":5,"client_id":1)";

// One envelope as the phone seals it (platform "Android", nonce "A" + counter).
std::string phone_frame(std::optional<std::string> const& method, std::optional<std::string> const& id, bool result,
                        std::string const& plaintext, std::uint64_t counter) {
  char nonce[16];
  std::snprintf(nonce, sizeof nonce, "A%011llu", static_cast<unsigned long long>(counter));
  std::string const field = result ? "result" : "params";
  auto sealed = platform::crypto::seal(key_bytes(), nonce, plaintext,
                                       rd::frame_aad("2.0", method.value_or(""), id.value_or(""), "Android", kSession,
                                                     nonce, field));
  rd::CdpObject members;
  members.push_back(rd::CdpMember{u"jsonrpc", rd::CdpJson::from_str("2.0")});
  if (method) members.push_back(rd::CdpMember{u"method", rd::CdpJson::from_str(*method)});
  if (id) members.push_back(rd::CdpMember{u"id", rd::CdpJson::from_str(*id)});
  members.push_back(rd::CdpMember{u"platform", rd::CdpJson::from_str("Android")});
  members.push_back(rd::CdpMember{u"sessionId", rd::CdpJson::from_str(kSession)});
  members.push_back(rd::CdpMember{u"nonce", rd::CdpJson::from_str(nonce)});
  members.push_back(rd::CdpMember{result ? u"result" : u"params",
                                  rd::CdpJson::from_str(platform::crypto::base64_encode(sealed.value()))});
  return rd::CdpJson(std::move(members)).to_string();
}

struct LoadedLink {
  rd::SendCounter counter;
  rd::SecureLinkSetup setup;
  rd::SecureSession session = rd::create_secure_session("m1", false);
  std::uint64_t phone_counter = 0;

  // Carries out what the runtime would for the outcomes of one frame.
  std::size_t feed(std::string const& frame, std::uint64_t now) {
    std::size_t actions = 0;
    for (auto const& outcome : rd::handle_setup_frame(setup, frame, now)) {
      if (outcome.tag == rd::SetupOutcomeTag::app_message) {
        actions += rd::handle_app_message(session, outcome.value, now).size();
      } else if (outcome.tag == rd::SetupOutcomeTag::device_ready) {
        (void)rd::accept_device_ready(session, outcome.value, now);
        (void)rd::send_app_request(session, "Client.Start", rd::CdpJson(rd::CdpObject{}), rd::AppRequestKind::start, now);
      }
    }
    return actions;
  }
};

bool load(LoadedLink& link) {
  std::string secret = key_bytes();
  link.setup.cipher.emplace(std::move(*rd::SecureFrameCipher::from_secret(secret, kSession)));
  link.setup.send_counter = &link.counter;
  link.setup.transport_kind = "lan";
  link.setup.link_accepted = true;
  link.setup.pairing_expires_at = UINT64_MAX;
  std::string const hello = kHello;
  std::string const ids = R"("miniapp_id":"m1","instance_id":"i1","operation_id":"o1")";
  link.feed(phone_frame("IDE.TransportReady", std::nullopt, false, "{" + hello + R"(,"transport":"websocket"})",
                        ++link.phone_counter), 1000);
  if (!link.setup.probe_id) return false;
  link.feed(phone_frame(std::nullopt, *link.setup.probe_id, true, "{" + hello + R"(,"platform":"Android"})",
                        ++link.phone_counter), 1000);
  link.feed(phone_frame("IDE.Ping", "1", false, "{" + hello + R"(,"ping_seq":0})", ++link.phone_counter), 1000);
  link.feed(phone_frame(std::nullopt, "1", true, "{" + ids + "}", ++link.phone_counter), 1000);
  link.feed(phone_frame("IDE.StartResult", "6", false, "{" + hello + "," + ids + R"(,"status":"success"})",
                        ++link.phone_counter), 1000);
  link.feed(phone_frame(std::nullopt, "2", true,
                        "{" + hello + R"(,"miniapp_id":"m1","change_seq":0,"sessions":[{"session_id":1,"instance_id":"i1","miniapp_id":"m1","type":"logic","cdp_backend":"synthetic"}]})",
                        ++link.phone_counter),
            1000);
  return link.session.current_instance.has_value() && link.session.sessions.size() == 1;
}

// A batch of sealed 1 KiB events of session 1, with counters after the link's.
std::vector<std::string> event_batch(LoadedLink& link, std::size_t count) {
  std::string message = R"({"method":"Runtime.consoleAPICalled","params":{"type":"log","args":[{"type":"string","value":")";
  message.append(1024 - message.size() - 6, 'x');
  message += R"("}]}})";
  rd::CdpJson params = rd::CdpJson::parse(std::string("{") + kHello +
                                          R"(,"miniapp_id":"m1","instance_id":"i1","operation_id":"o1","session_id":1})")
                           .value();
  params.object_insert("message", rd::CdpJson::from_str(message));
  std::string const plaintext = params.to_string();
  std::vector<std::string> frames;
  frames.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    frames.push_back(phone_frame("IDE.CDP", std::nullopt, false, plaintext, ++link.phone_counter));
  }
  return frames;
}

int run_events(double budget_seconds) {
  LoadedLink link;
  if (!load(link)) {
    std::fprintf(stderr, "events: the session did not load\n");
    return 2;
  }
  constexpr std::size_t kBatch = 4000;
  constexpr std::uint64_t kEventsPerTarget = 1000;
  double handled_seconds = 0;
  double baseline_seconds = 0;
  std::uint64_t handled = 0;
  std::uint64_t checked = 0;
  std::uint64_t budget_events = 0;
  while (handled_seconds < budget_seconds || baseline_seconds < budget_seconds) {
    std::uint64_t const floor = link.setup.last_inbound_counter;
    auto const frames = event_batch(link, kBatch);

    auto t = Clock::now();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto opened = rd::check_inbound_frame(*link.setup.cipher, frames[i], floor + i, std::nullopt);
      if (!opened) {
        std::fprintf(stderr, "events: the check refused a frame: %s\n", opened.error().code.c_str());
        return 2;
      }
    }
    baseline_seconds += seconds_since(t);
    checked += frames.size();

    t = Clock::now();
    for (auto const& frame : frames) {
      if (budget_events == kEventsPerTarget) {
        link.session.app_events = {};
        budget_events = 0;
      }
      if (link.feed(frame, 2000) != 0) {
        std::fprintf(stderr, "events: an event was answered\n");  // accepted events get no reply
        return 2;
      }
      ++budget_events;
    }
    handled_seconds += seconds_since(t);
    handled += frames.size();
    if (link.session.app_events.count != budget_events) {
      std::fprintf(stderr, "events: %llu of the events were accepted\n",
                   static_cast<unsigned long long>(link.session.app_events.count));
      return 2;
    }
  }
  double const per_sec = static_cast<double>(handled) / handled_seconds;
  double const baseline_per_sec = static_cast<double>(checked) / baseline_seconds;
  std::printf(R"({"case":"events","framesPerSec":%.1f,"baselineFramesPerSec":%.1f,"ratio":%.3f})"
              "\n",
              per_sec, baseline_per_sec, per_sec / baseline_per_sec);
  return 0;
}

// ---- stages of seal and open -------------------------------------------------

// Runs `step` over `bytes` for about `budget` seconds; MB/s. A failed step
// ends the program.
double rate(double budget, std::size_t bytes, std::function<bool()> const& step) {
  std::uint64_t rounds = 0;
  auto const start = Clock::now();
  while (rounds < 3 || seconds_since(start) < budget) {
    if (!step()) {
      std::fprintf(stderr, "a stage failed\n");
      std::exit(2);
    }
    ++rounds;
  }
  return static_cast<double>(bytes) * static_cast<double>(rounds) / 1e6 / seconds_since(start);
}

void print_stage(char const* stage, double mb_per_sec, double limit_mb_per_sec) {
  std::printf(R"({"stage":"%s","mbPerSec":%.1f,"limitMbPerSec":%.1f,"ratio":%.3f})"
              "\n",
              stage, mb_per_sec, limit_mb_per_sec, mb_per_sec / limit_mb_per_sec);
}

// Seal and open of one 1 MiB payload, and their stages against their libraries.
int run_stages(double budget) {
  std::size_t const size = 1024 * 1024;
  std::string secret = key_bytes();
  auto cipher = rd::SecureFrameCipher::from_secret(secret, kSession);
  if (!cipher) return 2;
  std::string const plaintext = "\"" + std::string(size - 2, 'x') + "\"";
  std::string const key = key_bytes();
  std::string const nonce = "A00000000001";
  std::string const aad = rd::frame_aad("2.0", "IDE.CDP", "1", "Android", kSession, nonce, "params");
  auto const sealed = platform::crypto::seal(key, nonce, plaintext, aad);
  if (!sealed) return 2;
  std::string const payload_text = platform::crypto::base64_encode(*sealed);
  std::string const inbound = R"({"jsonrpc":"2.0","method":"IDE.CDP","id":"1","platform":"Android","sessionId":")" +
                              std::string(kSession) + R"(","nonce":")" + nonce + R"(","params":")" + payload_text +
                              "\"}";

  // Raw AES-256-GCM, one direction at a time.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(size + 16, '\0');
  auto raw_gcm = [&](bool encrypt) {
    int length = 0;
    auto const* k = reinterpret_cast<unsigned char const*>(key.data());
    auto const* n = reinterpret_cast<unsigned char const*>(nonce.data());
    auto const* a = reinterpret_cast<unsigned char const*>(aad.data());
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    auto const* in = reinterpret_cast<unsigned char const*>(encrypt ? plaintext.data() : sealed->data());
    if (encrypt) {
      unsigned char tag[16];
      return EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, n) == 1 &&
             EVP_EncryptUpdate(ctx, nullptr, &length, a, static_cast<int>(aad.size())) == 1 &&
             EVP_EncryptUpdate(ctx, o, &length, in, static_cast<int>(size)) == 1 &&
             EVP_EncryptFinal_ex(ctx, nullptr, &length) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    }
    return EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, n) == 1 &&
           EVP_DecryptUpdate(ctx, nullptr, &length, a, static_cast<int>(aad.size())) == 1 &&
           EVP_DecryptUpdate(ctx, o, &length, in, static_cast<int>(size)) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                               const_cast<unsigned char*>(in) + size) == 1 &&
           EVP_DecryptFinal_ex(ctx, nullptr, &length) == 1;
  };
  double const raw_seal = rate(budget, size, [&] { return raw_gcm(true); });
  double const raw_open = rate(budget, size, [&] { return raw_gcm(false); });

  rd::SendCounter counter;
  double const seal = rate(budget, size, [&] {
    return cipher->seal_next(counter, plaintext, "IDE.CDP", "1", rd::PayloadField::params).has_value();
  });
  double const open = rate(budget, size, [&] {
    auto opened = rd::check_inbound_frame(*cipher, inbound, 0, std::nullopt);
    return opened && opened->plaintext.size() == size;
  });
  print_stage("seal 1 MiB (against raw AES-256-GCM encrypt)", seal, raw_seal);
  print_stage("open 1 MiB (against raw AES-256-GCM decrypt)", open, raw_open);

  // Stages.
  print_stage("cipher seal (platform::crypto::seal against raw EVP)",
              rate(budget, size, [&] { return platform::crypto::seal(key, nonce, plaintext, aad).has_value(); }), raw_seal);
  print_stage("cipher open (platform::crypto::open against raw EVP)",
              rate(budget, size, [&] { return platform::crypto::open(key, nonce, *sealed, aad).has_value(); }), raw_open);
  std::string encoded(payload_text.size() + 4, '\0');
  double const evp_encode = rate(budget, sealed->size(), [&] {
    return EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                           reinterpret_cast<unsigned char const*>(sealed->data()), static_cast<int>(sealed->size())) > 0;
  });
  print_stage("base64 encode (against EVP_EncodeBlock)",
              rate(budget, sealed->size(), [&] { return !platform::crypto::base64_encode(*sealed).empty(); }), evp_encode);
  std::string decoded(sealed->size() + 4, '\0');
  double const evp_decode = rate(budget, sealed->size(), [&] {
    return EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                           reinterpret_cast<unsigned char const*>(payload_text.data()),
                           static_cast<int>(payload_text.size())) > 0;
  });
  print_stage("base64 decode (against EVP_DecodeBlock)",
              rate(budget, sealed->size(), [&] { return platform::crypto::base64_decode(payload_text).has_value(); }),
              evp_decode);
  double const boost_parse = rate(budget, inbound.size(), [&] {
    boost::system::error_code ec;
    auto value = boost::json::parse(inbound, ec);
    return !ec;
  });
  print_stage("envelope JSON parse (CdpJson::parse against boost::json::parse)", rate(budget, inbound.size(), [&] {
    return rd::CdpJson::parse(inbound, rd::CdpParseOptions{rd::kInboundFrameMaxDepth, rd::CdpDuplicateKeys::keep_all})
        .has_value();
  }), boost_parse);
  print_stage("envelope member read (CdpJson::parse_members, as the inbound check reads, against boost::json::parse)",
              rate(budget, inbound.size(), [&] {
                auto members = rd::CdpJson::parse_members(
                    inbound, rd::CdpParseOptions{rd::kInboundFrameMaxDepth, rd::CdpDuplicateKeys::keep_all});
                return members && *members && !(*members)->empty();
              }),
              boost_parse);
  auto const parsed = rd::CdpJson::parse(inbound);
  auto const boost_value = boost::json::parse(inbound);
  if (!parsed) return 2;
  double const boost_write = rate(budget, inbound.size(), [&] { return !boost::json::serialize(boost_value).empty(); });
  print_stage("envelope JSON write (CdpJson::to_string against boost::json::serialize)",
              rate(budget, inbound.size(), [&] { return !parsed->to_string().empty(); }), boost_write);
  EVP_CIPHER_CTX_free(ctx);
  return 0;
}

// ---- case "relay" -------------------------------------------------------------------

// One front end's request through the relay to the app and the app's answer
// back: relay_frontend_request -> forward_frontend_cdp -> seal -> fragment ->
// reassemble -> open, then the phone's sealed "IDE.CDP" answer through the
// set-up check, handle_app_message and the relay to the front end's message,
// written as text. The phone's sealing of the answer is not timed. A request
// text is capped at 262144 bytes, so above that the request carries that much
// and the answer the whole payload; MB/s counts the payload once per round
// trip.
int run_relay(std::size_t payload_bytes, double budget_seconds, PathFigures const& codec, double& relay_mb_per_sec) {
  LoadedLink link;
  if (!load(link)) {
    std::fprintf(stderr, "relay: the session did not load\n");
    return 2;
  }
  rd::attach_frontend(link.session, 1);
  rd::FragmentReassembler reassembler(rd::kSessionFragmentMessageBytes, rd::kSessionFragmentPending);
  std::size_t const request_bytes = std::min<std::size_t>(payload_bytes, 262144 - 256);
  std::string request_text = R"({"id":1,"method":"Runtime.evaluate","params":{"expression":")";
  request_text.append(request_bytes > request_text.size() + 3 ? request_bytes - request_text.size() - 3 : 0, 'x');
  request_text += "\"}}";
  rd::CdpJson const request = rd::CdpJson::parse(request_text).value();
  std::string const value(payload_bytes > 64 ? payload_bytes - 64 : 0, 'y');
  std::string const ids = std::string(kHello) + R"(,"miniapp_id":"m1","instance_id":"i1","operation_id":"o1","session_id":1)";

  double timed = 0;
  std::uint64_t rounds = 0;
  std::uint64_t const now = 2000;
  while (timed < budget_seconds) {
    auto t = Clock::now();
    std::vector<rd::SecureAction> out = rd::relay_frontend_request(link.session, 1, request, now);
    if (out.size() != 1 || out[0].tag != rd::SecureActionTag::to_app) return 2;
    auto envelope = rd::seal_message(link.setup, out[0].message);
    if (!envelope) return 2;
    auto pieces = rd::split_text_into_fragments(static_cast<double>(rounds + 1), *envelope);
    if (!pieces) return 2;
    std::optional<std::string> whole;
    for (std::size_t k = 0; k < pieces->size(); ++k) {
      auto accepted = reassembler.accept_text((*pieces)[k], 0);
      if (!accepted) return 2;
      if (*accepted) whole = std::move(**accepted);
    }
    if (!whole) return 2;
    rd::EnvelopeRouting routing;
    std::string_view payload;
    if (!read_envelope(*whole, routing, payload)) return 2;
    auto opened = link.setup.cipher->open(routing, payload);
    if (!opened) return 2;
    auto params = rd::CdpJson::parse(*opened);
    if (!params) return 2;
    auto const request_id = rd::CdpJson::as_string(params->get("request_id")).value_or("");
    auto const sent = rd::CdpJson::parse(rd::CdpJson::as_string(params->get("message")).value_or(""));
    if (!sent) return 2;
    auto const wire_id = rd::CdpJson::opt_as_u64(sent->get("id")).value_or(0);
    timed += seconds_since(t);

    // The phone's answer, sealed off the clock.
    rd::CdpJson answer_params = rd::CdpJson::parse("{" + ids + "}").value();
    answer_params.object_insert("request_id", rd::CdpJson::from_str(request_id));
    answer_params.object_insert(
        "message", rd::CdpJson::from_str(R"({"id":)" + std::to_string(wire_id) +
                                         R"(,"result":{"result":{"type":"string","value":")" + value + "\"}}}"));
    std::string const answer =
        phone_frame("IDE.CDP", std::nullopt, false, answer_params.to_string(), ++link.phone_counter);

    t = Clock::now();
    std::string written;
    for (auto const& outcome : rd::handle_setup_frame(link.setup, answer, now)) {
      if (outcome.tag != rd::SetupOutcomeTag::app_message) continue;
      for (auto const& action : rd::handle_app_message(link.session, outcome.value, now)) {
        if (action.tag == rd::SecureActionTag::to_frontend) written = action.message.to_string();
      }
    }
    timed += seconds_since(t);
    if (written.size() < value.size()) {
      std::fprintf(stderr, "relay: the answer did not reach the front end\n");
      return 2;
    }
    ++rounds;
  }
  double const mb_per_sec = static_cast<double>(payload_bytes) * static_cast<double>(rounds) / 1e6 / timed;
  std::printf(R"({"case":"relay","payloadBytes":%zu,"framesPerSec":%.1f,"mbPerSec":%.2f,"codecPathMbPerSec":%.2f,"rawGcmMbPerSec":%.2f,"ratio":%.3f%s})"
              "\n",
              payload_bytes, static_cast<double>(rounds) / timed, mb_per_sec, codec.mb_per_sec, codec.raw_mb_per_sec,
              mb_per_sec / codec.mb_per_sec,
              target_members(mb_per_sec / codec.mb_per_sec, payload_bytes == 1024 ? 0.5 : 0).c_str());
  relay_mb_per_sec = mb_per_sec;
  return 0;
}

// ---- case "legacy-relay" ------------------------------------------------------------

// The same round trip on a link of an older app: the front end's request
// through legacy_frontend_command to the unsealed "Client.2.MainEvent" text
// the runtime writes, and the app's answer (an "IDE.2.PostEvent" whose params
// are the DevTools answer as a JSON text) through route_app_message and the
// relay to the front end's message, written as text. The baseline is the
// secure relay case of the same size in the same run.
int run_legacy_relay(std::size_t payload_bytes, double budget_seconds, double secure_mb_per_sec,
                     double* legacy_mb_per_sec = nullptr) {
  rd::AppLinkRoute route;
  route.pairing_token = "bench-token";
  rd::SecureLinkSetup setup;
  auto const first = rd::route_app_message(
      route, setup, R"({"jsonrpc":"2.0","method":"IDE.GetBasicParams","id":1,"params":{},"token":"bench-token"})", 1000);
  if (!first.turned_legacy) return 2;
  rd::LegacySession& session = *route.legacy;
  {
    rd::RelayPort port = rd::legacy_relay_port(session);
    rd::attach_frontend(port, 1);
  }
  std::size_t const request_bytes = std::min<std::size_t>(payload_bytes, 262144 - 256);
  std::string request_text = R"({"id":1,"method":"Runtime.evaluate","params":{"expression":")";
  request_text.append(request_bytes > request_text.size() + 3 ? request_bytes - request_text.size() - 3 : 0, 'x');
  request_text += "\"}}";
  rd::CdpJson const request = rd::CdpJson::parse(request_text).value();
  std::string const value(payload_bytes > 64 ? payload_bytes - 64 : 0, 'y');

  double timed = 0;
  std::uint64_t rounds = 0;
  std::uint64_t now = 2000;
  while (timed < budget_seconds) {
    auto t = Clock::now();
    std::vector<rd::SecureAction> out = rd::legacy_frontend_command(session, 1, request, now);
    if (out.size() != 1 || out[0].tag != rd::SecureActionTag::to_app) return 2;
    std::string const sent_text = out[0].message.to_string();
    // What the app reads: the request and the DevTools request in its params.
    auto const sent = rd::CdpJson::parse(sent_text);
    if (!sent) return 2;
    auto const inner = rd::CdpJson::parse(rd::CdpJson::as_string(sent->get("params")).value_or(""));
    if (!inner) return 2;
    auto const rpc_id = rd::CdpJson::opt_as_u64(sent->get("id")).value_or(0);
    auto const wire_id = rd::CdpJson::opt_as_u64(inner->get("id")).value_or(0);
    timed += seconds_since(t);

    // The app's answers, written off the clock: the top-level one to the
    // legacy request and the DevTools answer inside "IDE.2.PostEvent".
    std::string const top = R"({"jsonrpc":"2.0","id":)" + std::to_string(rpc_id) + R"(,"result":{}})";
    std::string const devtools = R"({"id":)" + std::to_string(wire_id) +
                                 R"(,"result":{"result":{"type":"string","value":")" + value + "\"}}}";
    std::string const post = R"({"jsonrpc":"2.0","method":"IDE.2.PostEvent","params":)" +
                             rd::CdpJson::from_str(devtools).to_string() + "}";

    t = Clock::now();
    rd::route_app_message(route, setup, top, now);
    std::string written;
    for (auto const& action : rd::route_app_message(route, setup, post, now).actions) {
      if (action.tag == rd::SecureActionTag::to_frontend) written = action.message.to_string();
    }
    timed += seconds_since(t);
    if (written.size() < value.size()) {
      std::fprintf(stderr, "legacy relay: the answer did not reach the front end\n");
      return 2;
    }
    session.responses.clear();
    ++rounds;
    ++now;
  }
  double const mb_per_sec = static_cast<double>(payload_bytes) * static_cast<double>(rounds) / 1e6 / timed;
  if (legacy_mb_per_sec != nullptr) {
    // A baseline run for another case: its figure only.
    *legacy_mb_per_sec = mb_per_sec;
    return 0;
  }
  std::printf(R"({"case":"legacy-relay","payloadBytes":%zu,"framesPerSec":%.1f,"mbPerSec":%.2f,"secureRelayMbPerSec":%.2f,"ratio":%.3f})"
              "\n",
              payload_bytes, static_cast<double>(rounds) / timed, mb_per_sec, secure_mb_per_sec,
              mb_per_sec / secure_mb_per_sec);
  return 0;
}

// ---- case "actor" -----------------------------------------------------------------

namespace wrd = workspace::host::remote_debug;

std::vector<std::string> lan_envelopes(std::string const& text, std::uint64_t id) {
  auto units = rd::utf8_to_utf16(text);
  auto fragment_id = rd::utf8_to_utf16("a" + std::to_string(id));
  auto pieces = rd::split_into_fragments(rd::FragmentId(*fragment_id), *units);
  return pieces ? *pieces : std::vector<std::string>{};
}

int run_actor(std::size_t payload_bytes, double budget_seconds, double engine_mb_per_sec) {
  boost::asio::io_context io;
  auto clock = std::make_shared<platform::ManualClock>();
  wrd::SessionRuntimeOptions options;
  options.transport = "lan";
  options.project_id = "bench";
  options.lan_token = "bench-token";
  options.secret = std::string(32, 'b');
  options.clock = clock;
  options.seed = 1;
  auto session = wrd::spawn_session_runtime(io.get_executor(), std::move(options));
  auto settle = [&] {
    for (int i = 0; i < 64; ++i) {
      io.restart();
      if (io.poll() == 0) break;
    }
  };
  settle();
  auto [app_tx, app_rx] = wrd::TransportQueue::make();
  auto app_ack = std::make_shared<wrd::AttachAckState>();
  (void)session->inbox->try_push(wrd::AppLinkAttach{1, wrd::AttachAckSender(app_ack), std::move(app_tx)});
  auto [front_tx, front_rx] = wrd::TransportQueue::make();
  auto front_ack = std::make_shared<wrd::AttachAckState>();
  (void)session->inbox->try_push(
      wrd::AttachFrontend{1, std::move(front_tx), std::stop_source(), wrd::AttachAckSender(front_ack), std::nullopt});
  std::uint64_t envelope = 0;
  for (auto& piece : lan_envelopes(
           R"({"jsonrpc":"2.0","method":"IDE.GetBasicParams","id":1,"params":{},"token":"bench-token"})", ++envelope)) {
    (void)session->inbox->try_push(wrd::AppFrame{1, std::move(piece), {}, {}});
  }
  settle();
  while (app_rx.try_receive()) {
  }
  while (front_rx.try_receive()) {
  }
  if (!session->status || !session->status->value.relay20) {
    std::fprintf(stderr, "actor: the link did not turn 2.0\n");
    return 2;
  }

  std::size_t const request_bytes = std::min<std::size_t>(payload_bytes, 262144 - 256);
  std::string request_text = R"({"id":1,"method":"Runtime.evaluate","params":{"expression":")";
  request_text.append(request_bytes > request_text.size() + 3 ? request_bytes - request_text.size() - 3 : 0, 'x');
  request_text += "\"}}";
  std::string const value(payload_bytes > 64 ? payload_bytes - 64 : 0, 'y');
  double timed = 0;
  std::uint64_t rounds = 0;
  while (timed < budget_seconds) {
    auto t = Clock::now();
    (void)session->inbox->try_push(wrd::FrontendMessage{1, request_text, {}, {}});
    settle();
    auto packet = app_rx.try_receive();
    if (!packet) {
      std::fprintf(stderr, "actor: the request did not reach the app\n");
      return 2;
    }
    auto const sent = rd::CdpJson::parse(packet->bytes);
    if (!sent) return 2;
    auto const inner = rd::CdpJson::parse(rd::CdpJson::as_string(sent->get("params")).value_or(""));
    if (!inner) return 2;
    auto const rpc_id = rd::CdpJson::opt_as_u64(sent->get("id")).value_or(0);
    auto const wire_id = rd::CdpJson::opt_as_u64(inner->get("id")).value_or(0);
    timed += seconds_since(t);

    // The fake app's answers, written off the clock.
    std::string const top = R"({"jsonrpc":"2.0","id":)" + std::to_string(rpc_id) + R"(,"result":{}})";
    std::string const devtools = R"({"id":)" + std::to_string(wire_id) +
                                 R"(,"result":{"result":{"type":"string","value":")" + value + "\"}}}";
    std::string const post = R"({"jsonrpc":"2.0","method":"IDE.2.PostEvent","params":)" +
                             rd::CdpJson::from_str(devtools).to_string() + "}";
    auto top_pieces = lan_envelopes(top, ++envelope);
    auto post_pieces = lan_envelopes(post, ++envelope);

    t = Clock::now();
    for (auto& piece : top_pieces) (void)session->inbox->try_push(wrd::AppFrame{1, std::move(piece), {}, {}});
    for (auto& piece : post_pieces) (void)session->inbox->try_push(wrd::AppFrame{1, std::move(piece), {}, {}});
    settle();
    std::size_t written = 0;
    while (auto answer = front_rx.try_receive()) written = std::max(written, answer->bytes.size());
    timed += seconds_since(t);
    while (app_rx.try_receive()) {
    }
    if (written < value.size()) {
      std::fprintf(stderr, "actor: the answer did not reach the front end\n");
      return 2;
    }
    ++rounds;
  }
  session->hard_stop.request_stop();
  settle();
  double const mb_per_sec = static_cast<double>(payload_bytes) * static_cast<double>(rounds) / 1e6 / timed;
  std::printf(R"({"case":"actor","payloadBytes":%zu,"framesPerSec":%.1f,"mbPerSec":%.2f,"engineOnlyMbPerSec":%.2f,"ratio":%.3f})"
              "\n",
              payload_bytes, static_cast<double>(rounds) / timed, mb_per_sec, engine_mb_per_sec,
              mb_per_sec / engine_mb_per_sec);
  return 0;
}

// ---- case "hostile-class-prefix" ------------------------------------------------------

// The slowest of a few backtracking class-prefix patterns at the length caps
// (pattern 256 units at most, class value 2048 units), each run to its end:
// a result, or the limit error. Prints {"case":"hostile-class-prefix","worstMs"}.
int run_hostile() {
  std::u16string const value = std::u16string(rd::kClassValueMaxUnits - 1, u'a') + u"!";
  std::u16string long_alternation = u"(";
  while (long_alternation.size() + 8 < rd::kClassPrefixMaxUnits) long_alternation += u"a|a?|";
  long_alternation += u"a)*b";
  double worst_ms = 0;
  for (std::u16string const& pattern : {std::u16string(u"(a+)+$"), std::u16string(u"(a|aa)*c"),
                                        std::u16string(u"a*a*a*a*a*a*b"), std::u16string(u"(?:a?){20}a{20}"),
                                        long_alternation}) {
    rd::PanelDomState state;
    auto const t = Clock::now();
    auto const result = rd::remove_pattern_matches(state, pattern, value);
    double const ms = seconds_since(t) * 1000;
    std::fprintf(stderr, "hostile pattern of %zu units: %.2f ms, %s\n", pattern.size(), ms,
                 result ? "matched" : result.error().code.c_str());
    worst_ms = std::max(worst_ms, ms);
  }
  std::printf(R"({"case":"hostile-class-prefix","worstMs":%.2f})" "\n", worst_ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double const budget = argc > 1 ? std::strtod(argv[1], nullptr) : 2.0;
  // "actor" as the second argument runs that case and its baseline alone
  // (for a profile of the actor's path): relay_path_bench 2 actor [1024].
  bool const actor_only = argc > 2 && std::string_view(argv[2]) == "actor";
  if (actor_only) {
    // A third argument picks one payload size.
    std::size_t const only = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
    for (std::size_t size : {std::size_t{1024}, std::size_t{64 * 1024}}) {
      if (only != 0 && size != only) continue;
      double legacy_mb_per_sec = 0;
      if (int const status = run_legacy_relay(size, budget, 1.0, &legacy_mb_per_sec); status != 0) return status;
      if (int const status = run_actor(size, budget, legacy_mb_per_sec); status != 0) return status;
    }
    return 0;
  }
  run_hostile();
  if (int const status = run_events(budget); status != 0) {
    std::fprintf(stderr, "events case failed\n");
    return status;
  }
  for (std::size_t size : {std::size_t{1024}, std::size_t{1024 * 1024}}) {
    PathFigures codec;
    if (int const status = run_size(size, budget, codec, size == 1024 ? 0.25 : 0.2); status != 0) {
      std::fprintf(stderr, "relay path failed at %zu bytes\n", size);
      return status;
    }
    double relay_mb_per_sec = 0;
    if (int const status = run_relay(size, budget, codec, relay_mb_per_sec); status != 0) {
      std::fprintf(stderr, "relay case failed at %zu bytes\n", size);
      return status;
    }
    if (int const status = run_legacy_relay(size, budget, relay_mb_per_sec); status != 0) {
      std::fprintf(stderr, "legacy relay case failed at %zu bytes\n", size);
      return status;
    }
  }
  for (std::size_t size : {std::size_t{1024}, std::size_t{64 * 1024}}) {
    double legacy_mb_per_sec = 0;
    if (int const status = run_legacy_relay(size, budget, 1.0, &legacy_mb_per_sec); status != 0) return status;
    if (int const status = run_actor(size, budget, legacy_mb_per_sec); status != 0) {
      std::fprintf(stderr, "actor case failed at %zu bytes\n", size);
      return status;
    }
  }
  if (int const status = run_stages(budget / 2); status != 0) {
    std::fprintf(stderr, "seal and open stages failed\n");
    return status;
  }
  // The largest power of two a session's message carries (its envelope
  // within the reassembler's 24 MiB and 256 pieces): 183 pieces, where a
  // step that grows with the square of the piece count would show.
  PathFigures large;
  if (int const status = run_size(std::size_t{8} << 20, budget, large); status != 0) {
    std::fprintf(stderr, "relay path failed at 8 MiB\n");
    return status;
  }
  return 0;
}
