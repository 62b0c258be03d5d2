#include "services/patching/version_record.h"

#include "lib/text.h"
#include "platform/files.h"
#include "services/patching/game_folder_access.h"

namespace dv::patching {

std::string read_game_version(const std::filesystem::path& game_folder) {
  // The name is fixed, so it is only matched against the spelling on disk (as every game path
  // is), with no link check; the read itself follows no link. The page asks at every "ready": a
  // read that waited (a pipe in the record's place) would hold a worker thread for good.
  const auto path = GamePaths(game_folder).match(kVersionRecordName);
  if (!path) return "0.0";
  const auto bytes = platform::read_regular_file(*path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return "0.0";
  return std::string(text::trim_unicode(*bytes));
}

}  // namespace dv::patching
