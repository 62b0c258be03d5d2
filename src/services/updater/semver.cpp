/*
 * Parses version texts and puts them in order of precedence. Parsing cuts the text from the back,
 * build metadata first, then the pre-release, until three plain numbers must remain. The
 * comparison relies on what parsing enforced: numbers without leading zeros can be ordered as
 * text, without converting them and so without overflow.
 */
#include "services/updater/semver.h"

#include <algorithm>

namespace dv::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// The test for empty is needed because all_of holds for an empty range.
bool is_numeric(std::string_view s) { return !s.empty() && std::ranges::all_of(s, is_digit); }

bool is_number_without_leading_zero(std::string_view s) {
  return is_numeric(s) && (s.size() == 1 || s.front() != '0');
}

// Empty parts are kept so that callers can refuse them: "1..2" gives "1", "" and "2", and an empty
// text gives one empty part.
std::vector<std::string> split_dots(std::string_view s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    parts.emplace_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                                     : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Both are digit strings without leading zeros.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  // More digits means a larger number, so "10" beats "9", which plain text order would reverse.
  if (a.size() != b.size()) return a.size() <=> b.size();
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const bool a_num = is_numeric(a);
  const bool b_num = is_numeric(b);
  if (a_num && b_num) return compare_numbers(a, b);
  if (a_num) return std::strong_ordering::less;
  if (b_num) return std::strong_ordering::greater;
  const int c = a.compare(b);  // ASCII order
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  const auto quoted = "\"" + std::string(text) + "\" is not a semantic version";
  std::string_view rest = text;
  SemanticVersion v;

  // Build metadata goes first because it may contain a dash: in "1.0.0+a-b" the dash starts no
  // pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = split_dots(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    for (const auto& id : v.build) {
      if (id.empty() || !std::ranges::all_of(id, is_identifier_char)) return fail(quoted);
    }
  }
  // Only the first dash separates; "1.0.0-x-y.1" has the identifiers "x-y" and "1".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = split_dots(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    for (const auto& id : v.pre_release) {
      if (id.empty() || !std::ranges::all_of(id, is_identifier_char)) return fail(quoted);
      // This applies to pre-release identifiers only: "1.0.0-01" is refused, "1.0.0+01" is
      // accepted.
      if (is_numeric(id) && !is_number_without_leading_zero(id)) return fail(quoted);
    }
  }
  const auto core = split_dots(rest);
  if (core.size() != 3) return fail(quoted);
  for (const auto& n : core) {
    if (!is_number_without_leading_zero(n)) return fail(quoted);
  }
  v.major = core[0];
  v.minor = core[1];
  v.patch = core[2];
  return v;
}

std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = compare_numbers(a.major, b.major); c != 0) return c;
  if (auto c = compare_numbers(a.minor, b.minor); c != 0) return c;
  if (auto c = compare_numbers(a.patch, b.patch); c != 0) return c;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // A release outranks any of its pre-releases.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  const auto n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifiers(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // All shared identifiers are equal here, so the longer list wins: "1.0.0-alpha" sorts before
  // "1.0.0-alpha.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace dv::updater
