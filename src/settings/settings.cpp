#include "settings/settings.h"

#include "build_config.h"
#include "lib/text.h"
#include "platform/paths.h"

namespace dv::settings {

std::filesystem::path game_folder() {
  std::filesystem::path base = ".";
  if (auto exe = platform::executable_path(); exe && exe->has_parent_path()) {
    base = exe->parent_path();
  }
  return base / "games" / "duskvale";
}

std::string clean_address(std::string_view raw) {
  std::string_view v = text::trim_unicode(raw);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  // A value made only of blanks and slashes ("/ /") means nothing is configured.
  std::size_t pos = 0;
  bool only_blanks_and_slashes = true;
  // Traced for "/ /": the loop above leaves "/ ", this scan meets a slash and a blank, and the
  // result is empty. "host/x//" becomes "host/x".
  while (pos < v.size() && only_blanks_and_slashes) {
    const char32_t c = text::decode_utf8_at(v, pos);
    only_blanks_and_slashes = c == U'/' || text::is_unicode_space(c);
  }
  return only_blanks_and_slashes ? std::string() : std::string(v);
}

namespace {

// A value that is not valid UTF-8 counts as absent.
std::optional<std::string> unicode_env(std::string_view name) {
  auto v = platform::environment_value(name);
  if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace

std::string patching_url() {
  // A variable that is set but blank gives an empty address; it does not bring the default back.
  const auto v = unicode_env("PATCHING_URL");
  return clean_address(v ? *v : std::string(build::kDefaultPatchingUrl));
}

std::vector<std::string> patching_mirrors() {
  const auto v = unicode_env("PATCHING_MIRRORS");
  const std::string text = v ? *v : std::string(build::kDefaultMirrors);
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = text.find_first_not_of(" \t\r\n", pos);
    if (start == std::string::npos) break;
    std::size_t end = text.find_first_of(" \t\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (auto one = clean_address(std::string_view(text).substr(start, end - start)); !one.empty()) {
      out.push_back(std::move(one));
    }
    pos = end;
  }
  return out;
}

std::string launcher_update_feed_url() {
  const auto v = unicode_env("LAUNCHER_UPDATE_URL");
  return v ? clean_address(*v) : std::string();
}

}  // namespace dv::settings
