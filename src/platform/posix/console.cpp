#include "platform/console.h"

#include <unistd.h>

#include <cerrno>

namespace dv::platform {
namespace {

int fd_of(StandardStream stream) {
  return stream == StandardStream::kOutput ? STDOUT_FILENO : STDERR_FILENO;
}

}  // namespace

bool is_terminal(StandardStream stream) { return ::isatty(fd_of(stream)) == 1; }

bool write_to(StandardStream stream, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_of(stream), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void prepare_console() {}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  // The bytes as the system passed them; the callers check the encoding where it matters.
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace dv::platform
