#include "services/patching/version_record.h"

#include <fstream>
#include <iterator>

#include "lib/text.h"

namespace dv::patching {

std::string read_game_version(const std::filesystem::path& game_folder) {
  // The name is fixed, so it is joined directly.
  std::ifstream in(game_folder / kVersionRecordName, std::ios::binary);
  if (!in) return "0.0";
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !text::is_valid_utf8(bytes)) return "0.0";
  return std::string(text::trim_unicode(bytes));
}

}  // namespace dv::patching
