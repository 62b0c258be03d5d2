/*
 * Checks minisign key and signature parsing and file verification with freshly generated key
 * pairs. make_signed writes a file and signs it, a test or table row may then alter the file or
 * the signature text, and verify parses the text and checks the file against the fixture's own
 * public key. Success yields the trusted comment; refusals are compared by their exact text, so
 * each row also shows which check stopped it. The key pairs are static and shared by the tests of
 * a suite, while the directory and file counter belong to a single test.
 */
#include "crypto/minisign.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <memory>

#include "support/case_name.h"
#include "support/minisign_keys.h"
#include "support/temp_dir.h"

namespace dv::crypto {
namespace {

// 1 GiB, far above the few bytes signed here, so the legacy size limit plays no part unless a test
// passes its own.
constexpr std::uint64_t kNoLimit = 1ull << 30;

struct Signed {
  std::filesystem::path file;
  std::string signature;
};

// One key pair and one foreign key pair for the whole program: key generation is the slow part.
class MinisignFixture : public testing::Test {
 public:
  // GoogleTest runs this once per suite, and the two parameterised classes derived from this
  // fixture are suites of their own, so each of them makes its own pairs before its first test.
  static void SetUpTestSuite() {
    keys_ = std::make_unique<test::MinisignKeys>();
    other_keys_ = std::make_unique<test::MinisignKeys>();
  }
  static void TearDownTestSuite() {
    keys_.reset();
    other_keys_.reset();
  }

  // The file has to be on disk before signing, because the signer is given its path. The counter
  // gives each call a new name, installer-1, installer-2 and so on, so a second pair made in one
  // test does not overwrite the first. A null by means the fixture's own keys.
  Signed make_signed(std::string_view content, std::string_view comment, bool legacy = false,
                     const test::MinisignKeys* by = nullptr) {
    const auto file = dir_ / ("installer-" + std::to_string(++counter_));
    test::write_file(file, content);
    return {file, (by != nullptr ? *by : *keys_).sign(file, comment, legacy)};
  }

  MinisignPublicKey key() {
    auto k = parse_minisign_public_key(keys_->public_key());
    EXPECT_TRUE(k) << k.error();
    // ASSERT macros need a function returning void, so a bad key is only recorded above. The empty
    // key handed back avoids reading a value that is not there.
    return k.value_or(MinisignPublicKey{});
  }

  // A parse error is passed on as it is, so callers see parsing and verification refusals through
  // the same result.
  Result<std::string> verify(const Signed& s, std::uint64_t legacy_limit = kNoLimit) {
    auto sig = parse_minisign_signature(s.signature);
    if (!sig) return fail(sig.error());
    return verify_minisign_file(key(), *sig, s.file, legacy_limit);
  }

  Signed sign_with_other_key(std::string_view content, std::string_view comment) {
    return make_signed(content, comment, false, other_keys_.get());
  }
  // Static so that the tamper rows can build their expected text from it; it may be called only
  // between SetUpTestSuite and TearDownTestSuite, while the pairs exist.
  static std::string other_key_id() {
    return key_id_text(parse_minisign_public_key(other_keys_->public_key())->key_id);
  }
  static std::string own_key_id() {
    return key_id_text(parse_minisign_public_key(keys_->public_key())->key_id);
  }

  static inline std::unique_ptr<test::MinisignKeys> keys_;
  static inline std::unique_ptr<test::MinisignKeys> other_keys_;
  test::TempDir dir_{"dv-minisign-test"};
  int counter_ = 0;
};

// A final line end adds no empty entry, while empty lines inside the text are kept: "a\n\nb\n"
// gives "a", "" and "b". When the last line has no line end, end becomes the text size and start
// moves past it, which ends the loop.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Ends each line with a line feed, the last included, so splitting and joining a text that ends in
// one gives it back unchanged.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Flips one base64 character in the middle of the given line so the decoded bytes change.
std::string flip_in_line(const std::string& text, std::size_t line) {
  auto lines = lines_of(text);
  auto& l = lines.at(line);
  // The middle is chosen to hit signature bytes only. The signature line holds 2 tag, 8 key id and
  // 64 signature bytes, 74 in all or 100 characters; character 50 starts in byte 37, well past the
  // key id. A flip near the start would be refused for its tag or key instead.
  const auto at = l.size() / 2;
  l[at] = l[at] == 'A' ? 'B' : 'A';
  return join_lines(lines);
}

TEST_F(MinisignFixture, PrehashedSignatureVerifiesAndYieldsTheTrustedComment) {
  const auto s = make_signed("#!/bin/sh\necho installer\n", "version:1.3.0 file:setup.sh");
  const auto r = verify(s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "version:1.3.0 file:setup.sh");
  // The default mode must really be the prehashed one, or this test would merely repeat the legacy
  // test.
  EXPECT_EQ(parse_minisign_signature(s.signature)->algorithm, MinisignAlgorithm::kPrehashed);
}

TEST_F(MinisignFixture, LegacySignatureVerifiesAndYieldsTheTrustedComment) {
  const auto s = make_signed("legacy body", "version:2.0.0", /*legacy=*/true);
  const auto r = verify(s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "version:2.0.0");
  EXPECT_EQ(parse_minisign_signature(s.signature)->algorithm, MinisignAlgorithm::kLegacy);
}

TEST_F(MinisignFixture, EmptyFileVerifies) {
  // Zero bytes are valid signed content and must not be mistaken for a file that could not be
  // read.
  const auto s = make_signed("", "version:1.0.0");
  EXPECT_TRUE(verify(s));
}

// tamper returns the expected error instead of the row storing it, since some texts hold values
// known only at run time, such as key ids and the file name.
struct TamperCase {
  const char* behaviour;
  bool legacy;
  // Changes the signed pair; answers the expected error text.
  std::function<std::string(Signed&, MinisignFixture&)> tamper;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one from MinisignFixture.
class MinisignTamperTest : public MinisignFixture, public testing::WithParamInterface<TamperCase> {};

INSTANTIATE_TEST_SUITE_P(
    Refusals, MinisignTamperTest,
    testing::Values(
        TamperCase{"changed_file_prehashed", false,
                   [](Signed& s, MinisignFixture&) {
                     test::write_file(s.file, "#!/bin/sh\necho evil!\n");
                     return std::string("the file does not match the signature");
                   }},
        TamperCase{"changed_file_legacy", true,
                   [](Signed& s, MinisignFixture&) {
                     test::write_file(s.file, "#!/bin/sh\necho evil!\n");
                     return std::string("the file does not match the signature");
                   }},
        TamperCase{"appended_byte", false,
                   [](Signed& s, MinisignFixture&) {
                     test::write_file(s.file, test::read_file(s.file) + "x");
                     return std::string("the file does not match the signature");
                   }},
        TamperCase{"signature_bytes_changed", false,
                   [](Signed& s, MinisignFixture&) {
                     // Line indices count from zero: 0 is the untrusted comment, 1 the signature
                     // of the file, 2 the trusted comment and 3 the global signature that covers
                     // the trusted comment.
                     s.signature = flip_in_line(s.signature, 1);
                     return std::string("the file does not match the signature");
                   }},
        TamperCase{"trusted_comment_edited", false,
                   [](Signed& s, MinisignFixture&) {
                     auto lines = lines_of(s.signature);
                     // The file and its own signature still match here, so only the global
                     // signature can reveal the edit.
                     lines[2] = "trusted comment: version:9.9.9";
                     s.signature = join_lines(lines);
                     return std::string("its trusted comment is not signed by the update key");
                   }},
        TamperCase{"global_signature_changed", false,
                   [](Signed& s, MinisignFixture&) {
                     s.signature = flip_in_line(s.signature, 3);
                     return std::string("its trusted comment is not signed by the update key");
                   }},
        TamperCase{"signed_by_another_key", false,
                   [](Signed& s, MinisignFixture& f) {
                     // Replaces the whole pair with one that is valid under the other key, so the
                     // key id is the only thing wrong, and the refusal must name both ids.
                     s = f.sign_with_other_key(
                         "#!/bin/sh\necho installer\n", "version:1.3.0");
                     return "it was made with another key (key id " + MinisignFixture::other_key_id() +
                            ", expected " + MinisignFixture::own_key_id() + ")";
                   }},
        TamperCase{"legacy_over_the_memory_limit", true,
                   [](Signed&, MinisignFixture&) {
                     // Nothing is altered; the refusal comes from the limit of 4 bytes that the
                     // test body sets for this row, against a file of 25 bytes.
                     return std::string(
                         "the file is too large for a legacy (Ed) signature; sign it prehashed");
                   }},
        TamperCase{"missing_file", false,
                   [](Signed& s, MinisignFixture&) {
                     std::filesystem::remove(s.file);
                     // The path object still knows its name after the file is removed. The
                     // expected text holds the file name only, not its directory.
                     return "the file could not be read: " + s.file.filename().string();
                   }}),
    test::BehaviourName());

TEST_P(MinisignTamperTest, RefusesWithItsReason) {
  const TamperCase& c = GetParam();
  Signed s = make_signed("#!/bin/sh\necho installer\n", "version:1.3.0", c.legacy);
  const std::string expected = c.tamper(s, *this);
  // Bound to the row by its name: if the row is renamed without this line, the limit stays at
  // kNoLimit and the untouched signature is accepted.
  const std::uint64_t limit = std::string_view(c.behaviour) == "legacy_over_the_memory_limit" ? 4 : kNoLimit;
  const auto r = verify(s, limit);
  ASSERT_FALSE(r) << "accepted: " << *r;
  EXPECT_EQ(r.error(), expected);
}

// A null error means the changed text must still parse and verify.
struct FormatCase {
  const char* behaviour;
  std::function<std::string(const std::string&)> change;
  const char* error;
};

class MinisignFormatTest : public MinisignFixture, public testing::WithParamInterface<FormatCase> {};

INSTANTIATE_TEST_SUITE_P(
    Texts, MinisignFormatTest,
    testing::Values(
        FormatCase{"windows_line_ends_accepted",
                   [](const std::string& text) {
                     std::string out;
                     for (char ch : text) out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
                     return out;
                   },
                   nullptr},
        FormatCase{"missing_final_line_end_accepted",
                   [](const std::string& text) { return text.substr(0, text.size() - 1); }, nullptr},
        FormatCase{"three_lines_refused",
                   [](const std::string& text) {
                     auto l = lines_of(text);
                     // Drops the global signature, leaving three of the four lines.
                     l.pop_back();
                     return join_lines(l);
                   },
                   "the signature is not in the minisign format"},
        FormatCase{"missing_trusted_prefix_refused",
                   [](const std::string& text) {
                     auto l = lines_of(text);
                     // Turns "trusted comment: " into "comment: ", so the prefix check fails
                     // although the four lines are all there.
                     l[2] = l[2].substr(std::string("trusted ").size());
                     return join_lines(l);
                   },
                   "the signature is not in the minisign format"},
        FormatCase{"signature_line_not_base64_refused",
                   [](const std::string& text) {
                     auto l = lines_of(text);
                     l[1][5] = '*';
                     return join_lines(l);
                   },
                   "the signature is not in the minisign format"},
        FormatCase{"signature_line_shortened_refused",
                   [](const std::string& text) {
                     auto l = lines_of(text);
                     // Cutting four characters keeps the base64 well formed but leaves 71 bytes
                     // instead of 74. The format error expected here shows that the length is
                     // judged before the algorithm tag, which the cut has changed too.
                     l[1] = l[1].substr(4);
                     return join_lines(l);
                   },
                   "the signature is not in the minisign format"},
        FormatCase{"unknown_algorithm_refused",
                   [](const std::string& text) {
                     auto l = lines_of(text);
                     // The length stays right, so the tag is what gets refused: R is 17 and U is
                     // 20, which turns the first byte from 0x45, 'E', into 0x51, 'Q'.
                     l[1][0] = 'U';  // "RU..." decodes to another algorithm tag than Ed/ED
                     return join_lines(l);
                   },
                   "the signature uses an unsupported algorithm"},
        FormatCase{"empty_text_refused", [](const std::string&) { return std::string(); },
                   "the signature is not in the minisign format"}),
    test::BehaviourName());

TEST_P(MinisignFormatTest, ParsesOrRefuses) {
  const auto s = make_signed("content", "version:1.3.0");
  const auto r = parse_minisign_signature(GetParam().change(s.signature));
  if (GetParam().error == nullptr) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->trusted_comment, "version:1.3.0");
    // Verifying as well as parsing shows that a carriage return has not slipped into the trusted
    // comment, which would break the global signature.
    EXPECT_TRUE(verify({s.file, GetParam().change(s.signature)}));
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GetParam().error);
  }
}

TEST_F(MinisignFixture, PublicKeyReadsFromTheKeyLineOrTheWholeFile) {
  const auto from_line = parse_minisign_public_key(keys_->public_key());
  const auto from_file = parse_minisign_public_key(keys_->public_key_file_text());
  ASSERT_TRUE(from_line) << from_line.error();
  ASSERT_TRUE(from_file) << from_file.error();
  EXPECT_EQ(from_line->key, from_file->key);
  EXPECT_EQ(from_line->key_id, from_file->key_id);
  // minisign names the key by the same id in the comment of its public key file, written as a
  // hexadecimal number without leading zeros.
  std::string id = key_id_text(from_line->key_id);
  // Strips leading zeros but keeps at least one digit: "00A1" becomes "A1". For all zeros
  // find_first_not_of gives npos, and the minimum with size - 1 leaves a single "0".
  id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
  // The line feed in the search text makes the id match to its end, not just as the beginning of a
  // longer one.
  EXPECT_NE(keys_->public_key_file_text().find("public key " + id + "\n"), std::string::npos)
      << keys_->public_key_file_text();
}

TEST(MinisignPublicKey, RefusesWhatIsNotAnEd25519Key) {
  // "RWQ=" is valid base64 for the right tag "Ed" but has no key id or key after it, so a correct
  // tag alone is not enough.
  for (const char* text : {"", "not a key", "RWQ=",
                           "RWQae8cZ5c0JiZzKtaqiVRxVtGzDfDoh1zJYpTkTAS6JSy8CJ+B8RxO",  // short
                           "one\ntwo\nthree"}) {
    const auto r = parse_minisign_public_key(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), "not a minisign public key") << text;
  }
  // Right length, wrong algorithm tag ("Xd" instead of "Ed").
  const auto r = parse_minisign_public_key("WGQae8cZ5c0JiZzKtaqiVRxVtGzDfDoh1zJYpTkTAS6JSy8CJ+B8RxOR");
  // The 56 characters decode to 42 bytes, 2 for the tag, 8 for the key id and 32 for the key, so
  // the length check passes and the tag gets its own error.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not an Ed25519 minisign public key");
}

}  // namespace
}  // namespace dv::crypto
