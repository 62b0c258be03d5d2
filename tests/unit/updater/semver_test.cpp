/*
 * Checks the parsing of semantic versions and the order between them. A table of texts fixes what
 * the grammar accepts and how a refusal reads. The ordering tests parse their texts through a
 * small helper and compare the results, so they rely on the parser working first.
 */
#include "services/updater/semver.h"

#include <gtest/gtest.h>

#include "support/case_name.h"

namespace dv::updater {
namespace {

struct ParseCase {
  const char* behaviour;
  const char* text;
  bool valid;
};

class SemverParseTest : public testing::TestWithParam<ParseCase> {};

// A hyphen is an ordinary character inside an identifier, so "x-y-z" and "--" are both valid. The
// 20-digit number exceeds the largest 64-bit value and must still parse, so numbers cannot simply
// be read into a machine integer.
INSTANTIATE_TEST_SUITE_P(
    Grammar, SemverParseTest,
    testing::Values(ParseCase{"plain_release", "1.2.7", true},
                    ParseCase{"zeros", "0.0.0", true},
                    ParseCase{"pre_release_and_build", "1.3.0-rc.1+build.5", true},
                    ParseCase{"hyphen_inside_identifier", "1.0.0-x-y-z.--", true},
                    ParseCase{"numbers_beyond_64_bits", "99999999999999999999.0.0", true},
                    ParseCase{"leading_v_refused", "v1.2.3", false},
                    ParseCase{"two_parts_refused", "1.2", false},
                    ParseCase{"four_parts_refused", "1.2.3.4", false},
                    ParseCase{"leading_zero_refused", "01.2.3", false},
                    ParseCase{"numeric_pre_release_leading_zero_refused", "1.2.3-01", false},
                    ParseCase{"empty_pre_release_identifier_refused", "1.2.3-rc..1", false},
                    ParseCase{"empty_build_refused", "1.2.3+", false},
                    ParseCase{"underscore_refused", "1.2.3-rc_1", false},
                    ParseCase{"blank_refused", " 1.2.3", false},
                    ParseCase{"empty_refused", "", false}),
    test::BehaviourName());

TEST_P(SemverParseTest, AcceptsExactlyTheGrammar) {
  const auto r = parse_semantic_version(GetParam().text);
  EXPECT_EQ(r.has_value(), GetParam().valid) << (r ? "" : r.error());
  if (!r) {
    EXPECT_EQ(r.error(), "\"" + std::string(GetParam().text) + "\" is not a semantic version");
  }
}

// Parses a text the test expects to be valid. The assertions that stop a test cannot be used in a
// function that returns a value, so a bad text is reported here and a default version stands in
// for it.
SemanticVersion v(const char* text) {
  auto r = parse_semantic_version(text);
  EXPECT_TRUE(r) << text;
  return r.value_or(SemanticVersion{});
}

// The precedence chain of semver.org, in increasing order, plus numeric edges.
TEST(SemverPrecedence, OrdersTheReferenceChainStrictly) {
  // Neighbours show one rule each: alpha before alpha.1, as the shorter list comes first; alpha.1
  // before alpha.beta, as numbers come before words; beta.2 before beta.11, by value and not by
  // text; 2.0.0-0 before 2.0.0. A new entry must go in at its place.
  const std::vector<const char*> chain{
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",            "1.0.1",       "1.2.7",
      "1.2.10",      "1.10.0",        "2.0.0-0",          "2.0.0",       "10.0.0",
      "99999999999999999999.0.0"};
  // Compares all 256 pairs, in both directions and each entry with itself. The order of the two
  // positions is the order expected of the versions.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    for (std::size_t j = 0; j < chain.size(); ++j) {
      const auto expected = i <=> j;
      EXPECT_EQ(compare_precedence(v(chain[i]), v(chain[j])), expected)
          << chain[i] << " vs " << chain[j];
    }
  }
}

TEST(SemverPrecedence, IgnoresBuildMetadata) {
  EXPECT_EQ(compare_precedence(v("1.3.0+linux"), v("1.3.0+windows")), std::strong_ordering::equal);
  EXPECT_EQ(compare_precedence(v("1.3.0-rc.1+a"), v("1.3.0-rc.1")), std::strong_ordering::equal);
  // Build metadata cannot lift a version either: 1.3.0+9 stays below 1.3.1.
  EXPECT_EQ(compare_precedence(v("1.3.0+9"), v("1.3.1")), std::strong_ordering::less);
}

}  // namespace
}  // namespace dv::updater
