// Throughput of the platform's base64 and hex codecs on payloads of the sizes
// that the remote-debug envelopes and the agent's attachments carry, and of
// the agent drivers' reading of one output line: the strict parse (the
// baseline), the lenient reader on the same line (the drivers' common path),
// and the lenient reader on a line with a lone surrogate escape (a refused
// parse, the rewrite and a second parse).
#include <benchmark/benchmark.h>

#include <string>

#include "platform/crypto.hpp"
#include "platform/json.hpp"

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

//! A text-delta line of about `size` bytes; `lone` ends its text in half a pair.
std::string delta_line(std::size_t size, bool lone) {
  std::string line = R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")";
  std::string const tail = lone ? "\\ud83d\"}}}" : "\\u00e9\"}}}";
  line.append(size > line.size() + tail.size() ? size - line.size() - tail.size() : 0, 'x');
  return line + tail;
}

template <bool Lenient, bool Lone>
void json_line(benchmark::State& state) {
  auto const line = delta_line(static_cast<std::size_t>(state.range(0)), Lone);
  for (auto _ : state) {
    auto parsed = Lenient ? platform::json::parse_replacing_lone_surrogates(line) : platform::json::parse(line);
    if (!parsed) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(line.size()));
}

void json_line_strict(benchmark::State& state) { json_line<false, false>(state); }
void json_line_lenient(benchmark::State& state) { json_line<true, false>(state); }
void json_line_lenient_lone_surrogate(benchmark::State& state) { json_line<true, true>(state); }

}  // namespace

BENCHMARK(base64_encode)->Arg(1024)->Arg(1 << 20);
BENCHMARK(base64_decode)->Arg(1024)->Arg(1 << 20);
BENCHMARK(hex_decode)->Arg(1 << 20);
BENCHMARK(json_line_strict)->Arg(200)->Arg(64 << 10);
BENCHMARK(json_line_lenient)->Arg(200)->Arg(64 << 10);
BENCHMARK(json_line_lenient_lone_surrogate)->Arg(200)->Arg(64 << 10);

BENCHMARK_MAIN();
