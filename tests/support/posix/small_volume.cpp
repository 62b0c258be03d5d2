/*
 * Mounts throwaway file systems for an object's life, and measures or fills a volume. Both
 * constructors record a failed mount as text in unavailable_ instead of throwing, and the
 * destructors unmount only what was mounted. The free functions act on whatever volume holds the
 * given folder, so filling one whose mount failed would eat the disk beneath.
 */
#include "support/small_volume.h"

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/process.h"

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
  // MNT_DETACH succeeds even while a file on the volume is still open, where a plain unmount
  // reports busy.
  if (!unavailable_) (void)::umount2(folder_.c_str(), MNT_DETACH);
}

SharingVolume::SharingVolume(std::filesystem::path folder)
    : folder_(std::move(folder)), image_(folder_.string() + ".img") {
  std::filesystem::create_directories(folder_);
  { std::ofstream image(image_, std::ios::binary | std::ios::trunc); }
  std::filesystem::resize_file(image_, 320ULL << 20);  // XFS's smallest
  const auto made = run_process({"mkfs.xfs", "-q", "-m", "reflink=1", image_.string()});
  if (made.exit_code != 0) {
    unavailable_ = "no XFS can be made here (mkfs.xfs from xfsprogs): " + made.err;
    return;
  }
  const auto mounted = run_process({"mount", "-o", "loop", image_.string(), folder_.string()});
  if (mounted.exit_code != 0) {
    unavailable_ =
        "an XFS image cannot be mounted here (the test needs the right to mount and a "
        "loop device): " +
        mounted.err;
    return;
  }
  mounted_ = true;
}

SharingVolume::~SharingVolume() {
  // The loop device goes with the last unmount; the image with it.
  if (mounted_) (void)run_process({"umount", folder_.string()});
  std::error_code ec;
  // Runs after a failed mkfs or mount too; the error code keeps a failed removal from throwing
  // here.
  std::filesystem::remove(image_, ec);
}

std::uint64_t volume_used_bytes(const std::filesystem::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) {
    throw std::runtime_error("statvfs " + folder.string() + ": " + std::strerror(errno));
  }
  // Blocks count in units of f_frsize: 1000 blocks, 900 free, at 4096 bytes give 409600.
  return static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
}

void fill_volume(const std::filesystem::path& folder) {
  std::ofstream out(folder / "filler.bin", std::ios::binary);
  const std::string block(64 * 1024, '\0');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
  // The last partial block: one byte at a time until nothing more fits.
  out.clear();
  // Without the clear, put would do nothing after the failed write; flushing each byte makes a
  // full volume show at once.
  while (out.put('\0') && out.flush()) {
  }
}

}  // namespace dv::test
