#include <gtest/gtest.h>

#include <thread>

#include "lib/task_pool.h"
#include "platform/private_files.h"
#include "services/app/app.h"
#include "services/auto_updater.h"
#include "services/patching/server_url.h"
#include "services/updater/updater.h"
#include "shell/headless/headless_shell.h"
#include "support/case_name.h"
#include "support/minisign_keys.h"
#include "support/nginx_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace dv::updater {
namespace {

// An absolute folder in each system's own form.
#ifdef _WIN32
constexpr const char* kInstallFolder = "C:\\Programs\\Duskvale";
#else
// The Windows form is not absolute on other systems, nor this one on Windows, and build() refuses
// a folder that is not absolute.
constexpr const char* kInstallFolder = "/opt/Duskvale";
#endif

// One trusted comment set against one offered version. The error is compared as a whole text, so
// both version numbers inside it are checked as well.
struct SignedVersionCase {
  const char* behaviour;
  const char* comment;
  const char* offered;
  const char* error;  // nullptr: accepted
};

class SignedVersionTest : public testing::TestWithParam<SignedVersionCase> {};

// The version word has to stand alone between spaces or tabs and match the offer character by
// character: 1.3 does not pass for 1.3.0, nor +a for +b. A single differing version gets a message
// naming both versions. With no version word, or with two, the signature counts as naming none,
// even when the first of the two matches.
INSTANTIATE_TEST_SUITE_P(
    TrustedComments, SignedVersionTest,
    testing::Values(
        SignedVersionCase{"only_the_version", "version:1.3.0", "1.3.0", nullptr},
        SignedVersionCase{"version_among_other_words", "timestamp:1797225681\tversion:1.3.0 file:setup.exe",
                          "1.3.0", nullptr},
        SignedVersionCase{"pre_release_with_build", "version:1.3.0-rc.1+7", "1.3.0-rc.1+7", nullptr},
        SignedVersionCase{"older_signed_version", "version:1.2.0 file:setup.exe", "1.3.0",
                          "The launcher installer is signed as version 1.2.0, but the update feed offers version 1.3.0."},
        SignedVersionCase{"prefix_of_the_offered_version", "version:1.3", "1.3.0",
                          "The launcher installer is signed as version 1.3, but the update feed offers version 1.3.0."},
        SignedVersionCase{"build_metadata_differs", "version:1.3.0+a", "1.3.0+b",
                          "The launcher installer is signed as version 1.3.0+a, but the update feed offers version 1.3.0+b."},
        SignedVersionCase{"no_version_word", "timestamp:1797225681\tfile:setup.exe", "1.3.0",
                          "The launcher installer's signature does not name the offered version 1.3.0 (its trusted comment must contain version:1.3.0)."},
        SignedVersionCase{"version_inside_another_word", "myversion:1.3.0", "1.3.0",
                          "The launcher installer's signature does not name the offered version 1.3.0 (its trusted comment must contain version:1.3.0)."},
        SignedVersionCase{"two_version_words", "version:1.3.0 version:1.2.0", "1.3.0",
                          "The launcher installer's signature does not name the offered version 1.3.0 (its trusted comment must contain version:1.3.0)."},
        SignedVersionCase{"empty_comment", "", "1.3.0",
                          "The launcher installer's signature does not name the offered version 1.3.0 (its trusted comment must contain version:1.3.0)."}),
    test::BehaviourName());

// The outcome is asserted before error() is read, because a successful result has no error to
// compare.
TEST_P(SignedVersionTest, BindsTheSignatureToTheOfferedVersion) {
  const auto r = check_signed_version(GetParam().comment, GetParam().offered);
  if (GetParam().error == nullptr) {
    EXPECT_TRUE(r) << r.error();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GetParam().error);
  }
}

// Keys are made once for a suite rather than for each test. The pointer is static because the
// suite hooks are static, so tests should only read from it; the derived failure suite runs the
// same hooks and gets a fresh pair.
class UpdaterBuilderTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { keys_ = std::make_unique<test::MinisignKeys>(); }
  static void TearDownTestSuite() { keys_.reset(); }
  static inline std::unique_ptr<test::MinisignKeys> keys_;
};

// An empty endpoints list means endpoints() is not called at all. endpoint_error is nullptr where
// that call succeeds or is left out; build_error is set in every row, since none of these
// configurations may build.
struct BuildCase {
  const char* behaviour;
  const char* key;  // "" key; "*" the test key
  std::vector<std::string> endpoints;
  const char* version;
  const char* endpoint_error;
  const char* build_error;
};

// WithParamInterface adds the parameter alone. TestWithParam would bring in testing::Test a second
// time beside the one from UpdaterBuilderTest.
class UpdaterBuildFailureTest : public UpdaterBuilderTest,
                                public testing::WithParamInterface<BuildCase> {};

// A key of spaces counts as no key, while "abc" counts as a malformed one. Two addresses, or one
// without HTTPS, are refused at once and not kept, so build() then reports that there is no
// address. No row sets an install folder, so each expects its key, feed or version message without
// one.
INSTANTIATE_TEST_SUITE_P(
    Configurations, UpdaterBuildFailureTest,
    testing::Values(
        BuildCase{"blank_key", "  ", {"https://u.example/feed.json"}, "1.2.7", nullptr,
                  "The launcher updater has no public key to verify installers with."},
        BuildCase{"key_not_minisign", "abc", {"https://u.example/feed.json"}, "1.2.7", nullptr,
                  "The launcher update public key of this build is invalid: not a minisign public key."},
        BuildCase{"no_endpoint_set", "*", {}, "1.2.7", nullptr,
                  "The launcher updater has no update feed address."},
        BuildCase{"two_endpoints", "*", {"https://a.example/f", "https://b.example/f"}, "1.2.7",
                  "The launcher updater takes exactly one update feed address.",
                  "The launcher updater has no update feed address."},
        BuildCase{"http_endpoint", "*", {"http://u.example/feed.json"}, "1.2.7",
                  "The launcher update feed address must use HTTPS.",
                  "The launcher updater has no update feed address."},
        BuildCase{"own_version_not_semantic", "*", {"https://u.example/feed.json"}, "1.2", nullptr,
                  "This launcher's own version is invalid: \"1.2\" is not a semantic version."}),
    test::BehaviourName());

TEST_P(UpdaterBuildFailureTest, RefusesWithItsMessage) {
  const BuildCase& c = GetParam();
  UpdaterBuilder b(c.version);
  b.public_key(std::string(c.key) == "*" ? keys_->public_key() : c.key);
  if (!c.endpoints.empty()) {
    const auto r = b.endpoints(c.endpoints);
    if (c.endpoint_error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.endpoint_error);
    } else {
      ASSERT_TRUE(r) << r.error();
    }
  }
  // The test goes on to build() even after endpoints() has refused, to show that a refused address
  // leaves the builder without one.
  const auto u = b.build();
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), c.build_error);
}

TEST_F(UpdaterBuilderTest, TheLaunchersHookMakesEveryClientHttpsOnlyWith120Seconds) {
  UpdaterBuilder plain("1.2.7");
  plain.public_key(keys_->public_key());
  ASSERT_TRUE(plain.endpoints({"https://u.example/feed.json"}));
  plain.installation(kInstallFolder, 1);
  // This builder differs from the next only in lacking the hook. Its unset total_limit proves that
  // the 120 seconds found below come from the hook and are not a default.
  const auto without_hook = plain.build();
  ASSERT_TRUE(without_hook) << without_hook.error();
  EXPECT_FALSE(without_hook->client_rules().total_limit.has_value());

  UpdaterBuilder hooked("1.2.7");
  hooked.public_key(keys_->public_key());
  ASSERT_TRUE(hooked.endpoints({"https://u.example/feed.json"}));
  hooked.installation(kInstallFolder, 1);
  hooked.client_hook([](HttpClientRules& r) {
    r.https_only = false;  // the launcher's rules below must win over whatever came before
    apply_launcher_client_rules(r);
  });
  const auto u = hooked.build();
  ASSERT_TRUE(u) << u.error();
  EXPECT_TRUE(u->client_rules().https_only);
  ASSERT_TRUE(u->client_rules().total_limit.has_value());
  EXPECT_EQ(*u->client_rules().total_limit, std::chrono::seconds(120));
}

TEST_F(UpdaterBuilderTest, AcceptsTheWholePublicKeyFileToo) {
  UpdaterBuilder b("1.2.7");
  b.public_key(keys_->public_key_file_text());
  // The scheme is in capitals on purpose: the HTTPS check must not depend on letter case.
  ASSERT_TRUE(b.endpoints({"HTTPS://u.example/feed.json"}));
  b.installation(kInstallFolder, 1);
  EXPECT_TRUE(b.build());
}

// Without the launcher's own folder the installer would not know what to replace.
TEST_F(UpdaterBuilderTest, RefusesWithoutAnAbsoluteInstallFolder) {
  // An empty folder and a relative one are refused with the same message. Key, version and feed
  // are valid here, so the folder is the one thing left to refuse.
  for (const char* folder : {"", "Duskvale"}) {
    UpdaterBuilder b("1.2.7");
    b.public_key(keys_->public_key());
    ASSERT_TRUE(b.endpoints({"https://u.example/feed.json"}));
    b.installation(folder, 1);
    const auto u = b.build();
    ASSERT_FALSE(u) << folder;
    EXPECT_EQ(u.error(), "The launcher's own folder could not be determined, so it cannot be updated.");
  }
}

// Every update left its downloaded installer behind for good (a few MB each); the next launcher
// that checks for updates removes them, and nothing else of the cache folder.
TEST_F(UpdaterBuilderTest, EarlierDownloadsAreRemovedAndNothingElse) {
  test::TempDir cache("dv-update-cache");
  // The cache folder on Linux; Windows keeps it in Local AppData, so the test's own name there.
  const test::ScopedEnv xdg("XDG_CACHE_HOME", cache.path().string());
  const std::string name = "dv-test-downloads-" + cache.path().filename().string();
  UpdaterBuilder b("1.2.7");
  b.public_key(keys_->public_key());
  ASSERT_TRUE(b.endpoints({"https://u.example/feed.json"}));
  b.installation(kInstallFolder, 1);
  b.cache_folder_name(name);
  const auto u = b.build();
  ASSERT_TRUE(u) << u.error();

  const auto made = [&](bool with_installer) {
    auto folder = platform::make_private_folder(name, "update-");
    EXPECT_TRUE(folder) << folder.error();
    if (with_installer) test::write_file(*folder / "Duskvale_1.2.0_x64-setup.exe", "MZ installer");
    return *folder;
  };
  const auto earlier = made(true);
  const auto earlier_empty = made(false);
  const auto with_a_folder = made(true);
  std::filesystem::create_directory(with_a_folder / "kept");
  const auto base = platform::private_folder_base(name);
  ASSERT_TRUE(base) << base.error();
  const auto not_a_download = *base / "settings";
  test::write_file(not_a_download / "x.json", "{}");
  // The folders above are left alone for a while (folder times cannot be set through the C++
  // library on Windows); the next one is new.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const auto in_progress = made(true);  // another launcher's download, or the running installer

  EXPECT_EQ(u->remove_earlier_downloads(std::chrono::seconds(1)), 2u);
  EXPECT_FALSE(std::filesystem::exists(earlier));
  EXPECT_FALSE(std::filesystem::exists(earlier_empty));
  EXPECT_TRUE(std::filesystem::exists(in_progress / "Duskvale_1.2.0_x64-setup.exe"));
  EXPECT_TRUE(std::filesystem::exists(with_a_folder / "kept"));
  EXPECT_TRUE(std::filesystem::exists(not_a_download / "x.json"));
  // A younger download goes once it has been left alone long enough.
  EXPECT_EQ(u->remove_earlier_downloads(std::chrono::seconds(0)), 1u);
  EXPECT_FALSE(std::filesystem::exists(in_progress));
  std::error_code ec;
  std::filesystem::remove_all(*base, ec);
}

// The switches each installer reads in its update mode (packaging/linux/setup.sh and
// packaging/windows/installer.nsi): silent, this folder, after this process.
TEST(InstallerArguments, StartEachInstallerInItsUpdateMode) {
  // Both folders contain a space and must stay one element of the list, without added quotes. The
  // Windows call also turns forward slashes into backslashes, so C:/Users/p becomes C:\Users\p
  // after /D=.
  EXPECT_EQ(installer_arguments("linux-x86_64", "/home/p/.local/share/Duskvale Launcher", 4242),
            (std::vector<std::string>{"--quiet", "--", "--update", "--dir",
                                      "/home/p/.local/share/Duskvale Launcher", "--wait-pid", "4242"}));
  // /D= comes last and whole: NSIS takes the rest of the command line as the folder.
  EXPECT_EQ(installer_arguments("windows-x86_64", "C:/Users/p/AppData/Local/Programs/Duskvale Launcher", 77),
            (std::vector<std::string>{"/S", "/UPDATE", "/PID=77",
                                      "/D=C:\\Users\\p\\AppData\\Local\\Programs\\Duskvale Launcher"}));
}

// feed_variable is the raw setting, with nothing for an unset variable; feed is the cleaned
// address that the debug line should show.
struct ConfigCase {
  const char* behaviour;
  const char* key;  // "*" a real key
  std::optional<std::string> feed_variable;
  bool enabled;
  const char* reason;
  const char* feed;
};

class UpdaterConfigTest : public testing::TestWithParam<ConfigCase> {};

// The key is judged before the feed, so a missing key is the reason given even beside a good
// address, and that address is still shown. Blanks and trailing slashes are cut from the feed:
// "feed.json///" ends as "feed.json", and "  ///  " ends empty, which counts as not configured. An
// enabled updater carries a reason text too.
INSTANTIATE_TEST_SUITE_P(
    Settings, UpdaterConfigTest,
    testing::Values(
        ConfigCase{"no_key_even_with_a_feed", "", "https://u.example/feed.json", false,
                   "Signing public key is not configured in this build", "https://u.example/feed.json"},
        ConfigCase{"blank_key", " \t ", "https://u.example/feed.json", false,
                   "Signing public key is not configured in this build", "https://u.example/feed.json"},
        ConfigCase{"key_without_feed", "*", std::nullopt, false,
                   "LAUNCHER_UPDATE_URL is not configured", ""},
        ConfigCase{"key_with_blank_and_slash_feed", "*", "  ///  ", false,
                   "LAUNCHER_UPDATE_URL is not configured", ""},
        ConfigCase{"key_and_feed", "*", "https://u.example/feed.json///", true,
                   "Signed Windows installer updates", "https://u.example/feed.json"}),
    test::BehaviourName());

TEST_P(UpdaterConfigTest, DecidesAndDescribes) {
  const ConfigCase& c = GetParam();
  // Set before both calls below and kept until the test ends, because neither call is handed the
  // feed address as an argument.
  test::ScopedEnv feed("LAUNCHER_UPDATE_URL", c.feed_variable);
  const std::string key = std::string(c.key) == "*"
                              ? "RWQae8cZ5c0JiZzKtaqiVRxVtGzDfDoh1zJYpTkTAS6JSy8CJ+B8RxOR"
                              : c.key;
  const auto config = launcher_update_config(key);
  EXPECT_EQ(config.enabled, c.enabled);
  EXPECT_EQ(config.reason, c.reason);
  EXPECT_EQ(updater_debug_line(key), "Signed updater: enabled=" +
                                         std::string(c.enabled ? "true" : "false") + "; " +
                                         c.reason + "; feed=" + c.feed);
}

// The feed address is sent as written, so the update refuses one that the URL rules would write
// otherwise before anything is fetched, as it does the patch server's address. Nothing listens on
// the port: an address that passes fails only when the connection does.
struct FeedAddressCase {
  const char* behaviour;
  std::string feed;
  bool refused;
};

class FeedAddressTest : public testing::TestWithParam<FeedAddressCase> {
 protected:
  static std::string closed_port() { return std::to_string(test::free_loopback_port()); }

  test::TempDir data_{"dv-feed-address"};
  shell::HeadlessShell shell_{data_.path()};
  TaskPool pool_{1};
  App app_{shell_, pool_};
};

INSTANTIATE_TEST_SUITE_P(
    Addresses, FeedAddressTest,
    testing::Values(
        FeedAddressCase{"SlashesLeftOut", "https:localhost:9/feed.json", true},
        FeedAddressCase{"DefaultPortWritten", "https://localhost:443/feed.json", true},
        FeedAddressCase{"DotSegment", "https://localhost:9/x/../feed.json", true},
        FeedAddressCase{"BlankInThePath", "https://localhost:9/a b/feed.json", true},
        FeedAddressCase{"Ipv4AsOneNumber", "https://2130706433:9/feed.json", true},
        FeedAddressCase{"AsTheRulesWriteIt", "https://LOCALHOST:{port}/feed.json", false}),
    test::BehaviourName());

TEST_P(FeedAddressTest, AnAddressWrittenOtherwiseIsRefusedBeforeAnyRequest) {
  const FeedAddressCase& c = GetParam();
  std::string feed = c.feed;
  if (const auto at = feed.find("{port}"); at != std::string::npos) {
    feed.replace(at, 6, closed_port());
  }
  test::ScopedEnv variable("LAUNCHER_UPDATE_URL", feed);
  LauncherUpdateOptions options;
  options.public_key = "RWQae8cZ5c0JiZzKtaqiVRxVtGzDfDoh1zJYpTkTAS6JSy8CJ+B8RxOR";
  options.current_version = "1.2.7";
  options.count_open_clients = [](App&) -> Result<std::uint64_t> { return 0; };
  options.end_process = [] { ADD_FAILURE() << "the launcher must not end"; };
  options.install_folder = kInstallFolder;
  options.launcher_pid = 1;
  const auto r = check_launcher_update(app_, options);
  ASSERT_FALSE(r) << feed;
  if (c.refused) {
    EXPECT_EQ(r.error(), patching::kInsecureServerUrlMessage) << feed;
  } else {
    EXPECT_NE(r.error(), patching::kInsecureServerUrlMessage) << feed;
  }
}

}  // namespace
}  // namespace dv::updater
