/*
 * Checks SHA-256 against known digests, in one call and as a stream fed in pieces, then the reuse
 * and move of a stream and the test for digest text.
 */
#include "crypto/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "support/case_name.h"

namespace dv::crypto {
namespace {

struct DigestCase {
  const char* behaviour;
  std::string input;
  const char* digest;
};

class Sha256Test : public testing::TestWithParam<DigestCase> {};

// FIPS 180-4 example messages and one long input.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Sha256Test,
    testing::Values(
        DigestCase{"empty_input", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        DigestCase{"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        DigestCase{"million_a", std::string(1000000, 'a'),
                   "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    test::BehaviourName());

TEST_P(Sha256Test, OneShotAndStreamingAgree) {
  const DigestCase& c = GetParam();
  EXPECT_EQ(sha256_hex(c.input), c.digest);
  // Sizes around the 64-byte block: single bytes, one short of a block, exactly one block, and
  // many blocks at once.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{4096}}) {
    auto sha = Sha256::create();
    ASSERT_TRUE(sha);
    for (std::size_t at = 0; at < c.input.size(); at += piece) {
      // substr shortens the last piece: a million bytes in steps of 4096 end with one of 576.
      // Empty input skips the loop, so finishing without an update is covered too.
      sha->update(std::string_view(c.input).substr(at, piece));
    }
    EXPECT_EQ(sha->finish_hex(), c.digest) << "piece size " << piece;
  }
}

TEST(Sha256Stream, StartsOverAfterFinishAndSurvivesMove) {
  auto sha = Sha256::create();
  ASSERT_TRUE(sha);
  sha->update("ab");
  // The bytes already fed must travel with the move, so "ab" here plus "c" below has to equal
  // "abc".
  Sha256 moved = std::move(*sha);
  moved.update("c");
  EXPECT_EQ(moved.finish_hex(), sha256_hex("abc"));
  // The finish above must have reset the stream, or this digest would not be that of empty input.
  moved.update("");
  EXPECT_EQ(moved.finish_hex(), sha256_hex(""));
}

// Exactly 64 hexadecimal characters are required: 63, 65, a "g" or a trailing blank are refused.
TEST(Sha256Hex, RecognisesDigestsOfEitherCase) {
  EXPECT_TRUE(is_sha256_hex(std::string(64, 'a')));
  EXPECT_TRUE(is_sha256_hex(std::string(64, 'F')));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
  EXPECT_FALSE(is_sha256_hex(std::string(65, 'a')));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a') + "g"));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a') + " "));
}

}  // namespace
}  // namespace dv::crypto
