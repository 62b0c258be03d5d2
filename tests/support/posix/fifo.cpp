/*
 * Creates named pipes and runs work on a second thread under a time limit. Once the limit has
 * passed, readers blocked on the listed pipes are released by briefly opening a write end, so the
 * thread can still be joined.
 */
#include "support/fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace dv::test {

void make_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0644) != 0) {
    throw std::system_error(errno, std::system_category(), "mkfifo " + path.string());
  }
}

bool returns_within(std::chrono::seconds limit, const std::function<void()>& work,
                    const std::vector<std::filesystem::path>& fifos) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread worker([&] {
    work();
    done.set_value();
  });
  // Taken before the release loop, so work that ends only because its pipe was opened still counts
  // as late.
  const bool in_time = finished.wait_for(limit) == std::future_status::ready;
  while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    for (const auto& fifo : fifos) {
      // Succeeds only while a reader waits on the pipe; that reader then reads its end.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  worker.join();
  return in_time;
}

}  // namespace dv::test
