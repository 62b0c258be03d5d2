#include "support/nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

#include "support/test_certificates.h"

namespace dv::test {

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool wait_for_port(int port, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

NginxServer::NginxServer(std::filesystem::path root) : root_(std::move(root)) {
  const TestCertificates& certs = test_certificates();
  const auto& d = dir_.path();
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_loopback_port();
    std::string conf;
    // The worker must read the served folder, which a test keeps private to its user.
    if (::geteuid() == 0) conf += "user root;\n";
    conf += "daemon off;\nworker_processes 1;\npid " + (d / "nginx.pid").string() + ";\n";
    conf += "error_log " + (d / "error.log").string() + " info;\n";
    conf += "events { worker_connections 256; }\n";
    conf += "http {\n";
    conf += "  log_format plain '$request_method $uri $status $body_bytes_sent \"$http_user_agent\"';\n";
    conf += "  access_log " + (d / "access.log").string() + " plain;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf += "  " + std::string(temp) + "_temp_path " + (d / (std::string(temp) + "_temp")).string() +
              ";\n";
    }
    conf += "  default_type application/octet-stream;\n";
    conf += "  sendfile on;\n  keepalive_timeout 30;\n";
    conf += "  server {\n";
    conf += "    listen 127.0.0.1:" + std::to_string(port_) + " ssl;\n";
    conf += "    ssl_certificate " + certs.server_cert.string() + ";\n";
    conf += "    ssl_certificate_key " + certs.server_key.string() + ";\n";
    conf += "    root " + root_.string() + ";\n";
    conf += "    location / { }\n";
    conf += "  }\n}\n";
    write_file(d / "nginx.conf", conf);
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"nginx", "-p", d.string(), "-c", (d / "nginx.conf").string()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool running = true;
    while (std::chrono::steady_clock::now() < deadline && (running = process_->running())) {
      if (wait_for_port(port_, 20)) return;
    }
    if (running) break;  // running but not answering: give up below
    process_.reset();    // it ended at once, the port most likely taken meanwhile: try another
  }
  throw std::runtime_error("nginx did not start; see " + (d / "error.log").string());
}

NginxServer::~NginxServer() {
  if (process_) process_->stop(SIGTERM);
}

std::string NginxServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::filesystem::path NginxServer::ca_file() const { return test_certificates().ca_file; }

std::string NginxServer::access_log() const {
  std::error_code ec;
  if (!std::filesystem::exists(dir_.path() / "access.log", ec)) return {};
  return read_file(dir_.path() / "access.log");
}

}  // namespace dv::test
