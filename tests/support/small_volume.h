#pragma once
// A small file system made for one test, so that a test can run out of disk space without
// filling the machine's disk.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace dv::test {

// A file system of `bytes` mounted on `folder` (made when missing) for the object's life; the
// folder's own content is hidden meanwhile. Linux: a tmpfs, which takes the right to mount (root).
// Where none can be made, unavailable() says why and the test skips.
class SmallVolume {
 public:
  SmallVolume(std::filesystem::path folder, std::uint64_t bytes);
  ~SmallVolume();
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  [[nodiscard]] const std::optional<std::string>& unavailable() const { return unavailable_; }
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::optional<std::string> unavailable_;
};

// Writes a file of zeros into `folder` until the volume has no room left.
void fill_volume(const std::filesystem::path& folder);

}  // namespace dv::test

#define DV_SKIP_UNLESS_MOUNTED(volume) \
  if ((volume).unavailable()) GTEST_SKIP() << *(volume).unavailable()
