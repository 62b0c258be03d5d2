/*
 * Lower-cases text by way of code points: the input is repaired if needed, decoded into a vector,
 * mapped one character at a time through the generated tables and encoded again. The vector lets
 * the sigma rule look both ways from a character, at the original text and not at the output.
 */
#include "lib/unicode_case.h"

#include <vector>

#include "lib/text.h"
#include "unicode_lower_tables.h"

namespace dv::text {
namespace {

namespace t = lower_tables;

const t::Record& record_of(char32_t c) {
  // Values past U+10FFFF share record 0 and never index the stage tables.
  if (c >= 0x110000) return t::kRecords[0];
  const std::uint16_t block = t::kStage1[c >> t::kBlockShift];
  const std::size_t within = c & ((1u << t::kBlockShift) - 1);
  return t::kRecords[t::kStage2[(static_cast<std::size_t>(block) << t::kBlockShift) + within]];
}

// Looking from `at` in one direction, past case-ignorable characters: is there a cased letter?
// A character that is both counts as ignorable, as in the Unicode Standard's definition.
bool cased_letter_beside(const std::vector<char32_t>& text, std::size_t at, bool forward) {
  std::size_t i = at;
  while (forward ? i + 1 < text.size() : i > 0) {
    i = forward ? i + 1 : i - 1;
    const std::uint8_t flags = record_of(text[i]).flags;
    // Tested before the cased flag, so a character with both flags is passed over and does not
    // decide the answer.
    if ((flags & t::kCaseIgnorable) != 0) continue;
    return (flags & t::kCased) != 0;
  }
  return false;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string to_lower_full(std::string_view text) {
  std::string repaired;
  if (!is_valid_utf8(text)) {
    // The decoder needs valid input. The view now points into repaired, which is therefore
    // declared outside this block.
    repaired = to_valid_utf8(text);
    text = repaired;
  }
  std::vector<char32_t> code_points;
  // Each code point takes at least one byte, so the byte count is enough room.
  code_points.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) code_points.push_back(decode_utf8_at(text, pos));

  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < code_points.size(); ++i) {
    const char32_t c = code_points[i];
    // A sigma needs a cased letter before it and none after: the last one in "ΟΔΟΣ" becomes "ς",
    // while a lone "Σ" takes the ordinary mapping to "σ".
    if (c == t::kFinalSigmaFrom && cased_letter_beside(code_points, i, false) &&
        !cased_letter_beside(code_points, i, true)) {
      append_utf8(out, t::kFinalSigmaTo);
      continue;
    }
    const t::Record& r = record_of(c);
    if (r.special != 0) {
      // The special field is one-based, as 0 means none: 1 covers the entries from
      // kSpecialStart[0] up to, not including, kSpecialStart[1].
      for (std::uint16_t k = t::kSpecialStart[r.special - 1]; k < t::kSpecialStart[r.special]; ++k) {
        append_utf8(out, t::kSpecial[k]);
      }
    } else {
      // Signed arithmetic lets a delta lower the code point as well as raise it; "A", 65, becomes
      // 97 with a delta of 32.
      append_utf8(out, static_cast<char32_t>(static_cast<std::int32_t>(c) + r.delta));
    }
  }
  return out;
}

std::string_view unicode_case_version() { return t::kUnicodeVersion; }

}  // namespace dv::text
