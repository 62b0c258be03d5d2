// The fault server as a host program, for the Windows tests under Wine (the Windows build has
// no TLS server of its own). Serves with the given certificate and key and carries out the
// commands the Windows side writes into the control folder (support/fault_server_wire.h).
//
//   dv_fault_server CERT.pem KEY.pem CONTROL-FOLDER

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include "support/fault_server.h"
#include "support/fault_server_wire.h"

namespace {

nlohmann::json report(const dv::test::FaultServer& server) {
  nlohmann::json requests = nlohmann::json::array();
  for (const auto& r : server.requests()) {
    requests.push_back({{"method", r.method}, {"target", r.target}, {"head", r.head}});
  }
  return {{"requests", requests}, {"most", server.most_answered_at_once()}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: dv_fault_server CERT KEY CONTROL-FOLDER\n");
    return 2;
  }
  namespace wire = dv::test::fault_wire;
  try {
    const std::filesystem::path folder = argv[3];
    dv::test::FaultServer server(argv[1], argv[2]);
    wire::publish(folder / "port", std::to_string(server.port()));
    // Ends when the Windows side stops it (a signal) or its folder goes away.
    for (unsigned n = 1; std::filesystem::exists(folder);) {
      const auto command_path = wire::command_file(folder, n);
      if (!std::filesystem::exists(command_path)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      const auto command = nlohmann::json::parse(dv::test::read_file(command_path));
      nlohmann::json answer = nlohmann::json::object();
      if (command.contains("route")) {
        std::vector<dv::test::FaultResponse> answers;
        for (const auto& a : command.at("answers")) answers.push_back(wire::answer_from_json(a, folder));
        server.route(command["route"].get<std::string>(), std::move(answers));
      } else {
        answer = report(server);
      }
      wire::publish(wire::answer_file(folder, n),
                    answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      ++n;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dv_fault_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
