#pragma once
// The game's data configuration: the player's custom GRF list (".dkv-custom-grfs.json", taken
// over from the old "d.dkv" until the first save), the record of the release's own DATA.INI
// (".dkv-vanilla.json") and the DATA.INI composed from both at every game start.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace dv::patching {
class GamePaths;
}  // namespace dv::patching

namespace dv::grf {

inline constexpr std::size_t kMaxCustomGrfs = 3;
inline constexpr std::string_view kCustomGrfsFileName = ".dkv-custom-grfs.json";
inline constexpr std::string_view kOldGrfSettingsName = "d.dkv";
inline constexpr std::string_view kVanillaConfigName = ".dkv-vanilla.json";
inline constexpr std::string_view kDataIniName = "DATA.INI";

inline constexpr std::string_view kTooManyGrfsText = "You can add up to 3 custom GRF files.";
inline constexpr std::string_view kBadGrfNameText =
    "Enter each .grf filename once, without a folder path.";
inline constexpr std::string_view kUnsupportedSchemaText =
    "This GRF settings format is not supported.";
inline constexpr std::string_view kOldSettingsUnreadablePrefix =
    "Could not read the old GRF settings: ";
inline constexpr std::string_view kInvalidVanillaText =
    "The saved default GRF settings are invalid. Use Repair files in Settings.";
inline constexpr std::string_view kGrfAlreadyIncludedText =
    "One of these GRF files is already included in the game. Remove it from the custom list.";
inline constexpr std::string_view kCustomGrfMissingPrefix =
    "Custom GRF file not found in the game folder: ";
inline constexpr std::string_view kCloseClientsText =
    "Close all game clients before applying the new GRF settings.";

// ---- custom GRF list ----------------------------------------------------------------------------

// At most three names, each a plain ".grf" file name of the game folder root, no surrounding
// blanks, no "=", and no two equal ignoring case (full Unicode lower-casing).
[[nodiscard]] Result<> validate_custom_grfs(const std::vector<std::string>& names);

// The stored list, or the list taken over from "d.dkv" while none is stored, or an empty list.
[[nodiscard]] Result<std::vector<std::string>> load_custom_grfs(
    const std::filesystem::path& game_folder);

// The stored form: compact JSON, `schema` 1 first, then `grfs`.
[[nodiscard]] std::string custom_grfs_bytes(const std::vector<std::string>& names);

// Validates and replaces the stored list (the caller holds the task lock).
[[nodiscard]] Result<> save_custom_grfs(const std::filesystem::path& game_folder,
                                        const std::vector<std::string>& names);

// ---- DATA.INI ---------------------------------------------------------------------------------

// Archive names of numbered lines ("key = name", key an optional "+" and decimal digits fitting
// 64 bits), ordered by key with a stable sort. Sections and comments are not tracked.
[[nodiscard]] std::vector<std::string> parse_data_ini_grfs(std::string_view text);

// "[Data]", then the first vanilla name, the custom names, the other vanilla names, numbered from
// 0, every line ending in CR LF.
[[nodiscard]] std::string compose_data_ini(const std::vector<std::string>& vanilla,
                                           const std::vector<std::string>& custom);

// ---- vanilla configuration record -----------------------------------------------------------------

struct VanillaConfig {
  std::string release;   // release identifier: version "/" manifest digest
  std::string checksum;  // lower-case SHA-256 of content's bytes
  std::string content;   // the release's own DATA.INI text

  friend bool operator==(const VanillaConfig&, const VanillaConfig&) = default;
};

// Fails with the UTF-8 decoder's description when content is not UTF-8 text.
[[nodiscard]] Result<VanillaConfig> make_vanilla_config(std::string release, std::string content);
// Compact JSON, members in the order release, checksum, content.
[[nodiscard]] std::string vanilla_config_bytes(const VanillaConfig& config);
[[nodiscard]] Result<VanillaConfig> parse_vanilla_config(std::string_view json);
// Replaces ".dkv-vanilla.json" through a stage file (the patch run calls this).
[[nodiscard]] Result<> write_vanilla_config(const std::filesystem::path& game_folder,
                                            const VanillaConfig& config);
// The same through a patch run's folders.
[[nodiscard]] Result<> write_vanilla_config(const patching::GamePaths& paths,
                                            const VanillaConfig& config);

// The content of a valid record.
[[nodiscard]] Result<std::string> read_vanilla_data_ini(const std::filesystem::path& game_folder);

// Makes DATA.INI hold the composed text before a game start; writes only when it differs, and
// only while no game client is open.
[[nodiscard]] Result<> apply_grf_settings(const std::filesystem::path& game_folder,
                                          bool no_client_open);

}  // namespace dv::grf
