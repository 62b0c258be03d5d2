#include <openssl/err.h>
#include <openssl/evp.h>

#include <utility>

#include "crypto/openssl/openssl_error.h"
#include "crypto/sha256.h"

namespace dv::crypto {

namespace detail {
struct Sha256Context {
  EVP_MD_CTX* md = nullptr;
};
}  // namespace detail

namespace {
void free_context(detail::Sha256Context* ctx) {
  if (ctx == nullptr) return;
  EVP_MD_CTX_free(ctx->md);
  delete ctx;
}
}  // namespace

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

Result<Sha256> Sha256::create() {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return fail(openssl_error_text());
  if (EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(md);
    return fail(openssl_error_text());
  }
  return Sha256(new detail::Sha256Context{md});
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    free_context(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

Sha256::~Sha256() { free_context(ctx_); }

void Sha256::update(std::string_view bytes) {
  // EVP_DigestUpdate cannot fail for SHA-256 once the context is initialised.
  EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_->md, digest.data(), &length);
  EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr);
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // The one-shot form needs no context of ours; it fails only when the library is unusable,
  // and then the all-zero digest it leaves matches no real content.
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return to_hex(digest);
}

}  // namespace dv::crypto
