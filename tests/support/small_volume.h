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

// A file system that shares equal ranges between files (XFS with reflinks, on a loop device
// over a sparse image of 320 MB made beside `folder`), mounted on `folder` for the object's life.
// Linux, with the right to mount and mkfs.xfs; where it cannot be made, unavailable() says why and
// the test skips.
class SharingVolume {
 public:
  explicit SharingVolume(std::filesystem::path folder);
  ~SharingVolume();
  SharingVolume(const SharingVolume&) = delete;
  SharingVolume& operator=(const SharingVolume&) = delete;

  [[nodiscard]] const std::optional<std::string>& unavailable() const { return unavailable_; }
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path image_;
  bool mounted_ = false;
  std::optional<std::string> unavailable_;
};

// Writes a file of zeros into `folder` until the volume has no room left.
void fill_volume(const std::filesystem::path& folder);

// The bytes in use on the volume that holds `folder`, by the file system's own count (blocks
// shared by several files counted once).
[[nodiscard]] std::uint64_t volume_used_bytes(const std::filesystem::path& folder);

}  // namespace dv::test

#define DV_SKIP_UNLESS_MOUNTED(volume) \
  if ((volume).unavailable()) GTEST_SKIP() << *(volume).unavailable()
