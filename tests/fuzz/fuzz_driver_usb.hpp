// Mutation driver shared by the iOS-client fuzz targets, for runs without
// libFuzzer: g++ -DUSB_FUZZ_DRIVER -fsanitize=address,undefined. Seeds are
// the target's files under tests/fuzz/seeds/<target>/ (the folder is the
// first argument), edited at random with a fixed seed for a fixed number of
// rounds (the second argument).
#pragma once

#ifdef USB_FUZZ_DRIVER
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size);

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  long const rounds = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 200000;
  std::vector<std::string> corpus;
  for (auto const& entry : std::filesystem::directory_iterator(argv[1])) {
    std::ifstream in(entry.path(), std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (corpus.empty()) return 2;
  std::mt19937_64 rng(1213);
  for (long i = 0; i < rounds; ++i) {
    std::string s = corpus[rng() % corpus.size()];
    for (int k = 0, n = 1 + static_cast<int>(rng() % 8); k < n; ++k) {
      std::size_t const at = s.empty() ? 0 : rng() % s.size();
      switch (rng() % 5) {
        case 0: if (!s.empty()) s[at] = static_cast<char>(rng()); break;
        case 1: if (!s.empty()) s.erase(at, 1 + rng() % 8); break;
        case 2: s.insert(at, 1, "<>/\"-=\n\x00\x01\xff"[rng() % 10]); break;
        case 3: if (!s.empty()) s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8))); break;
        default: {
          std::string const& other = corpus[rng() % corpus.size()];
          std::size_t const from = other.empty() ? 0 : rng() % other.size();
          s.insert(at, other.substr(from, rng() % 64));
        }
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<std::uint8_t const*>(s.data()), s.size());
    if (rng() % 64 == 0 && s.size() < 65536) corpus.push_back(s);
  }
  std::printf("%ld inputs, corpus %zu, no fault\n", rounds, corpus.size());
  return 0;
}
#endif
