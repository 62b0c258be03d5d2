/*
 * Finds the media type of a path by comparing its ending with a table of suffixes, ignoring ASCII
 * case, with a general binary type when none fits.
 */
#include "shell/media_types.h"

#include <array>
#include <cstddef>
#include <utility>

namespace dv::shell {
namespace {

// Only `text` is lowered, so `suffix` must be given in lower case: "A.PNG" matches ".png".
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  if (suffix.size() > text.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view media_type_for(std::string_view path) {
  // Text types carry their charset: the bundle is UTF-8 and must not be guessed otherwise.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  // The leading dot keeps similar endings apart: "app.mjs" does not match ".js". The array's size
  // must equal its rows, as a spare slot would hold an empty suffix, which matches every path.
  for (const auto& [suffix, type] : kTypes) {
    if (ends_with_ignoring_case(path, suffix)) return type;
  }
  return "application/octet-stream";
}

}  // namespace dv::shell
