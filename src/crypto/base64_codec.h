#pragma once
// Base64 coding by the system's crypto library (openssl/, windows/); base64.cpp checks the text.

#include <optional>
#include <string>
#include <string_view>

namespace dv::crypto::detail {

// The bytes of a non-empty text already checked to be canonical standard Base64 with padding;
// nothing when the library refuses it.
[[nodiscard]] std::optional<std::string> decode_canonical_base64(std::string_view text);

// Standard alphabet with padding.
[[nodiscard]] std::string encode_base64_bytes(std::string_view bytes);

}  // namespace dv::crypto::detail
