#include "platform/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform {

void log_line(std::string_view component, std::string_view text) {
  std::string line;
  line.reserve(component.size() + text.size() + 4);
  line += '[';
  line += component;
  line += "] ";
  line += text;
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing stderr.
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace platform
