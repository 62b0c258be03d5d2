#include "services/updater/feed.h"

#include <gtest/gtest.h>

#include "support/case_name.h"

namespace dv::updater {
namespace {

// One feed document and its outcome. An error text that ends in a blank is only the start of the
// expected message, because the rest comes from the JSON parser; any other text must match in
// full.
struct FeedCase {
  const char* behaviour;
  const char* body;
  const char* error;  // nullptr: parses
};

class FeedParseTest : public testing::TestWithParam<FeedCase> {};

// The notes may be absent or null but not of another type, and platforms must be there but may be
// empty. A version that is missing and one that is a number share one message. Each platform entry
// needs both a url and a signature, and the url must be absolute: "setup.exe" is refused as
// relative.
INSTANTIATE_TEST_SUITE_P(
    Documents, FeedParseTest,
    testing::Values(
        FeedCase{"two_platforms_and_notes",
                 R"({"version":"1.3.0","notes":"Faster","platforms":{"linux-x86_64":{"url":"https://h/a","signature":"s"},"windows-x86_64":{"url":"https://h/b.exe","signature":"t"}}})",
                 nullptr},
        FeedCase{"unknown_members_ignored",
                 R"({"version":"1.3.0","pub_date":"2026-01-01","platforms":{},"extra":[1]})", nullptr},
        FeedCase{"null_notes_accepted", R"({"version":"1.3.0","notes":null,"platforms":{}})", nullptr},
        FeedCase{"not_json", "{\"version\":", "The launcher update feed is not valid JSON: "},
        FeedCase{"array_document", "[]", "The launcher update feed is invalid: it is not a JSON object."},
        FeedCase{"version_missing", R"({"platforms":{}})",
                 "The launcher update feed is invalid: the member \"version\" is missing or not a string."},
        FeedCase{"version_number", R"({"version":1,"platforms":{}})",
                 "The launcher update feed is invalid: the member \"version\" is missing or not a string."},
        FeedCase{"version_not_semantic", R"({"version":"1.3","platforms":{}})",
                 "The launcher update feed is invalid: \"1.3\" is not a semantic version."},
        FeedCase{"notes_not_text", R"({"version":"1.3.0","notes":5,"platforms":{}})",
                 "The launcher update feed is invalid: the member \"notes\" is not a string."},
        FeedCase{"platforms_missing", R"({"version":"1.3.0"})",
                 "The launcher update feed is invalid: the member \"platforms\" is missing or not an object."},
        FeedCase{"platform_without_url",
                 R"({"version":"1.3.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
                 "The launcher update feed is invalid: the platform \"linux-x86_64\" has no \"url\" string."},
        FeedCase{"platform_without_signature",
                 R"({"version":"1.3.0","platforms":{"linux-x86_64":{"url":"https://h/a"}}})",
                 "The launcher update feed is invalid: the platform \"linux-x86_64\" has no \"signature\" string."},
        FeedCase{"platform_url_not_a_url",
                 R"({"version":"1.3.0","platforms":{"linux-x86_64":{"url":"setup.exe","signature":"s"}}})",
                 "The launcher update feed is invalid: the platform \"linux-x86_64\" has an invalid \"url\": relative URL without a base."},
        FeedCase{"platform_not_object", R"({"version":"1.3.0","platforms":{"linux-x86_64":"x"}})",
                 "The launcher update feed is invalid: the platform \"linux-x86_64\" is not an object."}),
    test::BehaviourName());

TEST_P(FeedParseTest, ReadsOrRefusesWithItsMessage) {
  const auto r = parse_update_feed(GetParam().body);
  if (GetParam().error == nullptr) {
    ASSERT_TRUE(r) << r.error();
    // Every accepted row therefore has to use version 1.3.0; another number would need a field of
    // its own in the table.
    EXPECT_EQ(r->version, "1.3.0");
    return;
  }
  ASSERT_FALSE(r);
  const std::string expected = GetParam().error;
  // back() needs a text that is not empty, so a refused row must never have "" as its error.
  if (expected.back() == ' ') {
    EXPECT_TRUE(r.error().starts_with(expected)) << r.error();
  } else {
    EXPECT_EQ(r.error(), expected);
  }
}

TEST(FeedParse, KeepsEachPlatformsAddressAndSignature) {
  const auto r = parse_update_feed(
      R"({"version":"1.3.0-rc.1","notes":"n","platforms":{"linux-x86_64":{"url":"https://h/a","signature":"s1"},"windows-x86_64":{"url":"https://h/b.exe","signature":"s2"}}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->notes, "n");
  // The pre-release "rc.1" is split at its dots and its parts stay text, including the numeric
  // one.
  EXPECT_EQ(r->parsed_version.pre_release, (std::vector<std::string>{"rc", "1"}));
  // The count must hold before the lookups below, and it also shows that no further entry was made
  // up.
  ASSERT_EQ(r->platforms.size(), 2u);
  EXPECT_EQ(r->platforms.at("linux-x86_64").url, "https://h/a");
  EXPECT_EQ(r->platforms.at("linux-x86_64").signature, "s1");
  EXPECT_EQ(r->platforms.at("windows-x86_64").url, "https://h/b.exe");
  EXPECT_EQ(r->platforms.at("windows-x86_64").signature, "s2");
}

TEST(FeedParse, ThisBuildNamesItsPlatform) {
  // The names the published feeds use; the build derives the name from its target.
#if defined(_WIN32) && defined(__x86_64__)
  EXPECT_EQ(kThisPlatform, "windows-x86_64");
#elif defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(kThisPlatform, "linux-x86_64");
#elif defined(__linux__) && defined(__aarch64__)
  EXPECT_EQ(kThisPlatform, "linux-aarch64");
#else
  GTEST_SKIP() << "no feed publishes installers for this target";
#endif
}

}  // namespace
}  // namespace dv::updater
