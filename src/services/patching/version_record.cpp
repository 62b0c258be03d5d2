#include "services/patching/version_record.h"

#include "lib/text.h"
#include "platform/files.h"

namespace dv::patching {

std::string read_game_version(const std::filesystem::path& game_folder) {
  // The name is fixed, so it is joined directly.
  const auto bytes = platform::read_file_bytes(game_folder / kVersionRecordName);
  if (!bytes || !text::is_valid_utf8(*bytes)) return "0.0";
  return std::string(text::trim_unicode(*bytes));
}

}  // namespace dv::patching
