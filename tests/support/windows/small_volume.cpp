#include "platform/windows/windows_api.h"

#include <fstream>
#include <stdexcept>

#include "support/small_volume.h"

namespace dv::test {

// Windows makes no volume for a test without rights and tools the suite does not have (a VHD
// needs an administrator); the tests of a full disk run on Linux.
SmallVolume::SmallVolume(std::filesystem::path folder, std::uint64_t)
    : folder_(std::move(folder)),
      unavailable_("no small volume can be made for a test on Windows; the full-disk tests run on "
                   "Linux") {}

SmallVolume::~SmallVolume() = default;

SharingVolume::SharingVolume(std::filesystem::path folder)
    : folder_(std::move(folder)),
      unavailable_(
          "NTFS shares no ranges between files; the release store's sharing cases run on "
          "Linux") {}

SharingVolume::~SharingVolume() = default;

std::uint64_t volume_used_bytes(const std::filesystem::path& folder) {
  ULARGE_INTEGER free{}, total{};
  if (GetDiskFreeSpaceExW(folder.wstring().c_str(), nullptr, &total, &free) == 0) {
    throw std::runtime_error("GetDiskFreeSpaceExW failed for " + folder.string());
  }
  return total.QuadPart - free.QuadPart;
}

void fill_volume(const std::filesystem::path& folder) {
  std::ofstream out(folder / "filler.bin", std::ios::binary);
  const std::string block(64 * 1024, '\0');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
}

}  // namespace dv::test
