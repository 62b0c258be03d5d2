#include "support/small_volume.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace dv::test {

SmallVolume::SmallVolume(std::filesystem::path folder, std::uint64_t bytes)
    : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    unavailable_ = "a tmpfs cannot be mounted here (" + std::string(std::strerror(errno)) +
                   "): the test needs the right to mount";
  }
}

SmallVolume::~SmallVolume() {
  if (!unavailable_) (void)::umount2(folder_.c_str(), MNT_DETACH);
}

void fill_volume(const std::filesystem::path& folder) {
  std::ofstream out(folder / "filler.bin", std::ios::binary);
  const std::string block(64 * 1024, '\0');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
  // The last partial block: one byte at a time until nothing more fits.
  out.clear();
  while (out.put('\0') && out.flush()) {
  }
}

}  // namespace dv::test
