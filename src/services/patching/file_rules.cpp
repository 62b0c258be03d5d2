#include "services/patching/file_rules.h"

#if !defined(_WIN32)
#include <unicode/locid.h>
#include <unicode/unistr.h>
#endif

#include <array>
#include <unordered_set>

#include "crypto/sha256.h"
#include "lib/text.h"

namespace dv::patching {

namespace {

constexpr std::string_view kReservedRootNames[] = {"manifest_cache.dkv", "v.dkv", "d.dkv"};
constexpr std::string_view kLauncherPrefix = ".dkv-";

// Stems that Windows maps to devices whatever extension follows them.
bool is_device_stem(std::string_view upper) {
  static constexpr std::array<std::string_view, 6> kNames = {"CON", "PRN",    "AUX",
                                                              "NUL", "CONIN$", "CONOUT$"};
  for (const auto name : kNames) {
    if (upper == name) return true;
  }
  if (upper.size() < 4) return false;
  const std::string_view head = upper.substr(0, 3);
  if (head != "COM" && head != "LPT") return false;
  const std::string_view tail = upper.substr(3);
  if (tail.size() == 1 && tail[0] >= '1' && tail[0] <= '9') return true;
  // Superscript one, two and three, which Windows treats as the digits.
  return tail == "\u00B9" || tail == "\u00B2" || tail == "\u00B3";
}

bool component_is_valid(std::string_view component) {
  // 1. A device name as the stem (before the first dot, trailing blanks ignored).
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (is_device_stem(upper)) return false;
  // 2. Empty, "." or "..".
  if (component.empty() || component == "." || component == "..") return false;
  // 3. Windows drops a trailing blank or dot, so two names would meet on disk.
  if (component.back() == ' ' || component.back() == '.') return false;
  // 4. Control characters and the characters Windows reserves. Names come from JSON text and are
  // UTF-8 there; anything else cannot name a Windows file and is refused as well.
  if (!text::is_valid_utf8(component)) return false;
  std::size_t pos = 0;
  while (pos < component.size()) {
    const char32_t c = text::decode_utf8_at(component, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    switch (c) {
      case U':': case U'<': case U'>': case U'"': case U'|': case U'?': case U'*':
        return false;
      default:
        break;
    }
  }
  return true;
}

bool has_launcher_component(std::string_view key) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = key.find('/', start);
    const std::string_view component =
        key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (component.starts_with(kLauncherPrefix)) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

bool is_reserved_key(std::string_view key) {
  if (has_launcher_component(key)) return true;
  for (const auto name : kReservedRootNames) {
    if (key == name) return true;
  }
  return false;
}

std::string_view without_one_leading_slash(std::string_view name) {
  if (name.starts_with('/')) name.remove_prefix(1);
  return name;
}

}  // namespace

Result<std::string> validate_relative_path(std::string_view raw) {
  std::string path(raw);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) return fail(std::string(kEmptyPathText));
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view component = std::string_view(path).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    if (!component_is_valid(component)) return fail(std::string(kUnsupportedPathPrefix) + std::string(raw));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return path;
}

std::string unicode_lower(std::string_view text) {
#if defined(_WIN32)
  // No ICU for mingw: the Windows build lower-cases ASCII letters only until the build-time
  // case tables replace ICU on both systems; other characters keep their case.
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
#else
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  icu::UnicodeString lowered = source;
  lowered.toLower(icu::Locale::getRoot());
  std::string out;
  lowered.toUTF8String(out);
  return out;
#endif
}

Result<std::string> normalize_path_key(std::string_view raw) {
  auto rel = validate_relative_path(raw);
  if (!rel) return rel;
  return unicode_lower(*rel);
}

Result<> validate_file_list(const RemoteFileListPayload& list) {
  // Phase 1: files.
  std::unordered_set<std::string> file_keys;
  file_keys.reserve(list.files.size());
  std::vector<const std::string*> file_order;
  file_order.reserve(list.files.size());
  std::uint64_t total = 0;
  for (const GameFile& file : list.files) {
    auto key = normalize_path_key(file.name);
    if (!key) return fail(key.error());
    const auto invalid_entry = [&] { return fail(std::string(kInvalidEntryPrefix) + file.name); };
    if (is_reserved_key(*key)) return invalid_entry();
    auto [it, inserted] = file_keys.insert(std::move(*key));
    if (!inserted) return invalid_entry();
    file_order.push_back(&*it);
    const bool digests_ok =
        crypto::is_sha256_hex(file.hash_name) && crypto::is_sha256_hex(file.checksum) &&
        (!file.partial_checksum.has_value() || crypto::is_sha256_hex(*file.partial_checksum));
    if (!digests_ok) return invalid_entry();
    if (file.bytes > UINT64_MAX - total) return fail(std::string(kTotalSizeText));
    total += file.bytes;
  }

  // Phase 2: folders.
  std::unordered_set<std::string> folder_keys;
  folder_keys.reserve(list.directories.size());
  std::vector<const std::string*> folder_order;
  for (const std::string& folder : list.directories) {
    if (folder == "/") continue;
    auto key = normalize_path_key(folder);
    if (!key) return fail(key.error());
    if (is_reserved_key(*key)) return fail(std::string(kInvalidFolderText));
    auto [it, inserted] = folder_keys.insert(std::move(*key));
    if (!inserted) return fail(std::string(kInvalidFolderText));
    folder_order.push_back(&*it);
  }

  // Phase 3: clashes. Files first, then folders, each in list order, so the report is stable.
  const auto check_clashes = [&](const std::string& key, bool is_file) -> Result<> {
    if (is_file && folder_keys.contains(key)) return fail(std::string(kFileAndFolderText));
    for (std::size_t slash = key.find('/'); slash != std::string::npos;
         slash = key.find('/', slash + 1)) {
      if (file_keys.contains(key.substr(0, slash))) return fail(std::string(kFileAsFolderText));
    }
    return {};
  };
  for (const std::string* key : file_order) {
    if (auto r = check_clashes(*key, true); !r) return r;
  }
  for (const std::string* key : folder_order) {
    if (auto r = check_clashes(*key, false); !r) return r;
  }

  // Phase 4: the two files the game cannot run without, by their exact names.
  for (const std::string_view required : {std::string_view("game.exe"), std::string_view("DATA.INI")}) {
    bool found = false;
    for (const GameFile& file : list.files) {
      if (without_one_leading_slash(file.name) == required) {
        found = true;
        break;
      }
    }
    if (!found) return fail(std::string(kMissingRequiredPrefix) + std::string(required));
  }
  return {};
}

}  // namespace dv::patching
