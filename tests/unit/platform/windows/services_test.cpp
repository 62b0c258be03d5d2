// The Windows services of the platform layer on a real Windows program under Wine: processes
// counted by name and by window title, ended by TerminateProcess and by taskkill.exe, direct and
// elevated starts, reparse points, stage file attributes, private folders and the environment.
//
// Where Wine answers differently from Windows, the case says so by name:
// - Wine: links cannot be created from Windows code (CreateSymbolicLinkW creates nothing,
//   junctions fail with error 50). The links are made on the host with /bin/ln, which Wine's
//   CreateProcessW runs; a host link to a folder shows to Windows code as a reparse point.
// - Wine: FILE_FLAG_OPEN_REPARSE_POINT still follows a host link, so the handle shows the folder
//   behind it; only the attribute query by name shows the reparse point.
// - Wine: every program already runs elevated, so "runas" starts without a prompt. On Windows a
//   person must confirm it; those cases run only under Wine.
// - Wine: a byte-range lock does not stop writes into the locked range; only the refusal of a
//   second lock is tested (../files_test.cpp).
// - Wine: a replacing rename over a file another opener holds without sharing deletion fails
//   with error 5; Windows answers 32. Either is the system's text.

#if defined(_WIN32)

#include "platform/windows/windows_api.h"

#include <aclapi.h>
#include <io.h>
#include <sddl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "lib/text.h"
#include "platform/elevation.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/private_files.h"
#include "platform/processes.h"
#include "platform/program_start.h"
#include "platform/windows/known_folders.h"
#include "services/client_detector.h"
#include "services/patching/game_folder_access.h"
#include "services/patching/verification.h"
#include "crypto/sha256.h"
#include "support/case_name.h"
#include "support/temp_dir.h"

namespace dv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The system's own English description of an error, as FormatMessageW gives it.
std::string system_text(DWORD code) { return std::error_code(static_cast<int>(code), system_error_category()).message(); }

bool running_under_wine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A path CMake gave as a host path ("/work/...") is on Wine's drive Z:.
fs::path windows_path(const char* path) {
  const std::string p(path);
  return p.starts_with("/") ? fs::path("Z:" + p) : fs::path(p);
}

// The host's name of a Windows path (Wine's own export), for the host programs run below.
std::optional<std::string> host_path(const fs::path& path) {
  using ToUnix = char*(__cdecl*)(const wchar_t*);
  const auto to_unix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (to_unix == nullptr) return std::nullopt;
  char* name = to_unix(fs::absolute(path).c_str());
  if (name == nullptr) return std::nullopt;
  std::string out(name);
  ::HeapFree(::GetProcessHeap(), 0, name);
  return out;
}

// A symbolic link made on the host: Wine's CreateProcessW runs host programs. Their end cannot
// be awaited through the handle Wine returns, so the link is waited for instead.
bool make_host_link(const fs::path& target, const fs::path& link) {
  const auto from = host_path(target);
  const auto to = host_path(link);
  if (!from || !to) return false;
  std::wstring line = L"ln -s \"" + fs::path(*from).wstring() + L"\" \"" + fs::path(*to).wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (::CreateProcessW(L"Z:\\bin\\ln", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &info) == 0) {
    return false;
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  for (int i = 0; i < 500; ++i) {
    if (::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

constexpr std::string_view kGameTitle = "Duskvale | Gepard Shield 3.0 (^-_-^)";

// A copy of the test game program under the given name, started and ended by the test.
class GameProgram {
 public:
  GameProgram(const fs::path& folder, std::string_view name) : path_(folder / name) {
    fs::copy_file(windows_path(DV_WIN_GAME), path_);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Ends a started program when the test is over, whatever happened.
struct Running {
  StartedProcess process;
  ~Running() { (void)terminate_process(process.pid()); }
};

std::string utf8(const fs::path& p) { return std::string(reinterpret_cast<const char*>(p.u8string().c_str())); }

// Up to a minute: the first program of a run that needs Wine's desktop waits about ten seconds
// for it to start, more on a busy machine; a report that comes returns at once.
std::string wait_for_report(const fs::path& report) {
  for (int i = 0; i < 6000; ++i) {
    std::ifstream in(report);
    std::string line;
    if (std::getline(in, line) && !line.empty()) return line;
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

class EnvironmentVariable {
 public:
  EnvironmentVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
    ::SetEnvironmentVariableW(name, value.c_str());
  }
  ~EnvironmentVariable() { ::SetEnvironmentVariableW(name_, nullptr); }
  EnvironmentVariable(const EnvironmentVariable&) = delete;
  EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

 private:
  const wchar_t* name_;
};

bool listed(std::uint32_t pid, std::string_view name) {
  const auto processes = list_processes();
  if (!processes) return false;
  for (const auto& p : *processes) {
    if (p.pid == pid) return p.name == name;
  }
  return false;
}

bool gone(std::uint32_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (!process_is_live(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class WindowsProcesses : public ::testing::Test {
 protected:
  test::TempDir temp_{"dv-win-processes"};
};

TEST_F(WindowsProcesses, StartsDirectlyInTheGameFolderAndIsListedByItsName) {
  const GameProgram game(temp_.path(), "game.exe");
  const auto report = temp_.path() / "report.txt";
  const EnvironmentVariable reporting(L"DV_TEST_CLIENT_REPORT", report.wstring());
  auto command = command_for_program(game.path());
  ASSERT_TRUE(command.has_value());
  auto started = start_program(*command, temp_.path());
  ASSERT_TRUE(started.has_value()) << started.error().message();
  Running running{std::move(*started)};
  const auto pid = running.process.pid();
  // No arguments, and the game folder as the working folder.
  EXPECT_EQ(wait_for_report(report), std::to_string(pid) + " 1 " + utf8(temp_.path()));
  EXPECT_TRUE(listed(pid, "game.exe"));
  EXPECT_TRUE(process_is_live(pid));
  const auto scan = clients::scan_game_processes();
  ASSERT_TRUE(scan.has_value()) << scan.error();
  EXPECT_TRUE(scan->game_clients.contains(pid));
}

// The game gets the launcher's standard streams and no other handle, not even one that is
// inheritable: a C runtime file stream is, without anyone asking for it.
TEST_F(WindowsProcesses, TheGameInheritsNoHandleButTheStandardStreams) {
  const GameProgram game(temp_.path(), "game.exe");
  const auto secret = temp_.path() / "launcher-record.json";
  std::FILE* stream = _wfopen(secret.c_str(), L"w");
  ASSERT_NE(stream, nullptr);
  const auto handle = reinterpret_cast<std::uintptr_t>(
      reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))));
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags));
  ASSERT_NE(flags & HANDLE_FLAG_INHERIT, 0U) << "the stream's handle is not inheritable";
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(handle));
  const auto probe = temp_.path() / "probe.txt";
  auto command = *command_for_program(game.path());
  command.insert(command.end(), {"--probe-handle", hex, utf8(probe), "--seconds", "10"});
  auto started = start_program(command, temp_.path());
  ASSERT_TRUE(started.has_value()) << started.error().message();
  Running running{std::move(*started)};
  EXPECT_EQ(wait_for_report(probe), "none");
  std::fclose(stream);
}

TEST_F(WindowsProcesses, TerminateProcessEndsItWithExitCodeOne) {
  const GameProgram game(temp_.path(), "GAME.EXE");
  auto started = start_program(*command_for_program(game.path()), temp_.path());
  ASSERT_TRUE(started.has_value());
  const auto pid = started->pid();
  ASSERT_TRUE(process_is_live(pid));
  // Counted by its name in any letter case.
  const auto scan = clients::scan_game_processes();
  ASSERT_TRUE(scan.has_value());
  EXPECT_TRUE(scan->game_clients.contains(pid));
  ASSERT_TRUE(terminate_process(pid).has_value());
  EXPECT_EQ(started->wait_for(10s).value(), std::optional<int>(1));
  EXPECT_FALSE(process_is_live(pid));
  started = std::unexpected(std::error_code());  // the last handle goes: the id names nothing now
  // Wine keeps an ended process open to OpenProcess for a moment after its last handle went.
  auto again = terminate_process(pid);
  for (int i = 0; i < 300 && again.has_value(); ++i) {
    std::this_thread::sleep_for(10ms);
    again = terminate_process(pid);
  }
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), std::errc::no_such_process);
}

TEST_F(WindowsProcesses, AStartThatFailsGivesTheSystemsText) {
  fs::create_directory(temp_.path() / "3 - Setup.exe");
  const auto started = start_program({utf8(temp_.path() / "3 - Setup.exe")}, temp_.path());
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(is_system_error(started.error()));
  EXPECT_FALSE(started.error().message().starts_with("Unknown error"));
}

struct TitleCase {
  const char* behaviour;
  std::vector<std::string> args;
  std::size_t owned_windows;  // windows with the game title that name the program as owner
};

class WindowTitles : public WindowsProcesses, public ::testing::WithParamInterface<TitleCase> {};

TEST_P(WindowTitles, NameTheOwnerOfEveryWindowWithTheGameTitle) {
  const GameProgram game(temp_.path(), "viewer.exe");
  const auto report = temp_.path() / "report.txt";
  const EnvironmentVariable reporting(L"DV_TEST_CLIENT_REPORT", report.wstring());
  std::vector<std::string> command = *command_for_program(game.path());
  command.insert(command.end(), GetParam().args.begin(), GetParam().args.end());
  auto started = start_program(command, temp_.path());
  ASSERT_TRUE(started.has_value());
  Running running{std::move(*started)};
  ASSERT_FALSE(wait_for_report(report).empty()) << "the test program could not show its windows";
  const auto windows = list_top_level_windows(kGameTitle);
  ASSERT_TRUE(windows.has_value()) << windows.error().message();
  std::size_t owned = 0;
  for (const auto& w : *windows) {
    if (w.title == kGameTitle && w.pid == running.process.pid()) ++owned;
    if (w.title != kGameTitle) {
      EXPECT_EQ(w.pid, 0U) << w.title;  // owners only for the title
    }
  }
  EXPECT_EQ(owned, GetParam().owned_windows);
  const auto scan = clients::scan_game_processes();
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(scan->game_clients.contains(running.process.pid()), GetParam().owned_windows > 0);
}

INSTANTIATE_TEST_SUITE_P(
    Titles, WindowTitles,
    ::testing::Values(
        TitleCase{"ExactTitle", {"--title", std::string(kGameTitle)}, 1},
        TitleCase{"HiddenWindowCountsToo", {"--hidden", "--title", std::string(kGameTitle)}, 1},
        TitleCase{"TwoWindowsOneProcess",
                  {"--title", std::string(kGameTitle), "--title", std::string(kGameTitle)}, 2},
        TitleCase{"TitleWithATrailingBlankIsAnotherTitle",
                  {"--title", std::string(kGameTitle) + " "}, 0},
        TitleCase{"OtherTitle", {"--title", "Some other window"}, 0}),
    test::BehaviourName());

TEST(ForcedClose, IsTaskkillFromTheSystemFolderWithOnePidEach) {
  wchar_t system[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(n, 0U);
  const std::uint32_t ids[] = {1204, 5560};
  const auto command = forced_close_command(ids);
  ASSERT_TRUE(command.has_value());
  const std::string taskkill = utf8(fs::path(std::wstring(system, n)) / "taskkill.exe");
  EXPECT_EQ(*command,
            (std::vector<std::string>{taskkill, "/F", "/PID", "1204", "/PID", "5560"}));
}

// Wine: every program already runs elevated, so no prompt waits for a person.
class ElevatedStarts : public WindowsProcesses {
 protected:
  void SetUp() override {
    if (!running_under_wine()) GTEST_SKIP() << "Windows asks a person to confirm the prompt";
  }
};

TEST_F(ElevatedStarts, TaskkillStartedWithRunasClosesTheGame) {
  const GameProgram game(temp_.path(), "game.exe");
  auto started = start_program(*command_for_program(game.path()), temp_.path());
  ASSERT_TRUE(started.has_value());
  Running running{std::move(*started)};
  const std::uint32_t ids[] = {running.process.pid()};
  auto taskkill = system_elevation_runner().run(*forced_close_command(ids), {});
  ASSERT_TRUE(taskkill.has_value()) << taskkill.error().message();
  ASSERT_TRUE(taskkill->has_value()) << "no process handle came back";
  const auto ended = (*taskkill)->wait_for(30s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, std::optional<int>(0));
  EXPECT_TRUE(gone(running.process.pid()));
}

TEST_F(ElevatedStarts, TheGameStartsInItsFolderWithoutArgumentsAndIsTracked) {
  const GameProgram game(temp_.path(), "game.exe");
  const auto report = temp_.path() / "report.txt";
  const EnvironmentVariable reporting(L"DV_TEST_CLIENT_REPORT", report.wstring());
  auto started = system_elevation_runner().run(*command_for_program(game.path()), temp_.path());
  ASSERT_TRUE(started.has_value()) << started.error().message();
  ASSERT_TRUE(started->has_value());
  Running running{std::move(**started)};
  EXPECT_EQ(wait_for_report(report),
            std::to_string(running.process.pid()) + " 1 " + utf8(temp_.path()));
}

TEST_F(ElevatedStarts, KillGameProcessesEndsEveryClient) {
  const GameProgram game(temp_.path(), "game.exe");
  auto a = start_program(*command_for_program(game.path()), temp_.path());
  auto b = start_program(*command_for_program(game.path()), temp_.path());
  ASSERT_TRUE(a && b);
  Running ra{std::move(*a)};
  Running rb{std::move(*b)};
  ASSERT_TRUE(clients::kill_game_processes().has_value());
  EXPECT_TRUE(gone(ra.process.pid()));
  EXPECT_TRUE(gone(rb.process.pid()));
}

// --- files ---------------------------------------------------------------------------------------

class WindowsFiles : public ::testing::Test {
 protected:
  // Under Z:, the host's own folders, where the host's ln can make links.
  test::TempDir temp_{"dv-win-files"};
};

TEST_F(WindowsFiles, AStageFileIsTemporaryUntilItsRenameAndAgainWhenTheRenameFails) {
  const auto stage = temp_.path() / ".dkv-stage-abcdef";
  const auto target = temp_.path() / "v.dkv";
  auto file = create_new_file(stage);
  ASSERT_TRUE(file.has_value());
  // Wine: keeps no temporary attribute on files, so only Windows can show it.
  const bool keeps_attribute = !running_under_wine();
  if (keeps_attribute) {
    EXPECT_NE(::GetFileAttributesW(stage.c_str()) & FILE_ATTRIBUTE_TEMPORARY, 0U);
  }
  test::write_file(target, "old");
  {
    // Another opener that does not share deletion: the target cannot be replaced.
    HANDLE held = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const auto refused = rename_replacing(stage, target);
    ::CloseHandle(held);
    ASSERT_FALSE(refused.has_value());
    // Wine answers 5 where Windows answers 32; either way the system's own text.
    EXPECT_TRUE(refused.error().value() == ERROR_ACCESS_DENIED ||
                refused.error().value() == ERROR_SHARING_VIOLATION)
        << refused.error().value();
    EXPECT_EQ(refused.error().message(), system_text(static_cast<DWORD>(refused.error().value())));
    if (keeps_attribute) {
      EXPECT_NE(::GetFileAttributesW(stage.c_str()) & FILE_ATTRIBUTE_TEMPORARY, 0U);
    }
  }
  ASSERT_TRUE(rename_replacing(stage, target).has_value());
  EXPECT_EQ(::GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_TEMPORARY, 0U);
}

// A reader of a record or a program holding a game file (sharing deletion, as readers do) must
// not make the install step fail: the new file takes the name, the reader keeps the old one.
// Wine: Wine 8 has no rename with POSIX semantics, so the fallback (MoveFileExW) runs, which
// Wine refuses here as Windows does; the commit then waits for the holder as for any program
// holding the file (about ten seconds) and names the file, and the case shows that the refusal
// leaves the target and no stage file behind.
TEST_F(WindowsFiles, AFileOthersHaveOpenIsReplacedAndTheyKeepReadingTheOldOne) {
  const auto target = temp_.path() / "DATA.INI";
  test::write_file(target, "old");
  HANDLE reader = ::CreateFileW(target.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  const auto written = patching::write_file_atomically(target, "new");
  char buffer[8] = {};
  DWORD got = 0;
  const BOOL read = ::ReadFile(reader, buffer, sizeof buffer, &got, nullptr);
  ::CloseHandle(reader);
  if (running_under_wine()) {
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "DATA.INI is in use by another program. Close it and try again.");
    EXPECT_EQ(test::read_file(target), "old");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(temp_.path())) ++entries;
    EXPECT_EQ(entries, 1U);  // no stage file left
    return;
  }
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(test::read_file(target), "new");
  ASSERT_NE(read, 0);
  EXPECT_EQ(std::string(buffer, got), "old");
}

// The lock file shares no deletion: deleted while held (with POSIX semantics its name would go at
// once), a second launcher would create and lock a new file of that name.
TEST_F(WindowsFiles, TheLockFileCannotBeDeletedWhileHeld) {
  const auto game = temp_.path() / "game";
  auto lock = patching::lock_game_folder(game);
  ASSERT_TRUE(lock.has_value()) << lock.error();
  const auto lock_file = game / patching::kLockFileName;
  EXPECT_EQ(::DeleteFileW(lock_file.c_str()), 0);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(fs::exists(lock_file));
  EXPECT_FALSE(patching::lock_game_folder(game).has_value());
}

// A target another program holds without sharing deletion cannot be renamed over: the commit
// waits for it, growing its pauses, and names the file after about ten seconds. The holder here
// is this process, which the Restart Manager's list never names (and under Wine that list is
// empty anyway), so the text says "another program".
TEST_F(WindowsFiles, ACommitWaitsForAHeldTargetThenNamesIt) {
  const auto target = temp_.path() / "v.dkv";
  for (const bool lets_go : {true, false}) {
    SCOPED_TRACE(lets_go ? "lets go after half a second" : "never lets go");
    test::write_file(target, "old");
    HANDLE held = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread release;
    if (lets_go) {
      release = std::thread([held] {
        std::this_thread::sleep_for(500ms);
        ::CloseHandle(held);
      });
    }
    auto stage = patching::create_stage_file(target);
    ASSERT_TRUE(stage.has_value());
    ASSERT_TRUE(stage->write("new").has_value());
    const auto r = patching::commit_stage_file(std::move(*stage), target);
    if (lets_go) {
      release.join();
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(test::read_file(target), "new");
    } else {
      ::CloseHandle(held);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, FailureKind::kInUse);
      EXPECT_EQ(r.error().text, "v.dkv is in use by another program. Close it and try again.");
      EXPECT_EQ(test::read_file(target), "old");
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(temp_.path())) ++entries;
    EXPECT_EQ(entries, 1U);  // no stage file left
  }
}

TEST_F(WindowsFiles, AReadOnlyTargetIsNotReplaced) {
  const auto target = temp_.path() / "DATA.INI";
  test::write_file(target, "old");
  ASSERT_NE(::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY), 0);
  const auto r = patching::write_file_atomically(target, "new");
  ::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
  ASSERT_FALSE(r.has_value());
  // "Access is denied." on Windows, "Access denied." under Wine: the system's own text.
  EXPECT_EQ(r.error(), system_text(ERROR_ACCESS_DENIED) + " (os error 5)");
  EXPECT_EQ(test::read_file(target), "old");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(temp_.path())) ++entries;
  EXPECT_EQ(entries, 1U);  // no stage file left
}

// Wine: links cannot be created from Windows code; the link is made on the host.
class HostLinks : public WindowsFiles {
 protected:
  void SetUp() override {
    if (!running_under_wine()) GTEST_SKIP() << "links are made with the host's ln under Wine";
    game_ = temp_.path() / "games" / "duskvale";
    fs::create_directories(game_);
    fs::create_directories(temp_.path() / "elsewhere" / "data");
    test::write_file(temp_.path() / "elsewhere" / "data" / "a.grf", "grf");
    ASSERT_TRUE(make_host_link(temp_.path() / "elsewhere" / "data", game_ / "data"));
  }
  fs::path game_;
};

TEST_F(HostLinks, AreReparsePointsToTheAttributeQuery) {
  const auto info = entry_info(game_ / "data");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->kind, EntryKind::kLink);
}

TEST_F(HostLinks, AreRefusedWhenOpeningThroughThem) {
  for (const bool attributes_only : {true, false}) {
    const auto file = open_without_links(game_ / "data" / "a.grf", attributes_only);
    ASSERT_FALSE(file.has_value());
    EXPECT_TRUE(is_link_on_path(file.error())) << file.error().message();
  }
  const auto link_itself = open_without_links(game_ / "data", true);
  ASSERT_FALSE(link_itself.has_value());
  EXPECT_TRUE(is_link_on_path(link_itself.error()));
  const auto read = read_file_bytes(game_ / "data");
  EXPECT_FALSE(read.has_value());
}

TEST_F(HostLinks, AreRefusedByTheGameFolderLayerNamingTheLink) {
  const std::string expected =
      std::string(patching::kLinkRefusedPrefix) + (game_ / "data").string();
  const auto resolved = patching::resolve_game_path(game_, "data/a.grf");
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error(), expected);
  const auto written = patching::write_file_atomically(game_ / "data" / "b.grf", "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), expected);
  EXPECT_FALSE(fs::exists(temp_.path() / "elsewhere" / "data" / "b.grf"));
}

TEST_F(HostLinks, AboveTheGameFolderRefuseTheLock) {
  ASSERT_TRUE(make_host_link(temp_.path() / "games", temp_.path() / "linked-games"));
  const auto lock = patching::lock_game_folder(temp_.path() / "linked-games" / "duskvale");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error(), std::string(patching::kLinkRefusedPrefix) +
                              (temp_.path() / "linked-games").string());
}

// Wine shows the root of drive Z: (the host's /) as a reparse point; a volume's root is never a
// link on Windows, so the checks start below it. Players under Wine keep their games there.
TEST_F(WindowsFiles, AGameFolderOnTheHostDriveIsUsedLikeAnyOther) {
  if (!running_under_wine()) GTEST_SKIP() << "drive Z: is Wine's view of the host";
  // A folder of the build tree, which CMake names by its host path.
  const fs::path base = windows_path(DV_WIN_GAME).parent_path() /
                        ("dv-on-z-" + std::to_string(::GetCurrentProcessId()));
  ASSERT_EQ(base.root_name(), fs::path("Z:"));
  const fs::path game = base / "game";
  struct Removed {
    fs::path path;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removed{base};
  auto lock = patching::lock_game_folder(game);
  ASSERT_TRUE(lock.has_value()) << lock.error();
  ASSERT_TRUE(patching::write_file_atomically(game / "data" / "a.grf", "grf").has_value());
  const auto resolved = patching::resolve_game_path(game, "data/a.grf");
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(test::read_file(*resolved), "grf");
  EXPECT_TRUE(patching::ensure_no_reparse_points(fs::path(L"Z:\\")).has_value());
  auto opened = open_without_links(game / "data" / "a.grf", false);
  EXPECT_TRUE(opened.has_value()) << opened.error().message();
}

// A host program renames a folder a Windows program holds (Wine's sharing rules bind only Windows
// programs; on Windows the held folder cannot be renamed, see the patching tests), so here the
// folder of a run really is replaced by a link between its two passes. The second pass opens
// through the folder the run holds and never reaches what the link names.
TEST_F(HostLinks, AFolderReplacedBetweenTwoPassesOfARunIsNeverFollowed) {
  test::write_file(game_ / "maps" / "m.gat", "a");
  fs::create_directories(temp_.path() / "elsewhere" / "maps");
  test::write_file(temp_.path() / "elsewhere" / "maps" / "m.gat", "b");  // same size, other bytes
  const std::string digest = crypto::sha256_hex("a");
  const std::vector<patching::GameFile> files{{digest, "maps/m.gat", digest, std::nullopt, 1}};
  const patching::GamePaths paths(game_);
  const auto first = patching::scan_game_files(paths, files);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(first->changed.empty() && first->missing.empty());

  // Windows code cannot rename the held folder.
  EXPECT_EQ(::MoveFileExW((game_ / "maps").c_str(), (temp_.path() / "moved").c_str(), 0), 0);
  const auto from = host_path(game_ / "maps");
  const auto to = host_path(temp_.path() / "moved");
  ASSERT_TRUE(from && to);
  std::wstring line = L"mv \"" + fs::path(*from).wstring() + L"\" \"" + fs::path(*to).wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_NE(::CreateProcessW(L"Z:\\bin\\mv", line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &info),
            0);
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  for (int i = 0; i < 500 && fs::exists(game_ / "maps"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(make_host_link(temp_.path() / "elsewhere" / "maps", game_ / "maps"));

  const auto second = patching::scan_game_files(paths, files);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(second->changed.empty()) << "the link was followed";
  EXPECT_TRUE(second->missing.empty());
  // A new run meets the link by name and refuses it.
  EXPECT_EQ(patching::scan_game_files(game_, files).error(),
            std::string(patching::kLinkRefusedPrefix) + (game_ / "maps").string());
}

// --- folders and the environment -------------------------------------------------------------

// The application's data (its logs) is kept in the roaming folder, which follows the user; the
// local one holds only what belongs to this computer (the web view's storage, downloads).
TEST(WindowsPaths, TheProgramAndTheDataFolderAreTheSystemsAnswers) {
  const auto exe = executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(exe->extension(), ".exe");
  EXPECT_TRUE(fs::exists(*exe));
  wchar_t roaming[MAX_PATH];
  wchar_t local[MAX_PATH];
  ASSERT_GT(::GetEnvironmentVariableW(L"APPDATA", roaming, MAX_PATH), 0U);
  ASSERT_GT(::GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH), 0U);
  ASSERT_NE(fs::path(roaming), fs::path(local));
  const auto root = user_data_root();
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(fs::path(roaming), *root);
  EXPECT_EQ(win::local_app_data(), fs::path(local));
}

TEST(WindowsEnvironment, AValueThatIsNoValidUnicodeStaysInvalid) {
  const EnvironmentVariable broken(L"DV_TEST_BROKEN", std::wstring(L"ab") + wchar_t(0xD800));
  const auto value = environment_value("DV_TEST_BROKEN");
  ASSERT_TRUE(value.has_value());
  EXPECT_FALSE(text::is_valid_utf8(*value));
  const EnvironmentVariable fine(L"DV_TEST_FINE", L"https://patch.example/\u00e9");
  EXPECT_EQ(environment_value("DV_TEST_FINE"), std::optional<std::string>("https://patch.example/\xc3\xa9"));
  EXPECT_EQ(environment_value("DV_TEST_UNSET"), std::nullopt);
}

// Whether the file system keeps an access list as it was given (Wine keeps none where the host
// file system has no extended attributes for it, and then shows a list made from the mode bits).
bool keeps_access_lists(const fs::path& folder) {
  PSECURITY_DESCRIPTOR given = nullptr;
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;WD)", 1, &given,
                                                            nullptr) == 0) {
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, given, FALSE};
  const auto probe = folder / "dv-acl-probe";
  const bool made = ::CreateDirectoryW(probe.c_str(), &attributes) != 0;
  ::LocalFree(given);
  if (!made) return false;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR read = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  const bool ok = ::GetNamedSecurityInfoW(probe.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                          nullptr, nullptr, &dacl, nullptr, &read) == ERROR_SUCCESS &&
                  ::GetSecurityDescriptorControl(read, &control, &revision) != 0 &&
                  (control & SE_DACL_PROTECTED) != 0;
  ::LocalFree(read);
  ::RemoveDirectoryW(probe.c_str());
  return ok;
}

TEST(WindowsPrivateFolder, HasOnlyTheCurrentUserInItsOwnList) {
  auto folder = make_private_folder("dv-test-private", "update-");
  if (folder && !keeps_access_lists(*folder)) {
    fs::remove_all(*folder);
    GTEST_SKIP() << "Wine: this file system keeps no access lists";
  }
  ASSERT_TRUE(folder.has_value()) << folder.error();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(folder->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  ACL_SIZE_INFORMATION size{};
  ASSERT_NE(dacl, nullptr);
  ::GetAclInformation(dacl, &size, sizeof size, AclSizeInformation);
  ::LocalFree(descriptor);
  EXPECT_NE(control & SE_DACL_PROTECTED, 0);  // nothing handed down from above
  EXPECT_EQ(size.AceCount, 1U);
  auto file = create_private_file(*folder / "setup.exe");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_FALSE(create_private_file(*folder / "setup.exe").has_value());
  *file = FileHandle();
  fs::remove_all(*folder);
}

}  // namespace
}  // namespace dv::platform

#endif  // _WIN32
