// The launcher program's `clients` sub-command, run as a player would, from an installation in a
// temporary folder, while real game clients run.

#include <gtest/gtest.h>

#include "lib/json.h"
#include "services/client_detector.h"
#include "support/client_processes.h"
#include "support/installation.h"

namespace dv::clients {
namespace {

using test::install_test_client;
using test::ScratchFolder;
using test::TestClient;

// Runs the installed program against real client processes. The scan behind the command covers the
// machine, not just this fixture's folder, so a client started elsewhere would change the counts
// and could even be ended by the --close tests; SetUp therefore skips when it finds one.
class ClientsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto scan = scan_game_processes();
    ASSERT_TRUE(scan.has_value());
    if (!scan->game_clients.empty()) GTEST_SKIP() << "game clients run outside this test";
  }

  // Puts --json ahead of the sub-command, so {"clients", "--close"} is run as --json clients
  // --close.
  test::ProcessResult run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "--json");
    return install_.run(arguments);
  }

  // Takes the result from the last non-empty line. For "a\nb\n" the last other character is at 2
  // and the newline before it at 1, so parsing starts at 2; with a single line there is no such
  // newline and it starts at 0.
  Json last_line(const test::ProcessResult& r) {
    const auto end = r.out.find_last_not_of('\n');
    const auto start = r.out.rfind('\n', end);
    return Json::parse(r.out.substr(start == std::string::npos ? 0 : start + 1));
  }

  // Gives each client its own numbered folder, since game.exe and GAME.EXE would be the same file
  // in one folder on a file system that ignores case.
  TestClient start_client(const std::string& name, const std::vector<std::string>& args = {}) {
    const auto folder = clients_.path() / std::to_string(next_++);
    std::filesystem::create_directories(folder);
    return TestClient::start(install_test_client(folder, name), args);
  }

  test::Installation install_{"dv-clients-install"};
  ScratchFolder clients_;
  int next_ = 0;
};

TEST_F(ClientsCommand, ReportsNoClientWhenNoneRuns) {
  // Ends in game.exe, so a match on the end of the name would wrongly count it.
  auto bystander = start_client("mygame.exe");
  const auto r = run({"clients"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(last_line(r), Json::parse(R"({"result":{"running":false,"open_clients":0}})"));
}

TEST_F(ClientsCommand, ReportsRunningClientsAndTheirNumber) {
  auto a = start_client("game.exe");
  auto b = start_client("GAME.EXE");
  const auto r = run({"clients"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(last_line(r), Json::parse(R"({"result":{"running":true,"open_clients":2}})"));
}

TEST_F(ClientsCommand, ClosesEveryClientFirstWhenAsked) {
  auto a = start_client("game.exe");
  auto b = start_client("Game.exe");
  // Begins with game.exe, so a match on the start of the name would wrongly close it.
  auto bystander = start_client("game.exe.bak");
  const auto r = run({"clients", "--close"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(last_line(r), Json::parse(R"({"result":{"running":false,"open_clients":0}})"));
  EXPECT_FALSE(a.running());
  EXPECT_FALSE(b.running());
  EXPECT_TRUE(bystander.running());
}

TEST_F(ClientsCommand, AWindowNamingAnotherProcessAsItsOwnerCountsAndClosesOnlyItsOwnProgram) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows itself names the owner of a window: no program can claim another";
#endif
  // Declared before the clients because the titled one needs a display to open its window, and so
  // that it outlives them.
  const test::DisplayScope display;
  auto bystander = start_client("sleep");
  // The window has the game's title but names the bystander as its owner. Trusting that claim
  // would count or end the sleep process.
  auto liar = start_client("game.exe", {"--title", std::string(kGameWindowTitle), "--claim-pid",
                                        std::to_string(bystander.pid())});
  const auto counted = run({"clients"});
  EXPECT_EQ(counted.exit_code, 0);
  EXPECT_EQ(last_line(counted), Json::parse(R"({"result":{"running":true,"open_clients":1}})"));
  const auto closed = run({"clients", "--close"});
  EXPECT_EQ(closed.exit_code, 0);
  EXPECT_EQ(last_line(closed), Json::parse(R"({"result":{"running":false,"open_clients":0}})"));
  EXPECT_FALSE(liar.running());
  EXPECT_TRUE(bystander.running());
}

}  // namespace
}  // namespace dv::clients
