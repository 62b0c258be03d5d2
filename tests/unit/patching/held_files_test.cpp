#include "services/patching/held_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "support/case_name.h"
#include "support/process.h"
#include "support/temp_dir.h"
#ifdef _WIN32
#include "support/windows/host_programs.h"
#endif

namespace dv::patching {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The rule on a clock of its own: the stand-in holder lets go at `released_at` (never when
// unset); a stand-in pause moves the clock on.
struct HeldCase {
  const char* behaviour;
  std::optional<std::chrono::milliseconds> released_at;
  FailureKind failure = FailureKind::kInUse;  // what an attempt answers while the file is held
  bool replaced;
  const char* text;  // of the failure
  int attempts;
};

class HeldFileTest : public testing::TestWithParam<HeldCase> {};

TEST_P(HeldFileTest, AHeldFileIsWaitedForAboutTenSecondsThenNamed) {
  const HeldCase& c = GetParam();
  std::chrono::milliseconds now{0};
  std::vector<std::chrono::milliseconds> pauses;
  int attempts = 0;
  int asked = 0;
  const HeldFileWait wait{
      [&]() -> Outcome<> {
        ++attempts;
        if (c.released_at && now >= *c.released_at) return {};
        return fail(c.failure, "the system's text");
      },
      [&] {
        ++asked;
        return std::vector<platform::FileHolder>{{"GRF Editor", 4120}};
      },
      [&](std::chrono::milliseconds pause) {
        pauses.push_back(pause);
        now += pause;
      }};
  const auto r = replace_held_file(wait, "data.grf");
  EXPECT_EQ(attempts, c.attempts);
  if (c.replaced) {
    EXPECT_TRUE(r);
    EXPECT_EQ(asked, 0) << "a file let go in time is not reported";
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, c.text);
  EXPECT_EQ(r.error().kind, c.failure);
  if (c.failure != FailureKind::kInUse) {
    EXPECT_TRUE(pauses.empty()) << "only a held file is waited for";
    return;
  }
  // Growing pauses, about ten seconds in all.
  EXPECT_TRUE(std::is_sorted(pauses.begin(), pauses.end()));
  EXPECT_GE(now, 9500ms);
  EXPECT_LE(now, 10500ms);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, HeldFileTest,
    testing::Values(
        // Pauses of 100, 200 and 400 ms: the fourth attempt comes at 700 ms.
        HeldCase{"let_go_after_half_a_second", 500ms, FailureKind::kInUse, true, "", 4},
        HeldCase{"never_let_go", std::nullopt, FailureKind::kInUse, false,
                 "data.grf is in use by GRF Editor (pid 4120). Close it and try again.", 9},
        HeldCase{"another_failure_is_not_waited_for", std::nullopt, FailureKind::kFileSystem, false,
                 "the system's text", 1}),
    test::BehaviourName());

TEST(InUseTextTest, NamesEveryHolderOrAnotherProgram) {
  EXPECT_EQ(in_use_text("data.grf", {}),
            "data.grf is in use by another program. Close it and try again.");
  EXPECT_EQ(in_use_text("rdata.grf", {{"GRF Editor", 4120}, {"", 77}}),
            "rdata.grf is in use by GRF Editor (pid 4120), a program (pid 77). Close them and try "
            "again.");
}

// The programs that hold a file come from the system: the process of the folder lock test holds
// the lock file open.
TEST(ProgramsHoldingTest, NamesTheOtherProcessThatHoldsAFile) {
  const test::TempDir temp{"dv-held"};
  const fs::path game = temp.path() / "game";
  const fs::path report = temp.path() / "holder-report";
  test::BackgroundProcess holder({test::built_program(DV_FOLDER_LOCK_HOLDER).string(),
                                  game.string(), report.string()});
  for (int i = 0; i < 1000 && !fs::exists(report); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(report));
  const auto holders = platform::programs_holding(game / ".dkv-launcher.lock");
#ifdef _WIN32
  // Wine: the Restart Manager is there, but its RmGetList lists no process (it answers an empty
  // list), so under Wine the text says "another program"; on Windows it names the holder.
  if (test::running_under_wine()) {
    EXPECT_TRUE(holders.empty());
    return;
  }
#endif
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(static_cast<int>(holders[0].pid), holder.pid());
  EXPECT_TRUE(std::string("dv_folder_lock_holder").starts_with(holders[0].name.substr(0, 15)))
      << holders[0].name;
  EXPECT_TRUE(platform::programs_holding(temp.path() / "nobody-holds-this").empty());
}

}  // namespace
}  // namespace dv::patching
