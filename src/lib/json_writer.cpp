#include "lib/json_writer.h"

#include <cstdio>

namespace dv {

std::string escape_line_breaking_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto escape = [&out](unsigned code) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", code);
    out += buf;
  };
  // In valid UTF-8 these byte patterns only ever start the code points concerned, and JSON's own
  // syntax is ASCII, so they can only occur inside strings, where a \u escape means the same.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        escape(next);
        ++i;
        continue;
      }
    }
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto last = static_cast<unsigned char>(text[i + 2]);
      if (last == 0xA8 || last == 0xA9) {
        escape(0x2000u + (last - 0xA8u) + 0x28u);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string json_line(const Json& value) {
  return escape_line_breaking_characters(
      value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace dv
