/*
 * Checks Ed25519 signatures and computes BLAKE2b-512 digests through libsodium. A digest starts
 * with create, takes its input in pieces through update and ends with finish, all on one heap-held
 * state that moves with its owner.
 */
#include <sodium.h>

#include <new>

#include "crypto/signature_primitives.h"

// libsodium's Ed25519 takes the message as one buffer of any size (libgcrypt's EdDSA, the other
// library of the Windows build, refused legacy signatures over files above 64 KiB).

namespace dv::crypto::detail {

Result<bool> ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                            std::span<const std::uint8_t, 64> signature,
                            std::span<const std::uint8_t> message) {
  // A refused signature is an ordinary false; this backend never returns the failure side.
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                             public_key.data()) == 0;
}

struct Blake2b512::State {
  crypto_generichash_blake2b_state blake;
};

Blake2b512::Blake2b512(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because deleting the state needs its full type. A moved-from object holds no
// state, so update and finish must not be called on it.
Blake2b512::Blake2b512(Blake2b512&&) noexcept = default;
Blake2b512& Blake2b512::operator=(Blake2b512&&) noexcept = default;
Blake2b512::~Blake2b512() = default;

Result<Blake2b512> Blake2b512::create() {
  auto state = std::make_unique<State>();
  // No key is given. The digest length is part of BLAKE2b's starting state, so it must equal the
  // size finish asks for.
  if (crypto_generichash_blake2b_init(&state->blake, nullptr, 0, kBlake2b512Size) != 0) {
    return fail("BLAKE2b could not be set up");
  }
  return Blake2b512(std::move(state));
}

Result<> Blake2b512::update(std::span<const std::uint8_t> bytes) {
  if (crypto_generichash_blake2b_update(&state_->blake, bytes.data(), bytes.size()) != 0) {
    return fail("BLAKE2b failed");
  }
  return {};
}

Result<Blake2b512Digest> Blake2b512::finish() {
  Blake2b512Digest digest{};
  if (crypto_generichash_blake2b_final(&state_->blake, digest.data(), digest.size()) != 0) {
    return fail("BLAKE2b failed");
  }
  return digest;
}

}  // namespace dv::crypto::detail
