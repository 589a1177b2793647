// Throughput of the platform's base64 and hex codecs on payloads of the sizes
// that the remote-debug envelopes and the agent's attachments carry.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/crypto.hpp"

namespace {

std::string payload(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return bytes;
}

void base64_encode(benchmark::State& state) {
  auto const bytes = payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(platform::crypto::base64_encode(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void base64_decode(benchmark::State& state) {
  auto const text = platform::crypto::base64_encode(payload(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto decoded = platform::crypto::base64_decode(text);
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void hex_decode(benchmark::State& state) {
  auto const text = platform::crypto::hex_encode(payload(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(platform::crypto::hex_decode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(base64_encode)->Arg(1024)->Arg(1 << 20);
BENCHMARK(base64_decode)->Arg(1024)->Arg(1 << 20);
BENCHMARK(hex_decode)->Arg(1 << 20);

BENCHMARK_MAIN();
