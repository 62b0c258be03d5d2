/*
 * Runs the `grfs` command in a test installation and checks both of its results: the JSON record
 * printed last and the .dkv-custom-grfs.json file in the game folder. The fixture gives each test
 * its own installation, so a list saved by one run is seen by later runs of the same test and by
 * no other test. Successful saves are read back with a bare `grfs`; refused ones are judged by
 * exit code 1, the error text and the absence of the file.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypto/sha256.h"
#include "lib/json.h"
#include "services/grf_manager.h"
#include "support/case_name.h"
#include "support/installation.h"

namespace dv {
namespace {

// The last line of a --json run: {"result":...} or {"error":...}.
Json last_record(const test::ProcessResult& r) {
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // The trailing newlines must be gone by now: rfind would otherwise hit the last one and leave an
  // empty string, which is no JSON. With a single line nothing is found and the whole text is
  // parsed.
  const auto at = out.rfind('\n');
  return Json::parse(at == std::string::npos ? out : out.substr(at + 1));
}

class GrfCommandsTest : public testing::Test {
 protected:
  // Puts --json in front of the arguments; a test that needs it elsewhere calls inst_.run itself.
  test::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    return inst_.run(args);
  }
  test::Installation inst_;
};

TEST_F(GrfCommandsTest, SaveThenGetRoundTripsThroughTheStoredFile) {
  auto saved = run({"grfs", "Extra.GRF", "b.grf"});
  ASSERT_EQ(saved.exit_code, 0) << saved.err << saved.out;
  EXPECT_EQ(last_record(saved), Json({{"result", nullptr}}));
  // Compares raw text, not parsed JSON, so key order, spacing and the case of the names are pinned
  // too.
  EXPECT_EQ(test::read_file(inst_.game_folder() / ".dkv-custom-grfs.json"),
            R"({"schema":1,"grfs":["Extra.GRF","b.grf"]})");
  auto got = run({"grfs"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(last_record(got), Json({{"result", Json::array({"Extra.GRF", "b.grf"})}}));
  auto cleared = run({"grfs", "--clear"});
  ASSERT_EQ(cleared.exit_code, 0) << cleared.err;
  EXPECT_EQ(last_record(run({"grfs"})), Json({{"result", Json::array()}}));
}

// Names after "--" are names, even when they look like options; "--json" before it still counts.
TEST_F(GrfCommandsTest, NamesAfterTheSeparatorAreTakenLiterally) {
  const auto saved = inst_.run({"grfs", "--json", "--", "--json.grf", "--clear.grf"});
  ASSERT_EQ(saved.exit_code, 0) << saved.err << saved.out;
  EXPECT_EQ(last_record(saved), Json({{"result", nullptr}}));
  EXPECT_EQ(last_record(run({"grfs"})), Json({{"result", Json::array({"--json.grf", "--clear.grf"})}}));
  // Here --clear is a name to save, so the answer is the bad-name error and not a cleared list.
  const auto clear_as_name = inst_.run({"grfs", "--json", "--", "--clear"});
  EXPECT_EQ(clear_as_name.exit_code, 1);
  EXPECT_EQ(last_record(clear_as_name), Json({{"error", grf::kBadGrfNameText}}));
}

struct RefusalCase {
  const char* behaviour;
  std::vector<std::string> names;
  std::string error;
};

class SaveRefusalTest : public GrfCommandsTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(SaveRefusalTest, FailsWithTheMessageAndWritesNothing) {
  const RefusalCase& c = GetParam();
  std::vector<std::string> args{"grfs"};
  args.insert(args.end(), c.names.begin(), c.names.end());
  const auto r = run(args);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(last_record(r), Json({{"error", c.error}}));
  // The installation is fresh, so a file here could only come from the refused save.
  EXPECT_FALSE(std::filesystem::exists(inst_.game_folder() / ".dkv-custom-grfs.json"));
}

INSTANTIATE_TEST_SUITE_P(
    Saves, SaveRefusalTest,
    testing::Values(
        RefusalCase{"four_names", {"a.grf", "b.grf", "c.grf", "d.grf"}, std::string(grf::kTooManyGrfsText)},
        RefusalCase{"names_differing_in_case", {"a.grf", "A.grf"}, std::string(grf::kBadGrfNameText)},
        RefusalCase{"sub_folder", {"data/a.grf"}, std::string(grf::kBadGrfNameText)},
        RefusalCase{"text_file", {"a.txt"}, std::string(grf::kBadGrfNameText)}),
    test::BehaviourName());

TEST_F(GrfCommandsTest, GetReportsAStoredSchemaItDoesNotKnow) {
  // The list itself is well formed, so the schema number 2 (a save writes 1) is the one reason to
  // refuse.
  test::write_file(inst_.game_folder() / ".dkv-custom-grfs.json", R"({"schema":2,"grfs":[]})");
  const auto r = run({"grfs"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(last_record(r), Json({{"error", grf::kUnsupportedSchemaText}}));
}

}  // namespace
}  // namespace dv
