#include "support/small_volume.h"

#include <fstream>

namespace dv::test {

// Windows makes no volume for a test without rights and tools the suite does not have (a VHD
// needs an administrator); the tests of a full disk run on Linux.
SmallVolume::SmallVolume(std::filesystem::path folder, std::uint64_t)
    : folder_(std::move(folder)),
      unavailable_("no small volume can be made for a test on Windows; the full-disk tests run on "
                   "Linux") {}

SmallVolume::~SmallVolume() = default;

void fill_volume(const std::filesystem::path& folder) {
  std::ofstream out(folder / "filler.bin", std::ios::binary);
  const std::string block(64 * 1024, '\0');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
}

}  // namespace dv::test
