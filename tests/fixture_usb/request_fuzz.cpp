// Fuzz target for the helper's request reader: the 16-byte prefix check and
// the strict header decoding. Whatever the decoder accepts must survive a
// re-encode and decode unchanged. Built by hand (not by CTest):
//   with libFuzzer:  clang++ -fsanitize=fuzzer,address ... request_fuzz.cpp
//   with g++:        g++ -DREQUEST_FUZZ_DRIVER -fsanitize=address,undefined ...
// The g++ form carries a small mutation driver: seeds below, random byte
// edits, a fixed number of rounds, a fixed seed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "usb_core/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace usb_core;
  std::string_view input(reinterpret_cast<char const*>(data), size);
  if (size >= kFramePrefixSize) {
    std::span<std::uint8_t const, kFramePrefixSize> prefix(data, kFramePrefixSize);
    for (auto direction : {Direction::request, Direction::message}) {
      if (auto p = decode_prefix(prefix, direction)) {
        if (p->header_length == 0 || p->body_length > kMaxBody) std::abort();
        if (direction == Direction::request && p->header_length > kMaxRequestHeader) std::abort();
      }
    }
  }
  if (auto request = decode_request(input)) {
    auto again = decode_request(encode_request_header(*request));
    if (!again || !(*again == *request)) std::abort();
  }
  (void)decode_incoming(input, {});
  return 0;
}

#ifdef REQUEST_FUZZ_DRIVER
int main(int argc, char** argv) {
  long rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200000;
  std::vector<std::string> corpus = {
      R"({"id":7,"operation":"location","handle":null,"deviceId":"1","credits":null})",
      R"({"id":0,"operation":"credit","handle":3,"deviceId":null,"credits":1})",
      R"([4,"open",5,"123",null])",
      R"({"id":3,"operation":{"shutdown":null}})",
      R"({"type":"response","id":7,"result":"null"})",
      std::string("USBH\0\0\0\x01\0\0\0\x1a\0\0\0\0", 16) + R"({"id":1,"operation":"mux"})",
      R"({"id":3,"operation":"read","handle":1,"deviceId":null,"credits":4})",
      R"({"id":0,"operation":"credit","handle":1,"deviceId":null,"credits":1})",
      R"({"id":2,"operation":"open","handle":1,"deviceId":"20975666","credits":null})",
      std::string("USBH\0\0\0\x01\0\0\0\x27\0\0\0\x04", 16) + R"({"id":4,"operation":"write","handle":1})" +
          "body",
      R"({"type":"data","handle":1})",
      R"({"type":"readError","handle":1,"error":"ACCESSORY_STALL"})",
  };
  std::mt19937_64 rng(1213);
  for (long i = 0; i < rounds; ++i) {
    std::string s = corpus[rng() % corpus.size()];
    for (int k = 0, n = 1 + static_cast<int>(rng() % 6); k < n; ++k) {
      std::size_t at = s.empty() ? 0 : rng() % s.size();
      switch (rng() % 4) {
        case 0: if (!s.empty()) s[at] = static_cast<char>(rng()); break;
        case 1: if (!s.empty()) s.erase(at, 1 + rng() % 4); break;
        case 2: s.insert(at, 1, "{}[]\":,0-9enul. \\"[rng() % 18]); break;
        default: s.insert(at, corpus[rng() % corpus.size()].substr(0, rng() % 24)); break;
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<std::uint8_t const*>(s.data()), s.size());
    if (rng() % 64 == 0 && s.size() < 4096) corpus.push_back(s);
  }
  std::printf("%ld inputs, corpus %zu, no fault\n", rounds, corpus.size());
  return 0;
}
#endif
