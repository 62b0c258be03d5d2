// Cross-check of the two ways a name enters the game folder: validate_relative_path (the rule) and
// resolve_game_path (the join). They must agree on every input, and no accepted name may lead
// outside the game folder: after lexical normalisation the resolved path lies strictly below the
// folder, has no "." or ".." component, and equals the folder joined with the validated path.
// normalize_path_key must accept exactly the same names and keep their component count.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const auto rel = dv::patching::validate_relative_path(raw);
  const auto resolved = dv::patching::resolve_game_path(kGameFolder, raw);
  const auto key = dv::patching::normalize_path_key(raw);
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
