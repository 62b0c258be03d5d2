#pragma once
// The full Unicode lower-case mapping of the root locale, from tables generated at build time out
// of the Unicode Character Database, so every system gives the same answers (Windows' own
// mapping is only the simple one).

#include <string>
#include <string_view>

namespace dv::text {

// Lower-cases UTF-8 text with the full mapping: unconditional multi-character mappings
// (U+0130 becomes "i" and U+0307) and the final sigma rule (a capital sigma that ends a word
// becomes U+03C2). Invalid sequences read as U+FFFD, one per maximal subpart.
[[nodiscard]] std::string to_lower_full(std::string_view text);

// The Unicode version of the tables, "15.0.0".
[[nodiscard]] std::string_view unicode_case_version();

}  // namespace dv::text
