// The plain driver of the fuzz targets, for builds without a fuzzing engine
// (the normal g++ build and CTest): one program holding every target. It
// replays every seed it is given to the target named first, then feeds a
// fixed number of random mutations of them, and stops at the first crash as
// libFuzzer does. Flags are spelled as libFuzzer's, so the rest of the
// command line serves both builds:
//
//   fuzz_replay <target> [-runs=N] [-seed=S] [-max_len=L] <file or folder>...
//
// -runs counts mutations after the seeds (default 0: replay only). Other
// flags are ignored. On a crash the input is written to ./crash-<pid> first,
// so that it can be replayed alone.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "replay/replay_targets.hpp"

extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());

namespace {

// The target the inputs go to.
int (*g_target)(std::uint8_t const* data, std::size_t size) = nullptr;

// The input being run, for the crash handler (which may only use
// async-signal-safe calls: open, write, close).
std::string const* g_current = nullptr;
std::array<char, 64> g_crash_path{};

void save_current_input() {
  if (g_current == nullptr) return;
  int const fd = ::open(g_crash_path.data(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < g_current->size()) {
    auto const n = ::write(fd, g_current->data() + done, g_current->size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  constexpr std::string_view kNote = "fuzz driver: crashing input written to ";
  (void)!::write(2, kNote.data(), kNote.size());
  (void)!::write(2, g_crash_path.data(), std::strlen(g_crash_path.data()));
  (void)!::write(2, "\n", 1);
  g_current = nullptr;
}

void on_fatal_signal(int signal) {
  save_current_input();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void run_one(std::string const& input) {
  g_current = &input;
  g_target(reinterpret_cast<std::uint8_t const*>(input.data()), input.size());
  g_current = nullptr;
}

std::string read_file(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Byte strings that the decoders of this project often branch on.
constexpr std::array<std::string_view, 28> kTokens{
    "\"", "\\", "\\u", "\\ud800", "{", "}", "[", "]", ",", ":", "null", "true", "-1", "1e400",
    "0.5", "\r\n", "\r\n\r\n", " ", "\x00", "\xFF", "\xC3\xA9", "\xF0\x9F\x98\x80", "\"id\":", "\"type\":",
    "\"method\":", "\"jsonrpc\":\"2.0\"", "content-length: ", "transfer-encoding: chunked"};

constexpr std::array<std::uint32_t, 8> kNumbers{0, 1, 0x7F, 0x80, 0xFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};

std::string mutate(std::string input, std::vector<std::string> const& corpus, std::mt19937_64& random,
                   std::size_t max_len) {
  int const rounds = 1 + static_cast<int>(random() % 6);
  for (int round = 0; round < rounds; ++round) {
    std::size_t const at = input.empty() ? 0 : random() % (input.size() + 1);
    switch (random() % 9) {
      case 0:  // flip one bit
        if (!input.empty()) input[at % input.size()] ^= static_cast<char>(1u << (random() % 8));
        break;
      case 1:  // set a random byte
        if (!input.empty()) input[at % input.size()] = static_cast<char>(random());
        break;
      case 2:  // erase a run
        if (!input.empty()) input.erase(at % input.size(), 1 + random() % 8);
        break;
      case 3: {  // insert a token
        auto const token = kTokens[random() % kTokens.size()];
        input.insert(at, token.empty() ? std::string_view("\0", 1) : token);
        break;
      }
      case 4:  // duplicate a slice
        if (!input.empty()) {
          std::size_t const from = random() % input.size();
          input.insert(at, input.substr(from, 1 + random() % 32));
        }
        break;
      case 5: {  // splice in a piece of another input
        auto const& other = corpus[random() % corpus.size()];
        if (!other.empty()) {
          std::size_t const from = random() % other.size();
          input.insert(at, other.substr(from, 1 + random() % 64));
        }
        break;
      }
      case 6: {  // overwrite four bytes with a boundary number, either byte order
        if (input.size() < 4) break;
        std::size_t const pos = random() % (input.size() - 3);
        std::uint32_t const value = kNumbers[random() % kNumbers.size()];
        bool const big = random() % 2 == 0;
        for (int i = 0; i < 4; ++i) {
          int const shift = big ? 24 - 8 * i : 8 * i;
          input[pos + static_cast<std::size_t>(i)] = static_cast<char>((value >> shift) & 0xFF);
        }
        break;
      }
      case 7:  // truncate
        input.resize(at);
        break;
      default:  // insert a few random bytes
        for (std::size_t n = 1 + random() % 4; n > 0; --n) input.insert(at, 1, static_cast<char>(random()));
        break;
    }
  }
  if (input.size() > max_len) input.resize(max_len);
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view const name = argc > 1 ? argv[1] : "";
  for (auto const& target : fuzz_replay::targets()) {
    if (target.name == name) g_target = target.run;
  }
  if (g_target == nullptr) {
    std::fprintf(stderr, "fuzz driver: no target named \"%.*s\"; the targets are:\n", static_cast<int>(name.size()),
                 name.data());
    for (auto const& target : fuzz_replay::targets()) {
      std::fprintf(stderr, "  %.*s\n", static_cast<int>(target.name.size()), target.name.data());
    }
    return 2;
  }
  // The target's name is no flag nor input of its own.
  --argc;
  ++argv;
  argv[0] = argv[-1];
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  unsigned long long runs = 0;
  unsigned long long seed = 1;
  std::size_t max_len = 0;
  std::vector<std::filesystem::path> paths;
  for (int i = 1; i < argc; ++i) {
    std::string_view const arg = argv[i];
    if (arg.starts_with("-runs=")) {
      runs = std::strtoull(argv[i] + 6, nullptr, 10);
    } else if (arg.starts_with("-seed=")) {
      seed = std::strtoull(argv[i] + 6, nullptr, 10);
    } else if (arg.starts_with("-max_len=")) {
      max_len = std::strtoull(argv[i] + 9, nullptr, 10);
    } else if (!arg.starts_with("-")) {
      paths.emplace_back(arg);
    }
  }

  std::vector<std::filesystem::path> files;
  for (auto const& path : paths) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
      for (auto const& entry : std::filesystem::directory_iterator(path, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else if (std::filesystem::is_regular_file(path, ec)) {
      files.push_back(path);
    } else {
      std::fprintf(stderr, "fuzz driver: no such input %s\n", path.c_str());
      return 2;
    }
  }
  std::sort(files.begin(), files.end());

  std::snprintf(g_crash_path.data(), g_crash_path.size(), "crash-%ld", static_cast<long>(::getpid()));
  for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(signal, on_fatal_signal);
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(save_current_input);

  std::vector<std::string> corpus;
  for (auto const& file : files) {
    corpus.push_back(read_file(file));
    run_one(corpus.back());
  }
  if (corpus.empty()) corpus.emplace_back();
  std::size_t longest = 0;
  for (auto const& input : corpus) longest = std::max(longest, input.size());
  if (max_len == 0) max_len = std::max<std::size_t>(4096, longest);

  std::mt19937_64 random(seed);
  std::size_t const seeds = corpus.size();
  for (unsigned long long n = 0; n < runs; ++n) {
    std::string input = mutate(corpus[random() % corpus.size()], corpus, random, max_len);
    run_one(input);
    // Keep a few mutants, so that later rounds reach further from the seeds.
    if (random() % 16 == 0 && corpus.size() < seeds + 256) corpus.push_back(std::move(input));
  }
  std::printf("fuzz driver: %zu seeds replayed, %llu mutations (seed %llu), no crash\n", files.size(), runs, seed);
  return 0;
}
