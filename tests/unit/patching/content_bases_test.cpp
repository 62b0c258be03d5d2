/*
 * Checks how content downloads choose among several base addresses and when they move from one to
 * another. A failure is first judged on whether another server could help. The candidate bases
 * come from two lists of mirrors, merged behind the patch server, and one of the sources is the
 * release information, another the environment. ContentBases then works on positions in that
 * merged list: failures and successes noted for a position decide whether first and next_after
 * still offer it.
 */
#include "services/patching/content_bases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/patching/release_manifest.h"
#include "settings/settings.h"
#include "support/case_name.h"
#include "support/scoped_env.h"

namespace dv::patching {
namespace {

const std::string kPatch = "https://patch.example.net";
const std::string kOne = "https://one.example.net/content";
const std::string kTwo = "https://two.example.net";

// ---- which failures another base can help with ----------------------------------------------

struct KindCase {
  const char* behaviour;
  // The third member is the HTTP status, given only with kHttpStatus, where the kind alone does
  // not settle the answer: 404 and 503 move on, 403 does not.
  Failure failure;
  bool elsewhere;
};

class AnotherBaseTest : public testing::TestWithParam<KindCase> {};

TEST_P(AnotherBaseTest, OnlyWhatDependsOnTheServerMovesToTheNextBase) {
  EXPECT_EQ(another_base_can_help(GetParam().failure), GetParam().elsewhere);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AnotherBaseTest,
    testing::Values(
        KindCase{"connection", {FailureKind::kConnection, "x"}, true},
        KindCase{"timeout", {FailureKind::kTimeout, "x"}, true},
        KindCase{"digest", {FailureKind::kDigest, "x"}, true},
        KindCase{"status_404_a_mirror_may_lag", {FailureKind::kHttpStatus, "x", 404}, true},
        KindCase{"status_503", {FailureKind::kHttpStatus, "x", 503}, true},
        KindCase{"status_403", {FailureKind::kHttpStatus, "x", 403}, false},
        KindCase{"certificate", {FailureKind::kCertificate, "x"}, false},
        KindCase{"disk_full", {FailureKind::kDiskFull, "x"}, false},
        KindCase{"in_use", {FailureKind::kInUse, "x"}, false},
        KindCase{"cancelled", {FailureKind::kCancelled, "x"}, false}),
    test::BehaviourName());

// ---- the list of bases ------------------------------------------------------------------------

TEST(ContentBaseListTest, ThePatchServerComesFirstThenEachGoodMirrorOnceInOrder) {
  // Each entry tests one rule: the trailing slash and the outer blanks go before comparison, so
  // kOne and kTwo from the first list match their repeats in the second. Plain http, user
  // information, a query and an empty entry each drop that entry alone, and kPatch is not listed
  // twice.
  const auto bases = content_base_list(
      kPatch, {kOne + "/", "http://plain.example.net", " " + kTwo + " "},
      {kTwo, "https://user@three.example.net", "", kPatch, "https://four.example.net?x", kOne,
       "https://five.example.net"});
  EXPECT_EQ(bases, (std::vector<std::string>{kPatch, kOne, kTwo, "https://five.example.net"}));
}

TEST(ContentBaseListTest, TheReleaseInformationsMirrorsAreReadLeniently) {
  // Only the element's type is checked here, so "a" and "b" pass although neither is an https
  // address; content_base_list does that filtering.
  EXPECT_EQ(parse_release_mirrors(R"({"version":"1.0","manifestDigest":"x","mirrors":["a",2,"b",null]})"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(parse_release_mirrors(R"({"version":"1.0","mirrors":"https://a.example.net"})").empty());
  EXPECT_TRUE(parse_release_mirrors(R"({"version":"1.0","mirrors":null})").empty());
  EXPECT_TRUE(parse_release_mirrors(R"({"version":"1.0"})").empty());
  // A release with mirrors is as readable as one without.
  const auto release =
      parse_release(R"({"version":"1.0","manifestDigest":"ab","mirrors":{"bad":true}})");
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version, "1.0");
}

TEST(ContentBaseListTest, PatchingMirrorsListsAddressesSeparatedByBlanks) {
  {
    test::ScopedEnv env("PATCHING_MIRRORS", "  " + kOne + "/ \t" + kTwo + "\n");
    EXPECT_EQ(settings::patching_mirrors(), (std::vector<std::string>{kOne, kTwo}));
  }
  {
    // A blank value gives an empty list, not one empty address. The value must be read anew on
    // each call, or this block would still see the two mirrors above.
    test::ScopedEnv env("PATCHING_MIRRORS", " ");
    EXPECT_TRUE(settings::patching_mirrors().empty());
  }
}

// ---- rotation ---------------------------------------------------------------------------------

TEST(ContentBasesTest, RequestsMoveToTheNextBaseAndWrapAround) {
  ContentBases bases({kPatch, kOne, kTwo});
  EXPECT_EQ(bases.first(), 0u);
  EXPECT_EQ(bases.next_after(0), 1u);
  EXPECT_EQ(bases.next_after(1), 2u);
  EXPECT_EQ(bases.next_after(2), 0u);
  // Position 0 is the patch server, so it does not count as a mirror.
  EXPECT_FALSE(bases.is_mirror(0));
  EXPECT_TRUE(bases.is_mirror(2));
}

TEST(ContentBasesTest, ThreeFailuresInARowSetABaseAsideAndASuccessStartsTheCountAgain) {
  ContentBases bases({kPatch, kOne, kTwo});
  bases.note_failure(1);
  bases.note_failure(1);
  bases.note_success(1);
  bases.note_failure(1);
  bases.note_failure(1);
  // Four failures so far, but the success between them leaves only two in a row.
  EXPECT_FALSE(bases.set_aside(1));
  bases.note_failure(1);
  EXPECT_TRUE(bases.set_aside(1));
  // Position 1 is skipped while it is set aside, so 0 leads straight to 2.
  EXPECT_EQ(bases.next_after(0), 2u);
  EXPECT_TRUE(bases.has_other_than(0));

  for (int i = 0; i < kBaseFailuresBeforeSetAside; ++i) bases.note_failure(0);
  EXPECT_TRUE(bases.set_aside(0));
  EXPECT_EQ(bases.first(), 2u);
  EXPECT_EQ(bases.next_after(0), 2u);
  // With 0 and 1 both set aside, the rotation comes back to the base it started from. Callers need
  // has_other_than to tell that from a real change of base.
  EXPECT_EQ(bases.next_after(2), 2u);
  EXPECT_FALSE(bases.has_other_than(2));
}

TEST(ContentBasesTest, TheLastBaseInUseIsNeverSetAside) {
  ContentBases only({kPatch});
  for (int i = 0; i < 10; ++i) only.note_failure(0);
  EXPECT_FALSE(only.set_aside(0));
  EXPECT_EQ(only.next_after(0), 0u);
  EXPECT_FALSE(only.has_other_than(0));

  ContentBases two({kPatch, kOne});
  for (int i = 0; i < 3; ++i) two.note_failure(0);
  for (int i = 0; i < 3; ++i) two.note_failure(1);
  EXPECT_TRUE(two.set_aside(0));
  // Base 1 also reaches three failures, but 0 is already out, so it stays in use.
  EXPECT_FALSE(two.set_aside(1));
}

}  // namespace
}  // namespace dv::patching
