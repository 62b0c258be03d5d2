#pragma once
// SHA-256 (FIPS 180-4) through the system's crypto library, which picks the CPU's SHA extensions:
// OpenSSL's EVP interface on Linux (openssl/), libgcrypt on Windows (windows/).
// Digests are always written as 64 lower-case hexadecimal digits.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace dv::crypto {

namespace detail {
struct Sha256Context;  // the library's running state, defined by the backend
}  // namespace detail

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// Hash of a digest for unordered containers: its first bytes are already evenly spread.
struct Sha256DigestHash {
  std::size_t operator()(const Sha256Digest& d) const noexcept {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof(std::size_t); ++i) h = (h << 8) | d[i];
    return h;
  }
};

// A running SHA-256 computation. Move-only owner of the library's context.
class Sha256 {
 public:
  // A failed set-up of the library context is a value, never an abort.
  [[nodiscard]] static Result<Sha256> create();

  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(std::string_view bytes);
  void update(std::span<const std::uint8_t> bytes);
  // Ends the computation; the object starts over afterwards.
  [[nodiscard]] Sha256Digest finish();
  [[nodiscard]] std::string finish_hex();

 private:
  explicit Sha256(detail::Sha256Context* ctx) : ctx_(ctx) {}
  detail::Sha256Context* ctx_ = nullptr;
};

// Digest of a whole buffer as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);

// Exactly 64 characters from 0-9, a-f, A-F.
[[nodiscard]] bool is_sha256_hex(std::string_view text);

}  // namespace dv::crypto
