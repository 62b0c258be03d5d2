/*
 * Base64 coding through OpenSSL's one-shot block functions. Their lengths are int, so the casts
 * here rely on the size limits that base64.cpp applies before calling.
 */
#include <openssl/evp.h>

#include <vector>

#include "crypto/base64_codec.h"

namespace dv::crypto::detail {

std::optional<std::string> decode_canonical_base64(std::string_view text) {
  std::vector<unsigned char> out(text.size() / 4 * 3 + 1);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The block decoder counts padding as zero bytes.
  std::size_t size = static_cast<std::size_t>(n);
  // "QQ==" decodes to n = 3 with two padding signs, leaving the single byte 'A'.
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && size > 0; ++it) --size;
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

std::string encode_base64_bytes(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the terminating NUL that
  // EVP_EncodeBlock writes but does not count in n.
  std::vector<unsigned char> out((bytes.size() + 2) / 3 * 4 + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

}  // namespace dv::crypto::detail
