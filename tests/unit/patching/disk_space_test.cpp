#include "services/patching/disk_space.h"

#include <gtest/gtest.h>

#include "support/case_name.h"

namespace dv::patching {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

struct PeakCase {
  const char* behaviour;
  std::vector<SpaceItem> items;
  std::size_t at_once;
  std::uint64_t peak;
};

class PeakTest : public testing::TestWithParam<PeakCase> {};

TEST_P(PeakTest, GrowthPlusTheCopiesThatOverlapTheirStageFiles) {
  const PeakCase& c = GetParam();
  EXPECT_EQ(peak_extra_space(c.items, c.at_once), c.peak);
}

INSTANTIATE_TEST_SUITE_P(
    Plans, PeakTest,
    testing::Values(
        PeakCase{"nothing_to_write", {}, 260, 0},
        PeakCase{"a_missing_byte_takes_a_block", {{1, 0}}, 260, 4096},
        PeakCase{"an_empty_file_takes_nothing", {{0, 0}}, 260, 0},
        // The old copy stays beside the stage file until the rename.
        PeakCase{"a_growing_file_needs_its_growth_and_its_old_copy", {{12288, 8192}}, 260, 12288},
        PeakCase{"a_file_of_the_same_size_needs_its_stage_file", {{8192, 8192}}, 260, 8192},
        // The shrinking file frees nothing in advance, and its stage file is its new size.
        PeakCase{"a_shrinking_file_needs_its_new_size", {{4096, 12288}}, 260, 4096},
        PeakCase{"shrinking_files_do_not_pay_for_growing_ones",
                 {{8 * kMiB, 0}, {0, 8 * kMiB}}, 260, 8 * kMiB},
        // Only so many stage files exist at once: the largest overlaps count.
        PeakCase{"only_the_largest_overlaps_at_once",
                 {{4096, 4096}, {3 * kMiB, 3 * kMiB}, {kMiB, kMiB}, {2 * kMiB, 2 * kMiB}}, 2,
                 5 * kMiB}),
    test::BehaviourName());

TEST(NotEnoughSpaceTest, NamesBothFiguresInMegabytes) {
  EXPECT_EQ(not_enough_space_text(1234 * kMiB, 210 * kMiB),
            "Not enough free disk space: 1,234 MB more is needed, 210 MB is free.");
  // The need is rounded up, the free space down: the figures never look as if it fitted.
  EXPECT_EQ(not_enough_space_text(kMiB + 1, kMiB - 1),
            "Not enough free disk space: 2 MB more is needed, 0 MB is free.");
  EXPECT_EQ(not_enough_space_text(1234567 * kMiB, 999 * kMiB),
            "Not enough free disk space: 1,234,567 MB more is needed, 999 MB is free.");
}

}  // namespace
}  // namespace dv::patching
