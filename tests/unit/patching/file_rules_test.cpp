/*
 * Table-driven tests for the rules that turn names from a remote file list into relative paths and
 * comparison keys, and that accept or refuse a list as a whole. Each table row holds an input with
 * either the accepted outcome or the complete refusal text, so a change in wording or in the order
 * of the checks fails a test just as a changed verdict does. Small helpers build the expected
 * texts from the header's constants and fill in the parts of a list that a row does not care
 * about. The list rows build on the path rows: a bad path inside a list gives the same message as
 * the path alone.
 */
#include "services/patching/file_rules.h"

#include <gtest/gtest.h>

#include "support/case_name.h"

#include <string>
#include <vector>

namespace dv::patching {
namespace {

// ---- validate_relative_path -------------------------------------------------------------------

struct PathCase {
  // Kept to letters, digits and underscores and different in each row, as googletest requires of
  // the names of parameterised cases.
  const char* behaviour;
  // A std::string rather than a C string, because the nul_character row needs a zero byte in the
  // middle of its name.
  std::string raw;
  std::string expected;  // the relative path, or the full message when refused
  bool accepted;
};

// The message quotes the name exactly as the list spelt it, before separators are changed: "\..\x"
// is reported with its backslashes.
std::string unsupported(const std::string& raw) { return std::string(kUnsupportedPathPrefix) + raw; }

// The rows fix these rules. Backslashes become slashes and one leading separator is dropped, so
// "\data\a.grf" gives "data/a.grf", while a second leading separator is refused. Device names
// count in any component and any case, judged by the part before the dot with blanks at its end
// ignored: "nul .log" is refused, but "data/.con" passes because nothing stands before its dot.
// COM and LPT need one digit from 1 up, and the superscripts one to three count as digits; COM0,
// COM10 and superscript four pass.
std::vector<PathCase> path_cases() {
  // Some literals need care when edited. The name with a zero byte is given its length, 3, or it
  // would end after "a". "\x7F" and "b" are separate literals because a hex escape takes in each
  // hex digit that follows, and b is one. The control range is tested at U+0085 and its end
  // U+009F, with U+00A0 as the first code point allowed after it.
  return {
      {"plain_name", "game.exe", "game.exe", true},
      {"backslashes_and_one_leading_backslash", "\\data\\a.grf", "data/a.grf", true},
      {"one_leading_slash_dropped", "/data/a.grf", "data/a.grf", true},
      {"two_leading_slashes_refused_quoting_raw", "//data/a.grf", unsupported("//data/a.grf"), false},
      {"mixed_leading_separators_refused", "/\\x", unsupported("/\\x"), false},
      {"empty", "", std::string(kEmptyPathText), false},
      {"only_a_slash", "/", std::string(kEmptyPathText), false},
      {"only_a_backslash", "\\", std::string(kEmptyPathText), false},
      {"device_with_extension", "data/CON.txt", unsupported("data/CON.txt"), false},
      {"device_lower_case", "data/con", unsupported("data/con"), false},
      {"device_com1_with_extension", "data/com1.x", unsupported("data/com1.x"), false},
      {"device_lpt_superscript_two", "data/lpt\u00B2", unsupported("data/lpt\u00B2"), false},
      {"device_com_superscript_one", "COM\u00B9.dat", unsupported("COM\u00B9.dat"), false},
      {"device_com_superscript_three", "com\u00B3", unsupported("com\u00B3"), false},
      {"device_aux", "aux", unsupported("aux"), false},
      {"device_mixed_case_with_extension", "Aux.txt", unsupported("Aux.txt"), false},
      {"device_blank_before_dot", "nul .log", unsupported("nul .log"), false},
      {"device_lpt1_with_extension", "LPT1.dat", unsupported("LPT1.dat"), false},
      {"device_conin", "CONIN$", unsupported("CONIN$"), false},
      {"device_conout_with_extension", "conout$.x", unsupported("conout$.x"), false},
      {"device_in_root_of_deep_path", "prn/a.grf", unsupported("prn/a.grf"), false},
      {"con1_is_not_a_device", "data/con1", "data/con1", true},
      {"dot_con_is_not_a_device", "data/.con", "data/.con", true},
      {"com0_is_not_a_device", "COM0", "COM0", true},
      {"com10_is_not_a_device", "COM10", "COM10", true},
      {"console_is_not_a_device", "console", "console", true},
      {"dot_aux_is_not_a_device", ".aux", ".aux", true},
      {"com_superscript_four_is_not_a_device", "COM\u2074", "COM\u2074", true},
      {"empty_component_inside", "data//a.grf", unsupported("data//a.grf"), false},
      {"trailing_slash", "data/", unsupported("data/"), false},
      {"dot_component", "data/./a.grf", unsupported("data/./a.grf"), false},
      {"dot_dot_component", "data/../../etc/passwd", unsupported("data/../../etc/passwd"), false},
      {"dot_dot_alone", "..", unsupported(".."), false},
      {"backslash_dot_dot", "\\..\\x", unsupported("\\..\\x"), false},
      {"trailing_space", "data/a.grf ", unsupported("data/a.grf "), false},
      {"trailing_dot", "data./a.grf", unsupported("data./a.grf"), false},
      {"colon", "c:/a.grf", unsupported("c:/a.grf"), false},
      {"vertical_bar", "a|b", unsupported("a|b"), false},
      {"less_than", "a<b", unsupported("a<b"), false},
      {"greater_than", "a>b", unsupported("a>b"), false},
      {"quotation_mark", "a\"b", unsupported("a\"b"), false},
      {"question_mark", "a?b", unsupported("a?b"), false},
      {"asterisk", "a*b", unsupported("a*b"), false},
      {"control_character", "a\tb", unsupported("a\tb"), false},
      {"nul_character", std::string("a\0b", 3), unsupported(std::string("a\0b", 3)), false},
      {"delete_character", "a\x7F" "b", unsupported("a\x7F" "b"), false},
      {"c1_control_character", "a\u0085b", unsupported("a\u0085b"), false},
      {"c1_upper_end", "a\u009Fb", unsupported("a\u009Fb"), false},
      {"nbsp_allowed", "a\u00A0b", "a\u00A0b", true},
      {"accented_letters", "donn\u00E9es/\u00E9t\u00E9.grf", "donn\u00E9es/\u00E9t\u00E9.grf", true},
      {"leading_space_allowed", " a.grf", " a.grf", true},
      {"invalid_utf8_refused", "a\xFF", unsupported("a\xFF"), false},
  };
}

class RelativePathTest : public testing::TestWithParam<PathCase> {};

// The verdict is asserted first, so the text comparison runs only when acceptance is as expected.
// Both conditional expressions read just the side the result holds, the path or the error.
TEST_P(RelativePathTest, GivesPathOrExactMessage) {
  const PathCase& c = GetParam();
  const auto result = validate_relative_path(c.raw);
  ASSERT_EQ(result.has_value(), c.accepted) << (result ? *result : result.error());
  EXPECT_EQ(result ? *result : result.error(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rules, RelativePathTest, testing::ValuesIn(path_cases()),
                         test::BehaviourName());

// Keys exist to compare names without regard to case or separator, and the mapping is the full
// Unicode one. A key can therefore have more code points than its name: U+0130 becomes "i"
// followed by U+0307. Code that lowers only ASCII letters fails the last four rows.
TEST(PathKeyTest, LowerCasesWithFullUnicodeMapping) {
  struct Case {
    const char* raw;
    const char* key;
  } cases[] = {
      {"Data/ABC.grf", "data/abc.grf"},
      {"data\\abc.GRF", "data/abc.grf"},
      {"\u00C9T\u00C9.GRF", "\u00E9t\u00E9.grf"},        // Latin-1 letters
      {"\u0130x", "i\u0307x"},                           // dotted capital I maps to two code points
      {"\u03A3\u0391", "\u03C3\u03B1"},                   // Greek
      {"\u0414\u0410\u041D\u041D\u042B", "\u0434\u0430\u043D\u043D\u044B"},  // Cyrillic
  };
  for (const auto& c : cases) {
    const auto key = normalize_path_key(c.raw);
    ASSERT_TRUE(key) << c.raw;
    EXPECT_EQ(*key, c.key) << c.raw;
  }
  // A name that is not a valid path gets no key but the same refusal as from
  // validate_relative_path.
  EXPECT_EQ(normalize_path_key("a//b").error(), unsupported("a//b"));
}

// ---- validate_file_list -----------------------------------------------------------------------

const std::string kDigest(64, 'a');

// Files made here share one digest unless a row changes it, so the accepted lists also show that
// equal digests under different names are no duplicate.
GameFile file(std::string name, std::uint64_t bytes = 1) {
  return GameFile{kDigest, std::move(name), kDigest, std::nullopt, bytes};
}

// Adds the two names a list cannot do without, so a refusal is due to the row's own files or
// folders. Rows about missing files or the size total write out their whole list instead.
std::vector<GameFile> with_required(std::vector<GameFile> files) {
  files.push_back(file("game.exe"));
  files.push_back(file("DATA.INI"));
  return files;
}

struct ListCase {
  const char* behaviour;
  // In the rows the first inner braces hold the files and the second the folders.
  RemoteFileListPayload list;
  std::string message;  // empty: accepted
};

// Quotes the name as listed, not its key. For a duplicate this is the later entry: after
// "Data/A.grf" the refusal names "data\a.GRF".
std::string entry(const std::string& name) { return std::string(kInvalidEntryPrefix) + name; }

// The order of the checks is part of what these rows fix. A size total that overflows is reported
// before a missing required file, and so is a path listed as both file and folder. Rows for those
// cases leave out game.exe or DATA.INI on purpose; moving the required-file check forward would
// change their message.
std::vector<ListCase> list_cases() {
  GameFile upper_hash = file("x.grf");
  upper_hash.hash_name = std::string(64, 'F');
  // Exactly 64 hex digits in mixed case, so only a rule against upper case could refuse it.
  upper_hash.checksum = "0123456789ABCDEFabcdef0123456789ABCDEFabcdef0123456789abcdef0123";
  GameFile short_partial = file("x.grf");
  short_partial.partial_checksum = std::string(63, 'a');
  GameFile good_partial = file("x.grf");
  good_partial.partial_checksum = std::string(64, 'B');
  GameFile long_hash = file("x.grf");
  long_hash.hash_name = std::string(65, 'a');
  GameFile bad_checksum = file("x.grf");
  // 63 digits and one "g" make the right length of 64, so only the wrong character can cause the
  // refusal.
  bad_checksum.checksum = std::string(63, 'a') + "g";
  // This is 2 to the power 63. Two such sizes add up to 2 to the power 64, which wraps to 0 in 64
  // bits and must be refused; half plus half - 1 is the largest value that fits and must pass.
  const std::uint64_t half = 9223372036854775808ULL;

  // Required names match by exact case in the root: "/game.exe" satisfies, "\game.exe" does not,
  // although both are valid paths to the same file. The launcher's own .dkv names are reserved in
  // the root only, but the prefix ".dkv-" is refused in any component. Only the folder written "/"
  // is skipped and may repeat; "\" and "" count as empty paths. A file may not be an ancestor of
  // another entry, whatever the order or case, and ancestry goes by whole components: "data" is
  // not above "database/a".
  return {
      {"minimal_list_passes", {with_required({}), {}}, ""},
      {"empty_files_misses_game_exe", {{}, {}}, std::string(kMissingRequiredPrefix) + "game.exe"},
      {"only_upper_case_game_exe", {{file("GAME.EXE"), file("DATA.INI")}, {}},
       std::string(kMissingRequiredPrefix) + "game.exe"},
      {"leading_slash_game_exe_satisfies", {{file("/game.exe"), file("DATA.INI")}, {}}, ""},
      {"missing_data_ini", {{file("game.exe")}, {}}, std::string(kMissingRequiredPrefix) + "DATA.INI"},
      {"backslash_game_exe_does_not_satisfy", {{file("\\game.exe"), file("DATA.INI")}, {}},
       std::string(kMissingRequiredPrefix) + "game.exe"},
      {"nested_game_exe_does_not_satisfy", {{file("bin/game.exe"), file("DATA.INI")}, {}},
       std::string(kMissingRequiredPrefix) + "game.exe"},
      {"bad_path_message_comes_first", {with_required({file("a|b")}), {}}, unsupported("a|b")},
      {"empty_name", {with_required({file("")}), {}}, std::string(kEmptyPathText)},
      {"duplicate_by_case_names_second",
       {with_required({file("Data/A.grf"), file("data\\a.GRF")}), {}}, entry("data\\a.GRF")},
      {"nested_v_dkv_allowed", {with_required({file("data/v.dkv")}), {}}, ""},
      {"root_v_dkv_upper_case_refused", {with_required({file("V.DKV")}), {}}, entry("V.DKV")},
      {"root_d_dkv_refused", {with_required({file("/d.dkv")}), {}}, entry("/d.dkv")},
      {"root_manifest_cache_refused", {with_required({file("Manifest_Cache.dkv")}), {}},
       entry("Manifest_Cache.dkv")},
      {"launcher_prefix_in_root", {with_required({file(".DKV-x")}), {}}, entry(".DKV-x")},
      {"launcher_prefix_in_subfolder", {with_required({file("sub/.dkv-x/y")}), {}}, entry("sub/.dkv-x/y")},
      {"lock_file_refused", {with_required({file(".dkv-launcher.lock")}), {}}, entry(".dkv-launcher.lock")},
      {"upper_case_digests_pass", {with_required({upper_hash}), {}}, ""},
      {"partial_checksum_of_63_digits", {with_required({short_partial}), {}}, entry("x.grf")},
      {"partial_checksum_of_64_digits", {with_required({good_partial}), {}}, ""},
      {"hash_name_of_65_digits", {with_required({long_hash}), {}}, entry("x.grf")},
      {"checksum_with_non_hex_digit", {with_required({bad_checksum}), {}}, entry("x.grf")},
      {"total_overflows_u64", {{file("game.exe", half), file("DATA.INI", half)}, {}},
       std::string(kTotalSizeText)},
      {"total_of_exactly_u64_max_passes",
       {{file("game.exe", half), file("DATA.INI", half - 1)}, {}}, ""},
      {"overflow_reported_before_missing_files", {{file("a", UINT64_MAX), file("b", 1)}, {}},
       std::string(kTotalSizeText)},
      {"root_folder_twice_passes", {with_required({}), {"/", "/"}}, ""},
      {"folder_twice_is_duplicate", {with_required({}), {"data", "data"}}, std::string(kInvalidFolderText)},
      {"folder_duplicate_by_case", {with_required({}), {"Data", "\\data"}}, std::string(kInvalidFolderText)},
      {"folder_with_trailing_slash", {with_required({}), {"data/"}}, unsupported("data/")},
      {"backslash_root_folder_not_skipped", {with_required({}), {"\\"}}, std::string(kEmptyPathText)},
      {"empty_folder_not_skipped", {with_required({}), {""}}, std::string(kEmptyPathText)},
      {"reserved_folder_name", {with_required({}), {"v.dkv"}}, std::string(kInvalidFolderText)},
      {"launcher_prefix_folder", {with_required({}), {"sub/.dkv-x/y"}}, std::string(kInvalidFolderText)},
      {"nested_folders_without_ancestors", {with_required({file("a/b/c/d.grf")}), {"x/y/z"}}, ""},
      {"file_as_ancestor_of_file", {with_required({file("data"), file("data/a.grf")}), {}},
       std::string(kFileAsFolderText)},
      {"file_as_ancestor_of_file_listed_later", {with_required({file("data/a.grf"), file("DATA")}), {}},
       std::string(kFileAsFolderText)},
      {"file_as_ancestor_of_folder", {with_required({file("data")}), {"data/sub"}},
       std::string(kFileAsFolderText)},
      {"file_and_folder_same_path", {with_required({file("data")}), {"DATA"}},
       std::string(kFileAndFolderText)},
      {"folder_clash_before_required_files", {{file("data")}, {"data"}}, std::string(kFileAndFolderText)},
      {"similar_prefix_is_no_ancestor", {with_required({file("data"), file("database/a")}), {}}, ""},
  };
}

class FileListTest : public testing::TestWithParam<ListCase> {};

TEST_P(FileListTest, AcceptsOrGivesExactMessage) {
  const ListCase& c = GetParam();
  const auto result = validate_file_list(c.list);
  // The streamed error text is evaluated only when the expectation fails, so error() is not read
  // from a successful result. In the other branch the assertion returns before error() could be
  // read.
  if (c.message.empty()) {
    EXPECT_TRUE(result) << result.error();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, FileListTest, testing::ValuesIn(list_cases()),
                         test::BehaviourName());

}  // namespace
}  // namespace dv::patching
