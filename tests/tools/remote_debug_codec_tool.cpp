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
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "remote_debug_core/cdp_json.hpp"
#include "remote_debug_core/cipher.hpp"
#include "remote_debug_core/fragments.hpp"
#include "remote_debug_core/inbound_frame.hpp"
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

  rd::SendCounter counter;
  std::string envelope;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: remote_debug_codec_tool <json-roundtrip|seal|open|split|reassemble|frame|unframe|bench>\n";
    return 2;
  }
  std::string const op = argv[1];
  if (op == "bench") return run_bench(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50);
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
