#include "support/nginx_server.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/test_certificates.h"

namespace dv::test {

NginxServer::NginxServer(std::filesystem::path root, const std::string& server_directives)
    : root_(std::move(root)) {
  const TestCertificates& certs = test_certificates();
  const auto& d = dir_.path();
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_loopback_port();
    std::string conf;
    // The worker must read the served folder, which a test keeps private to its user.
    if (host_user_is_root()) conf += "user root;\n";
    conf += "daemon off;\nworker_processes 1;\npid " + host_name_of(d / "nginx.pid") + ";\n";
    conf += "error_log " + host_name_of(d / "error.log") + " info;\n";
    conf += "events { worker_connections 256; }\n";
    conf += "http {\n";
    conf += "  log_format plain '$request_method $uri $status $body_bytes_sent \"$http_user_agent\"';\n";
    conf += "  access_log " + host_name_of(d / "access.log") + " plain;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf += "  " + std::string(temp) + "_temp_path " + host_name_of(d / (std::string(temp) + "_temp")) +
              ";\n";
    }
    conf += "  default_type application/octet-stream;\n";
    conf += "  sendfile on;\n  keepalive_timeout 30;\n";
    conf += "  server {\n";
    conf += "    listen 127.0.0.1:" + std::to_string(port_) + " ssl;\n";
    conf += "    ssl_certificate " + host_name_of(certs.server_cert) + ";\n";
    conf += "    ssl_certificate_key " + host_name_of(certs.server_key) + ";\n";
    conf += "    root " + host_name_of(root_) + ";\n";
    if (!server_directives.empty()) conf += "    " + server_directives + "\n";
    conf += "    location / { }\n";
    conf += "  }\n}\n";
    write_file(d / "nginx.conf", conf);
    std::error_code ec;
    std::filesystem::remove(d / "nginx.pid", ec);
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"nginx", "-p", host_name_of(d), "-c", host_name_of(d / "nginx.conf")});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool running = true;
    while (std::chrono::steady_clock::now() < deadline && (running = process_->running())) {
      // The port may answer for another test's server that took it meanwhile (this one then
      // fails to bind and ends): nginx writes its pid file only once it holds its sockets.
      if (wait_for_port(port_, 20) && std::filesystem::exists(d / "nginx.pid", ec) &&
          process_->running()) {
        return;
      }
    }
    if (running) break;  // running but not answering: give up below
    process_.reset();    // it ended at once, the port most likely taken meanwhile: try another
  }
  throw std::runtime_error("nginx did not start; see " + (d / "error.log").string());
}

NginxServer::~NginxServer() {
  if (process_) process_->stop(kStopSignal);
}

std::string NginxServer::base_url() const {
  return "https://" + std::string(loopback_host_name()) + ":" + std::to_string(port_);
}

std::filesystem::path NginxServer::ca_file() const { return test_certificates().ca_file; }

std::string NginxServer::access_log() const {
  std::error_code ec;
  // No log file yet reads as an empty log.
  if (!std::filesystem::exists(dir_.path() / "access.log", ec)) return {};
  return read_file(dir_.path() / "access.log");
}

}  // namespace dv::test
