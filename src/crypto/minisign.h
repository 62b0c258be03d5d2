#pragma once
// minisign signatures (Ed25519), checked with the system's crypto library (signature_primitives.h).
// Both forms minisign writes are accepted:
// "Ed", a signature over the raw file, and "ED", a signature over the file's BLAKE2b-512 digest.
// A signature is good only when the key id matches, the file signature verifies, and the global
// signature over (signature || trusted comment) verifies: only then is the trusted comment
// something the key holder said.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace dv::crypto {

inline constexpr std::size_t kMinisignKeyIdSize = 8;
inline constexpr std::size_t kEd25519KeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using MinisignKeyId = std::array<std::uint8_t, kMinisignKeyIdSize>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, kEd25519KeySize> key{};
};

enum class MinisignAlgorithm {
  kLegacy,     // "Ed": Ed25519 over the file itself
  kPrehashed,  // "ED": Ed25519 over BLAKE2b-512 of the file
};

struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::kPrehashed;
  MinisignKeyId key_id{};
  std::array<std::uint8_t, kEd25519SignatureSize> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, kEd25519SignatureSize> global_signature{};
};

// The base64 key line of a minisign.pub file, or the whole file (its comment line is ignored).
[[nodiscard]] Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// The text of a .minisig file: untrusted comment, signature, trusted comment, global signature.
[[nodiscard]] Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// The key id as minisign prints it: 16 upper-case hex digits of the little-endian number.
[[nodiscard]] std::string key_id_text(const MinisignKeyId& id);

// Checks the key id, the file signature and the global signature; answers the trusted comment.
// Legacy signatures need the whole file in memory, so they are refused above `legacy_limit`.
[[nodiscard]] Result<std::string> verify_minisign_file(const MinisignPublicKey& key,
                                                       const MinisignSignature& signature,
                                                       const std::filesystem::path& file,
                                                       std::uint64_t legacy_limit);

}  // namespace dv::crypto
