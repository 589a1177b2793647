// Mutation driver for the accessory host fuzz target (tests/fuzz/accessory_host.cpp),
// for machines without libFuzzer. Built by hand (not by CTest), e.g.:
//   g++ -std=c++23 -O1 -g -fsanitize=address,undefined -Isrc -Itests \
//       tests/fixture_usb/accessory_fuzz.cpp src/usb_core/{accessory,inventory,diagnostics,usb_error}.cpp \
//       src/platform/{crypto,json,json_decode,utf8}.cpp -lboost_json -lssl -lcrypto
// Fixed seed, fixed number of rounds: random scripts plus byte edits of the
// ones kept.
#define ACCESSORY_FUZZ_STATS
#include "../fuzz/accessory_host.cpp"

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

int main(int argc, char** argv) {
  long rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
  std::mt19937_64 rng(3838);
  std::vector<std::string> corpus = {
      std::string("\0\x02\0\x02\x02\x01\0\0\0\x04\x01\x02\x03\x04", 14) + std::string(48, '\0'),  // switches, returns
      std::string("\x01\x02\x00\x02\x02\x01\x00\x00\x00\x04", 10),  // already an accessory, four reads
      std::string("\0\x01\0\x02\x01\x01\0\x01\x02\x01\x81\x02\x01\x02", 14),     // switches, odd interfaces
      std::string("\x00\x03\x00\x02\xff", 5),                     // protocol 3, never back
  };
  auto const started = std::chrono::steady_clock::now();
  for (long i = 0; i < rounds; ++i) {
    std::string s;
    if (rng() % 4 == 0) {
      s.resize(rng() % 96);
      for (auto& c : s) c = static_cast<char>(rng());
    } else {
      s = corpus[rng() % corpus.size()];
      for (int k = 0, n = 1 + static_cast<int>(rng() % 8); k < n; ++k) {
        std::size_t at = s.empty() ? 0 : rng() % s.size();
        switch (rng() % 3) {
          case 0: if (!s.empty()) s[at] = static_cast<char>(rng()); break;
          case 1: if (!s.empty()) s.erase(at, 1); break;
          default: s.insert(at, 1, static_cast<char>(rng())); break;
        }
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<std::uint8_t const*>(s.data()), s.size());
    if (rng() % 32 == 0 && corpus.size() < 4096) corpus.push_back(s);
  }
  auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("%ld inputs in %lld ms, corpus %zu, no fault\n", rounds, static_cast<long long>(ms.count()), corpus.size());
  for (auto const& [code, count] : accessory_fuzz_outcomes) std::printf("  %-36s %ld\n", code.c_str(), count);
  return 0;
}
