/*
 * Checks, repairs, decodes and trims UTF-8 text, and compares or lower-cases ASCII. The validator
 * is the base: the repair calls it again after each bad sequence, while the decoder checks nothing
 * and relies on text that has already passed. Trimming uses that decoder from both ends and
 * returns a view into the caller's bytes.
 */
#include "lib/text.h"

#include <array>

namespace dv::text {

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // A len of 0 marks a byte that cannot begin a sequence: 80 to C1, or F5 to FF. The bounds lo
    // and hi apply to the second byte only.
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // The narrowed bounds shut out overlong forms after E0 and F0, surrogates after ED, and
      // values above U+10FFFF after F4.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t good = len == 0 ? 0 : 1;
    if (len != 0) {
      for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= n) break;
        const unsigned char cc = s[i + k];
        const unsigned char min = k == 1 ? lo : 0x80;
        const unsigned char max = k == 1 ? hi : 0xBF;
        if (cc < min || cc > max) break;
        ++good;
      }
    }
    if (len == 0 || good != len) {
      Utf8Error e;
      e.offset = i;
      e.length = good == 0 ? 1 : good;
      // Incomplete means the text ran out: E2 82 at the end is incomplete, but E2 82 41 is an
      // invalid sequence of 2 bytes, and the 41 is read afresh.
      if (len != 0 && i + good >= n) {
        e.description = "incomplete utf-8 byte sequence from index " + std::to_string(i);
      } else {
        e.description = "invalid utf-8 sequence of " + std::to_string(good == 0 ? 1 : good) +
                        " bytes from index " + std::to_string(i);
      }
      return e;
    }
    i += len;
  }
  return std::nullopt;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (const auto error = find_utf8_error(bytes)) {
    out.append(bytes.substr(0, error->offset));
    out.append("\xEF\xBF\xBD");
    // The offset counts from the start of what remains. The length is at least 1, so each pass
    // shortens the view and the loop ends.
    bytes.remove_prefix(error->offset + error->length);
  }
  out.append(bytes);
  return out;
}

char32_t decode_utf8_at(std::string_view s, std::size_t& pos) {
  // The caller keeps pos below s.size() and on a lead byte.
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  // The mask keeps the lead byte's payload: 1F, 0F or 07 for 2, 3 or 4 bytes. E2 82 AC starts with
  // 2, then becomes 82 and 20AC in hex.
  char32_t cp = c & (0x7Fu >> len);
  for (std::size_t k = 1; k < len && pos + k < s.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3Fu);
  }
  pos += len;
  return cp;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_unicode_space(decode_utf8_at(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Backs over continuation bytes to the lead byte, so the last character is decoded whole; for
    // a trailing E3 80 80 it steps back two bytes and cuts all three.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    if (!is_unicode_space(decode_utf8_at(s, probe))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// Only A to Z are folded; bytes of other letters must match exactly, so "É" and "é" differ.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace dv::text
