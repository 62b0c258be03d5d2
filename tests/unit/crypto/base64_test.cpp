/*
 * Pins the strict base64 decoder to one accepted spelling per byte string. A table gives each text
 * its decoded bytes or its exact error, and a round trip checks that the encoder's output is
 * accepted by that same decoder.
 */
#include "crypto/base64.h"

#include <gtest/gtest.h>

#include <string>

#include "support/case_name.h"

namespace dv::crypto {
namespace {

// A row expects success exactly when error is empty; decoded is ignored otherwise. Offsets in the
// errors count from zero.
struct DecodeCase {
  const char* behaviour;
  std::string text;
  std::string decoded;  // when accepted
  std::string error;    // empty: accepted
};

class StrictBase64Test : public testing::TestWithParam<DecodeCase> {};

TEST_P(StrictBase64Test, DecodesOnlyTheCanonicalForm) {
  const DecodeCase& c = GetParam();
  const auto result = decode_base64_strict(c.text);
  if (c.error.empty()) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, c.decoded);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

// Bits that padding discards must be zero. In "Zh==" the h is 33, binary 100001, and its low four
// bits are not used, so the trailing 1 is refused; g, 32, passes. In "Zm9=" the 9 is 61, whose low
// two bits are 01; 8, 60, passes.
INSTANTIATE_TEST_SUITE_P(
    Texts, StrictBase64Test,
    testing::Values(
        DecodeCase{"empty", "", "", ""},
        DecodeCase{"no_padding", "Zm9v", "foo", ""},
        DecodeCase{"one_pad", "Zm8=", "fo", ""},
        DecodeCase{"two_pads", "Zg==", "f", ""},
        DecodeCase{"all_symbols", "+/+/", "\xfb\xff\xbf", ""},
        DecodeCase{"binary_zero_bytes", "AAAA", std::string(3, '\0'), ""},
        DecodeCase{"url_safe_symbol", "Zm9-", "", "invalid character '-' at offset 3"},
        DecodeCase{"inner_line_break", "Zm9v\nZm9v", "", "invalid character byte 0x0A at offset 4"},
        DecodeCase{"blank", "Zm 9v", "", "invalid character byte 0x20 at offset 2"},
        DecodeCase{"missing_padding", "Zm8", "", "invalid length 3"},
        DecodeCase{"padding_in_the_middle", "Zg==Zm9v", "", "invalid padding at offset 2"},
        DecodeCase{"three_pads", "Z===", "", "invalid padding at offset 1"},
        DecodeCase{"only_padding", "====", "", "invalid padding at offset 0"},
        DecodeCase{"non_zero_bits_before_two_pads", "Zh==", "", "invalid last symbol 'h' at offset 1"},
        DecodeCase{"non_zero_bits_before_one_pad", "Zm9=", "", "invalid last symbol '9' at offset 2"},
        DecodeCase{"extra_padding_block", "Zm9v====", "", "invalid padding at offset 4"}),
    test::BehaviourName());

TEST(Base64RoundTrip, EncodeThenDecodeGivesTheBytes) {
  // Lengths 0 to 4 cover no, one and two pads. The last string needs its explicit length because
  // it begins with a zero byte.
  for (const std::string& bytes : {std::string(), std::string("a"), std::string("ab"),
                                  std::string("abc"), std::string("\0\xff\x10\x80", 4)}) {
    const auto decoded = decode_base64_strict(encode_base64(bytes));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, bytes);
  }
}

}  // namespace
}  // namespace dv::crypto
