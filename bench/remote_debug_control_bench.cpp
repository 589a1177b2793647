// The two hot paths of the remote-debug control, each against a baseline
// from the same run:
// (a) the request table: fingerprint of a 3-element argument array (the
//     key-sorted compact text and its SHA-256), lookup_or_register, and the
//     completion of distinct ids; baseline: SHA-256 alone over the same
//     compact texts, handed over ready-made.
// (b) the write fence: acquire, one ticket issued, dispatched and
//     confirmed, and the guard released; baseline: the two version-4 UUIDs
//     every acquire draws plus one uncontended std::mutex lock/unlock pair
//     per lock section of that path (four).
// (c) the pairing QR image: render_pairing_qr of a 300-byte link (symbol,
//     picture, PNG, base64 data URL); baseline: the same symbol encoded and
//     the same picture (module scale, quiet zone, 8-bit grey) written by
//     libpng directly, without the base64.
// Prints one JSON line per case: rate, baseline rate, ratio.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <png.h>
#include <qrencode.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "workspace/host/remote_debug/transports/pairing.hpp"
#include "workspace/host/remote_debug/session/request_table.hpp"
#include "workspace/host/remote_debug/session/write_fence.hpp"

namespace json = boost::json;
namespace rd = workspace::host::remote_debug;

namespace {

volatile std::size_t sink = 0;

void print(char const* name, double rate, double baseline) {
  std::printf(R"({"case":"%s","perSec":%.0f,"baselinePerSec":%.0f,"ratio":%.3f})"
              "\n",
              name, rate, baseline, rate / baseline);
}

void request_table_case() {
  constexpr std::size_t kCount = 200'000;
  std::vector<std::string> ids;
  std::vector<json::value> args;
  std::vector<std::string> texts;
  ids.reserve(kCount);
  args.reserve(kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    ids.push_back("request-" + std::to_string(i));
    args.push_back(json::array{"usb", json::object{{"platform", "usb"}, {"deviceId", "aoa:1:" + std::to_string(i % 7 + 1)}},
                               static_cast<std::int64_t>(i)});
    texts.push_back(platform::json::write_sorted(args.back()));
  }
  // Baseline: SHA-256 of the ready-made texts.
  auto start = bench::Clock::now();
  for (auto const& text : texts) sink = sink + platform::crypto::sha256(text)[0];
  double const baseline = kCount / bench::seconds_since(start);
  // The path.
  rd::DebugRequestTable table;
  start = bench::Clock::now();
  for (std::size_t i = 0; i < kCount; ++i) {
    auto print_value = rd::debug_request_fingerprint(args[i]);
    auto registered = table.lookup_or_register(ids[i], "debug.start", *print_value);
    bench::check(registered.has_value() && std::holds_alternative<rd::Registration>(*registered), "register");
    table.complete(ids[i], json::value(true));
  }
  double const rate = kCount / bench::seconds_since(start);
  bench::check(table.completed() == rd::kCompletedLimit, "completed bound");
  print("request_table", rate, baseline);
}

void write_fence_case() {
  constexpr std::size_t kCount = 200'000;
  constexpr int kLockSections = 4;
  json::value const identity = json::object{{"projectId", "p1"}, {"checkoutId", "c1"}, {"epoch", 1}};
  std::mutex mutex;
  auto start = bench::Clock::now();
  for (std::size_t i = 0; i < kCount; ++i) {
    auto token = platform::crypto::make_uuid_v4();
    auto operation = platform::crypto::uuid_v4();
    for (int s = 0; s < kLockSections; ++s) {
      mutex.lock();
      sink = sink + token[0];
      mutex.unlock();
    }
    sink = sink + operation.size();
  }
  double const baseline = kCount / bench::seconds_since(start);
  auto fence = std::make_shared<rd::WriteFence>();
  start = bench::Clock::now();
  for (std::size_t i = 0; i < kCount; ++i) {
    auto guard = rd::acquire_write_fence(fence, "tap", identity);
    bench::check(guard.has_value(), "acquire");
    auto ticket = rd::FenceTicket::issue(guard->context());
    bench::check(ticket->dispatch(), "dispatch");
    ticket->confirm();
    guard->release();
  }
  double const rate = kCount / bench::seconds_since(start);
  bench::check(!fence->holds_write(), "fence idle");
  print("write_fence", rate, baseline);
}

void append_png(png_structp png, png_bytep data, png_size_t size) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char const*>(data), size);
}
void flush_png(png_structp) {}

//! Writes `side` rows of `side` grey pixels as one PNG into `out`, with one
//! png_write_image. Its own function, with plain C locals only between setjmp
//! and a possible longjmp (libpng reports its errors by jumping): with the
//! picture's vectors in the same frame, g++ at -O3 warned that their locals
//! might be clobbered.
void write_gray_png(png_bytep* rows, unsigned side, std::string* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) bench::check(false, "png");
  png_set_write_fn(png, out, append_png, flush_png);
  png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
}

//! The baseline picture: all rows built, then one png_write_image.
std::size_t raw_qr_png(std::string const& link) {
  QRcode* symbol = QRcode_encodeString(link.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
  bench::check(symbol != nullptr, "encode");
  unsigned const n = static_cast<unsigned>(symbol->width);
  unsigned const m = (320 + n + 8 - 1) / (n + 8);
  unsigned const side = (n + 8) * m;
  std::vector<png_byte> pixels(static_cast<std::size_t>(side) * side, 255);
  for (unsigned y = 0; y < n; ++y) {
    for (unsigned x = 0; x < n; ++x) {
      if (!(symbol->data[y * n + x] & 1)) continue;
      for (unsigned k = 0; k < m; ++k) std::memset(&pixels[((4 + y) * m + k) * side + (4 + x) * m], 0, m);
    }
  }
  QRcode_free(symbol);
  std::vector<png_bytep> rows(side);
  for (unsigned y = 0; y < side; ++y) rows[y] = &pixels[static_cast<std::size_t>(y) * side];
  std::string out;
  write_gray_png(rows.data(), side, &out);
  return out.size();
}

void pairing_qr_case() {
  constexpr std::size_t kCount = 300;
  std::string link = "zoltWorks--ideRemote2?lan=wss://192.168.1.20:53100/p1/lan&token=EU_0123456789abcdef0123456789abcdef&v=3";
  while (link.size() < 300) link += "&pad=" + std::to_string(link.size());
  link.resize(300);
  auto start = bench::Clock::now();
  for (std::size_t i = 0; i < kCount; ++i) sink = sink + raw_qr_png(link);
  double const baseline = kCount / bench::seconds_since(start);
  start = bench::Clock::now();
  for (std::size_t i = 0; i < kCount; ++i) {
    auto url = rd::render_pairing_qr(link);
    bench::check(url.has_value(), "render");
    sink = sink + url->size();
  }
  double const rate = kCount / bench::seconds_since(start);
  print("pairing_qr", rate, baseline);
  std::printf(R"({"case":"pairing_qr","msPerRendering":%.3f})"
              "\n",
              1000.0 / rate);
}

}  // namespace

int main() {
  request_table_case();
  write_fence_case();
  pairing_qr_case();
  return 0;
}
