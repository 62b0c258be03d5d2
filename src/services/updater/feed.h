#pragma once
// The launcher update feed: one JSON document naming the newest launcher version and, per
// platform, where its installer is and the minisign signature of that installer.
//
//   {"version": "1.3.0", "notes": "...",
//    "platforms": {"windows-x86_64": {"url": "https://...", "signature": "<.minisig text>"},
//                  "linux-x86_64": {...}}}

#include <map>
#include <string>
#include <string_view>

#include "build_config.h"
#include "lib/result.h"
#include "services/updater/semver.h"

namespace dv::updater {

// The feed's name for the platform this launcher was built for (the build names it).
inline constexpr std::string_view kThisPlatform = build::kFeedPlatform;

struct FeedInstaller {
  std::string url;
  std::string signature;  // the whole .minisig text
};

struct UpdateFeed {
  std::string version;  // as written in the feed
  SemanticVersion parsed_version;
  std::string notes;
  std::map<std::string, FeedInstaller, std::less<>> platforms;
};

// Members the format does not name are ignored. The messages are complete user-facing texts.
[[nodiscard]] Result<UpdateFeed> parse_update_feed(std::string_view body);

}  // namespace dv::updater
