/*
 * Turns a feed entry into a running installer and clears up what earlier attempts left in the
 * cache folder. UpdaterBuilder collects the settings, and build() refuses incomplete ones before
 * an Updater exists; the Updater's methods are const, so its key, feed address and rules stay
 * fixed afterwards. check() yields an Update only for a newer version, and the caller hands it to
 * download_and_install(), which verifies the file on disk before starting it.
 * remove_earlier_downloads() needs no check first and finds its folders by the name prefix that
 * downloads are created with. Failures come back as message texts in Result.
 */
#include "services/updater/updater.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "lib/text.h"
#include "lib/utf8_path.h"
#include "platform/detached_process.h"
#include "platform/files.h"
#include "platform/private_files.h"

namespace dv::updater {
namespace {

constexpr std::string_view kVersionWord = "version:";
constexpr std::string_view kFallbackInstallerName = "launcher-setup";
// Used both to create download folders and to recognise old ones. After a change here, folders
// with the former prefix would no longer be cleaned up.
constexpr std::string_view kDownloadPrefix = "update-";

bool is_https(std::string_view url) {
  return url.size() >= 8 && text::iequals_ascii(url.substr(0, 8), "https://");
}

// The last path segment of the address when it is a plain file name, so the installer keeps its
// name (and on Windows its extension); anything unusual gets a fixed name instead.
std::string installer_file_name(std::string_view url) {
  auto end = url.find_first_of("?#");
  if (end == std::string_view::npos) end = url.size();
  const auto path = url.substr(0, end);
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  // The name is joined to the download folder, so it must not lead out of it: separators are not
  // in the allowed set, and refusing a leading dot rules out "..". An address ending in "/" has an
  // empty name and gets the fixed one.
  const bool plain = !name.empty() && name.size() <= 128 && name.front() != '.' &&
                     std::ranges::all_of(name, [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
                     });
  return plain ? std::string(name) : std::string(kFallbackInstallerName);
}

// Removes the download folder on every path except a started installer.
class DownloadFolder {
 public:
  explicit DownloadFolder(std::filesystem::path path) : path_(std::move(path)) {}
  // A copy would delete the same folder a second time, possibly while the other object still uses
  // it.
  DownloadFolder(const DownloadFolder&) = delete;
  DownloadFolder& operator=(const DownloadFolder&) = delete;
  ~DownloadFolder() {
    if (!keep_) {
      // The error_code form keeps a failed removal from throwing out of the destructor; the folder
      // is then simply left behind.
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

}  // namespace

// Splits the comment at blanks and collects what follows each "version:". With "file:setup
// version:1.3.0" and an offer of 1.3.0 the list is {"1.3.0"} and the check passes. No such word,
// or two of them, even identical, is refused.
Result<> check_signed_version(std::string_view trusted_comment, std::string_view offered_version) {
  std::vector<std::string_view> named;
  std::size_t pos = 0;
  while (pos < trusted_comment.size()) {
    const auto start = trusted_comment.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    auto end = trusted_comment.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = trusted_comment.size();
    const auto word = trusted_comment.substr(start, end - start);
    if (word.starts_with(kVersionWord)) named.push_back(word.substr(kVersionWord.size()));
    pos = end;
  }
  const std::string offered(offered_version);
  if (named.size() != 1) {
    return fail("The launcher installer's signature does not name the offered version " + offered +
                " (its trusted comment must contain version:" + offered + ").");
  }
  // Compared as text, not by precedence: "1.3.0+a" and "1.3.0" rank equal as versions but do not
  // match here.
  if (named.front() != offered_version) {
    return fail("The launcher installer is signed as version " + std::string(named.front()) +
                ", but the update feed offers version " + offered + ".");
  }
  return {};
}

std::vector<std::string> installer_arguments(std::string_view platform,
                                             const std::filesystem::path& folder,
                                             std::uint32_t launcher_pid) {
  // Any platform name that does not start with "windows-" gets the makeself form below.
  const std::string pid = std::to_string(launcher_pid);
  if (platform.starts_with("windows-")) {
    // NSIS takes the folder as written; give it Windows separators only.
    std::string windows_folder = folder.string();
    std::ranges::replace(windows_folder, '/', '\\');
    return {"/S", "/UPDATE", "/PID=" + pid, "/D=" + windows_folder};
  }
  // The first "--" ends makeself's own options; what follows is passed on to the packaged setup
  // script.
  return {"--quiet", "--", "--update", "--dir", folder.string(), "--wait-pid", pid};
}

Result<std::optional<Update>> Updater::check() const {
  auto body = fetch_document(rules_, endpoint_, kFeedLimit);
  if (!body) return fail("The launcher update feed could not be read: " + body.error());
  auto feed = parse_update_feed(*body);
  if (!feed) return fail(feed.error());
  // An equal or older version is a success without an update. It is decided before the platform
  // lookup, so a feed lacking this platform is an error only when it offers something newer.
  if (compare_precedence(feed->parsed_version, current_version_) != std::strong_ordering::greater) {
    return std::optional<Update>{};
  }
  const auto entry = feed->platforms.find(platform_);
  if (entry == feed->platforms.end()) {
    return fail("The launcher update feed offers version " + feed->version +
                " but no installer for this platform (" + platform_ + ").");
  }
  return std::optional<Update>(
      Update{feed->version, feed->notes, entry->second.url, entry->second.signature});
}

Result<> Updater::download_and_install(const Update& update, const ChunkCallback& on_chunk,
                                       const std::function<void()>& on_download_finished) const {
  constexpr std::string_view kRefused = "The launcher installer's signature was refused: ";
  // The signature is read before anything is downloaded: a feed whose signature is unreadable or
  // made by another key cannot be good, whatever the file.
  auto signature = crypto::parse_minisign_signature(update.signature);
  if (!signature) return fail(std::string(kRefused) + signature.error() + ".");
  // The key id only tells which key the signature claims, which allows a clear message early. The
  // proof is the verification of the downloaded file further down.
  if (signature->key_id != key_.key_id) {
    return fail(std::string(kRefused) + "it was made with another key (key id " +
                crypto::key_id_text(signature->key_id) + ", expected " +
                crypto::key_id_text(key_.key_id) + ").");
  }

  auto folder_path = platform::make_private_folder(folder_name_, kDownloadPrefix);
  if (!folder_path) return fail(folder_path.error());
  // From here on, every return before keep() deletes the folder with whatever was downloaded.
  DownloadFolder folder(*folder_path);
  const auto installer = folder.path() / installer_file_name(update.download_url);

  if (auto r = fetch_to_file(rules_, update.download_url, installer, kInstallerLimit, on_chunk); !r) {
    return fail("The launcher installer could not be downloaded: " + r.error());
  }
  // Reports the end of the transfer only; the signature has not been checked against the file yet,
  // so an error may still follow.
  if (on_download_finished) on_download_finished();

  // The trusted comment is taken from the result of a successful verification, so the version
  // check below relies on signed text and must stay after it.
  auto comment = crypto::verify_minisign_file(key_, *signature, installer, kLegacySignatureLimit);
  if (!comment) return fail(std::string(kRefused) + comment.error() + ".");
  if (auto r = check_signed_version(*comment, update.version); !r) return fail(r.error());

  // Done only after both checks, so a refused download is never made executable by this code.
  if (auto r = platform::make_owner_executable(installer); !r) {
    return fail("The launcher installer could not be prepared: " + r.error().message());
  }
  if (auto r = platform::start_detached(installer,
                                        installer_arguments(platform_, install_folder_, launcher_pid_));
      !r) {
    return fail("The launcher installer could not be started: " + r.error());
  }
  // Must come before the end-process step: if that step returns, the destructor of the folder
  // object runs and would otherwise delete the installer just started.
  folder.keep();  // the installer runs from there
  end_process_();
  return {};
}

std::size_t Updater::remove_earlier_downloads(std::chrono::seconds idle) const {
  auto base = platform::private_folder_base(folder_name_);
  if (!base) return 0;
  auto entries = platform::list_folder(*base);
  if (!entries) return 0;
  // Taken from the file clock, because last_write_time() returns its time points and the two are
  // subtracted below.
  const auto now = std::filesystem::file_time_type::clock::now();
  std::size_t removed = 0;
  for (const auto& entry : *entries) {
    if (entry.kind != platform::EntryKind::kDirectory || !entry.name.starts_with(kDownloadPrefix)) {
      continue;
    }
    const auto folder = *base / utf8_path(entry.name);
    std::error_code ec;
    const auto changed = std::filesystem::last_write_time(folder, ec);
    // With the default of 10 minutes, a folder changed 599 seconds ago stays and one changed 600
    // seconds ago is handled. A time stamp in the future gives a negative age and also stays, as
    // does a folder whose time cannot be read.
    if (ec || now - changed < idle) continue;
    auto inside = platform::list_folder(folder);
    if (!inside) continue;
    bool only_files = true;
    // One entry that cannot go does not stop the loop; the other regular files are still deleted,
    // and only the folder remains.
    for (const auto& file : *inside) {
      if (file.kind != platform::EntryKind::kRegularFile ||
          !platform::remove_file(folder / utf8_path(file.name))) {
        only_files = false;  // a running installer, or something this launcher never put there
      }
    }
    // Not remove_all: plain remove() takes a directory only when it is empty, so a file added
    // since the listing keeps the folder in place and uncounted.
    if (only_files && std::filesystem::remove(folder, ec)) ++removed;
  }
  return removed;
}

UpdaterBuilder::UpdaterBuilder(std::string current_version)
    : current_version_(std::move(current_version)) {}

UpdaterBuilder& UpdaterBuilder::public_key(std::string key) {
  key_ = std::move(key);
  return *this;
}

// Returns a Result instead of the builder, so it cannot be chained like the setters. A refused
// list leaves the earlier address, if any, unchanged.
Result<> UpdaterBuilder::endpoints(const std::vector<std::string>& urls) {
  if (urls.size() != 1) return fail("The launcher updater takes exactly one update feed address.");
  if (!is_https(urls.front())) return fail("The launcher update feed address must use HTTPS.");
  endpoints_ = urls;
  return {};
}

UpdaterBuilder& UpdaterBuilder::client_hook(ClientHook hook) {
  hook_ = std::move(hook);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::platform(std::string name) {
  platform_ = std::move(name);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::end_process(EndProcess step) {
  end_process_ = std::move(step);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::installation(std::filesystem::path folder, std::uint32_t launcher_pid) {
  install_folder_ = std::move(folder);
  launcher_pid_ = launcher_pid;
  return *this;
}

UpdaterBuilder& UpdaterBuilder::cache_folder_name(std::string name) {
  folder_name_ = std::move(name);
  return *this;
}

// Copies from the builder without changing it, so it can be called again. The first unusable
// setting decides the message.
Result<Updater> UpdaterBuilder::build() const {
  // A key of nothing but white space counts as absent and gets this message instead of a parse
  // error.
  if (text::trim_unicode(key_).empty()) {
    return fail("The launcher updater has no public key to verify installers with.");
  }
  auto key = crypto::parse_minisign_public_key(key_);
  if (!key) return fail("The launcher update public key of this build is invalid: " + key.error() + ".");
  if (endpoints_.empty()) return fail("The launcher updater has no update feed address.");
  auto current = parse_semantic_version(current_version_);
  if (!current) return fail("This launcher's own version is invalid: " + current.error() + ".");
  // Checked before the feed is read: an installer that does not know where the launcher is
  // would install a second copy elsewhere.
  if (install_folder_.empty() || !install_folder_.is_absolute()) {
    return fail("The launcher's own folder could not be determined, so it cannot be updated.");
  }

  Updater u;
  u.key_ = *key;
  u.endpoint_ = endpoints_.front();
  u.current_version_ = std::move(*current);
  u.platform_ = platform_;
  // The hook receives the default rules by reference and edits them in place. It runs once per
  // build, and later requests use what it left.
  if (hook_) hook_(u.rules_);
  // Without a step of its own the updater ends the launcher itself, at once.
  u.end_process_ = end_process_ ? end_process_ : [] { std::_Exit(0); };
  u.folder_name_ = folder_name_;
  u.install_folder_ = install_folder_;
  u.launcher_pid_ = launcher_pid_;
  return u;
}

}  // namespace dv::updater
