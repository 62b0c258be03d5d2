/*
 * Pins the exact results of reading, checking and writing release data, down to the wording and
 * column of each error. The readers turn JSON text into a Release or a file list, or into one
 * error string; they check structure and types only, so "AB" passes as a digest there. The format
 * rules for version and digest belong to validate_release, a separate step. The remaining tests
 * fix the cache bytes and request URLs built from such values. Table rows with an empty error
 * string expect success.
 */
#include "services/patching/release_manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "services/patching/protocol.h"
#include "support/case_name.h"

namespace dv::patching {
namespace {

// Contains no digit 7. The bytes rows below rely on that: they use find("7") on an entry to locate
// its size value, and a 7 in this string would be replaced instead.
const std::string kHex(64, 'a');

// ---- version information ----------------------------------------------------------------------

struct ReleaseCase {
  const char* behaviour;
  std::string json;
  std::string error;  // empty: accepted
  // Compared only when error is empty, so refused rows leave it as {}.
  Release expected;
};

class ReleaseReaderTest : public testing::TestWithParam<ReleaseCase> {};

TEST_P(ReleaseReaderTest, ReadsOrDescribesTheProblem) {
  const ReleaseCase& c = GetParam();
  const auto release = parse_release(c.json);
  if (c.error.empty()) {
    // Must be fatal, because the next line dereferences the result.
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(*release, c.expected);
  } else {
    ASSERT_FALSE(release);
    EXPECT_EQ(release.error(), c.error);
  }
}

// The column is where the reader stood when it noticed the problem, so for a wrong type it is the
// last character of the offending value: null spans columns 14 to 17 of its line and is reported
// at 17. A duplicate key is reported at its closing quote, a missing member at the object's
// closing brace, and an empty body at column 0. Unknown members are skipped whole, so the nested
// "version":5 does not count and repeating x is no duplicate error.
INSTANTIATE_TEST_SUITE_P(
    Documents, ReleaseReaderTest,
    testing::Values(
        ReleaseCase{"both_members", R"({"version":"1.0","manifestDigest":"AB"})", "", {"1.0", "AB"}},
        ReleaseCase{"members_in_any_order_and_unknown_ignored",
                    R"({"x":{"deep":[1,{"version":5}]},"manifestDigest":"d","version":"2.3","x":0})",
                    "", {"2.3", "d"}},
        ReleaseCase{"duplicate_member", R"({"version":"1.0","version":"1.1","manifestDigest":"d"})",
                    "duplicate member `version` at line 1 column 26", {}},
        ReleaseCase{"wrong_type", R"({"version":5,"manifestDigest":"d"})",
                    "expected a string for member `version`, found an integer at line 1 column 12", {}},
        ReleaseCase{"null_is_not_a_string", "{\n  \"version\": null,\n  \"manifestDigest\": \"d\"\n}",
                    "expected a string for member `version`, found null at line 2 column 17", {}},
        ReleaseCase{"missing_member", R"({"version":"1.0"})",
                    "missing member `manifestDigest` at line 1 column 17", {}},
        ReleaseCase{"not_an_object", R"(["1.0"])", "expected an object, found an array at line 1 column 7",
                    {}},
        ReleaseCase{"html_body", "<html>moved</html>",
                    "invalid literal at line 1 column 1", {}},
        ReleaseCase{"empty_body", "",
                    "unexpected end of input; expected '[', '{', or a literal at line 1 column 0",
                    {}},
        ReleaseCase{"trailing_content", R"({"version":"1.0","manifestDigest":"d"} x)",
                    "invalid literal at line 1 column 40", {}},
        ReleaseCase{"invalid_utf8_in_string", "{\"version\":\"1.\xFF\",\"manifestDigest\":\"d\"}",
                    "invalid string: ill-formed UTF-8 byte at line 1 column 15", {}}),
    test::BehaviourName());

// ---- file list ------------------------------------------------------------------------------------

std::string entry(const std::string& extra) {
  // Extra goes in just before the closing brace and has to start with its own comma. The expected
  // columns further down depend on this exact layout: in a one-entry list the 7 sits at column
  // 194, after 10 characters of wrapper and 183 of entry. Changing the name, the hash length or
  // the member order shifts them all.
  return R"({"hashName":")" + kHex + R"(","name":"game.exe","checksum":")" + kHex + R"(","bytes":7)" +
         extra + "}";
}

struct ListCase {
  const char* behaviour;
  std::string json;
  std::string error;  // empty: accepted
};

class FileListReaderTest : public testing::TestWithParam<ListCase> {};

// Accepted rows prove acceptance only; the values read are checked in
// AbsentAndNullPartialChecksumsAreTheSame.
TEST_P(FileListReaderTest, ReadsOrDescribesTheProblem) {
  const ListCase& c = GetParam();
  const auto list = parse_file_list(c.json);
  if (c.error.empty()) {
    EXPECT_TRUE(list) << list.error();
  } else {
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), c.error);
  }
}

// Columns again mark the end of the value: -7 starts at 194 and is reported at 195, 7.0 at 196.
// 18446744073709551615 is the largest size accepted; one more no longer fits 64 bits and is
// described as a floating point number. Nesting is limited even inside ignored members: 100
// brackets pass, while with 200 the error falls on column 147, the 128th bracket, as the first one
// stands at column 20.
INSTANTIATE_TEST_SUITE_P(
    Documents, FileListReaderTest,
    testing::Values(
        ListCase{"files_only", R"({"files":[)" + entry("") + "]}", ""},
        ListCase{"missing_files", R"({"directories":["/"]})", "missing member `files` at line 1 column 21"},
        ListCase{"files_not_an_array", R"({"files":{}})",
                 "expected an array for member `files`, found an object at line 1 column 11"},
        ListCase{"element_not_an_object", R"({"files":["game.exe"]})",
                 "expected an object for an element of `files`, found a string at line 1 column 20"},
        ListCase{"bytes_negative", R"({"files":[)" + entry("").replace(entry("").find("7"), 1, "-7") + "]}",
                 "expected an unsigned 64-bit integer for member `bytes`, found a negative integer at "
                 "line 1 column 195"},
        ListCase{"bytes_fraction", R"({"files":[)" + entry("").replace(entry("").find("7"), 1, "7.0") + "]}",
                 "expected an unsigned 64-bit integer for member `bytes`, found a floating point "
                 "number at line 1 column 196"},
        ListCase{"bytes_u64_max", R"({"files":[)" + entry("").replace(entry("").find("7"), 1, "18446744073709551615") + "]}",
                 ""},
        ListCase{"bytes_above_u64", R"({"files":[)" + entry("").replace(entry("").find("7"), 1, "18446744073709551616") + "]}",
                 "expected an unsigned 64-bit integer for member `bytes`, found a floating point "
                 "number at line 1 column 213"},
        ListCase{"bytes_as_string", R"({"files":[)" + entry("").replace(entry("").find("7"), 1, "\"7\"") + "]}",
                 "expected an unsigned 64-bit integer for member `bytes`, found a string at line 1 "
                 "column 196"},
        ListCase{"partial_checksum_wrong_type", R"({"files":[)" + entry(R"(,"partialChecksum":1)") + "]}",
                 "expected a string or null for member `partialChecksum`, found an integer at line 1 "
                 "column 214"},
        ListCase{"duplicate_member_in_entry", R"({"files":[)" + entry(R"(,"name":"x")") + "]}",
                 "duplicate member `name` at line 1 column 201"},
        ListCase{"directory_not_a_string", R"({"files":[],"directories":["/",1]})",
                 "expected a string in member `directories`, found an integer at line 1 column 32"},
        ListCase{"deep_unknown_member_ignored",
                 R"({"files":[],"meta":)" + std::string(100, '[') + std::string(100, ']') + "}", ""},
        ListCase{"nesting_beyond_the_limit",
                 R"({"files":[],"meta":)" + std::string(200, '[') + std::string(200, ']') + "}",
                 "recursion limit exceeded at line 1 column 147"}),
    test::BehaviourName());

// An omitted partialChecksum and an explicit null both read as no value, so callers have one case
// to handle. A list without directories is also accepted and gives an empty vector.
TEST(FileListReader, AbsentAndNullPartialChecksumsAreTheSame) {
  const auto list = parse_file_list(R"({"files":[)" + entry("") + "," +
                                    entry(R"(,"partialChecksum":null)") + "," +
                                    entry(R"(,"partialChecksum":"PC")") + "]}");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->files.size(), 3u);
  EXPECT_FALSE(list->files[0].partial_checksum.has_value());
  EXPECT_FALSE(list->files[1].partial_checksum.has_value());
  EXPECT_EQ(list->files[2].partial_checksum, "PC");
  EXPECT_EQ(list->files[0].bytes, 7u);
  EXPECT_EQ(list->files[0].name, "game.exe");
  EXPECT_EQ(list->files[0].hash_name, kHex);
  EXPECT_TRUE(list->directories.empty());
}

// ---- manifest cache ---------------------------------------------------------------------------

TEST(ManifestCache, CompactSortedWithNullPartialsAndSchemaLast) {
  Release release{"1.02", "ABCdef"};
  RemoteFileListPayload list;
  // The largest 64-bit size must be written digit for digit; passing through a double would round
  // it up to 18446744073709551616.
  list.files.push_back(GameFile{"H1", "data\\\u00E9t\u00E9.grf", "C1", std::nullopt, 18446744073709551615ULL});
  list.files.push_back(GameFile{"H2", "q\"b\\s\x01\x7F", "C2", std::string("P2"), 0});
  list.directories = {"/", "data"};
  EXPECT_EQ(manifest_cache_bytes(release, list),
            R"({"manifest":{"directories":["/","data"],"files":[)"
            R"({"bytes":18446744073709551615,"checksum":"C1","hashName":"H1","name":"data\\)"
            "\u00E9t\u00E9.grf"
            R"(","partialChecksum":null},)"
            R"({"bytes":0,"checksum":"C2","hashName":"H2","name":"q\"b\\s\u0001)"
            "\x7F"
            R"(","partialChecksum":"P2"}]},)"
            R"("release":{"manifestDigest":"ABCdef","version":"1.02"},"schema":1})");
}

// Empty vectors are written as [] and not left out.
TEST(ManifestCache, EmptyListStillHasEveryMember) {
  EXPECT_EQ(manifest_cache_bytes(Release{"1.0", "d"}, RemoteFileListPayload{}),
            R"({"manifest":{"directories":[],"files":[]},"release":{"manifestDigest":"d","version":"1.0"},"schema":1})");
}

// ---- validate_release -----------------------------------------------------------------------------

struct VersionCase {
  const char* behaviour;
  std::string version;
  std::string digest;
  bool valid;
};

class ValidateReleaseTest : public testing::TestWithParam<VersionCase> {};

TEST_P(ValidateReleaseTest, AcceptsOnlyTwoNumbersAndAFullDigest) {
  const VersionCase& c = GetParam();
  const auto result = validate_release(Release{c.version, c.digest});
  EXPECT_EQ(result.has_value(), c.valid);
  // The same fixed text is expected whether the version or the digest is at fault.
  if (!result) {
    EXPECT_EQ(result.error(), kInvalidReleaseText);
  }
}

// Each version part is bounded by its value, not its digit count: 0004294967295 has 13 digits and
// passes, 4294967296 has 10 and fails. Only ASCII digits count, so a sign, a space or a fullwidth
// zero is refused. The digest needs exactly 64 hex characters in either case; the mixed row has 22
// plus 42.
INSTANTIATE_TEST_SUITE_P(
    Releases, ValidateReleaseTest,
    testing::Values(
        VersionCase{"one_dot_zero", "1.0", kHex, true},
        VersionCase{"leading_zeros", "01.002", kHex, true},
        VersionCase{"u32_max", "4294967295.4294967295", kHex, true},
        VersionCase{"u32_max_with_leading_zeros", "0004294967295.1", kHex, true},
        VersionCase{"upper_case_digest", "1.0", std::string(64, 'F'), true},
        VersionCase{"mixed_case_digest", "1.0", "0123456789abcdefABCDEF" + std::string(42, '0'), true},
        VersionCase{"three_parts", "1.0.0", kHex, false},
        VersionCase{"one_part", "1", kHex, false},
        VersionCase{"trailing_dot", "1.", kHex, false},
        VersionCase{"leading_dot", ".1", kHex, false},
        VersionCase{"letter", "1.a", kHex, false},
        VersionCase{"plus_sign", "+1.0", kHex, false},
        VersionCase{"space", "1. 0", kHex, false},
        VersionCase{"above_u32", "1.4294967296", kHex, false},
        VersionCase{"empty_version", "", kHex, false},
        VersionCase{"fullwidth_digit", "1.\uFF10", kHex, false},
        VersionCase{"digest_63", "1.0", std::string(63, 'a'), false},
        VersionCase{"digest_65", "1.0", std::string(65, 'a'), false},
        VersionCase{"digest_non_hex", "1.0", std::string(63, 'a') + "g", false}),
    test::BehaviourName());

// Nothing is normalised: the capitals in the host, the port, the path prefix, the leading zero of
// 01.2 and the digest's mixed case all reach the URL as given. Parsing the version into numbers
// and printing it again would ask for 1.2, a different path.
TEST(RequestUrls, BaseWithPortAndPathPrefixIsUsedVerbatim) {
  const std::string base = "https://Patch.Example:8443/mirror/a";
  const Release release{"01.2", "ABCdef"};
  EXPECT_EQ(version_info_url(base), "https://Patch.Example:8443/mirror/a/builds/duskvale/current/check");
  EXPECT_EQ(file_list_url(base, release),
            "https://Patch.Example:8443/mirror/a/builds/duskvale/releases/01.2/ABCdef/fileList");
  EXPECT_EQ(content_url(base, release, "HASH"),
            "https://Patch.Example:8443/mirror/a/builds/duskvale/releases/01.2/ABCdef/static/HASH");
  EXPECT_EQ(release_identifier(release), "01.2/ABCdef");
}

}  // namespace
}  // namespace dv::patching
