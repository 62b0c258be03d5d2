// A launcher built with the window backend carries its pages: configuring such a build without
// the packages the page build needs stops with the command that installs them.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace dv {
namespace {

namespace fs = std::filesystem;

test::ProcessResult configure(const fs::path& web_dir, const fs::path& build_dir) {
  test::ProcessOptions o;
  o.timeout = std::chrono::minutes(3);
  return test::run_process({"cmake", "-S", DV_SOURCE_DIR, "-B", build_dir.string(), "-G", "Ninja",
                            "-DDUSKVALE_BUILD_TESTS=OFF", "-DDUSKVALE_WEB_DIR=" + web_dir.string()},
                           o);
}

TEST(PageBundleTest, WindowBuildWithoutThePagePackagesStopsAndNamesTheFix) {
  test::TempDir web("dv-web");
  fs::copy_file(fs::path(DV_SOURCE_DIR) / "web" / "package.json", web / "package.json");
  test::TempDir missing("dv-configure");
  const auto refused = configure(web.path(), missing.path());
  if (refused.out.find("building without the window backend") != std::string::npos ||
      refused.err.find("building without the window backend") != std::string::npos) {
    GTEST_SKIP() << "no WebKitGTK here: no window backend to build";
  }
  EXPECT_NE(refused.exit_code, 0) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("node_modules is missing"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("scripts/bootstrap"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(missing / "build.ninja"));

  // The same configuration with the packages in place goes through.
  test::write_file(web / "node_modules" / ".package-lock.json", "{}");
  test::TempDir present("dv-configure");
  const auto accepted = configure(web.path(), present.path());
  EXPECT_EQ(accepted.exit_code, 0) << accepted.out << accepted.err;
  EXPECT_TRUE(fs::exists(present / "build.ninja"));
}

}  // namespace
}  // namespace dv
