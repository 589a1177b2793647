// Fuzz target: the bootstrap line readers of the daemons and of crewlink.
// The input goes through the platform's line reader (from a pipe, with a
// small and the normal limit), then each daemon's bootstrap parser
// (siteward's check of the read line, crewhall's bootstrap and its
// remove-workspace-sessions line, toolgate's bootstrap) and crewlink's
// bootstrap preparation, lenient JSON reader and ready-line reader.
// Invariants: a line the reader accepts holds no line feed, is valid UTF-8
// and stays within its limit; crewlink's prepared line is one line of valid
// UTF-8 ending in a line feed. cablekeep reads no bootstrap line (its input
// is request frames: see usb_request).
// Limits: at most 16 KiB of each input goes through the pipe.
// fuzz-link: workspace_host agent_host mcp_host crewlink_core platform
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/host/common/config.hpp"
#include "agent/napi/launch.hpp"
#include "mcp/host/bootstrap.hpp"
#include "platform/startup.hpp"
#include "workspace/host/common/config.hpp"
#include "workspace/host/daemon/daemon.hpp"

namespace startup = platform::startup;

namespace {

platform::Result<startup::Line> read_through_pipe(std::string_view bytes, std::size_t limit) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto const n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  auto line = startup::read_bootstrap_line(fds[0], limit);
  ::close(fds[0]);
  return line;
}

void check_line(platform::Result<startup::Line> const& line, std::size_t limit) {
  if (!line) return;
  if (line->text.find('\n') != std::string::npos) std::abort();
  if (!startup::is_valid_utf8(line->text)) std::abort();
  if (line->text.size() + (line->ended_with_newline ? 1 : 0) > limit) std::abort();
}

void parse_everywhere(std::string_view text) {
  (void)workspace::host::parse_host_config(text);
  (void)agent::host::parse_bootstrap(text);
  (void)agent::host::parse_remove_workspace_sessions(text);
  (void)mcp::host::parse_bootstrap(text);
  (void)crewlink::parse_lenient(text);
  (void)crewlink::status_from_ready_line(text, 4242);
  if (auto prepared = crewlink::prepare_start("/opt/ide/crewhall", text)) {
    std::string_view const line = prepared->line;
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
    if (!startup::is_valid_utf8(line)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const input(reinterpret_cast<char const*>(data), std::min<std::size_t>(size, 16384));
  for (std::size_t limit : {std::size_t{64}, startup::kBootstrapLineLimit}) {
    auto line = read_through_pipe(input, limit);
    check_line(line, limit);
    if (limit == startup::kBootstrapLineLimit) {
      if (line) parse_everywhere(line->text);
      (void)workspace::host::check_bootstrap_line(line);
    }
  }
  parse_everywhere(input);
  return 0;
}
