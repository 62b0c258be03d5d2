#pragma once
// The launcher's own updater: reads one HTTPS feed, compares the offered version with the running
// one, downloads the installer for this platform into an owner-only folder, verifies its minisign
// signature against the key the launcher was built with, starts it and ends the launcher.
//
// Used in the order the builder suggests: set the key, the one endpoint and the client hook,
// build, check, then download_and_install the update the check found.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crypto/minisign.h"
#include "lib/result.h"
#include "services/updater/feed.h"
#include "services/updater/http_rules.h"
#include "services/updater/semver.h"
#include "services/updater/update_http.h"

namespace dv::updater {

inline constexpr std::size_t kFeedLimit = 1 << 20;                   // 1 MiB of JSON
inline constexpr std::uint64_t kInstallerLimit = 1ull << 30;         // 1 GiB
inline constexpr std::uint64_t kLegacySignatureLimit = 256ull << 20;  // whole file in memory

// Ends the launcher once the installer runs. Injected so a test can watch it happen.
using EndProcess = std::function<void()>;

// The update a feed offers.
struct Update {
  std::string version;
  std::string notes;
  std::string download_url;
  std::string signature;  // the .minisig text
};

// The trusted comment of the installer's signature must name the offered version: exactly one
// "version:<v>" among its blank-separated words, with <v> equal to the feed's version. This binds
// the signature to the version, so a feed cannot serve an older signed installer as a newer one.
[[nodiscard]] Result<> check_signed_version(std::string_view trusted_comment,
                                            std::string_view offered_version);

// How the installer is started in its update mode, per platform of the feed: silent, into the
// running launcher's folder, after the launcher with process id `launcher_pid` has ended, and
// starting the new launcher when done.
//   linux-*:   the makeself installer: --quiet -- --update --dir <folder> --wait-pid <pid>
//   windows-*: the NSIS installer: /S /UPDATE /PID=<pid> /D=<folder> (/D= last, as NSIS requires)
[[nodiscard]] std::vector<std::string> installer_arguments(std::string_view platform,
                                                           const std::filesystem::path& folder,
                                                           std::uint32_t launcher_pid);

// How long a download folder must have been left alone before it counts as an earlier update's.
inline constexpr std::chrono::seconds kEarlierDownloadIdle{std::chrono::minutes(10)};

class Updater {
 public:
  // Nothing when the feed offers nothing newer than the running version.
  [[nodiscard]] Result<std::optional<Update>> check() const;

  // Downloads, verifies and starts the installer, then calls the end-process step. Returns only
  // when that step returns (in tests). Nothing is started unless the signature holds, and the
  // download is deleted when it does not.
  [[nodiscard]] Result<> download_and_install(const Update& update, const ChunkCallback& on_chunk,
                                              const std::function<void()>& on_download_finished) const;

  // Removes the downloads of earlier updates: every "update-" folder in the cache folder that has
  // not changed for `idle` (a younger one may be another launcher's download in progress, or the
  // installer that has just started this launcher). Only the files inside and the folder itself
  // go; a folder holding anything else, or a link, stays. Best effort: the number removed.
  std::size_t remove_earlier_downloads(std::chrono::seconds idle = kEarlierDownloadIdle) const;

  // The rules the hook left, for the requests and for tests.
  [[nodiscard]] const HttpClientRules& client_rules() const { return rules_; }

 private:
  friend class UpdaterBuilder;
  Updater() = default;

  crypto::MinisignPublicKey key_;
  std::string endpoint_;
  SemanticVersion current_version_;
  std::string platform_;
  HttpClientRules rules_;
  EndProcess end_process_;
  std::string folder_name_;
  std::filesystem::path install_folder_;
  std::uint32_t launcher_pid_ = 0;
};

class UpdaterBuilder {
 public:
  // `current_version` is the running launcher's semantic version.
  explicit UpdaterBuilder(std::string current_version);

  UpdaterBuilder& public_key(std::string key);
  // Exactly one address is used; it must be an https address.
  [[nodiscard]] Result<> endpoints(const std::vector<std::string>& urls);
  UpdaterBuilder& client_hook(ClientHook hook);
  UpdaterBuilder& platform(std::string name);
  UpdaterBuilder& end_process(EndProcess step);
  // Name of the folder below the user's cache folder that holds downloads.
  UpdaterBuilder& cache_folder_name(std::string name);
  // The folder the running launcher is installed in, and its process id: the installer replaces
  // the launcher there once that process has ended.
  UpdaterBuilder& installation(std::filesystem::path folder, std::uint32_t launcher_pid);

  [[nodiscard]] Result<Updater> build() const;

 private:
  std::string current_version_;
  std::string key_;
  std::vector<std::string> endpoints_;
  ClientHook hook_;
  std::string platform_{kThisPlatform};
  EndProcess end_process_;
  std::string folder_name_ = "duskvale-launcher";
  std::filesystem::path install_folder_;
  std::uint32_t launcher_pid_ = 0;
};

}  // namespace dv::updater
