/*
 * Reads minisign keys and signatures from text and checks a file against them. The parsers split
 * the text into lines, decode the base64 ones and copy fixed byte ranges into the key and
 * signature structs. verify_minisign_file then compares key ids, checks the signature over the
 * file or its digest, and last checks the global signature that covers the trusted comment. Every
 * step answers with a Result, and the comment is returned only after all of them have passed.
 */
#include "crypto/minisign.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "crypto/base64.h"
#include "crypto/signature_primitives.h"

namespace dv::crypto {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Takes off the '\r' of a CRLF ending and trailing blanks; the '\n' is already gone after
// split_lines. Not for the trusted comment, whose trailing blanks are signed.
std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

// The lines are views into `text`, which must outlive them. "a\n" first splits into "a" and an
// empty piece, which is then dropped, so a final newline does not change the line count the
// parsers test. Empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Trailing blank lines carry nothing.
  while (!lines.empty() && strip_line_end(lines.back()).empty()) lines.pop_back();
  return lines;
}

// Standard base64 with canonical padding; nothing when the text is not exactly that.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // The strict decoder's description of the problem is dropped; callers answer with their own
  // message about the format.
  auto bytes = decode_base64_strict(text);
  if (!bytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// Copies exactly N bytes, N being the target's size. Nothing is checked here: the caller must
// already know that `source` holds at least offset + N bytes.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& target, const std::vector<std::uint8_t>& source,
               std::size_t offset) {
  std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(offset), N, target.begin());
}

// Keeps two outcomes apart: a failure means the check could not be carried out, while a signature
// that does not match is a success with `valid` set to false. On failure `valid` keeps its old
// value, so callers must look at the Result first.
Result<> ed25519_verify(const MinisignPublicKey& key,
                        const std::array<std::uint8_t, kEd25519SignatureSize>& signature,
                        const std::uint8_t* message, std::size_t size, bool& valid) {
  auto result = detail::ed25519_verify(key.key, signature, std::span(message, size));
  if (!result) return fail(result.error());
  valid = *result;
  return {};
}

// Hashes in 64 KiB pieces, so memory use does not grow with the file and no size limit is needed,
// unlike read_whole_file.
Result<detail::Blake2b512Digest> blake2b512_of_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("the file could not be read: " + file.filename().string());
  auto hash = detail::Blake2b512::create();
  if (!hash) return fail(hash.error());
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and sets the stream's fail state, yet its bytes still
    // count. A file of 150000 bytes gives 65536, 65536 and 18928, and then the loop ends.
    const auto got = in.gcount();
    if (got > 0) {
      auto r = hash->update(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                      static_cast<std::size_t>(got)));
      if (!r) return fail(r.error());
    }
  }
  // Reaching the end also sets eof and fail, so only bad() tells a real read error from a normal
  // finish.
  if (in.bad()) return fail("the file could not be read: " + file.filename().string());
  return hash->finish();
}

Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& file,
                                                  std::uint64_t limit) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return fail("the file could not be read: " + ec.message());
  // Tested before the buffer is allocated, so an oversized file costs no memory. A file of exactly
  // `limit` bytes is still accepted.
  if (size > limit) return fail("the file is too large for a legacy (Ed) signature; sign it prehashed");
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  // A file that shrank after its size was taken gives a short read, which sets the fail state and
  // is refused here.
  if (!in || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    return fail("the file could not be read: " + file.filename().string());
  }
  return bytes;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  auto lines = split_lines(text);
  // A whole minisign.pub file: the comment line comes first and says nothing we trust.
  if (lines.size() == 2 && lines.front().starts_with(kUntrustedPrefix)) lines.erase(lines.begin());
  if (lines.size() != 1) return fail("not a minisign public key");
  auto line = strip_line_end(lines.front());
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  const auto bytes = decode_base64(line);
  // The layout is 2 algorithm bytes, 8 of key id and 32 of key, 42 in all. This exact size is what
  // makes the unchecked copies below valid.
  if (!bytes || bytes->size() != 2 + kMinisignKeyIdSize + kEd25519KeySize) {
    return fail("not a minisign public key");
  }
  // Keys carry "Ed" whichever form the signature takes; "ED" occurs only in signatures.
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail("not an Ed25519 minisign public key");
  MinisignPublicKey key;
  copy_into(key.key_id, *bytes, 2);
  copy_into(key.key, *bytes, 2 + kMinisignKeyIdSize);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 4) return fail("the signature is not in the minisign format");
  if (!lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return fail("the signature is not in the minisign format");
  }
  const auto sig = decode_base64(strip_line_end(lines[1]));
  if (!sig || sig->size() != 2 + kMinisignKeyIdSize + kEd25519SignatureSize) {
    return fail("the signature is not in the minisign format");
  }
  MinisignSignature out;
  // Only the case of the second letter separates the two forms, and it decides later whether the
  // file or its digest is verified.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.algorithm = MinisignAlgorithm::kLegacy;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.algorithm = MinisignAlgorithm::kPrehashed;
  } else {
    return fail("the signature uses an unsupported algorithm");
  }
  copy_into(out.key_id, *sig, 2);
  copy_into(out.signature, *sig, 2 + kMinisignKeyIdSize);

  // Only a carriage return is taken off: the trusted comment is signed byte for byte.
  auto comment = lines[2].substr(kTrustedPrefix.size());
  if (!comment.empty() && comment.back() == '\r') comment.remove_suffix(1);
  out.trusted_comment = std::string(comment);

  const auto global = decode_base64(strip_line_end(lines[3]));
  if (!global || global->size() != kEd25519SignatureSize) {
    return fail("the signature is not in the minisign format");
  }
  copy_into(out.global_signature, *global, 0);
  return out;
}

// Walks the bytes from last to first because the id is stored little-endian: 01 02 03 04 05 06 07
// 08 prints as 0807060504030201.
std::string key_id_text(const MinisignKeyId& id) {
  std::string out;
  char digits[3];
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(*it));
    out += digits;
  }
  return out;
}

Result<std::string> verify_minisign_file(const MinisignPublicKey& key,
                                         const MinisignSignature& signature,
                                         const std::filesystem::path& file,
                                         std::uint64_t legacy_limit) {
  // Comparing ids proves nothing by itself; it gives a clear message for the wrong key before the
  // file is read. The proof lies in the two verifications below.
  if (signature.key_id != key.key_id) {
    return fail("it was made with another key (key id " + key_id_text(signature.key_id) +
                ", expected " + key_id_text(key.key_id) + ")");
  }

  bool valid = false;
  if (signature.algorithm == MinisignAlgorithm::kPrehashed) {
    auto digest = blake2b512_of_file(file);
    if (!digest) return fail(digest.error());
    if (auto r = ed25519_verify(key, signature.signature, digest->data(), digest->size(), valid); !r) {
      return fail(r.error());
    }
  } else {
    auto bytes = read_whole_file(file, legacy_limit);
    if (!bytes) return fail(bytes.error());
    if (auto r = ed25519_verify(key, signature.signature, bytes->data(), bytes->size(), valid); !r) {
      return fail(r.error());
    }
  }
  if (!valid) return fail("the file does not match the signature");

  // The signed message is the 64 signature bytes followed by the comment, so a comment "abc" makes
  // 67 bytes. Including the signature ties the comment to this one file: it cannot be carried over
  // from another signature.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (auto r = ed25519_verify(key, signature.global_signature, global_message.data(),
                              global_message.size(), valid);
      !r) {
    return fail(r.error());
  }
  if (!valid) return fail("its trusted comment is not signed by the update key");
  return signature.trusted_comment;
}

}  // namespace dv::crypto
