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

#include "lib/result.h"
#include "services/updater/semver.h"

namespace dv::updater {

// The feed's name for the platform this launcher was built for.
#if defined(_WIN32) && (defined(_M_X64) || defined(__x86_64__))
inline constexpr std::string_view kThisPlatform = "windows-x86_64";
#elif defined(_WIN32) && (defined(_M_ARM64) || defined(__aarch64__))
inline constexpr std::string_view kThisPlatform = "windows-aarch64";
#elif defined(__linux__) && defined(__x86_64__)
inline constexpr std::string_view kThisPlatform = "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
inline constexpr std::string_view kThisPlatform = "linux-aarch64";
#else
inline constexpr std::string_view kThisPlatform = "unknown";
#endif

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
