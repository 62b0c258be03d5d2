/*
 * The OpenSSL side of the primitives that minisign.cpp uses: a one-shot Ed25519 check and an
 * incremental BLAKE2b-512 hash. OpenSSL objects are held by owners that free them on every return
 * path. A hash object goes through create, any number of updates and one finish.
 */
#include <openssl/err.h>
#include <openssl/evp.h>

#include "crypto/openssl/openssl_error.h"
#include "crypto/signature_primitives.h"

namespace dv::crypto::detail {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyOwner = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtxOwner = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

}  // namespace

Result<bool> ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                            std::span<const std::uint8_t, 64> signature,
                            std::span<const std::uint8_t> message) {
  PkeyOwner pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                             public_key.size()));
  if (!pkey) return fail(openssl_error_text());
  MdCtxOwner ctx(EVP_MD_CTX_new());
  if (!ctx) return fail(openssl_error_text());
  // The digest argument is null because Ed25519 does its own hashing and takes the message in one
  // piece; there is no update form, so the whole message must be in memory.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return fail(openssl_error_text());
  }
  const int rc =
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size());
  ERR_clear_error();  // a refused signature leaves an entry we do not report
  // Only 1 means verified. Both 0 and negative codes become false, while failures in the setup
  // above are reported as errors.
  return rc == 1;
}

struct Blake2b512::State {
  MdCtxOwner ctx;
};

// The special members are defined here, after State, because destroying a unique_ptr needs the
// complete type. A moved-from object has no state, so update and finish must not be called on it.
Blake2b512::Blake2b512(std::unique_ptr<State> state) : state_(std::move(state)) {}
Blake2b512::Blake2b512(Blake2b512&&) noexcept = default;
Blake2b512& Blake2b512::operator=(Blake2b512&&) noexcept = default;
Blake2b512::~Blake2b512() = default;

Result<Blake2b512> Blake2b512::create() {
  MdCtxOwner ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) {
    return fail(openssl_error_text());
  }
  return Blake2b512(std::make_unique<State>(State{std::move(ctx)}));
}

Result<> Blake2b512::update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) != 1) {
    return fail(openssl_error_text());
  }
  return {};
}

// Ends the hash: the context is not initialised again, unlike in Sha256::finish, so neither update
// nor a second finish may follow.
Result<Blake2b512Digest> Blake2b512::finish() {
  Blake2b512Digest digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &size) != 1 || size != digest.size()) {
    return fail(openssl_error_text());
  }
  return digest;
}

}  // namespace dv::crypto::detail
