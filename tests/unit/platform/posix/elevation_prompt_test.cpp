// The administrator prompt's outcomes, with stand-ins for pkexec that answer as it does: accept
// and run what they were given, or end with pkexec's exit status and message for a dismissed
// prompt, a refused authorisation or no way to ask. The elevated program's own failures and exit
// statuses must never be taken for the prompt's answer, and the reverse.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/elevation.h"
#include "platform/posix/elevation_pkexec.h"
#include "services/game_launcher.h"
#include "support/case_name.h"
#include "support/client_processes.h"

namespace dv::platform {
namespace {

constexpr const char* kAccepts = "exec \"$@\"\n";
// Ends with 126, a status a started program can also end with by itself. The table below holds
// both cases and expects different outcomes for them.
constexpr const char* kDismissed =
    "echo 'Error executing command as another user: Request dismissed' >&2\nexit 126\n";
// The status is 127, the same as in kNoAgent and kNoAuthority, yet the cases expect kDeclined here
// and kUnavailable there. The status alone therefore cannot decide the outcome.
constexpr const char* kWrongPassword =
    "echo 'Error executing command as another user: Not authorized' >&2\n"
    "printf '\\nThis incident has been reported.\\n' >&2\nexit 127\n";
// The message holds a single quote, so the script has to put it in double quotes. Inside those a
// bare backtick would start a command substitution, which is why the shell must see it with a
// backslash before it.
constexpr const char* kNoAgent =
    "echo \"Error creating textual authentication agent: Error opening current controlling "
    "terminal for the process (\\`/dev/tty'): No such device or address\" >&2\nexit 127\n";
constexpr const char* kNoAuthority =
    "echo 'Error getting authority: Error initializing authority: Could not connect: No such file "
    "or directory' >&2\nexit 127\n";

// Only one of the two outcomes is looked at: when exit_code is set the error is ignored, otherwise
// r must fail with exactly this error.
struct PromptCase {
  const char* behaviour;
  const char* prompt;                 // the stand-in's shell script
  std::vector<std::string> command;   // "@" stands for the scratch folder
  std::string working_dir;            // likewise
  std::optional<int> exit_code;       // a started program that ended with this
  std::error_code error;              // or this failure
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct, so it has to stay in the namespace of the type.
void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.behaviour; }

class ElevationPrompt : public ::testing::TestWithParam<PromptCase> {
 protected:
  // The table cannot know the scratch folder's path, so it is filled in here: "@game" becomes the
  // folder's path followed by "/game". Only a leading @ counts, and other text passes through
  // unchanged.
  std::string place(const std::string& text) {
    return text.starts_with('@') ? (folder_.path() / text.substr(1)).string() : text;
  }

  test::ScratchFolder folder_;
};

TEST_P(ElevationPrompt, IsToldApartFromTheProgramsOwnOutcome) {
  const auto& c = GetParam();
  const auto prompt = folder_.path() / "prompt";
  // The temporary stream closes at the end of the statement. Linux refuses to execute a file that
  // is still open for writing, so the script must be closed before the runner starts it.
  std::ofstream(prompt) << "#!/bin/sh\n" << c.prompt;
  std::filesystem::permissions(prompt, std::filesystem::perms::owner_all);
  // It gets no execute permission on purpose: the content is a valid script, so the missing
  // permission is the reason the start fails with EACCES.
  std::ofstream(folder_.path() / "not-a-program") << "#!/bin/sh\nexit 0\n";
  std::filesystem::create_directory(folder_.path() / "game");

  std::vector<std::string> command;
  for (const auto& part : c.command) command.push_back(place(part));
  auto runner = make_pkexec_runner(prompt);
  const auto r = runner->run(command, c.working_dir.empty() ? "" : place(c.working_dir));

  if (c.exit_code) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The result is an optional inside an expected. Both layers have to be checked before the
    // process behind them is used.
    ASSERT_TRUE(r->has_value());
    EXPECT_GT((*r)->pid(), 0U);
    const auto ended = (*r)->wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(ended.has_value());
    // Both sides are optionals, so a program still running after the 30 seconds gives an empty
    // value and fails here.
    EXPECT_EQ(*ended, c.exit_code);
  } else {
    ASSERT_FALSE(r.has_value());
    // Equal error codes need the same category as well as the same number, so a system error
    // cannot pass for an ElevationError that happens to share its value.
    EXPECT_EQ(r.error(), c.error) << r.error().message();
  }
}

const std::error_code kDeclined = make_error_code(ElevationError::kDeclined);
const std::error_code kUnavailable = make_error_code(ElevationError::kUnavailable);
// The system's own errors, as every start failure of the platform layer reports them.
const std::error_code kDenied(EACCES, std::system_category());
// Expected for a missing program and for a missing working folder alike; the two cases differ only
// in which path does not exist.
const std::error_code kMissing(ENOENT, std::system_category());

// The first two cases accept the prompt and let the program end with the prompt's own statuses: sh
// exits with 127, and the test wants exit code 127, not kDeclined. In the folder case sh -c takes
// the argument after the script as $0, so the script compares its current folder with the path of
// "@game" and exits with 5 only if they match.
INSTANTIATE_TEST_SUITE_P(
    Answers, ElevationPrompt,
    ::testing::Values(
        PromptCase{"ProgramEndingWith127AtOnceIsAStartedProgram", kAccepts,
                   {"/bin/sh", "-c", "exit 127"}, "", 127, {}},
        PromptCase{"ProgramEndingWith126AtOnceIsAStartedProgram", kAccepts,
                   {"/bin/sh", "-c", "exit 126"}, "", 126, {}},
        PromptCase{"ProgramRunsInTheGivenFolder", kAccepts,
                   {"/bin/sh", "-c", "test \"$(pwd)\" = \"$0\" && exit 5", "@game"}, "@game", 5,
                   {}},
        PromptCase{"ProgramThatCannotBeExecutedGivesTheSystemsReason", kAccepts,
                   {"@not-a-program"}, "", std::nullopt, kDenied},
        PromptCase{"MissingProgramGivesTheSystemsReason", kAccepts, {"@no-such-program"}, "",
                   std::nullopt, kMissing},
        PromptCase{"MissingFolderGivesTheSystemsReason", kAccepts, {"/bin/true"}, "@no-such-folder",
                   std::nullopt, kMissing},
        PromptCase{"DismissedPromptIsDeclined", kDismissed, {"/bin/true"}, "", std::nullopt,
                   kDeclined},
        PromptCase{"WrongPasswordIsDeclined", kWrongPassword, {"/bin/true"}, "", std::nullopt,
                   kDeclined},
        PromptCase{"NoAuthenticationAgentIsUnavailable", kNoAgent, {"/bin/true"}, "",
                   std::nullopt, kUnavailable},
        PromptCase{"NoAuthorityIsUnavailable", kNoAuthority, {"/bin/true"}, "", std::nullopt,
                   kUnavailable}),
    test::BehaviourName{});

// What the player reads when the game is started with administrator rights.
struct LaunchCase {
  const char* behaviour;
  const char* prompt;
  const char* game;  // the content of game.exe, made executable unless it says otherwise
  bool executable;
  std::string text;  // empty: started
};

// Has the same use as the PrintTo for PromptCase; each parameter type needs its own overload.
void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.behaviour; }

class ElevatedGameStart : public ::testing::TestWithParam<LaunchCase> {
 protected:
  test::ScratchFolder folder_;
};

TEST_P(ElevatedGameStart, TellsThePlayerWhatHappened) {
  const auto& c = GetParam();
  const auto prompt = folder_.path() / "prompt";
  std::ofstream(prompt) << "#!/bin/sh\n" << c.prompt;
  std::filesystem::permissions(prompt, std::filesystem::perms::owner_all);
  const auto game = folder_.path() / "game.exe";
  std::ofstream(game) << c.game;
  // Without this step the file keeps the mode it was created with, which has no execute
  // permission, and the start must end in "Permission denied (os error 13)".
  if (c.executable) std::filesystem::permissions(game, std::filesystem::perms::owner_all);

  auto runner = make_pkexec_runner(prompt);
  const auto r = launcher::launch_game_client(game, folder_.path(), "powershell-admin", *runner);
  if (c.text.empty()) {
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_GT(*r, 0U);
  } else {
    ASSERT_FALSE(r.has_value());
    // The whole text is compared, so a change of wording in the launcher has to be repeated in the
    // table below.
    EXPECT_EQ(r.error(), c.text);
  }
}

// Being a std::string, it can be joined to the literals below with +, which two plain literals do
// not allow.
const std::string kFailed(launcher::kAdminLaunchFailedPrefix);

// A game that ends with 127 at once still has an empty text: the start worked, and the status is
// the game's own. The dismissed prompt and the wrong password share one text.
INSTANTIATE_TEST_SUITE_P(
    Texts, ElevatedGameStart,
    ::testing::Values(
        LaunchCase{"GameThatEndsWith127AtOnceStarted", kAccepts, "#!/bin/sh\nexit 127\n", true,
                   ""},
        LaunchCase{"GameThatCannotBeExecutedGivesTheReason", kAccepts, "#!/bin/sh\nexit 0\n",
                   false, kFailed + "Permission denied (os error 13)"},
        LaunchCase{"DismissedPromptIsDeclined", kDismissed, "#!/bin/sh\nexit 0\n", true,
                   kFailed + "The request for administrator rights was declined"},
        LaunchCase{"WrongPasswordIsDeclined", kWrongPassword, "#!/bin/sh\nexit 0\n", true,
                   kFailed + "The request for administrator rights was declined"},
        LaunchCase{"NoAgentIsUnavailable", kNoAgent, "#!/bin/sh\nexit 0\n", true,
                   kFailed +
                       "The system could not ask for administrator rights (no polkit authority or "
                       "authentication agent is running)"}),
    test::BehaviourName{});

}  // namespace
}  // namespace dv::platform
