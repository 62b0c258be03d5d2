// check_launcher_update end to end: a feed and installers served by nginx over HTTPS with the
// test CA, installers signed by the minisign command, the published record seen through the
// headless shell's listener and the records read back from the log file.

#include <gtest/gtest.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "build_config.h"
#include "commands/dispatcher.h"
#include "platform/detached_process.h"
#include "platform/paths.h"
#include "services/app/app.h"
#include "services/auto_updater.h"
#include "services/client_detector.h"
#include "services/diagnostics/logging.h"
#include "shell/headless/headless_shell.h"
#include "support/case_name.h"
#include "support/client_processes.h"
#include "support/installation.h"
#include "support/minisign_keys.h"
#include "support/nginx_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace dv::updater {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOwnVersion = "1.2.7";

// The log service runs once per process; each test reads only what was added during it.
class ProcessLog {
 public:
  // The function-local static is built on the first call, and its constructor starts logging.
  // Tests take mark() before the command runs, so logging is up by the time there are records to
  // compare.
  static ProcessLog& instance() {
    static ProcessLog log;
    return log;
  }
  // Returns the log's size in bytes, to be handed to records_since() later. The flush comes first
  // so that records still buffered from earlier work are counted before the mark and not taken for
  // the test's own.
  [[nodiscard]] std::size_t mark() {
    logging::flush_logs();
    return read_all().size();
  }
  // Every record written since `from`, without the time stamp: "[INFO] message | value".
  [[nodiscard]] std::vector<std::string> records_since(std::size_t from) {
    logging::flush_logs();
    // The offset must come from mark() on the same file. An offset equal to the size gives an
    // empty list; a larger one makes substr throw.
    const std::string text = read_all().substr(from);
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      // A last line without a line end is still returned; start then passes the end of the text
      // and the loop stops.
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      // The first "] " closes the time stamp: in "[12:00:00.000] [INFO] x" it is found at 13, so
      // the record starts at 15 and reads "[INFO] x". A line without that mark is kept whole.
      const auto after_time = line.find("] ");
      out.push_back(after_time == std::string::npos ? line : line.substr(after_time + 2));
      start = end + 1;
    }
    return out;
  }

 private:
  ProcessLog() { logging::init_logging(data_.path()); }
  std::string read_all() {
    const auto file = logging::current_log_file();
    // Without a current log file the text is empty, so mark() gives 0.
    return file ? test::read_file(*file) : std::string();
  }
  test::TempDir data_{"dv-updater-log"};
};

// What a case serves and how the launcher is set up; the defaults make a valid update.
struct Scenario {
  // The signature's trusted comment has to name this same version for an update to be accepted, so
  // a case that changes it for a valid feed changes trusted_comment too.
  std::string feed_version = "1.3.0";
  std::string installer_name = "Duskvale_1.3.0_x64-setup.sh";
  std::string trusted_comment = "version:1.3.0 file:Duskvale_1.3.0_x64-setup.sh";
  bool legacy_signature = false;
  bool sign_with_other_key = false;
  bool tamper_after_signing = false;
  std::string platform{kThisPlatform};
  // Filled in by the fixture: the server's address, so a case can name other addresses.
  std::string base_url;
  // A function and not a string, because the address holds the server's base URL and the installer
  // name, which are settled only after the case has been arranged. serve() calls it while it
  // writes the feed.
  std::function<std::string(const Scenario&)> download_url = [](const Scenario& s) {
    return s.base_url + "/" + s.installer_name;
  };
  // Gives the value for LAUNCHER_UPDATE_URL. It is called after serve(), which fills in base_url;
  // called earlier on a fresh Scenario it would yield just "/feed.json".
  std::function<std::optional<std::string>(const Scenario&)> feed_variable =
      [](const Scenario& s) -> std::optional<std::string> { return s.base_url + "/feed.json"; };
  // When false the installer and its signature are still made, but feed.json is left out, so the
  // server answers 404 for it.
  bool serve_feed = true;
  bool with_key = true;
  bool game_client_running = false;
  bool hold_task_lock = false;
};

// One row of the table below. An engaged answer means success and error is then not looked at;
// otherwise error must be non-empty, since the test reads its last character. The expected
// files_ready flag, end count and log records are derived from states, answer and installs.
struct UpdateCase {
  const char* behaviour;
  std::function<void(Scenario&)> arrange;
  std::optional<std::string> answer;  // the command's answer, or
  std::string error;                  // its failure text (prefix when it ends in ": ")
  std::vector<std::string> states;    // published states, in order
  // Also decides the needs_restart value expected in the log and whether the end step must have
  // run.
  bool installs = false;
  // Whether the server's access log must hold anything. It stays true for refusals that come after
  // the feed was read, and is false where the command has to stop before its first request.
  bool requests_made = true;
};

// Joins a real HTTPS server, real signatures and a private cache folder to an App whose end step
// only counts. A test calls serve(), sets LAUNCHER_UPDATE_URL, runs the command, then compares the
// answer, the events, the marker file and the cache. It serves both TEST_P and TEST_F tests;
// GetParam() is valid only in the former.
class LauncherUpdateTest : public testing::TestWithParam<UpdateCase> {
 protected:
  // Key pairs are made once per suite and shared by its tests. The parameterized cases and the
  // TEST_F tests count as separate suites, so each group gets its own pairs and drops them at its
  // end.
  static void SetUpTestSuite() {
    keys_ = std::make_unique<test::MinisignKeys>();
    other_keys_ = std::make_unique<test::MinisignKeys>();
  }
  static void TearDownTestSuite() {
    keys_.reset();
    other_keys_.reset();
  }

  LauncherUpdateTest() {
    // Keeps just the patcher state events, in order of arrival. The mutex lets an event arrive on
    // another thread while a test reads the list.
    shell_.add_listener([this](std::string_view name, const Json& payload) {
      if (name != kPatcherStateEvent) return;
      std::lock_guard lock(mutex_);
      events_.push_back(payload);
    });
  }

  // Writes the installer, its signature and the feed into the served folder.
  void serve(Scenario& s) {
    // Must come before download_url is called below. It also completes the Scenario for tests that
    // go on to call feed_variable, so serve() has to run before the environment variable is set.
    s.base_url = server_.base_url();
    const auto installer = served_ / s.installer_name;
    test::write_file(installer, installer_script("installed"));
    const std::string signature =
        (s.sign_with_other_key ? *other_keys_ : *keys_).sign(installer, s.trusted_comment, s.legacy_signature);
    // The signature was made over the "installed" script. Replacing the file now leaves a
    // well-formed signature by the right key that no longer fits the bytes served.
    if (s.tamper_after_signing) {
      test::write_file(installer, installer_script("tampered"));
    }
    if (!s.serve_feed) return;
    // The nested pairs become objects: version and notes at the top, and under platforms one
    // entry, keyed by the platform name, holding the url and the signature text. A case that names
    // a foreign platform thus offers nothing for this one.
    Json feed{{"version", s.feed_version},
              {"notes", "Faster start"},
              {"platforms", {{s.platform, {{"url", s.download_url(s)}, {"signature", signature}}}}}};
    test::write_file(served_ / "feed.json", feed.dump());
  }

  // The platform is left at its default. An empty public key stands for a build without one, which
  // is how with_key = false is expressed.
  LauncherUpdateOptions options(const Scenario& s) {
    LauncherUpdateOptions o;
    o.public_key = s.with_key ? keys_->public_key() : std::string();
    o.current_version = kOwnVersion;
    // The real counter is used, so a case with an open game client has to start an actual process.
    o.count_open_clients = &clients::count_open_clients;
    // Counting in place of ending the process lets the command return, so the test can check its
    // answer and that the step ran exactly once.
    o.end_process = [this] { ++ended_; };
    o.install_folder = install_folder_;
    // An arbitrary number that only has to come back unchanged after --wait-pid in the marker
    // file.
    o.launcher_pid = 4242;
    return o;
  }

  // The flag is reached through the task guard, so this takes the task lock for a moment and
  // releases it on return. It can't be used while a test holds the lock.
  void set_files_ready(bool ready) {
    auto guard = try_begin_task(app_);
    ASSERT_TRUE(guard);
    guard->set_files_ready(ready);
  }

  bool files_ready() {
    auto guard = try_begin_task(app_);
    EXPECT_TRUE(guard);
    // If the lock is taken, the expectation above fails and the answer is false, so a lock left
    // behind by the command shows up as a failure here.
    return guard && guard->files_ready();
  }

  std::vector<std::string> published_states() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e["state"].get<std::string>());
    return out;
  }

  Json last_event() {
    std::lock_guard lock(mutex_);
    // A null value stands for "nothing was published".
    return events_.empty() ? Json() : events_.back();
  }

  // An installer that leaves `word` and then its arguments, one a line, in the marker file. The
  // marker appears whole (written under another name, then renamed), so a test that sees it never
  // reads it half written.
  std::string installer_script(const std::string& word) const {
    // Single quotes keep a path with blanks as one word for the shell; the path itself must not
    // contain a single quote.
    const std::string marker = "'" + marker_.string() + "'";
    const std::string part = "'" + marker_.string() + ".part'";
    // printf repeats its format for each argument, so an argument with a blank in it still takes
    // one line. The rename happens only if the write succeeded, and within one folder it replaces
    // the name in a single step.
    return "#!/bin/sh\n{ echo " + word + "; printf '%s\\n' \"$@\"; } > " + part + " && mv " + part +
           " " + marker + "\n";
  }

  // The installer runs detached; give it a moment to write its marker.
  bool marker_appears() {
    // Waits up to 100 times 50 ms, about five seconds, and returns as soon as the marker exists.
    for (int i = 0; i < 100; ++i) {
      if (std::filesystem::exists(marker_)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::vector<std::filesystem::path> download_folders() {
    std::vector<std::filesystem::path> out;
    // The cache is redirected here through XDG_CACHE_HOME. When the command stopped before
    // downloading, the folder may not exist, and that counts as no downloads.
    const auto base = cache_.path() / "duskvale-launcher";
    if (!std::filesystem::exists(base)) return out;
    for (const auto& e : std::filesystem::directory_iterator(base)) out.push_back(e.path());
    return out;
  }

  static inline std::unique_ptr<test::MinisignKeys> keys_;
  static inline std::unique_ptr<test::MinisignKeys> other_keys_;

  // The order of these members matters: the folders come before the paths, the server and the
  // environment values built from them, and the shell and the pool before the App that refers to
  // them. Destruction runs the other way round.
  test::TempDir served_{"dv-updater-served"};
  test::TempDir cache_{"dv-updater-cache"};
  test::TempDir work_{"dv-updater-work"};
  std::filesystem::path marker_ = work_ / "installer-ran";
  // The blank in the name shows that the folder reaches the installer as one argument.
  std::filesystem::path install_folder_ = work_ / "Duskvale Launcher";
  test::NginxServer server_{served_.path()};
  test::ScopedEnv trust_{"SSL_CERT_FILE", test::test_certificates().ca_file.string()};
  test::ScopedEnv cache_home_{"XDG_CACHE_HOME", cache_.path().string()};
  shell::HeadlessShell shell_{work_ / "data"};
  TaskPool pool_{1};
  App app_{shell_, pool_};
  std::mutex mutex_;
  std::vector<Json> events_;
  std::atomic<int> ended_{0};
};

// Stands before the failure text in the published status only; the command's own error comes
// without it.
const std::string kPrefix = "Could not update the launcher: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherUpdateTest,
    testing::Values(
        UpdateCase{"valid_update_installs_and_ends_the_launcher", [](Scenario&) {},
                   std::string("restart_required"), "", {"updating_launcher"}, true},
        UpdateCase{"legacy_signature_installs",
                   [](Scenario& s) { s.legacy_signature = true; },
                   std::string("restart_required"), "", {"updating_launcher"}, true},
        UpdateCase{"newer_pre_release_installs",
                   [](Scenario& s) {
                     // A pre-release of a later version is still newer than 1.2.7. The trusted
                     // comment here has no file: part, so this case also shows that naming the
                     // version is enough.
                     s.feed_version = "1.3.0-rc.1";
                     s.trusted_comment = "version:1.3.0-rc.1";
                   },
                   std::string("restart_required"), "", {"updating_launcher"}, true},
        UpdateCase{"feed_address_with_trailing_slashes_is_used_without_them",
                   [](Scenario& s) {
                     s.feed_variable = [](const Scenario& sc) -> std::optional<std::string> {
                       return " " + sc.base_url + "/feed.json/// ";
                     };
                   },
                   std::string("restart_required"), "", {"updating_launcher"}, true},
        UpdateCase{"same_version_is_no_update",
                   [](Scenario& s) {
                     // The feed is fetched and read before the versions are compared, so
                     // requests_made keeps its default of true although nothing is published.
                     s.feed_version = kOwnVersion;
                     s.trusted_comment = "version:1.2.7";
                   },
                   std::string("ok"), "", {}, false},
        UpdateCase{"pre_release_of_the_own_version_is_older",
                   [](Scenario& s) {
                     // In semantic versioning a pre-release sorts before its release, so
                     // 1.2.7-rc.2 is older than the running 1.2.7.
                     s.feed_version = "1.2.7-rc.2";
                     s.trusted_comment = "version:1.2.7-rc.2";
                   },
                   std::string("ok"), "", {}, false},
        UpdateCase{"older_version_is_no_update",
                   [](Scenario& s) {
                     s.feed_version = "1.2.6";
                     s.trusted_comment = "version:1.2.6";
                   },
                   std::string("ok"), "", {}, false},
        UpdateCase{"tampered_installer_is_refused",
                   [](Scenario& s) { s.tamper_after_signing = true; }, std::nullopt,
                   "The launcher installer's signature was refused: the file does not match the signature.",
                   {"updating_launcher", "error"}, false},
        UpdateCase{"signature_by_another_key_is_refused",
                   [](Scenario& s) { s.sign_with_other_key = true; }, std::nullopt,
                   "The launcher installer's signature was refused: it was made with another key (key id ",
                   {"updating_launcher", "error"}, false},
        UpdateCase{"older_signed_installer_offered_as_newer_is_refused",
                   [](Scenario& s) { s.trusted_comment = "version:1.2.0 file:Duskvale_1.2.0_x64-setup.sh"; },
                   std::nullopt,
                   "The launcher installer is signed as version 1.2.0, but the update feed offers version 1.3.0.",
                   {"updating_launcher", "error"}, false},
        UpdateCase{"trusted_comment_without_version_is_refused",
                   [](Scenario& s) { s.trusted_comment = "file:Duskvale_1.3.0_x64-setup.sh"; },
                   std::nullopt,
                   "The launcher installer's signature does not name the offered version 1.3.0 (its "
                   "trusted comment must contain version:1.3.0).",
                   {"updating_launcher", "error"}, false},
        UpdateCase{"http_download_address_is_refused",
                   [](Scenario& s) {
                     s.download_url = [](const Scenario& sc) {
                       // substr(5) drops "https" and keeps "://" and the rest, which turns the
                       // address into plain HTTP. The feed itself is still read over HTTPS, so a
                       // request is made, but the refusal comes before "updating_launcher" is
                       // published.
                       return "http" + sc.base_url.substr(5) + "/" + sc.installer_name;
                     };
                   },
                   std::nullopt, "The launcher download address must use HTTPS.", {"error"}, false},
        UpdateCase{"http_feed_address_is_refused",
                   [](Scenario& s) {
                     s.feed_variable = [](const Scenario& sc) -> std::optional<std::string> {
                       return "http" + sc.base_url.substr(5) + "/feed.json";
                     };
                   },
                   std::nullopt, "The update server address is invalid. It must use HTTPS.", {"error"},
                   false, false},
        UpdateCase{"feed_address_with_a_query_is_refused",
                   [](Scenario& s) {
                     s.feed_variable = [](const Scenario& sc) -> std::optional<std::string> {
                       return sc.base_url + "/feed.json?channel=beta";
                     };
                   },
                   std::nullopt, "The update server address is invalid. It must use HTTPS.", {"error"},
                   false, false},
        // The address is sent as written; a form the URL rules would rewrite never reaches the
        // feed it names (a blank fails every request; a dot segment is sent unresolved).
        UpdateCase{"feed_address_with_a_blank_in_its_path_is_refused",
                   [](Scenario& s) {
                     s.feed_variable = [](const Scenario& sc) -> std::optional<std::string> {
                       return sc.base_url + "/a b/feed.json";
                     };
                   },
                   std::nullopt, "The update server address is invalid. It must use HTTPS.", {"error"},
                   false, false},
        UpdateCase{"feed_address_with_a_dot_segment_is_refused",
                   [](Scenario& s) {
                     s.feed_variable = [](const Scenario& sc) -> std::optional<std::string> {
                       return sc.base_url + "/x/../feed.json";
                     };
                   },
                   std::nullopt, "The update server address is invalid. It must use HTTPS.", {"error"},
                   false, false},
        UpdateCase{"feed_address_that_does_not_parse_is_refused",
                   [](Scenario& s) {
                     s.feed_variable = [](const Scenario&) -> std::optional<std::string> {
                       // Without a scheme the address fails to parse at all, which gives the
                       // parser's own message in place of the one about HTTPS.
                       return "feed.json";
                     };
                   },
                   std::nullopt, "relative URL without a base", {"error"}, false, false},
        UpdateCase{"missing_feed_is_reported",
                   [](Scenario& s) { s.serve_feed = false; }, std::nullopt,
                   "The launcher update feed could not be read: HTTP status client error (404 Not Found) for url (",
                   {"error"}, false},
        UpdateCase{"feed_without_this_platform_is_reported",
                   [](Scenario& s) { s.platform = "windows-x86_64"; }, std::nullopt,
                   "The launcher update feed offers version 1.3.0 but no installer for this platform (" +
                       std::string(kThisPlatform) + ").",
                   {"error"}, false},
        UpdateCase{"open_game_client_stops_before_any_request",
                   [](Scenario& s) { s.game_client_running = true; }, std::nullopt,
                   "Close all game clients before updating the launcher.", {}, false, false},
        UpdateCase{"busy_task_lock_is_refused",
                   [](Scenario& s) { s.hold_task_lock = true; }, std::nullopt,
                   "Another task is running. Wait for it to finish.", {}, false, false},
        UpdateCase{"no_key_answers_ok_without_the_lock",
                   [](Scenario& s) {
                     // With the lock held as well, an "ok" proves that the key is looked at before
                     // the lock is tried; the other order would answer that another task is
                     // running.
                     s.with_key = false;
                     s.hold_task_lock = true;
                   },
                   std::string("ok"), "", {}, false, false},
        UpdateCase{"no_feed_address_answers_ok",
                   [](Scenario& s) {
                     s.feed_variable = [](const Scenario&) -> std::optional<std::string> {
                       // Once blanks and slashes are stripped nothing is left, and that counts as
                       // no address at all, not as an invalid one.
                       return " // ";
                     };
                   },
                   std::string("ok"), "", {}, false, false}),
    test::BehaviourName());

TEST_P(LauncherUpdateTest, AnswersPublishesAndLogsAsSpecified) {
  const UpdateCase& c = GetParam();
  Scenario s;
  s.base_url = server_.base_url();
  c.arrange(s);
  serve(s);
  test::ScopedEnv feed("LAUNCHER_UPDATE_URL", s.feed_variable(s));
  // Set beforehand so that the command clearing the flag can be told from it leaving the flag
  // alone.
  set_files_ready(true);
  // Taken after the set-up, since the comparison at the end is exact and a record from the set-up
  // would break it.
  const auto log_mark = ProcessLog::instance().mark();

  // Declared at test scope so that the client process is still open while the command counts
  // clients.
  std::optional<test::TestClient> game;
  if (s.game_client_running) {
    game.emplace(test::TestClient::start(test::install_test_client(work_.path(), "game.exe")));
  }

  Result<std::string> answer;
  {
    // The block ends the held guard before files_ready() below, which needs the lock itself.
    std::optional<Result<TaskGuard>> held;
    if (s.hold_task_lock) held.emplace(try_begin_task(app_));
    answer = check_launcher_update(app_, options(s));
  }

  // The answer.
  if (c.answer) {
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, *c.answer);
  } else {
    ASSERT_FALSE(answer) << "answered " << *answer;
    // An expected text ending in a blank or an opening bracket is a prefix, because a key id or an
    // address that varies from run to run follows it.
    if (c.error.back() == ' ' || c.error.back() == '(') {
      EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
    } else {
      EXPECT_EQ(answer.error(), c.error);
    }
  }

  // The published record.
  EXPECT_EQ(published_states(), c.states);
  if (!c.states.empty()) {
    const Json last = last_event();
    // An error event carries the failure text. In a successful update the last event is still the
    // download notice, as no further state is published before the launcher ends.
    if (c.states.back() == "error") {
      EXPECT_EQ(last["status"], kPrefix + answer.error());
    } else {
      EXPECT_EQ(last["status"], "Downloading the launcher update");
    }
    EXPECT_EQ(last["sub_progress_current"], 0);
    EXPECT_EQ(last["sub_progress_total"], 0);
  }
  // files_ready is cleared once an update was found or failed, and kept otherwise.
  EXPECT_EQ(files_ready(), c.states.empty());

  // The installer: started and the launcher ended, or never started and not left behind.
  EXPECT_EQ(ended_.load(), c.installs ? 1 : 0);
  if (c.installs) {
    EXPECT_TRUE(marker_appears());
    // Started in its update mode, for the launcher's own folder (its name has a blank) and pid.
    EXPECT_EQ(test::read_file(marker_), "installed\n--quiet\n--\n--update\n--dir\n" +
                                            install_folder_.string() + "\n--wait-pid\n4242\n");
  } else {
    // Gives an installer started by mistake time to leave its marker; checking at once could pass
    // before it had written anything.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(std::filesystem::exists(marker_));
    // A refused installer must not stay in the cache, even where it was downloaded in full before
    // its signature was checked.
    EXPECT_TRUE(download_folders().empty());
  }
  EXPECT_EQ(!server_.access_log().empty(), c.requests_made) << server_.access_log();

  // The log records: the start always; the end only when the command answered.
  std::vector<std::string> expected_log{"[INFO] check_launcher_update: starting"};
  if (answer) {
    // A failed command leaves just the starting record. The whole list is compared, so an
    // additional record fails the test too.
    expected_log.push_back(std::string("[INFO] check_launcher_update: done | {\"needs_restart\":") +
                           (c.installs ? "true" : "false") + "}");
  }
  EXPECT_EQ(ProcessLog::instance().records_since(log_mark), expected_log);
}

TEST_F(LauncherUpdateTest, InstallerIsKeptOwnerOnlyAndRunsFromThePrivateFolder) {
  Scenario s;
  serve(s);
  test::ScopedEnv feed("LAUNCHER_UPDATE_URL", s.feed_variable(s));
  ASSERT_TRUE(check_launcher_update(app_, options(s)));
  // Waiting for the marker shows that the installer could be executed with the permissions checked
  // below, and that its folder outlives the command.
  ASSERT_TRUE(marker_appears());
  const auto folders = download_folders();
  ASSERT_EQ(folders.size(), 1u);
  using std::filesystem::perms;
  // Mode 0700 is expected on the download folder, the installer and the shared parent: no access
  // for group or others, while the owner can still run the file.
  EXPECT_EQ(std::filesystem::status(folders[0]).permissions(), perms::owner_all);
  EXPECT_EQ(std::filesystem::status(folders[0] / s.installer_name).permissions(), perms::owner_all);
  EXPECT_EQ(std::filesystem::status(folders[0].parent_path()).permissions(), perms::owner_all);
}

// The command as registered: this build's key decides, here the default empty one.
TEST_F(LauncherUpdateTest, RegisteredCommandUsesTheBuildKey) {
  if (!std::string_view(build::kUpdaterPublicKey).empty()) {
    GTEST_SKIP() << "this build carries an updater key";
  }
  Scenario s;
  // A complete, valid update is on offer, so the missing requests and events below can only come
  // from the empty key.
  serve(s);
  test::ScopedEnv feed("LAUNCHER_UPDATE_URL", s.feed_variable(s));
  const auto log_mark = ProcessLog::instance().mark();
  commands::Dispatcher dispatcher(app_);
  std::promise<Result<Json>> promise;
  auto answer = promise.get_future();
  const auto outcome = dispatcher.dispatch("check_launcher_update", Json::object(), "main",
                                           [&](Result<Json> r) { promise.set_value(std::move(r)); });
  // Must hold before the wait below: if the command was not handled, the callback might never run
  // and get() would block. The callback refers to the local promise, so the test has to stay here
  // until it is fulfilled.
  ASSERT_EQ(outcome.status, commands::DispatchStatus::kHandled);
  const auto r = answer.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json("ok"));
  EXPECT_TRUE(published_states().empty());
  EXPECT_TRUE(server_.access_log().empty());
  EXPECT_EQ(ProcessLog::instance().records_since(log_mark),
            (std::vector<std::string>{"[INFO] check_launcher_update: starting",
                                      "[INFO] check_launcher_update: done | {\"needs_restart\":false}"}));
}

}  // namespace
}  // namespace dv::updater

namespace dv::updater {
namespace {

// The launcher's own options: the build's key and version, and an end step that leaves with
// status 0 after flushing what the launcher wrote. Run in a child, which it ends.
TEST(LauncherUpdateOptions, EndStepFlushesOutputAndExitsWithStatusZero) {
  shell::HeadlessShell shell{"/nonexistent"};
  TaskPool pool{1};
  App app{shell, pool};
  const LauncherUpdateOptions o = launcher_update_options(app);
  EXPECT_EQ(o.public_key, build::kUpdaterPublicKey);
  EXPECT_EQ(o.current_version, build::kAppVersion);
  EXPECT_EQ(o.platform, kThisPlatform);
  // The installer replaces the launcher in its own folder once this process has ended.
  const auto program = platform::executable_path();
  ASSERT_TRUE(program);
  EXPECT_EQ(o.install_folder, program->parent_path());
  EXPECT_EQ(o.launcher_pid, platform::current_process_id());
  ASSERT_TRUE(o.count_open_clients);
  ASSERT_TRUE(o.end_process);

  test::TempDir dir{"dv-updater-end"};
  const auto out_file = dir / "stdout.txt";
  // Empties the buffers before the fork. Otherwise text still pending in the parent would be
  // copied into the child and written a second time by the child's flush.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must never return into the test runner, so each way out ends the process. The
  // statuses tell failures apart: 3 if the output could not be redirected, 4 if the end step
  // returned.
  if (child == 0) {
    if (std::freopen(out_file.c_str(), "w", stdout) == nullptr) std::_Exit(3);
    std::fputs("unflushed text", stdout);  // no line end: only a flush writes it
    o.end_process();
    std::_Exit(4);  // not reached when the end step works
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has a meaning only after a normal exit; a child killed by a signal is caught
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::read_file(out_file), "unflushed text");
}

}  // namespace
}  // namespace dv::updater

namespace dv::updater {
namespace {

// `duskvale-launcher update` goes through the same start-up and the registered command; with
// this build's default empty key it answers "ok" without asking the feed.
TEST(UpdateSubCommand, AnswersOkWithoutAKeyAndLogsStartAndDone) {
  if (!std::string_view(build::kUpdaterPublicKey).empty()) {
    GTEST_SKIP() << "this build carries an updater key";
  }
  // The served folder stays empty. A request for the missing feed would still appear in the access
  // log, so the log is enough to show that none was made.
  test::TempDir served{"dv-updater-served"};
  test::NginxServer server{served.path()};
  test::Installation inst;
  test::ProcessOptions env;
  // A usable address and a trusted certificate are supplied so that the key alone explains why the
  // feed is not asked.
  env.env["LAUNCHER_UPDATE_URL"] = server.base_url() + "/feed.json";
  env.env["SSL_CERT_FILE"] = test::test_certificates().ca_file.string();
  const auto r = inst.run({"--json", "update"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"result\":\"ok\"}\n");
  EXPECT_TRUE(server.access_log().empty());

  const auto logs = inst.log_files();
  ASSERT_EQ(logs.size(), 1u);
  const std::string log = test::read_file(logs.front());
  const auto starting = log.find("] [INFO] check_launcher_update: starting\n");
  const auto done = log.find("] [INFO] check_launcher_update: done | {\"needs_restart\":false}\n");
  EXPECT_NE(log.find("] [INFO] Launcher updater configuration | {\"enabled\":false,\"reason\":"
                     "\"Signing public key is not configured in this build\"}\n"),
            std::string::npos)
      << log;
  // Both positions are checked before they are compared: npos is the largest value, so a missing
  // "done" record would otherwise pass as coming after "starting".
  ASSERT_NE(starting, std::string::npos) << log;
  ASSERT_NE(done, std::string::npos) << log;
  EXPECT_LT(starting, done);
}

}  // namespace
}  // namespace dv::updater
