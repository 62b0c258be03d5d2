// The patch server's documents as outside input: the version information and the file list go
// through their strict readers and validation. Whatever passes validate_file_list must be safe to
// use: every file name and every folder other than "/" resolves inside the game folder, the keys
// are unique, and the manifest cache made from the list is valid JSON that reads back the same
// values. An input starting with byte 0 is read as version information, anything else as a list.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "services/patching/file_rules.h"
#include "services/patching/game_folder_access.h"
#include "services/patching/protocol.h"
#include "services/patching/release_manifest.h"

namespace {

const std::filesystem::path kGameFolder = "/nonexistent-dv-fuzz/games/duskvale";

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "file_list_validation: %s\n", what.c_str());
  std::abort();
}

void check_inside(std::string_view raw) {
  const auto resolved = dv::patching::resolve_game_path(kGameFolder, raw);
  if (!resolved) fault("a validated name does not resolve: " + resolved.error());
  const auto inside = resolved->lexically_normal().lexically_relative(kGameFolder);
  if (inside.empty()) fault("a validated name resolves to the game folder itself");
  for (const auto& part : inside) {
    if (part == "..") fault("a validated name resolves outside the game folder");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!text.empty() && text.front() == '\0') {
    text.remove_prefix(1);
    const auto release = dv::patching::parse_release(text);
    if (release && dv::patching::validate_release(*release)) {
      // A valid release addresses its list without any character that needs encoding.
      const std::string url = dv::patching::file_list_url("https://h", *release);
      for (const char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '?' || c == '#' || c == '%') fault("release needs encoding");
      }
    }
    return 0;
  }
  const auto list = dv::patching::parse_file_list(text);
  if (!list) return 0;
  const auto valid = dv::patching::validate_file_list(*list);
  if (!valid) return 0;
  std::set<std::string> keys;
  for (const auto& file : list->files) {
    check_inside(file.name);
    const auto key = dv::patching::normalize_path_key(file.name);
    if (!key || !keys.insert(*key).second) fault("file keys not unique");
    if (key->starts_with(".dkv-") || *key == "v.dkv" || *key == "d.dkv" || *key == "manifest_cache.dkv") {
      fault("a launcher name passed");
    }
  }
  for (const auto& folder : list->directories) {
    if (folder != "/") check_inside(folder);
  }
  const std::string cache = dv::patching::manifest_cache_bytes(dv::patching::Release{"1.0", "d"}, *list);
  const auto parsed = nlohmann::json::parse(cache, nullptr, false);
  if (parsed.is_discarded()) fault("manifest cache is not JSON");
  const auto& files = parsed["manifest"]["files"];
  if (files.size() != list->files.size()) fault("manifest cache lost files");
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i]["name"] != list->files[i].name || files[i]["bytes"] != list->files[i].bytes) {
      fault("manifest cache changed a file");
    }
  }
  return 0;
}
