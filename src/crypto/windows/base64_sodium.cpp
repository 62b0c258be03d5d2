/*
 * Converts between bytes and standard padded Base64 through libsodium. Decoding gives nothing
 * unless libsodium accepts the text and reads it to its end.
 */
#include <sodium.h>

#include <vector>

#include "crypto/base64_codec.h"

namespace dv::crypto::detail {

std::optional<std::string> decode_canonical_base64(std::string_view text) {
  // Four characters hold at most three bytes: 88 characters reserve 66, and the resize below trims
  // them to 64 when two are padding.
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t size = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &size, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::string encode_base64_bytes(std::string_view bytes) {
  std::vector<char> out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  return std::string(out.data());
}

}  // namespace dv::crypto::detail
