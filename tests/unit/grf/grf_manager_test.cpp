/*
 * Checks how a game folder's archive list is validated, stored, loaded and merged into DATA.INI,
 * against real files in a temporary folder. The text-only rules come first: name checks, ini
 * parsing and ini composing, each as a table of inputs and results. The folder tests share a
 * fixture that plants the vanilla record, the stored list or the older settings file, then calls
 * the function under test. Applying needs a vanilla record and a valid list, so those tests record
 * and save before they apply. Besides the returned error text, many tests check what is left on
 * disk, since a refused call must change nothing.
 */
#include "services/grf_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "crypto/sha256.h"
#include "services/patching/game_folder_access.h"
#include "support/links.h"
#include "support/system_texts.h"
#include "support/case_name.h"
#include "support/fifo.h"
#include "support/folder_listing.h"
#include "support/temp_dir.h"

namespace dv::grf {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// ---- validate_custom_grfs -------------------------------------------------------------------------

struct NamesCase {
  const char* behaviour;
  Names names;
  std::string error;  // empty: valid
};

class ValidateGrfsTest : public testing::TestWithParam<NamesCase> {};

// The error text is compared whole, so a case also fixes which rule is reported when a list breaks
// more than one.
TEST_P(ValidateGrfsTest, AcceptsOrGivesTheFirstBrokenRule) {
  const NamesCase& c = GetParam();
  const auto result = validate_custom_grfs(c.names);
  if (c.error.empty()) {
    // The streamed error() is evaluated only when the expectation fails, so it is not asked of a
    // successful result.
    EXPECT_TRUE(result) << result.error();
  } else {
    // ASSERT rather than EXPECT: the next line may ask for the error only once the result is known
    // to be a failure.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

const std::string kBad(kBadGrfNameText);
// A prefix: the offending name follows it unchanged, so for "a.grf " the expected text ends in a
// blank.
const std::string kUnsupported = "The update contains an unsupported file path: ";

INSTANTIATE_TEST_SUITE_P(
    Lists, ValidateGrfsTest,
    testing::Values(
        NamesCase{"empty_list", {}, ""},
        NamesCase{"three_names", {"a.grf", "b.grf", "c.grf"}, ""},
        NamesCase{"four_valid_names", {"a.grf", "b.grf", "c.grf", "d.grf"}, std::string(kTooManyGrfsText)},
        NamesCase{"four_names_counted_before_checking_them", {"", "", "", ""}, std::string(kTooManyGrfsText)},
        NamesCase{"upper_case_extension", {"EXTRA.GRF"}, ""},
        NamesCase{"only_the_extension", {".grf"}, ""},
        NamesCase{"non_ascii_name", {"\u00E9t\u00E9.grf"}, ""},
        NamesCase{"names_differing_in_case", {"Extra.grf", "extra.GRF"}, kBad},
        NamesCase{"names_differing_in_non_ascii_case", {"\u00C9.grf", "\u00E9.grf"}, kBad},
        NamesCase{"leading_blank", {" a.grf"}, kBad},
        NamesCase{"trailing_no_break_space", {"a.grf\u00A0"}, kBad},
        NamesCase{"trailing_blank_breaks_the_path_rule", {"a.grf "}, kUnsupported + "a.grf "},
        NamesCase{"sub_folder", {"data/a.grf"}, kBad},
        NamesCase{"backslash_sub_folder", {"data\\a.grf"}, kBad},
        NamesCase{"leading_slash", {"/a.grf"}, kBad},
        NamesCase{"equals_sign", {"a=b.grf"}, kBad},
        NamesCase{"text_extension", {"a.txt"}, kBad},
        NamesCase{"grf_inside_the_name", {"a.grf.txt"}, kBad},
        NamesCase{"empty_name", {""}, "The update contains an empty file path."},
        NamesCase{"colon", {"c:a.grf"}, kUnsupported + "c:a.grf"},
        NamesCase{"device_stem", {"con.grf"}, kUnsupported + "con.grf"},
        NamesCase{"path_rule_checked_per_name_in_order", {"a.txt", "con.grf"}, kBad}),
    test::BehaviourName());

// ---- parse_data_ini_grfs ---------------------------------------------------------------------------

struct IniCase {
  const char* behaviour;
  std::string text;
  Names names;
};

// Parsing returns plain names and no error: lines it can't use are skipped, so each case needs
// just a text and a list.
class ParseIniTest : public testing::TestWithParam<IniCase> {};

TEST_P(ParseIniTest, ReadsNumberedLinesInKeyOrder) {
  EXPECT_EQ(parse_data_ini_grfs(GetParam().text), GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseIniTest,
    testing::Values(
        IniCase{"plain", "[Data]\r\n0=data.grf\r\n1=rdata.grf\r\n", {"data.grf", "rdata.grf"}},
        IniCase{"out_of_order_keys", "2=b.grf\n0=a.grf\n", {"a.grf", "b.grf"}},
        IniCase{"repeated_key_keeps_text_order", "1=a.grf\n1=b.grf\n0=z.grf\n", {"z.grf", "a.grf", "b.grf"}},
        IniCase{"leading_zero_and_plus_keys", "+3=c.grf\n01=a.grf\n2=b.grf\n", {"a.grf", "b.grf", "c.grf"}},
        IniCase{"keys_skipped", "-1=a.grf\nx1=b.grf\n1.5=c.grf\n+=d.grf\n=e.grf\n1 2=f.grf\n", {}},
        IniCase{"empty_name_skipped", "5=\n6=  \n", {}},
        IniCase{"u64_max_key_kept_and_overflow_skipped",
                "18446744073709551615=max.grf\n18446744073709551616=over.grf\n", {"max.grf"}},
        IniCase{"other_section_counts", "[Other]\n0=a.grf\n", {"a.grf"}},
        IniCase{"comments_never_count", ";0=a.grf\n  ;1=b.grf\n[2=c.grf\n", {}},
        IniCase{"blanks_around_key_and_name", "  0 \t=\t a b.grf \r\n", {"a b.grf"}},
        IniCase{"unicode_blanks_trimmed", "\u00A00=\u3000a.grf\u2003\n", {"a.grf"}},
        IniCase{"further_equals_belong_to_the_name", "0=a=b.grf\n", {"a=b.grf"}},
        IniCase{"last_line_without_line_end", "0=a.grf\n1=b.grf", {"a.grf", "b.grf"}},
        IniCase{"lone_carriage_returns_do_not_split", "0=a.grf\r1=b.grf\n", {"a.grf\r1=b.grf"}},
        IniCase{"line_without_equals_skipped", "data.grf\n0=a.grf\n", {"a.grf"}},
        IniCase{"empty_text", "", {}}),
    test::BehaviourName());

// ---- compose_data_ini -----------------------------------------------------------------------------

TEST(ComposeDataIni, PutsCustomNamesAfterTheFirstVanillaName) {
  // Custom names go in at position 1, so the first vanilla archive keeps key 0 and the others move
  // up: with two custom names, "b.grf" goes from 1 to 3. Without vanilla names the custom ones
  // start at 0. Custom names are trimmed, and one that is blank takes no key, so {"  ", " x.grf "}
  // adds just 1=x.grf.
  struct Case {
    Names vanilla;
    Names custom;
    std::string text;
  } cases[] = {
      {{"data.grf", "rdata.grf"}, {"extra.grf"}, "[Data]\r\n0=data.grf\r\n1=extra.grf\r\n2=rdata.grf\r\n"},
      {{"data.grf"}, {}, "[Data]\r\n0=data.grf\r\n"},
      {{}, {"x.grf"}, "[Data]\r\n0=x.grf\r\n"},
      {{}, {}, "[Data]\r\n"},
      {{"a.grf", "b.grf", "c.grf"}, {"x.grf", "y.grf"},
       "[Data]\r\n0=a.grf\r\n1=x.grf\r\n2=y.grf\r\n3=b.grf\r\n4=c.grf\r\n"},
      {{"a.grf"}, {"  ", " x.grf "}, "[Data]\r\n0=a.grf\r\n1=x.grf\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(compose_data_ini(c.vanilla, c.custom), c.text);
  // Eleven entries: keys in decimal without leading zeros.
  const Names many(11, "v.grf");
  // Keys run from 0, so the eleventh entry is the first with two digits. The line ends on both
  // sides of the searched text make sure the whole line matches.
  EXPECT_NE(compose_data_ini(many, {}).find("\r\n10=v.grf\r\n"), std::string::npos);
}

// ---- files in the game folder ------------------------------------------------------------------------

class GrfFolderTest : public testing::Test {
 protected:
  // Creates both levels, as the temporary folder starts without "games".
  void SetUp() override { fs::create_directories(game_); }

  // Goes through the real make and write functions, so the checksum matches the content. It
  // returns void because ASSERT_TRUE leaves the enclosing function with a plain return; a failure
  // here ends this helper, not the calling test.
  void record_vanilla(const std::string& content, const std::string& release = "1.0/abc") {
    auto config = make_vanilla_config(release, content);
    ASSERT_TRUE(config);
    ASSERT_TRUE(write_vanilla_config(game_, *config));
  }
  // Writes the text as given, past the checks of save_custom_grfs, so that a test can plant lists
  // which saving would refuse.
  void store(const std::string& json) { test::write_file(game_ / ".dkv-custom-grfs.json", json); }
  // The older settings file holds the whole ini text in base64, not the names alone.
  void old_settings(const std::string& ini) {
    test::write_file(game_ / "d.dkv", crypto::encode_base64(ini));
  }

  test::TempDir temp_;
  // Must stay below temp_: members are initialised in declaration order and this path is built
  // from it. The nested folder also leaves room beside the game for files that links lead to.
  fs::path game_ = temp_ / "games/duskvale";
};

TEST_F(GrfFolderTest, VanillaRecordIsWrittenInItsMemberOrder) {
  record_vanilla("[Data]\r\n0=data.grf\r\n");
  // Inside the raw literal \r\n is a backslash and a letter, the JSON escape as it stands in the
  // file. The checksum is taken over the real carriage return and line feed, so the two spellings
  // of the content differ here on purpose.
  EXPECT_EQ(test::read_file(game_ / ".dkv-vanilla.json"),
            R"({"release":"1.0/abc","checksum":")" + crypto::sha256_hex("[Data]\r\n0=data.grf\r\n") +
                R"(","content":"[Data]\r\n0=data.grf\r\n"})");
  const auto content = read_vanilla_data_ini(game_);
  ASSERT_TRUE(content) << content.error();
  EXPECT_EQ(*content, "[Data]\r\n0=data.grf\r\n");
  // Content that is not UTF-8 can't be held in JSON and is refused when the record is made, before
  // any file is written.
  EXPECT_EQ(make_vanilla_config("r", "\xFF").error(), "invalid utf-8 sequence of 1 bytes from index 0");
}

struct VanillaCase {
  const char* behaviour;
  std::string json;  // empty: no record at all
  std::string error;
};

// Uses WithParamInterface because GrfFolderTest already derives from testing::Test; TestWithParam
// would bring in a second Test base.
class VanillaRecordTest : public GrfFolderTest, public testing::WithParamInterface<VanillaCase> {};

TEST_P(VanillaRecordTest, RefusesAnyRecordThatIsNotExactlyRight) {
  const VanillaCase& c = GetParam();
  // With no text the file is not created, which gives the system's own missing-file error rather
  // than a JSON one.
  if (!c.json.empty()) test::write_file(game_ / ".dkv-vanilla.json", c.json);
  const auto content = read_vanilla_data_ini(game_);
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error(), c.error);
}

// The parts are pasted in without escaping, so they must not hold quotes, backslashes or control
// characters. The members stand in another order than the writer uses; the cases built here still
// get past parsing and fail on their values.
std::string record(const std::string& release, const std::string& checksum, const std::string& content) {
  return R"({"content":")" + content + R"(","checksum":")" + checksum + R"(","release":")" + release + R"("})";
}

// JSON faults keep the parser's text and position: "nope" departs from "null" at its second
// letter, and the missing checksum is noticed at the closing brace, column 29. A record that
// parses but has an empty release or a checksum that doesn't fit gets one common text.
INSTANTIATE_TEST_SUITE_P(
    Records, VanillaRecordTest,
    testing::Values(
        VanillaCase{"missing_record", "", test::missing_file_text()},
        VanillaCase{"not_json", "nope", "invalid literal at line 1 column 2"},
        VanillaCase{"missing_member", R"({"release":"r","content":"x"})", "missing member `checksum` at line 1 column 29"},
        VanillaCase{"empty_release", record("", crypto::sha256_hex("x"), "x"), std::string(kInvalidVanillaText)},
        VanillaCase{"checksum_in_upper_case",
                    record("r", [] {
                      // The right digest in the wrong case: the comparison is exact, so upper-case
                      // hex digits count as a mismatch.
                      std::string d = crypto::sha256_hex("x");
                      // toupper is defined only for values of unsigned char and EOF, hence the
                      // inner cast.
                      for (char& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                      return d;
                    }(), "x"),
                    std::string(kInvalidVanillaText)},
        VanillaCase{"checksum_of_other_content", record("r", crypto::sha256_hex("y"), "x"),
                    std::string(kInvalidVanillaText)}),
    test::BehaviourName());

// ---- load_custom_grfs ------------------------------------------------------------------------------

struct LoadCase {
  const char* behaviour;
  std::string stored;        // ".dkv-custom-grfs.json", empty: absent
  std::string old_ini;       // decoded "d.dkv", empty: absent
  // Lands in the same file as old_ini and is written after it, so a case should fill at most one
  // of the two.
  std::string old_raw;       // raw "d.dkv" when not made from old_ini
  std::string vanilla;       // recorded vanilla DATA.INI, empty: no record
  Names names;
  std::string error;
};

class LoadGrfsTest : public GrfFolderTest, public testing::WithParamInterface<LoadCase> {};

TEST_P(LoadGrfsTest, StoredListOrTakeOverOrEmpty) {
  const LoadCase& c = GetParam();
  if (!c.stored.empty()) store(c.stored);
  if (!c.old_ini.empty()) old_settings(c.old_ini);
  if (!c.old_raw.empty()) test::write_file(game_ / "d.dkv", c.old_raw);
  if (!c.vanilla.empty()) record_vanilla(c.vanilla);
  // Taken after all the setup, so that any difference found later comes from the load itself.
  const std::string before = test::folder_snapshot(temp_.path());
  const auto names = load_custom_grfs(game_);
  if (c.error.empty()) {
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, c.names);
  } else {
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error(), c.error);
  }
  EXPECT_EQ(test::folder_snapshot(temp_.path()), before);  // a load never writes
}

// The release list for the tests below. Its CRLF line ends and keys from 0 are exactly what
// composing gives for an empty custom list.
const std::string kVanilla = "[Data]\r\n0=data.grf\r\n1=rdata.grf\r\n";

// A stored list wins, even an empty one; the older settings count only when it is absent. Their
// names are sorted by key, then those of the vanilla record are dropped ignoring case: DATA.GRF,
// a.grf, RData.grf, b.grf leaves a.grf and b.grf. That step needs the record, so without it the
// load fails. The list taken over must meet the same rules as a stored one. Base64 is strict: in
// "Zh==" the h is 33, whose low four bits are not zero though no byte uses them, so it is refused.
// Byte offsets count from 0, JSON columns from 1.
INSTANTIATE_TEST_SUITE_P(
    Loads, LoadGrfsTest,
    testing::Values(
        LoadCase{"nothing_stored", "", "", "", "", {}, ""},
        LoadCase{"stored_list", R"({"grfs":["b.grf","a.grf"],"schema":1,"other":true})", "", "", "",
                 {"b.grf", "a.grf"}, ""},
        LoadCase{"stored_empty_list_ignores_old_settings", R"({"schema":1,"grfs":[]})",
                 "[Data]\r\n0=data.grf\r\n1=mine.grf\r\n", "", kVanilla, {}, ""},
        LoadCase{"stored_schema_2", R"({"schema":2,"grfs":[]})", "", "", "", {},
                 std::string(kUnsupportedSchemaText)},
        LoadCase{"stored_four_names", R"({"schema":1,"grfs":["a.grf","b.grf","c.grf","d.grf"]})", "", "",
                 "", {}, std::string(kTooManyGrfsText)},
        LoadCase{"stored_without_grfs", R"({"schema":1})", "", "", "", {},
                 "missing member `grfs` at line 1 column 12"},
        LoadCase{"stored_schema_as_text", R"({"schema":"1","grfs":[]})", "", "", "", {},
                 "expected an unsigned 32-bit integer for member `schema`, found a string at line 1 column 13"},
        LoadCase{"stored_not_json", "{", "", "", "", {},
                 "unexpected end of input; expected string literal at line 1 column 1"},
        LoadCase{"stored_not_utf8", "{\"schema\":1,\"grfs\":[\"\xC3\"]}", "", "", "", {},
                 "invalid utf-8 sequence of 1 bytes from index 21"},
        LoadCase{"old_settings_with_one_extra_archive", "", "[Data]\r\n0=data.grf\r\n1=mine.grf\r\n2=rdata.grf\r\n",
                 "", kVanilla, {"mine.grf"}, ""},
        LoadCase{"old_settings_drop_release_archives_ignoring_case", "",
                 "[Data]\n3=b.grf\n0=DATA.GRF\n1=a.grf\n2=RData.grf\n", "", kVanilla, {"a.grf", "b.grf"}, ""},
        LoadCase{"old_settings_with_blanks_around_the_text", "", "", "  " + crypto::encode_base64("0=x.grf") + "\r\n",
                 kVanilla, {"x.grf"}, ""},
        LoadCase{"old_settings_without_vanilla_record", "", "[Data]\r\n0=mine.grf\r\n", "", "", {},
                 test::missing_file_text()},
        LoadCase{"old_settings_not_base64", "", "", "not base64!", kVanilla, {},
                 std::string(kOldSettingsUnreadablePrefix) + "invalid character byte 0x20 at offset 3"},
        LoadCase{"old_settings_with_lenient_padding", "", "", "Zh==", kVanilla, {},
                 std::string(kOldSettingsUnreadablePrefix) + "invalid last symbol 'h' at offset 1"},
        LoadCase{"old_settings_not_utf8", "", "", crypto::encode_base64("0=\xFF.grf"), kVanilla, {},
                 "invalid utf-8 sequence of 1 bytes from index 2"},
        LoadCase{"old_settings_breaking_a_rule", "", "0=a.grf\n1=b.grf\n2=c.grf\n3=d.grf\n", "", kVanilla, {},
                 std::string(kTooManyGrfsText)}),
    test::BehaviourName());

TEST_F(GrfFolderTest, StoredListRefusesALinkedFile) {
  DV_SKIP_UNLESS_FILE_LINKS_VISIBLE();
  // The target is a valid list, so the refusal can come only from the link and not from the
  // content.
  test::write_file(temp_ / "elsewhere.json", R"({"schema":1,"grfs":[]})");
  dv::test::make_symlink(temp_ / "elsewhere.json", game_ / ".dkv-custom-grfs.json");
  EXPECT_EQ(load_custom_grfs(game_).error(),
            std::string(patching::kLinkRefusedPrefix) + (game_ / ".dkv-custom-grfs.json").string());
}

// ---- save_custom_grfs ------------------------------------------------------------------------------

TEST_F(GrfFolderTest, SaveWritesCompactSchemaFirstAndLoadsBack) {
  // Saving keeps the order and the case of the names as given; neither is normalised.
  ASSERT_TRUE(save_custom_grfs(game_, {"b.GRF", "\u00E9t\u00E9.grf"}));
  EXPECT_EQ(test::read_file(game_ / ".dkv-custom-grfs.json"),
            "{\"schema\":1,\"grfs\":[\"b.GRF\",\"\u00E9t\u00E9.grf\"]}");
  EXPECT_EQ(*load_custom_grfs(game_), (Names{"b.GRF", "\u00E9t\u00E9.grf"}));
  // An empty list is written as a file, not expressed by deleting it. The file has to exist, or
  // the next load would take over the older settings again.
  ASSERT_TRUE(save_custom_grfs(game_, {}));
  EXPECT_EQ(test::read_file(game_ / ".dkv-custom-grfs.json"), R"({"schema":1,"grfs":[]})");
  // The stored list is the folder's only entry, so saving leaves no temporary file behind.
  EXPECT_EQ(test::folder_entries(game_), Names{".dkv-custom-grfs.json"});
}

TEST_F(GrfFolderTest, FailedSaveLeavesTheStoredListAsItWas) {
  ASSERT_TRUE(save_custom_grfs(game_, {"a.grf"}));
  const std::string before = test::folder_snapshot(temp_.path());
  // The two names differ only in case, so they count as one name given twice.
  EXPECT_EQ(save_custom_grfs(game_, {"a.grf", "A.GRF"}).error(), kBadGrfNameText);
  EXPECT_EQ(save_custom_grfs(game_, {"a.grf", "b.grf", "c.grf", "d.grf"}).error(), kTooManyGrfsText);
  // Covers the whole temporary folder, so a stray new file would show up as well as a changed
  // list.
  EXPECT_EQ(test::folder_snapshot(temp_.path()), before);
}

// ---- apply_grf_settings ----------------------------------------------------------------------------

struct ApplyCase {
  const char* behaviour;
  Names custom;              // saved list
  std::string data_ini;      // DATA.INI before, "<none>" for absent
  // Matters only when DATA.INI has to change: false makes such a call fail, while a file that is
  // already right passes either way.
  bool no_client_open;
  std::string error;         // empty: success
  std::string data_ini_after;
};

// What kVanilla becomes with mine.grf added: the new name takes key 1 and rdata.grf moves to 2.
const std::string kComposed = "[Data]\r\n0=data.grf\r\n1=mine.grf\r\n2=rdata.grf\r\n";

class ApplyTest : public GrfFolderTest, public testing::WithParamInterface<ApplyCase> {};

TEST_P(ApplyTest, WritesOnlyWhenTheContentMustChange) {
  const ApplyCase& c = GetParam();
  record_vanilla(kVanilla);
  ASSERT_TRUE(save_custom_grfs(game_, c.custom));
  // Applying fails when a custom archive is not in the folder, so each listed name gets a small
  // file first.
  for (const auto& name : c.custom) test::write_file(game_ / name, "grf");
  if (c.data_ini != "<none>") test::write_file(game_ / "DATA.INI", c.data_ini);
  const auto ini_time = c.data_ini != "<none>" ? fs::last_write_time(game_ / "DATA.INI") : fs::file_time_type{};
  const auto result = apply_grf_settings(game_, c.no_client_open);
  if (c.error.empty()) {
    EXPECT_TRUE(result) << result.error();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_EQ(test::read_file(game_ / "DATA.INI"), c.data_ini_after);
  // Equal text alone would not show whether the file was written again with the same bytes; the
  // unchanged time does.
  if (c.data_ini == c.data_ini_after) {
    EXPECT_EQ(fs::last_write_time(game_ / "DATA.INI"), ini_time) << "an equal file is not rewritten";
  }
}

// The comparison is byte by byte: the same entries with bare line feeds count as different, so
// they are rewritten, or refused while a client runs. A deleted DATA.INI is made from the vanilla
// record alone. RDATA.grf can be saved, since saving doesn't compare with the release archives;
// the clash appears on applying, and DATA.INI stays as it was.
INSTANTIATE_TEST_SUITE_P(
    Starts, ApplyTest,
    testing::Values(
        ApplyCase{"release_ini_gets_custom_entries", {"mine.grf"}, kVanilla, true, "", kComposed},
        ApplyCase{"equal_file_kept_while_clients_run", {"mine.grf"}, kComposed, false, "", kComposed},
        ApplyCase{"lf_line_ends_rewritten_when_no_client_runs", {"mine.grf"},
                  "[Data]\n0=data.grf\n1=mine.grf\n2=rdata.grf\n", true, "", kComposed},
        ApplyCase{"lf_line_ends_refused_while_a_client_runs", {"mine.grf"},
                  "[Data]\n0=data.grf\n1=mine.grf\n2=rdata.grf\n", false, std::string(kCloseClientsText),
                  "[Data]\n0=data.grf\n1=mine.grf\n2=rdata.grf\n"},
        ApplyCase{"deleted_ini_written_anew", {}, "<none>", true, "", "[Data]\r\n0=data.grf\r\n1=rdata.grf\r\n"},
        ApplyCase{"custom_name_equal_to_release_archive_by_case", {"RDATA.grf"}, kVanilla, true,
                  std::string(kGrfAlreadyIncludedText), kVanilla}),
    test::BehaviourName());

TEST_F(GrfFolderTest, MissingOrFolderCustomArchiveIsNotFound) {
  record_vanilla(kVanilla);
  test::write_file(game_ / "DATA.INI", kVanilla);
  ASSERT_TRUE(save_custom_grfs(game_, {"mine.grf"}));
  EXPECT_EQ(apply_grf_settings(game_, true).error(), std::string(kCustomGrfMissingPrefix) + "mine.grf");
  // A folder of the right name doesn't stand in for the archive: only the kind of the entry
  // changed, and the error is the same.
  fs::create_directories(game_ / "mine.grf");
  EXPECT_EQ(apply_grf_settings(game_, true).error(), std::string(kCustomGrfMissingPrefix) + "mine.grf");
  // DATA.INI lacked mine.grf, so a write was due; the missing archive must be noticed before it
  // starts.
  EXPECT_EQ(test::read_file(game_ / "DATA.INI"), kVanilla);
}

// DATA.INI replaced by a link (to a file, or to a folder: a junction on Windows) is refused by
// its name before anything is read or written, and nothing where it leads changes.
TEST_F(GrfFolderTest, ADataIniReplacedByALinkIsNeitherReadNorWritten) {
  test::write_file(temp_ / "elsewhere" / "DATA.INI", kVanilla);
  const std::pair<const char*, fs::path> links[] = {
      {"a link to a file", temp_ / "elsewhere" / "DATA.INI"},
      {"a link to a folder", temp_ / "elsewhere"},
  };
  int n = 0;
  for (const auto& [what, leads_to] : links) {
    SCOPED_TRACE(what);
    // Skips just the file link where such links can't be seen; the folder link is still tested.
    if (leads_to.filename() == "DATA.INI" && !dv::test::file_links_visible()) continue;  // Wine
    // Each case gets its own game folder, so the link made for one is not in the way of the next.
    const fs::path game = temp_ / ("case-" + std::to_string(n++));
    fs::create_directories(game);
    auto config = make_vanilla_config("1.0/abc", kVanilla);
    ASSERT_TRUE(config);
    ASSERT_TRUE(write_vanilla_config(game, *config));
    // With mine.grf listed and present, the composed text differs from the kVanilla behind the
    // link. An apply that followed the link would therefore have something to write, and the
    // checks below would catch it.
    ASSERT_TRUE(save_custom_grfs(game, {"mine.grf"}));
    test::write_file(game / "mine.grf", "grf");
    dv::test::make_symlink(leads_to, game / "DATA.INI");
    // Passes true, so the refusal can't be the one about open clients.
    EXPECT_EQ(apply_grf_settings(game, true).error(),
              std::string(patching::kLinkRefusedPrefix) + (game / "DATA.INI").string());
    EXPECT_EQ(test::read_file(temp_ / "elsewhere" / "DATA.INI"), kVanilla);
    // Also catches a temporary file left beside the target, which reading DATA.INI alone would
    // miss.
    EXPECT_EQ(test::folder_entries(temp_ / "elsewhere"), std::vector<std::string>{"DATA.INI"});
  }
}

TEST_F(GrfFolderTest, ApplyNeedsTheVanillaRecordAndAValidList) {
  test::write_file(game_ / "DATA.INI", kVanilla);
  // DATA.INI is present and complete, but it doesn't replace the record: the release's own list is
  // read from there only.
  EXPECT_EQ(apply_grf_settings(game_, true).error(), test::missing_file_text());
  record_vanilla(kVanilla);
  // Planted directly because save_custom_grfs would refuse four names; applying has to check the
  // stored list again.
  store(R"({"schema":1,"grfs":["a.grf","b.grf","c.grf","d.grf"]})");
  EXPECT_EQ(apply_grf_settings(game_, true).error(), kTooManyGrfsText);
  EXPECT_EQ(test::read_file(game_ / "DATA.INI"), kVanilla);
}

// ---- reads that never wait ------------------------------------------------------------------------

// A pipe in place of one of the files read here (put there by another program, or left by a
// tool) must not hold the command until someone writes to it: the read fails at once with the
// caller's own outcome.
struct PipeCase {
  const char* behaviour;
  const char* pipe;                                      // the name that is a pipe
  // Returns text for every function under test, so that calls with different result types fit one
  // table.
  std::function<std::string(const fs::path&)> call;      // the outcome: an error text or "ok"
  std::string outcome;
  std::string data_ini_after;  // DATA.INI afterwards, when it is a regular file
};

class PipeTest : public GrfFolderTest, public testing::WithParamInterface<PipeCase> {};

TEST_P(PipeTest, ReadsOnlyARegularFileAndNeverWaits) {
  if (!test::kFifosInFileSystem) GTEST_SKIP() << "Windows keeps named pipes out of the file system";
  const PipeCase& c = GetParam();
  // When the pipe takes the record's name, no record is written: the two can't share one path.
  if (c.pipe != kVanillaConfigName) record_vanilla(kVanilla);
  test::make_fifo(game_ / c.pipe);
  std::string outcome;
  // Opening a pipe for reading normally blocks until a writer appears, so the call gets a limit of
  // ten seconds instead of being able to hang the test run. The outcome is handed back through the
  // captured reference.
  EXPECT_TRUE(test::returns_within(std::chrono::seconds(10), [&] { outcome = c.call(game_); },
                                   {game_ / c.pipe}));
  EXPECT_EQ(outcome, c.outcome);
  // An empty expectation means that the call must not have put a regular file in place of the
  // pipe.
  if (c.data_ini_after.empty()) {
    EXPECT_FALSE(fs::is_regular_file(game_ / c.pipe));  // left as it was
  } else {
    EXPECT_EQ(test::read_file(game_ / "DATA.INI"), c.data_ini_after);
  }
}

// Reduces a Result of any type to its error or "ok"; the value is dropped, as these cases only ask
// whether the call went through.
template <typename T>
std::string outcome_of(const Result<T>& r) {
  return r ? std::string("ok") : r.error();
}

// A pipe is not taken for an absent file: a piped stored list is an error and does not lead on to
// the older settings. DATA.INI is different, since its old content is only compared. A pipe there
// counts as not equal, so it is refused while a client runs and otherwise replaced by a regular
// file. No list is stored in these cases, so that file holds just the two vanilla names.
INSTANTIATE_TEST_SUITE_P(
    Pipes, PipeTest,
    testing::Values(
        PipeCase{"stored_list", ".dkv-custom-grfs.json",
                 [](const fs::path& g) { return outcome_of(load_custom_grfs(g)); },
                 "Not a regular file: .dkv-custom-grfs.json", ""},
        PipeCase{"old_settings", "d.dkv", [](const fs::path& g) { return outcome_of(load_custom_grfs(g)); },
                 "Not a regular file: d.dkv", ""},
        PipeCase{"vanilla_record", ".dkv-vanilla.json",
                 [](const fs::path& g) { return outcome_of(read_vanilla_data_ini(g)); },
                 "Not a regular file: .dkv-vanilla.json", ""},
        PipeCase{"data_ini_while_a_client_runs", "DATA.INI",
                 [](const fs::path& g) { return outcome_of(apply_grf_settings(g, false)); },
                 std::string(kCloseClientsText), ""},
        PipeCase{"data_ini_replaced_when_no_client_runs", "DATA.INI",
                 [](const fs::path& g) { return outcome_of(apply_grf_settings(g, true)); }, "ok",
                 "[Data]\r\n0=data.grf\r\n1=rdata.grf\r\n"}),
    test::BehaviourName());

// ---- names as Windows matches them -----------------------------------------------------------------

TEST_F(GrfFolderTest, CustomArchiveIsFoundWhateverTheCaseOfItsNameOnDisk) {
  record_vanilla(kVanilla);
  ASSERT_TRUE(save_custom_grfs(game_, {"Extra.grf"}));
  // Differs from the saved name in its first letter only. On a file system that tells case apart,
  // a plain lookup of "Extra.grf" would not find it.
  test::write_file(game_ / "extra.grf", "grf");
  ASSERT_TRUE(apply_grf_settings(game_, true));
  // The entry keeps the name the player gave; the game finds the file as Windows does.
  EXPECT_EQ(test::read_file(game_ / "DATA.INI"), "[Data]\r\n0=data.grf\r\n1=Extra.grf\r\n2=rdata.grf\r\n");
  // DATA.INI on disk as data.ini is the one composed, not a second file beside it.
  fs::rename(game_ / "DATA.INI", game_ / "data.ini");
  // Passing false makes this a real check: if data.ini were not found, or not seen as equal, a
  // write would be needed and the call would be refused.
  ASSERT_TRUE(apply_grf_settings(game_, false));
  std::vector<std::string> data_inis;
  // Lists the folder rather than asking for each name, because where case is ignored both
  // spellings would be reported as existing for one file.
  for (const auto& entry : fs::directory_iterator(game_)) {
    const std::string name = entry.path().filename().string();
    if (name == "DATA.INI" || name == "data.ini") data_inis.push_back(name);
  }
  // One file, whichever spelling the replacing rename leaves (Windows may give it the new one).
  EXPECT_EQ(data_inis.size(), 1u) << testing::PrintToString(data_inis);
}

}  // namespace
}  // namespace dv::grf
