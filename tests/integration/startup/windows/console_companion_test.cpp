// The Windows launcher is a windowed program, so Windows opens no console when a player starts it
// from the Start menu, a shortcut or the installer. Its console companion duskvale-launcher.com
// beside it is the same program with the console subsystem: a terminal or a script that names
// "duskvale-launcher" finds it first, waits for it, sees its output and gets its exit status.
// (Whether a console window would appear is Windows' choice from the PE header, which Wine does not
// show; the header is what is tested.)

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "services/patching/server_url.h"
#include "support/case_name.h"
#include "support/installation.h"
#include "support/process.h"

namespace dv {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kWindowsGui = 2;
constexpr std::uint16_t kWindowsConsole = 3;

std::vector<unsigned char> bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t read32(const std::vector<unsigned char>& b, std::size_t at) {
  return b.at(at) | (b.at(at + 1) << 8) | (b.at(at + 2) << 16) | (std::uint32_t{b.at(at + 3)} << 24);
}

// Offset of the subsystem field: PE header + 24 (the optional header) + 68, in PE32 and PE32+.
std::size_t subsystem_offset(const std::vector<unsigned char>& b) {
  const std::uint32_t pe = read32(b, 0x3C);
  EXPECT_EQ(read32(b, pe), 0x4550u) << "no PE header";  // "PE\0\0"
  return pe + 24 + 68;
}

std::uint16_t subsystem_of(const std::vector<unsigned char>& b) {
  const std::size_t at = subsystem_offset(b);
  return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}

class ConsoleCompanionTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(fs::path(test::launcher_binary()).replace_extension(".com"), companion());
  }
  [[nodiscard]] fs::path companion() const { return inst_.root() / "duskvale-launcher.com"; }
  test::Installation inst_;
};

TEST_F(ConsoleCompanionTest, TheProgramIsWindowedAndItsCompanionTheSameCodeForTheConsole) {
  const auto program = bytes_of(inst_.program());
  const auto console = bytes_of(companion());
  ASSERT_GT(program.size(), 0x40u);
  EXPECT_EQ(subsystem_of(program), kWindowsGui);
  EXPECT_EQ(subsystem_of(console), kWindowsConsole);
  // Nothing else differs but the subsystem and the header's checksum beside it.
  ASSERT_EQ(program.size(), console.size());
  const std::size_t subsystem = subsystem_offset(program);
  for (std::size_t i = 0; i < program.size(); ++i) {
    if (i >= subsystem - 4 && i < subsystem + 2) continue;
    ASSERT_EQ(program[i], console[i]) << "first other difference at byte " << i;
  }
}

struct CompanionCase {
  const char* behaviour;
  std::vector<std::string> args;
  std::optional<std::string> patching_url;
  int exit_code;
  std::string out;  // the last line
};

class CompanionRunTest : public ConsoleCompanionTest,
                         public testing::WithParamInterface<CompanionCase> {};

TEST_P(CompanionRunTest, SubCommandsKeepTheirOutputAndExitStatus) {
  const auto& c = GetParam();
  std::vector<std::string> argv{companion().string()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  auto options = inst_.options();
  if (c.patching_url) options.env["PATCHING_URL"] = *c.patching_url;
  const auto r = test::run_process(argv, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  // Events may come first; the result or the error is the last line (its end written as the
  // console's text mode writes it, "\r\n", or as "\n").
  std::string out = r.out;
  std::erase(out, '\r');
  EXPECT_TRUE(out.ends_with(c.out)) << r.out;
  // The companion is the launcher: the same start-up, so the same lock in the same game folder.
  EXPECT_TRUE(fs::is_regular_file(inst_.game_folder() / ".dkv-launcher.lock"));
}

INSTANTIATE_TEST_SUITE_P(
    SubCommands, CompanionRunTest,
    testing::Values(
        CompanionCase{"VersionSucceeds", {"--json", "version"}, std::nullopt, 0,
                      "{\"result\":\"0.0\"}\n"},
        CompanionCase{"RefusedAddressFails",
                      {"verify", "--json"},
                      "http://127.0.0.1:9",
                      1,
                      "{\"error\":\"" + std::string(patching::kInsecureServerUrlMessage) + "\"}\n"}),
    test::BehaviourName{});

}  // namespace
}  // namespace dv
