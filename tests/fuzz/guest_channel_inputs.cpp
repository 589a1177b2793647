// Fuzz target: what a guest window and Main hand to the channel and desktop
// event routes: the channel URL of "channel.open" and the `MainEvent` body.
// Invariants: a URL is accepted only in the fixed form ("ws://127.0.0.1:1"
// and a bridge path), its route starts with the path and carries a query
// only for "/bridge/view" with a 1 to 256 byte webviewId, and the route it
// gives reads back as the same route; a refusal is one of the three answers.
// A body either decodes or is refused with a parse or shape error.
// Limits: one input is used whole as the URL and as the body.
// fuzz-link: workspace_host workspace_core workspace_protocol platform_net platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "workspace/host/views/desktop_events.hpp"
#include "workspace/host/channels/guest_channels.hpp"

namespace {

using workspace::host::read_channel_url;

void check_url(std::string_view text) {
  auto read = read_channel_url(text);
  if (!read) {
    auto const& e = read.error();
    bool const known = (e.status == 400 && e.code == "invalid_channel_url") ||
                       (e.status == 403 && e.code == "invalid_channel_route") ||
                       (e.status == 400 && e.code == "invalid_channel_route");
    if (!known) std::abort();
    return;
  }
  if (!text.starts_with("ws://127.0.0.1:")) std::abort();
  auto const& route = read->route;
  if (!route.starts_with("/bridge")) std::abort();
  bool const query = route.find('?') != std::string::npos;
  if (query != read->webview_id.has_value()) std::abort();
  if (read->webview_id) {
    if (read->origin != "view" || read->webview_id->empty() || read->webview_id->size() > 256) std::abort();
  }
  // The route, placed back into the fixed form, reads as itself.
  auto again = read_channel_url("ws://127.0.0.1:1" + route);
  if (!again || again->route != route || again->webview_id != read->webview_id) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  check_url(text);
  auto event = platform::json::decode_text<workspace::host::MainEvent>(text);
  if (!event) {
    auto const& code = event.error().code;
    if (code != platform::json::kShapeErrorCode && code != platform::json::kSyntaxErrorCode) std::abort();
  }
  return 0;
}
