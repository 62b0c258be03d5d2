#pragma once
// Small text helpers shared by the settings, the file rules and the readers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dv::text {

// Position and cause of the first invalid UTF-8 sequence, or nothing when the bytes are valid.
struct Utf8Error {
  std::size_t offset = 0;
  std::size_t length = 1;  // the maximal subpart: the bytes that begin a sequence but cannot end it
  std::string description;  // "invalid utf-8 sequence of 1 bytes from index 3"
};
[[nodiscard]] std::optional<Utf8Error> find_utf8_error(std::string_view bytes);
[[nodiscard]] inline bool is_valid_utf8(std::string_view bytes) {
  return !find_utf8_error(bytes).has_value();
}

// The bytes with every invalid sequence replaced by U+FFFD, one per maximal subpart (as the
// Unicode Standard recommends and browsers decode); valid text comes back unchanged.
[[nodiscard]] std::string to_valid_utf8(std::string_view bytes);

// Decodes one code point at `pos` of valid UTF-8 and advances `pos`.
[[nodiscard]] char32_t decode_utf8_at(std::string_view s, std::size_t& pos);

// Unicode White_Space property.
[[nodiscard]] bool is_unicode_space(char32_t c);

// Removes Unicode white space at both ends of valid UTF-8 text.
[[nodiscard]] std::string_view trim_unicode(std::string_view s);

// Lower-cases ASCII letters only.
[[nodiscard]] std::string ascii_lower(std::string_view s);
[[nodiscard]] bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace dv::text
