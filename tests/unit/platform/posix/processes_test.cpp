// The process list, forced termination and program starts, on real processes.
// Linux only: zombies, signals, /proc and Wine-run Windows programs are this system's; the
// Windows processes and starts are tested in windows/services_test.cpp.
#if !defined(_WIN32)

#include "platform/processes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "platform/program_start.h"
#include "support/client_processes.h"

namespace dv::platform {
namespace {

using test::install_test_client;
using test::ScratchFolder;
using test::TestClient;

// Gives nullopt both when the pid is not listed and when the listing fails. The EXPECT_TRUE marks
// the test as failed in the second case, so a test that expects nullopt cannot pass because of a
// broken listing.
std::optional<std::string> listed_name(std::uint32_t pid) {
  auto processes = list_processes();
  EXPECT_TRUE(processes.has_value());
  if (!processes) return std::nullopt;
  const auto it = std::find_if(processes->begin(), processes->end(),
                               [&](const ProcessEntry& p) { return p.pid == pid; });
  if (it == processes->end()) return std::nullopt;
  return it->name;
}

struct NameCase {
  const char* behaviour;
  const char* program_name;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.behaviour; }

class ProcessListNames : public ::testing::TestWithParam<NameCase> {};

// The client is started from a file with the wanted name, so the expected value is the file name
// itself, with its case, blanks and full length.
TEST_P(ProcessListNames, ReportsTheProgramFileNameWhole) {
  ScratchFolder folder;
  auto client = TestClient::start(install_test_client(folder.path(), GetParam().program_name));
  EXPECT_EQ(listed_name(client.pid()), GetParam().program_name);
}

// The last name has 29 bytes; cut to 15 it would read "a-rather-long-c" and the comparison would
// fail. "3 - Setup.exe" fits the limit, but catches a reader that splits process data at blanks.
INSTANTIATE_TEST_SUITE_P(
    Names, ProcessListNames,
    ::testing::Values(NameCase{"ShortName", "game.exe"}, NameCase{"UpperCase", "GAME.EXE"},
                      NameCase{"NameWithBlanks", "3 - Setup.exe"},
                      // The kernel keeps only 15 bytes of a name; the list gives the whole one.
                      NameCase{"NameLongerThanTheKernelKeeps", "a-rather-long-client-name.exe"}),
    [](const auto& case_info) { return case_info.param.behaviour; });

TEST(ProcessList, LeavesOutAnEndedProcessThatWasNotCollectedYet) {
  ScratchFolder folder;
  auto client = TestClient::start(install_test_client(folder.path(), "game.exe"));
  // Shows that the live process is listed, so its absence further down can only come from its
  // having ended.
  ASSERT_TRUE(listed_name(client.pid()).has_value());
  // Ended but not collected: the test holds off its waitpid, so the process is a zombie.
  ASSERT_EQ(::kill(static_cast<pid_t>(client.pid()), SIGKILL), 0);
  // The wait has to end while the process is still a zombie, without collecting it, or the next
  // check would fail.
  ASSERT_TRUE(test::wait_until_gone(client.pid(), std::chrono::seconds(5)));
  // The system still has an entry for the pid, so it is list_processes that must leave it out.
  ASSERT_TRUE(std::filesystem::exists("/proc/" + std::to_string(client.pid())));
  EXPECT_EQ(listed_name(client.pid()), std::nullopt);
}

TEST(TerminateProcess, EndsALiveProcess) {
  ScratchFolder folder;
  auto client = TestClient::start(install_test_client(folder.path(), "game.exe"));
  ASSERT_TRUE(terminate_process(client.pid()).has_value());
  // A successful call does not yet prove that the process has ended, so its end is waited for
  // separately.
  EXPECT_TRUE(test::wait_until_gone(client.pid(), std::chrono::seconds(5)));
}

TEST(TerminateProcess, TellsAProcessThatIsAlreadyGoneApart) {
  ScratchFolder folder;
  auto client = TestClient::start(install_test_client(folder.path(), "game.exe"));
  // Read before end(), so the test does not depend on what the client reports afterwards.
  const auto pid = client.pid();
  // The process must be collected here as well as ended: kill() still succeeds on a zombie, and
  // the error expected below would not come from it.
  client.end();
  const auto r = terminate_process(pid);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::errc::no_such_process);
}

// Linux lets a process signal another when their user ids match or when it holds the right to kill
// any process. Neither may apply here, so the client gets a different user id and the call runs
// inside run_without_kill_right.
TEST(TerminateProcess, TellsAProcessItMayNotEndApart) {
  ScratchFolder folder;
  auto client =
      TestClient::start(install_test_client(folder.path(), "game.exe"), {"--uid", "65534"});
  test::run_without_kill_right([&] {
    const auto r = terminate_process(client.pid());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::errc::operation_not_permitted);
  });
  // A refused termination must leave the process untouched.
  EXPECT_TRUE(client.running());
}

// --- program starts --------------------------------------------------------------------------

void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Builds the smallest image these tests need: 128 bytes with "MZ" at the start, the offset of the
// second header at 0x3C and the signature at that offset. The offset is a four-byte little-endian
// number; its other three bytes stay zero from the fill, so it reads as 0x40.
std::string pe_image() {
  std::string bytes(0x80, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  bytes[0x3C] = 0x40;  // the PE header starts at 0x40
  // The explicit length keeps the two zero bytes. Without it the string would end after "PE", and
  // the replacement would shrink the image to 126 bytes.
  bytes.replace(0x40, 4, std::string("PE\0\0", 4));
  return bytes;
}

TEST(CommandForProgram, StartsAProgramOfThisSystemDirectly) {
  ScratchFolder folder;
  const auto program = install_test_client(folder.path(), "game.exe");
  const auto command = command_for_program(program);
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(*command, std::vector<std::string>{program.string()});
}

TEST(CommandForProgram, TreatsAFileWithOnlyTheOldHeaderAsNoWindowsProgram) {
  ScratchFolder folder;
  const auto program = folder.path() / "game.exe";
  std::string bytes = pe_image();
  // "MZ" and the offset stay in place, so a check of the first two bytes alone would take this
  // file for a Windows program.
  bytes.replace(0x40, 4, "ELF!");
  write_bytes(program, bytes);
  // No wine can be found on this PATH, so a file wrongly taken for a Windows program would give an
  // error instead of a command.
  const test::EnvironmentScope no_path("PATH", folder.path().string());
  const auto command = command_for_program(program);
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(*command, std::vector<std::string>{program.string()});
}

TEST(CommandForProgram, RunsAWindowsProgramThroughWineFromPath) {
  ScratchFolder folder;
  const auto program = folder.path() / "game.exe";
  write_bytes(program, pe_image());
  // The Wine loader is looked up on PATH; any executable there named wine is the one used.
  const auto bin = folder.path() / "bin";
  std::filesystem::create_directory(bin);
  const auto wine = install_test_client(bin, "wine");
  // The first entry does not exist, so the search has to go on to the second one to find wine.
  const test::EnvironmentScope path("PATH", "/nonexistent:" + bin.string());
  const auto command = command_for_program(program);
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(*command, (std::vector<std::string>{wine.string(), program.string()}));
}

TEST(CommandForProgram, SaysSoWhenAWindowsProgramNeedsWineThatIsMissing) {
  ScratchFolder folder;
  const auto program = folder.path() / "game.exe";
  write_bytes(program, pe_image());
  // The folder on PATH exists and holds game.exe, but nothing named wine.
  const test::EnvironmentScope no_wine("PATH", folder.path().string());
  const auto command = command_for_program(program);
  ASSERT_FALSE(command.has_value());
  EXPECT_EQ(command.error(), make_error_code(StartError::kWineMissing));
  EXPECT_NE(command.error().message().find("Wine is not installed"), std::string::npos);
}

TEST(StartProgram, StartsWithoutArgumentsInTheGivenFolder) {
  ScratchFolder folder;
  const auto program = install_test_client(folder.path(), "game.exe");
  // The blank in the name shows that the folder reaches the new process in one piece.
  const auto work = folder.path() / "work dir";
  std::filesystem::create_directory(work);
  const auto report = folder.path() / "report.txt";
  // Has to be set before the start, because the program inherits its environment at that moment.
  const test::EnvironmentScope reporting("DV_TEST_CLIENT_REPORT", report.string());
  auto started = start_program({program.string()}, work);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  std::string line;
  // Waits up to 5 seconds, 500 rounds of 10 ms. The file is opened anew each round because it may
  // not exist yet.
  for (int i = 0; i < 500 && line.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(report);
    std::getline(in, line);
  }
  EXPECT_EQ(line, std::to_string(started->pid()) + " 1 " + work.string());
  // No TestClient owns this process, so the test ends it itself. The check above is an EXPECT,
  // which lets this line run even when the report is wrong.
  test::kill_and_wait(started->pid());
}

TEST(StartProgram, CollectsAnEndedProgramSoNoZombieStays) {
  ScratchFolder folder;
  const auto program = install_test_client(folder.path(), "game.exe");
  auto started = start_program({program.string(), "--seconds", "0"}, {});
  ASSERT_TRUE(started.has_value());
  // The outer result tells whether waiting worked; the optional inside is empty while the program
  // runs and holds the exit code once it has ended.
  const auto ended = started->wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, std::optional<int>(0));
  // Collected: not even a zombie entry is left.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(started->pid())));
}

TEST(StartProgram, ReportsTheExitCodeOfAKilledProgram) {
  ScratchFolder folder;
  auto started = start_program({install_test_client(folder.path(), "game.exe").string()}, {});
  ASSERT_TRUE(started.has_value());
  // An empty value after 50 ms shows that the program was still running, so the signal below is
  // what ends it.
  EXPECT_EQ(started->wait_for(std::chrono::milliseconds(50)).value(), std::optional<int>());
  ::kill(static_cast<pid_t>(started->pid()), SIGKILL);
  // A program ended by a signal is reported as 128 plus the signal number, as shells do: SIGKILL
  // is 9, which gives 137.
  EXPECT_EQ(started->wait_for(std::chrono::seconds(10)).value(), std::optional<int>(128 + SIGKILL));
}

TEST(StartProgram, FailsWithTheSystemErrorForAFolder) {
  ScratchFolder folder;
  const auto not_a_program = folder.path() / "3 - Setup.exe";
  // A folder normally has its execute bits set, so looking at permission bits alone would accept
  // it; executing it still fails with EACCES.
  std::filesystem::create_directory(not_a_program);
  const auto started = start_program({not_a_program.string()}, folder.path());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), std::errc::permission_denied);
}

}  // namespace
}  // namespace dv::platform

#endif  // !_WIN32
