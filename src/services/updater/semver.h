#pragma once
// Semantic versions (semver.org 2.0.0): parsing and precedence. The launcher compares its own
// version with the one the update feed offers; build metadata never makes a version newer.

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace dv::updater {

struct SemanticVersion {
  // Kept as digit strings: the grammar allows numbers of any size.
  std::string major;
  std::string minor;
  std::string patch;
  std::vector<std::string> pre_release;  // identifiers between "-" and "+"
  std::vector<std::string> build;        // identifiers after "+", ignored by precedence
};

// Strict: no leading "v", no leading zeros in numbers, no empty identifiers.
[[nodiscard]] Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence: numbers compare as numbers; a pre-release sorts before its release; pre-release
// identifiers compare one by one (numeric ones numerically and below alphanumeric ones); build
// metadata is ignored, so 1.0.0+a and 1.0.0+b are equal.
[[nodiscard]] std::strong_ordering compare_precedence(const SemanticVersion& a,
                                                      const SemanticVersion& b);

}  // namespace dv::updater
