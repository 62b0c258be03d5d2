#include "services/grf_manager.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "crypto/base64.h"
#include "crypto/sha256.h"
#include "lib/json.h"
#include "lib/json_reader.h"
#include "lib/text.h"
#include "platform/files.h"
#include "services/error_text.h"
#include "services/patching/file_rules.h"
#include "services/patching/game_folder_access.h"

namespace dv::grf {

namespace {


using patching::GamePaths;

// A file of the game folder (its name checked and resolved) as UTF-8 text, read through the
// command's folders; `missing` is set (and nothing failed) when it is not there. Only a regular
// file is read, and the read never waits: a pipe put in its place must not hold up the command,
// nor the worker thread that runs it.
Result<std::string> read_text(const GamePaths& paths, std::string_view raw, bool* missing) {
  auto resolved = paths.resolve(raw);
  if (!resolved) return fail(resolved.error());
  const std::filesystem::path& path = *resolved;
  auto bytes = paths.read_regular_file(path);
  if (!bytes) {
    if (missing != nullptr && platform::is_not_found(bytes.error())) {
      *missing = true;
      return std::string();
    }
    if (platform::is_not_regular_file(bytes.error())) {
      return fail(std::string(patching::kNotRegularFilePrefix) + path.filename().string());
    }
    return fail(io_error_text(bytes.error()));
  }
  if (const auto bad = text::find_utf8_error(*bytes)) return fail(bad->description);
  return std::move(*bytes);
}


bool ends_with_grf(std::string_view name) {
  return name.size() >= 4 && text::iequals_ascii(name.substr(name.size() - 4), ".grf");
}

// "+"? digits, fitting 64 bits.
bool read_key(std::string_view key, std::uint64_t& value) {
  // Only one plus is dropped, so "+7" reads as 7, while "+" and "++7" are refused.
  if (key.starts_with('+')) key.remove_prefix(1);
  if (key.empty()) return false;
  value = 0;
  for (const char c : key) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap: after 1844674407370955161 a digit 5
    // still fits and gives the 64-bit maximum, a digit 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// Names of the old settings file that are not archives of the release.
Result<std::string> read_vanilla_data_ini(const GamePaths& paths);

Result<std::vector<std::string>> take_over_old_settings(const GamePaths& paths) {
  bool missing = false;
  auto old_text = read_text(paths, kOldGrfSettingsName, &missing);
  if (!old_text) return fail(old_text.error());
  if (missing) return std::vector<std::string>();

  auto vanilla = read_vanilla_data_ini(paths);
  if (!vanilla) return fail(vanilla.error());
  const std::vector<std::string> vanilla_names = parse_data_ini_grfs(*vanilla);

  auto decoded = crypto::decode_base64_strict(text::trim_unicode(*old_text));
  if (!decoded) return fail(std::string(kOldSettingsUnreadablePrefix) + decoded.error());
  if (const auto bad = text::find_utf8_error(*decoded)) return fail(bad->description);

  std::vector<std::string> names;
  for (std::string& name : parse_data_ini_grfs(*decoded)) {
    const bool in_release = std::any_of(vanilla_names.begin(), vanilla_names.end(),
                                        [&](const std::string& v) { return text::iequals_ascii(v, name); });
    if (!in_release) names.push_back(std::move(name));
  }
  if (auto r = validate_custom_grfs(names); !r) return fail(r.error());
  return names;
}

}  // namespace

// ---- custom GRF list ----------------------------------------------------------------------------

Result<> validate_custom_grfs(const std::vector<std::string>& names) {
  // Checked first, which also keeps the linear search for duplicates below to a handful of names.
  if (names.size() > kMaxCustomGrfs) return fail(std::string(kTooManyGrfsText));
  std::vector<std::string> seen;
  for (const std::string& name : names) {
    auto rel = patching::validate_relative_path(name);
    if (!rel) return fail(rel.error());
    const bool one_component = rel->find('/') == std::string::npos;
    const bool no_separator_or_equals = name.find_first_of("/\\=") == std::string::npos;
    // compose_data_ini trims names but apply_grf_settings looks up the name as stored, so blanks
    // here would let the file checked differ from the one written.
    const bool no_blanks_around = text::trim_unicode(name).size() == name.size();
    // The lowered form serves only the comparison: "My.grf" followed by "MY.GRF" fails, and the
    // caller's spelling is left alone.
    std::string lowered = patching::unicode_lower(name);
    const bool unique = std::find(seen.begin(), seen.end(), lowered) == seen.end();
    if (!one_component || !no_separator_or_equals || !ends_with_grf(name) || !no_blanks_around ||
        !unique) {
      return fail(std::string(kBadGrfNameText));
    }
    seen.push_back(std::move(lowered));
  }
  return {};
}

namespace {

Result<std::vector<std::string>> load_custom_grfs(const GamePaths& paths) {
  bool missing = false;
  auto stored = read_text(paths, kCustomGrfsFileName, &missing);
  if (!stored) return fail(stored.error());
  if (missing) return take_over_old_settings(paths);

  auto doc = json::Document::parse(*stored);
  if (!doc) return fail(doc.error());
  auto object = json::ObjectReader::open(*doc, doc->root());
  if (!object) return fail(object.error());
  auto schema = object->u32("schema");
  if (!schema) return fail(schema.error());
  auto grfs = object->string_array("grfs", true);
  if (!grfs) return fail(grfs.error());
  if (*schema != 1) return fail(std::string(kUnsupportedSchemaText));
  if (auto r = validate_custom_grfs(*grfs); !r) return fail(r.error());
  return std::move(*grfs);
}

}  // namespace

Result<std::vector<std::string>> load_custom_grfs(const std::filesystem::path& game_folder) {
  return load_custom_grfs(GamePaths(game_folder));
}

// One name gives {"schema":1,"grfs":["my.grf"]}. The strict handler throws on a name that is not
// UTF-8 instead of altering it.
std::string custom_grfs_bytes(const std::vector<std::string>& names) {
  Json doc = Json::object();
  doc["schema"] = 1;
  doc["grfs"] = names;
  return doc.dump(-1, ' ', false, Json::error_handler_t::strict);
}

Result<> save_custom_grfs(const std::filesystem::path& game_folder,
                          const std::vector<std::string>& names) {
  if (auto r = validate_custom_grfs(names); !r) return r;
  return GamePaths(game_folder).write_file_atomically(kCustomGrfsFileName, custom_grfs_bytes(names));
}

// ---- DATA.INI ---------------------------------------------------------------------------------

std::vector<std::string> parse_data_ini_grfs(std::string_view text) {
  struct Entry {
    std::uint64_t key;
    std::string name;
  };
  // Every caller hands in text already checked to be UTF-8; anything else has no lines to offer.
  if (!text::is_valid_utf8(text)) return {};
  std::vector<Entry> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // Taken before `end` is clamped, so a last line without LF moves `start` to the end of the
    // text and stops the loop.
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = next;
    line = text::trim_unicode(line);  // a CR before the LF goes with the blanks
    if (line.empty() || line.front() == ';' || line.front() == '[') continue;
    // The first "=" splits the line; later ones belong to the name.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::uint64_t key = 0;
    if (!read_key(text::trim_unicode(line.substr(0, eq)), key)) continue;
    const std::string_view name = text::trim_unicode(line.substr(eq + 1));
    if (name.empty()) continue;
    entries.push_back(Entry{key, std::string(name)});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (Entry& e : entries) names.push_back(std::move(e.name));
  return names;
}

// Vanilla a.grf, b.grf with custom my.grf gives 0=a.grf, 1=my.grf, 2=b.grf. Without vanilla names
// the custom ones start at 0.
std::string compose_data_ini(const std::vector<std::string>& vanilla,
                             const std::vector<std::string>& custom) {
  std::string out = "[Data]\r\n";
  std::size_t n = 0;
  const auto add = [&](std::string_view name) {
    out += std::to_string(n++);
    out += '=';
    out += name;
    out += "\r\n";
  };
  if (!vanilla.empty()) add(vanilla.front());
  for (const std::string& name : custom) {
    const std::string_view t = text::trim_unicode(name);
    // A blank name uses up no number, so the numbering has no gaps.
    if (!t.empty()) add(t);
  }
  for (std::size_t i = 1; i < vanilla.size(); ++i) add(vanilla[i]);
  return out;
}

// ---- vanilla configuration record -----------------------------------------------------------------

Result<VanillaConfig> make_vanilla_config(std::string release, std::string content) {
  if (const auto bad = text::find_utf8_error(content)) return fail(bad->description);
  VanillaConfig config;
  // The digest must be taken before `content` is moved into the record.
  config.checksum = crypto::sha256_hex(content);
  config.release = std::move(release);
  config.content = std::move(content);
  return config;
}

std::string vanilla_config_bytes(const VanillaConfig& config) {
  Json doc = Json::object();
  doc["release"] = config.release;
  doc["checksum"] = config.checksum;
  doc["content"] = config.content;
  // Bytes that are not UTF-8 would be replaced here, and the content read back would no longer
  // match its checksum; make_vanilla_config refuses such content beforehand.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Checks only that the three members can be read; read_vanilla_data_ini compares the checksum.
Result<VanillaConfig> parse_vanilla_config(std::string_view json_text) {
  auto doc = json::Document::parse(json_text);
  if (!doc) return fail(doc.error());
  auto object = json::ObjectReader::open(*doc, doc->root());
  if (!object) return fail(object.error());
  VanillaConfig config;
  auto release = object->string("release");
  if (!release) return fail(release.error());
  auto checksum = object->string("checksum");
  if (!checksum) return fail(checksum.error());
  auto content = object->string("content");
  if (!content) return fail(content.error());
  config.release = std::move(*release);
  config.checksum = std::move(*checksum);
  config.content = std::move(*content);
  return config;
}

Result<> write_vanilla_config(const std::filesystem::path& game_folder, const VanillaConfig& config) {
  return write_vanilla_config(GamePaths(game_folder), config);
}

Result<> write_vanilla_config(const patching::GamePaths& paths, const VanillaConfig& config) {
  return paths.write_file_atomically(kVanillaConfigName, vanilla_config_bytes(config));
}

Result<std::string> read_vanilla_data_ini(const std::filesystem::path& game_folder) {
  return read_vanilla_data_ini(GamePaths(game_folder));
}

namespace {

Result<std::string> read_vanilla_data_ini(const GamePaths& paths) {
  auto stored = read_text(paths, kVanillaConfigName, nullptr);  // a missing record is an I/O failure here
  if (!stored) return fail(stored.error());
  auto config = parse_vanilla_config(*stored);
  if (!config) return fail(config.error());
  // Character for character: a digest written in upper case does not match.
  if (config->release.empty() || config->checksum != crypto::sha256_hex(config->content)) {
    return fail(std::string(kInvalidVanillaText));
  }
  return std::move(config->content);
}

}  // namespace

Result<> apply_grf_settings(const std::filesystem::path& game_folder, bool no_client_open) {
  // One look at the game folder's names and folders for the whole command.
  const GamePaths paths(game_folder);
  auto vanilla_text = read_vanilla_data_ini(paths);
  if (!vanilla_text) return fail(vanilla_text.error());
  const std::vector<std::string> vanilla = parse_data_ini_grfs(*vanilla_text);
  auto custom = load_custom_grfs(paths);
  if (!custom) return fail(custom.error());
  for (const std::string& name : *custom) {
    for (const std::string& v : vanilla) {
      if (text::iequals_ascii(name, v)) return fail(std::string(kGrfAlreadyIncludedText));
    }
  }
  for (const std::string& name : *custom) {
    auto path = paths.resolve(name);
    if (!path) return fail(path.error());
    const auto entry = paths.open(*path, true);
    const auto info = entry ? platform::handle_info(*entry) : std::unexpected(entry.error());
    if (!info || info->kind != platform::EntryKind::kRegularFile) {
      return fail(std::string(kCustomGrfMissingPrefix) + name);
    }
  }
  const std::string composed = compose_data_ini(vanilla, *custom);
  auto ini = paths.resolve(kDataIniName);
  if (!ini) return fail(ini.error());
  // Anything but a regular file with the composed content (a pipe, say) is replaced.
  if (const auto current = paths.read_regular_file(*ini); current && *current == composed) {
    return {};
  }
  if (!no_client_open) return fail(std::string(kCloseClientsText));
  return paths.write_file_atomically(kDataIniName, composed);
}

}  // namespace dv::grf
