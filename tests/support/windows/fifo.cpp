/*
 * Stands in for the named pipe helpers on Windows: both throw std::logic_error at once, and
 * returns_within never calls its function.
 */
#include "support/fifo.h"

#include <stdexcept>

namespace dv::test {

void make_fifo(const std::filesystem::path& path) {
  throw std::logic_error("no named pipe can stand at " + path.string() + " on Windows");
}

bool returns_within(std::chrono::seconds, const std::function<void()>&,
                    const std::vector<std::filesystem::path>&) {
  throw std::logic_error("no named pipe can stand in the file system on Windows");
}

}  // namespace dv::test
