// The launcher program's `clients` sub-command, run as a player would, from an installation in a
// temporary folder, while real game clients run.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "lib/json.h"
#include "services/client_detector.h"
#include "support/client_processes.h"

namespace dv::clients {
namespace {

using test::install_test_client;
using test::ScratchFolder;
using test::TestClient;

struct LauncherRun {
  int status = -1;
  std::string output;
};

class ClientsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto scan = scan_game_processes();
    ASSERT_TRUE(scan.has_value());
    if (!scan->game_clients.empty()) GTEST_SKIP() << "game clients run outside this test";
    launcher_ = install_.path() / "duskvale-launcher";
    std::filesystem::copy_file(std::filesystem::path(DV_BINARY_DIR) / "duskvale-launcher",
                               launcher_);
  }

  LauncherRun run(const std::string& arguments) {
    const std::string command = "XDG_DATA_HOME='" + install_.path().string() + "/data' '" +
                                launcher_.string() + "' --json " + arguments;
    LauncherRun r;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return r;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe.get()) != nullptr) r.output += buf;
    r.status = ::pclose(pipe.release());
    return r;
  }

  Json last_line(const LauncherRun& r) {
    const auto end = r.output.find_last_not_of('\n');
    const auto start = r.output.rfind('\n', end);
    return Json::parse(r.output.substr(start == std::string::npos ? 0 : start + 1));
  }

  TestClient start_client(const std::string& name, const std::vector<std::string>& args = {}) {
    const auto folder = clients_.path() / std::to_string(next_++);
    std::filesystem::create_directories(folder);
    return TestClient::start(install_test_client(folder, name), args);
  }

  ScratchFolder install_;
  ScratchFolder clients_;
  std::filesystem::path launcher_;
  int next_ = 0;
};

TEST_F(ClientsCommand, ReportsNoClientWhenNoneRuns) {
  auto bystander = start_client("mygame.exe");
  const auto r = run("clients");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(last_line(r), Json::parse(R"({"result":{"running":false,"open_clients":0}})"));
}

TEST_F(ClientsCommand, ReportsRunningClientsAndTheirNumber) {
  auto a = start_client("game.exe");
  auto b = start_client("GAME.EXE");
  const auto r = run("clients");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(last_line(r), Json::parse(R"({"result":{"running":true,"open_clients":2}})"));
}

TEST_F(ClientsCommand, ClosesEveryClientFirstWhenAsked) {
  auto a = start_client("game.exe");
  auto b = start_client("Game.exe");
  auto bystander = start_client("game.exe.bak");
  const auto r = run("clients --close");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(last_line(r), Json::parse(R"({"result":{"running":false,"open_clients":0}})"));
  EXPECT_FALSE(a.running());
  EXPECT_FALSE(b.running());
  EXPECT_TRUE(bystander.running());
}

TEST_F(ClientsCommand, AWindowNamingAnotherProcessAsItsOwnerCountsAndClosesOnlyItsOwnProgram) {
  const test::DisplayScope display;
  auto bystander = start_client("sleep");
  auto liar = start_client("game.exe", {"--title", std::string(kGameWindowTitle), "--claim-pid",
                                        std::to_string(bystander.pid())});
  const auto counted = run("clients");
  EXPECT_EQ(counted.status, 0);
  EXPECT_EQ(last_line(counted), Json::parse(R"({"result":{"running":true,"open_clients":1}})"));
  const auto closed = run("clients --close");
  EXPECT_EQ(closed.status, 0);
  EXPECT_EQ(last_line(closed), Json::parse(R"({"result":{"running":false,"open_clients":0}})"));
  EXPECT_FALSE(liar.running());
  EXPECT_TRUE(bystander.running());
}

}  // namespace
}  // namespace dv::clients
