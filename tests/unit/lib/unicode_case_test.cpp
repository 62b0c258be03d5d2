// The full lower-case mapping from the generated tables: known answers everywhere, and on Linux
// the same answers as ICU's full lower-casing with the root locale, code point by code point and
// for the strings where context decides (the final sigma).

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/unicode_case.h"

#if defined(DV_HAVE_ICU_ORACLE)
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#endif

namespace dv::text {
namespace {

[[maybe_unused]] std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

struct KnownCase {
  const char* name;
  std::string input;
  std::string expected;
};

class KnownLowerTest : public testing::TestWithParam<KnownCase> {};

TEST_P(KnownLowerTest, GivesTheStandardsAnswer) {
  EXPECT_EQ(to_lower_full(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KnownLowerTest,
    testing::Values(
        KnownCase{"ascii_path", "Data/ABC.grf", "data/abc.grf"},
        KnownCase{"capital_i_with_dot_is_two_code_points", "\xC4\xB0stanbul", "i\xCC\x87stanbul"},
        KnownCase{"capital_sharp_s", "\xE1\xBA\x9E", "\xC3\x9F"},
        KnownCase{"kelvin_and_ohm_signs", "\xE2\x84\xAA\xE2\x84\xA6", "k\xCF\x89"},
        KnownCase{"title_case_digraph", "\xC7\x85", "\xC7\x86"},
        KnownCase{"supplementary_plane", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret
        KnownCase{"final_sigma_ends_a_word", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
        KnownCase{"sigma_inside_a_word", "\xCE\xA3\xCE\x91\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1\xCF\x83\xCE\xB1"},
        KnownCase{"lone_sigma", "\xCE\xA3", "\xCF\x83"},
        KnownCase{"final_sigma_before_a_folder_separator", "\xCE\x91\xCE\xA3/x", "\xCE\xB1\xCF\x82/x"},
        KnownCase{"sigma_before_an_ignorable_then_a_letter", "\xCE\x91\xCE\xA3'\xCE\x91", "\xCE\xB1\xCF\x83'\xCE\xB1"},
        KnownCase{"sigma_after_an_accent_still_final", "\xCE\x91\xCC\x81\xCE\xA3.", "\xCE\xB1\xCC\x81\xCF\x82."},
        KnownCase{"invalid_bytes_read_as_replacement", "A\xFF" "B", "a\xEF\xBF\xBD" "b"}),
    [](const auto& p) { return std::string(p.param.name); });

#if defined(DV_HAVE_ICU_ORACLE)

std::string icu_lower(const std::string& text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

TEST(UnicodeLowerOracleTest, TablesAreOfIcusUnicodeVersion) {
  UVersionInfo v;
  u_getUnicodeVersion(v);
  const std::string icu = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
  EXPECT_EQ(std::string(unicode_case_version()), icu);
}

TEST(UnicodeLowerOracleTest, EveryCodePointMapsAsIcuMapsIt) {
  int differences = 0;
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // not encodable in UTF-8
    const std::string s = utf8(c);
    const std::string ours = to_lower_full(s);
    const std::string theirs = icu_lower(s);
    if (ours != theirs && ++differences <= 20) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c) << ": ours " << ours << ", ICU "
                    << theirs;
    }
  }
  EXPECT_EQ(differences, 0);
}

// Strings where the neighbours decide: capital sigma among cased letters, case-ignorable
// characters (some of which are cased too), uncased characters and separators.
TEST(UnicodeLowerOracleTest, StringsInContextMapAsIcuMapsThem) {
  const std::vector<char32_t> pool = {
      0x03A3, 0x03A3, 0x03A3, 0x03C3, U'A', U'a', 0x0391, 0x02B0 /* cased and ignorable */,
      0x0345 /* cased and ignorable */, 0x0301, U'\'', U'.', U':', U' ', U'1', U'/', 0x00AD,
      0x0130, 0x00DF, 0x1F88, 0x1E900, 0xE0001, 0x10400, 0x2126, 0x4E00, 0x0307};
  std::mt19937 random(20261214);
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  std::uniform_int_distribution<int> length(1, 7);
  int differences = 0;
  for (int n = 0; n < 50000; ++n) {
    std::string s;
    for (int k = length(random); k > 0; --k) s += utf8(pool[pick(random)]);
    if (to_lower_full(s) != icu_lower(s) && ++differences <= 20) {
      ADD_FAILURE() << "\"" << s << "\": ours " << to_lower_full(s) << ", ICU " << icu_lower(s);
    }
  }
  EXPECT_EQ(differences, 0);
}

TEST(UnicodeLowerOracleTest, InvalidBytesAreReplacedAsIcuReplacesThem) {
  for (const std::string s : {"\xFF", "a\xE2\x82", "\xED\xA0\x80\xCE\xA3", "\xC0\xAF\xCE\x91\xCE\xA3",
                              "\xF0\x9F\x98\xCE\xA3", "\xCE\x91\xCE\xA3\x80"}) {
    EXPECT_EQ(to_lower_full(s), icu_lower(s));
  }
}

#endif

}  // namespace
}  // namespace dv::text
