#pragma once
// The two primitives minisign verification needs from the system's crypto library: OpenSSL on
// Linux (openssl/), libsodium on Windows (windows/). Key, signature and file handling stay in
// minisign.cpp, the same on every system.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "lib/result.h"

namespace dv::crypto::detail {

inline constexpr std::size_t kBlake2b512Size = 64;
using Blake2b512Digest = std::array<std::uint8_t, kBlake2b512Size>;

// True when `signature` is a valid Ed25519 signature of `message` by `public_key`; a failure
// only when the library itself could not check.
[[nodiscard]] Result<bool> ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                                          std::span<const std::uint8_t, 64> signature,
                                          std::span<const std::uint8_t> message);

// A running BLAKE2b-512 computation (unkeyed).
class Blake2b512 {
 public:
  [[nodiscard]] static Result<Blake2b512> create();
  Blake2b512(Blake2b512&&) noexcept;
  Blake2b512& operator=(Blake2b512&&) noexcept;
  ~Blake2b512();

  [[nodiscard]] Result<> update(std::span<const std::uint8_t> bytes);
  [[nodiscard]] Result<Blake2b512Digest> finish();

  struct State;  // the library's, defined by the backend

 private:
  explicit Blake2b512(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace dv::crypto::detail
