// Fuzz target: the iPhone forward's checks over what the app and the local
// listener send. The first byte picks the reader: 0 a tunnelled request head
// (under a fixed route base), 1 a response head, 2 a "usbHttpForward" object
// with its key; the rest is the input.
//
// Invariants: every input gets a verdict without a sanitizer report; an
// accepted request head ends at its first blank line, holds no
// "transfer-encoding", "upgrade" or "expect" line, and asks for one of the
// three files under the route base; an accepted response head holds exactly
// one "content-length" line; a key that decodes is 32 bytes.
// Limits: inputs above 64 KiB are skipped.
// fuzz-link: workspace_remote_debug remote_debug_core usb_core platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "remote_debug_core/cdp_json.hpp"
#include "workspace/host/remote_debug/transports/ios_http_checks.hpp"

namespace {

constexpr std::string_view kRouteBase =
    "/0f8fad5b-d9cb-469f-a165-70867728950e/remote-debug/resources/7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string lowered_text(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

//! Header lines whose lower-cased name (before ":") is `name`.
std::size_t lines_named(std::string_view head, std::string_view name) {
  std::size_t count = 0;
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    auto const start = at + 2;
    auto const end = head.find("\r\n", start);
    auto const line = head.substr(start, end - start);
    auto const colon = line.find(':');
    if (colon != std::string_view::npos && lowered_text(line.substr(0, colon)) == name) ++count;
    at = end;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 64 * 1024) return 0;
  std::string_view const input(reinterpret_cast<char const*>(data) + 1, size - 1);
  namespace rd = workspace::host::remote_debug;
  switch (data[0] % 3) {
    case 0: {
      auto const scan = rd::scan_head(input);
      if (scan.state == rd::HeadScan::State::complete && scan.length > rd::kForwardHeadLimit) std::abort();
      auto const verdict = rd::check_forward_request(input, kRouteBase);
      if (!verdict) break;
      if (input.find("\r\n\r\n") != input.size() - 4) std::abort();
      for (std::string_view const name : {"transfer-encoding", "upgrade", "expect"}) {
        if (lines_named(input, name) != 0) std::abort();
      }
      auto const line = input.substr(0, input.find("\r\n"));
      auto const target = line.substr(line.find(' ') + 1);
      auto const path = target.substr(0, target.find_first_of("? "));
      if (path != std::string(kRouteBase) + "/" + verdict->resource) std::abort();
      if (verdict->resource != "code" && verdict->resource != "functional" && verdict->resource != "lang.json") {
        std::abort();
      }
      break;
    }
    case 1: {
      auto const verdict = rd::check_forward_response(input);
      if (verdict && (lines_named(input, "content-length") != 1 || verdict->content_length > rd::kForwardBodyLimit)) {
        std::abort();
      }
      break;
    }
    default: {
      auto const value = remote_debug_core::CdpJson::parse(
          input, {remote_debug_core::kCdpJsonMaxDepth, remote_debug_core::CdpDuplicateKeys::keep_all});
      if (!value) break;
      auto const info = rd::read_forward_info(&*value);
      if (!info) break;
      (void)rd::check_forward_info(*info, 4100);
      auto const key = rd::decode_forward_token(info->token);
      if (key && (key->size() != 32 || info->token.size() != 43)) std::abort();
      break;
    }
  }
  return 0;
}
