// Cross-check of the two ways a name enters the game folder: validate_relative_path (the rule) and
// resolve_game_path (the join). They must agree on every input, and no accepted name may lead
// outside the game folder: after lexical normalisation the resolved path lies strictly below the
// folder, has no "." or ".." component, and equals the folder joined with the validated path.
// normalize_path_key must accept exactly the same names and keep their component count. One
// difference is sound: a name the rule accepts but the system cannot hold (the joined path or one
// component longer than the system's limits) is refused by the join with the system's error,
// since nothing can be read or written under it.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "services/error_text.h"
#include "services/patching/file_rules.h"
#include "services/patching/game_folder_access.h"

namespace {

// Never created: the link check then looks only at folders that surely hold no link.
const std::filesystem::path kGameFolder = "/nonexistent-dv-fuzz/games/duskvale";

[[noreturn]] void fault(const std::string& what, std::string_view input) {
  std::fprintf(stderr, "relative_path_resolve: %s (input of %zu bytes)\n", what.c_str(), input.size());
  std::abort();
}

std::size_t components(std::string_view path) {
  std::size_t n = 1;
  for (const char c : path) n += c == '/' ? 1 : 0;
  return n;
}

// The system refuses a path of PATH_MAX bytes or more, or with a component over NAME_MAX bytes.
bool beyond_system_limits(const std::filesystem::path& path) {
  if (path.native().size() >= PATH_MAX) return true;
  for (const auto& part : path) {
    if (part.native().size() > NAME_MAX) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const auto rel = dv::patching::validate_relative_path(raw);
  const auto resolved = dv::patching::resolve_game_path(kGameFolder, raw);
  const auto key = dv::patching::normalize_path_key(raw);
  if (rel && !resolved && beyond_system_limits(kGameFolder / *rel)) {
    const std::string too_long =
        dv::io_error_text(std::make_error_code(std::errc::filename_too_long));
    if (resolved.error() != too_long) fault("an overlong name refused with another text", raw);
    return 0;
  }
  if (rel.has_value() != resolved.has_value()) fault("rule and join disagree", raw);
  if (rel.has_value() != key.has_value()) fault("rule and key disagree", raw);
  if (!rel) {
    if (rel.error() != resolved.error() || rel.error() != key.error()) fault("messages differ", raw);
    return 0;
  }
  if (rel->empty() || rel->find('\\') != std::string::npos || rel->front() == '/' ||
      rel->find("//") != std::string::npos || rel->back() == '/') {
    fault("relative path not in its plain form", raw);
  }
  if (*resolved != kGameFolder / *rel) fault("join is not folder / relative path", raw);
  const std::filesystem::path normal = resolved->lexically_normal();
  const std::filesystem::path inside = normal.lexically_relative(kGameFolder);
  if (inside.empty() || inside.is_absolute()) fault("resolved path outside the game folder", raw);
  for (const auto& part : inside) {
    if (part == ".." || part == "." || part.empty()) fault("resolved path leaves the game folder", raw);
  }
  if (normal != *resolved) fault("resolved path changes under normalisation", raw);
  if (components(*key) != components(*rel)) fault("key changes the components", raw);
  return 0;
}
