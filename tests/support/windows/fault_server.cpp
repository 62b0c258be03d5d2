// The fault server under Wine: the host program tests/host-tools/fault_server_main.cpp serves in
// this object's place (the Windows build has no TLS server of its own), driven through a folder
// both sides see.

#include "support/fault_server.h"

#include <stdexcept>
#include <thread>

#include "support/fault_server_wire.h"
#include "support/nginx_server.h"
#include "support/process.h"
#include "support/test_certificates.h"

namespace dv::test {

namespace wire = fault_wire;

// Members are destroyed in reverse order, so the process is ended before the folder it works in
// goes away.
struct FaultServer::HostProgram {
  TempDir folder{"dv-fault"};
  std::unique_ptr<BackgroundProcess> process;
  unsigned commands = 0;

  // Sends one command and waits for its answer. Both files carry the same number, counted from 1,
  // so an answer can't be taken for that of an earlier command. With 30000 rounds of at least 1
  // ms, the wait lasts 30 seconds or more before it throws.
  nlohmann::json call(const nlohmann::json& command) {
    const unsigned n = ++commands;
    wire::publish(wire::command_file(folder.path(), n), command.dump());
    const auto answer = wire::answer_file(folder.path(), n);
    for (int i = 0; i < 30000; ++i) {
      std::error_code ec;
      // The answer is parsed as soon as its name exists, so the host side must make it appear
      // complete.
      if (std::filesystem::exists(answer, ec)) return nlohmann::json::parse(read_file(answer));
      // Asking whether a host program runs starts a shell, so it is done only in rounds 99, 199
      // and so on; a program that has ended cuts the wait short.
      if (i % 100 == 99 && !process->running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("the host's fault server does not answer");
  }
};

FaultServer::FaultServer()
    : FaultServer(test_certificates().server_cert, test_certificates().server_key) {}

FaultServer::FaultServer(const std::filesystem::path& certificate, const std::filesystem::path& key)
    : host_(std::make_unique<HostProgram>()) {
  // The program runs on the host, so it gets every path under its host name.
  host_->process = std::make_unique<BackgroundProcess>(std::vector<std::string>{
      DV_HOST_FAULT_SERVER, host_name_of(certificate), host_name_of(key), host_name_of(host_->folder.path())});
  const auto port_file = host_->folder / "port";
  // port_ stays 0 until the program has written its port file; 1000 rounds of 10 ms give it about
  // 10 seconds.
  for (int i = 0; i < 1000 && port_ == 0; ++i) {
    std::error_code ec;
    if (std::filesystem::exists(port_file, ec)) {
      port_ = std::stoi(read_file(port_file));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // A throw here skips ~FaultServer, but host_ is already built, and the destructor of its
  // BackgroundProcess kills the program.
  if (port_ == 0) throw std::runtime_error("the host's fault server did not start");
}

FaultServer::~FaultServer() {
  if (host_->process) host_->process->stop(kStopSignal);
}

void FaultServer::route(const std::string& target, std::vector<FaultResponse> answers) {
  // Made an array explicitly, so that no answers are sent as [] and not as null.
  nlohmann::json list = nlohmann::json::array();
  for (const FaultResponse& a : answers) {
    // Uses the number call() will give the next command, plus the answer's index: after 4
    // commands, the second answer's body goes to "body-5-1". The bodies are written before the
    // command that names them is published.
    const std::string body_file = "body-" + std::to_string(host_->commands + 1) + "-" +
                                  std::to_string(list.size());
    write_file(host_->folder / body_file, a.body);
    list.push_back(wire::answer_to_json(a, body_file));
  }
  host_->call({{"route", target}, {"answers", list}});
}

std::string FaultServer::base_url() const {
  return "https://" + std::string(loopback_host_name()) + ":" + std::to_string(port_);
}

std::filesystem::path FaultServer::ca_file() const { return test_certificates().ca_file; }

std::vector<RecordedRequest> FaultServer::requests() const {
  std::vector<RecordedRequest> out;
  const nlohmann::json report = host_->call({{"report", true}});
  for (const auto& r : report.at("requests")) {
    out.push_back({r.at("method").get<std::string>(), r.at("target").get<std::string>(),
                   r.at("head").get<std::string>()});
  }
  return out;
}

std::size_t FaultServer::most_answered_at_once() const {
  return host_->call({{"report", true}}).at("most").get<std::size_t>();
}

std::size_t FaultServer::request_count(const std::string& target) const {
  std::size_t n = 0;
  // Fetches one fresh report and counts exact matches of the target; a target never asked for
  // gives 0.
  for (const auto& r : requests()) n += r.target == target ? 1 : 0;
  return n;
}

}  // namespace dv::test
