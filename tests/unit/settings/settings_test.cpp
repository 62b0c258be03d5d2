/*
 * Sets environment variables for the length of a scope and checks the addresses the settings
 * functions make of them, then checks the game folder and the built-in addresses. One table serves
 * both address variables, since they are cleaned alike and differ only in their fallback. The
 * tests change the environment and the current folder, which belong to the whole process.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "build_config.h"
#include "platform/paths.h"
#include "settings/settings.h"
#include "support/scoped_env.h"
#include "support/system_calls.h"

namespace dv {
namespace {

using test::ScopedEnv;

// No value means the variable is unset, which is not the same as set but empty: unset gives the
// built-in patching address, while "" gives an empty one. The feed has no default, so it is empty
// either way.
struct AddressCase {
  const char* name;
  std::optional<std::string> value;
  std::string patching;
  std::string feed;
};

class AddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressTest, ReadsTrimsAndDropsTrailingSlashes) {
  const auto& c = GetParam();
#ifdef _WIN32
  if (std::string_view(c.name) == "not_utf8_is_absent") {
    GTEST_SKIP() << "Windows keeps the environment as UTF-16: no value can hold bytes that are not UTF-8";
  }
#endif
  {
    ScopedEnv env("PATCHING_URL", c.value);
    EXPECT_EQ(settings::patching_url(), c.patching);
  }
  ScopedEnv env("LAUNCHER_UPDATE_URL", c.value);
  EXPECT_EQ(settings::launcher_update_feed_url(), c.feed);
}

// For " / // ", one trim leaves "/ //" and dropping the end slashes leaves "/ ", so the empty
// result needs blanks and slashes removed together or repeatedly.
INSTANTIATE_TEST_SUITE_P(
    Settings, AddressTest,
    ::testing::Values(
        AddressCase{"unset", std::nullopt, build::kDefaultPatchingUrl, ""},
        AddressCase{"three_trailing_slashes", "https://patch.example.net/base///",
                    "https://patch.example.net/base", "https://patch.example.net/base"},
        AddressCase{"surrounding_white_space", " \thttps://p.example.net:8443/x/ \n",
                    "https://p.example.net:8443/x", "https://p.example.net:8443/x"},
        AddressCase{"two_spaces", "  ", "", ""},
        AddressCase{"empty", "", "", ""},
        AddressCase{"only_blanks_and_slashes", " / // ", "", ""},
        AddressCase{"unicode_space_trimmed", "\u3000https://p.example.net\u00a0", "https://p.example.net",
                    "https://p.example.net"},
        AddressCase{"not_utf8_is_absent", std::string("https://p.example.net/\xff"),
                    build::kDefaultPatchingUrl, ""},
        AddressCase{"inner_slashes_stay", "https://p.example.net//a//", "https://p.example.net//a",
                    "https://p.example.net//a"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SettingsTest, AddressesAreReadAnewAtEachUse) {
  ScopedEnv first("PATCHING_URL", "https://one.example.net");
  EXPECT_EQ(settings::patching_url(), "https://one.example.net");
  // Changed while the first scope is still open: a value remembered from the first call would
  // still give one.example.net below.
  test::detail::set_env("PATCHING_URL", "https://two.example.net/");
  EXPECT_EQ(settings::patching_url(), "https://two.example.net");
}

TEST(SettingsTest, GameFolderSitsBesideTheProgramWhateverTheCurrentFolder) {
  const auto exe = platform::executable_path();
  ASSERT_TRUE(exe.has_value());
  const auto expected = exe->parent_path() / "games" / "duskvale";
  EXPECT_EQ(settings::game_folder(), expected);
  const auto cwd = std::filesystem::current_path();
  // Expected was computed before this move, so a result that depended on the current folder would
  // now differ. The old folder is put back because later tests share it, and EXPECT lets a failed
  // check still reach that line.
  std::filesystem::current_path("/");
  EXPECT_EQ(settings::game_folder(), expected);
  std::filesystem::current_path(cwd);
}

TEST(SettingsTest, BuiltInDefaultsAreHttps) {
  EXPECT_EQ(std::string(build::kDefaultPatchingUrl).rfind("https://", 0), 0u);
  EXPECT_EQ(std::string(build::kWebsiteOrigin).rfind("https://", 0), 0u);
  EXPECT_FALSE(std::string(build::kWebsiteDomain).empty());
}

}  // namespace
}  // namespace dv
