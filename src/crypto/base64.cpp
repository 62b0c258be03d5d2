#include "crypto/base64.h"

#include <cstdio>

#include "crypto/base64_codec.h"

namespace dv::crypto {

namespace {

int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string describe(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x21 && u < 0x7F) return std::string("'") + c + "'";
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", u);
  return std::string("byte ") + hex;
}

}  // namespace

Result<std::string> decode_base64_strict(std::string_view text) {
  // The libraries' decoders are lenient in different ways (blanks skipped, stray bits ignored),
  // so the text is held to the canonical form here first, the same on every system.
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      ++padding;
      continue;
    }
    if (symbol_value(c) < 0) {
      return fail("invalid character " + describe(c) + " at offset " + std::to_string(i));
    }
    if (padding > 0) return fail("invalid padding at offset " + std::to_string(i - padding));
  }
  if (text.size() % 4 != 0) return fail("invalid length " + std::to_string(text.size()));
  if (padding > 2) return fail("invalid padding at offset " + std::to_string(text.size() - padding));
  if (padding > 0) {
    const std::size_t last = text.size() - padding - 1;
    const int value = symbol_value(text[last]);
    const int unused_mask = padding == 2 ? 0x0F : 0x03;
    if ((value & unused_mask) != 0) {
      return fail("invalid last symbol " + describe(text[last]) + " at offset " + std::to_string(last));
    }
  }
  if (text.empty()) return std::string();
  if (text.size() > (1u << 30)) return fail("base64 text too large");
  auto bytes = detail::decode_canonical_base64(text);
  if (!bytes || bytes->size() != text.size() / 4 * 3 - padding) return fail("invalid base64 text");
  return std::move(*bytes);
}

std::string encode_base64(std::string_view bytes) {
  // Only small records are ever encoded; the libraries count in int.
  if (bytes.size() > (1u << 29)) return {};
  return detail::encode_base64_bytes(bytes);
}

}  // namespace dv::crypto
