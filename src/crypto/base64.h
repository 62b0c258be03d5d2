#pragma once
// Strict Base64 (RFC 4648 standard alphabet, canonical "=" padding): no white space, no missing
// or extra padding, no bits set after the last encoded byte.

#include <string>
#include <string_view>

#include "lib/result.h"

namespace dv::crypto {

// The decoded bytes, or a short description of the first problem ("invalid character '-' at
// offset 3").
[[nodiscard]] Result<std::string> decode_base64_strict(std::string_view text);

[[nodiscard]] std::string encode_base64(std::string_view bytes);

}  // namespace dv::crypto
