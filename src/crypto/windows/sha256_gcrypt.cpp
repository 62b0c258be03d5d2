#include <gcrypt.h>

#include <cstring>
#include <utility>

#include "crypto/sha256.h"

// libgcrypt picks the CPU's SHA instructions at run time; Windows' own BCrypt hashes at about a
// fifth of that speed under Wine.

namespace dv::crypto {

namespace detail {
struct Sha256Context {
  gcry_md_hd_t md = nullptr;
};
}  // namespace detail

namespace {

// libgcrypt must be told once, before its first use, that the program is done setting it up.
bool library_ready() {
  static const bool ready = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

void free_context(detail::Sha256Context* ctx) {
  if (ctx == nullptr) return;
  gcry_md_close(ctx->md);
  delete ctx;
}

}  // namespace

Result<Sha256> Sha256::create() {
  if (!library_ready()) return fail("libgcrypt could not be initialised");
  gcry_md_hd_t md = nullptr;
  if (const gcry_error_t rc = gcry_md_open(&md, GCRY_MD_SHA256, 0); rc != 0) {
    return fail(std::string("libgcrypt: ") + gcry_strerror(rc));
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

void Sha256::update(std::string_view bytes) { gcry_md_write(ctx_->md, bytes.data(), bytes.size()); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  gcry_md_write(ctx_->md, bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  gcry_md_final(ctx_->md);
  std::memcpy(digest.data(), gcry_md_read(ctx_->md, GCRY_MD_SHA256), digest.size());
  gcry_md_reset(ctx_->md);
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256Digest digest{};
  // Only when the library is unusable does the all-zero digest stay, and it matches no content.
  if (library_ready()) gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), bytes.data(), bytes.size());
  return to_hex(digest);
}

}  // namespace dv::crypto
