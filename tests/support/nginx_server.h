#pragma once
// A real nginx serving a folder over HTTPS on 127.0.0.1, with the throwaway test CA. Started by
// the constructor (ready to answer when it returns), stopped by the destructor. Windows tests under
// Wine start the host's nginx the same way; they reach it by the name localhost (Wine's HTTPS
// stack does not match an IP address against a certificate).
//
//   dv::test::NginxServer server(release_tree);
//   dv::test::ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
//   fetch(server.base_url() + "/builds/duskvale/current/check");

#include <filesystem>
#include <memory>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace dv::test {

class NginxServer {
 public:
  // Serves the files below `root` at the server's root path; `server_directives` are added to
  // its server block as they are ("max_ranges 0;").
  explicit NginxServer(std::filesystem::path root, const std::string& server_directives = {});
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;
  ~NginxServer();

  // "https://127.0.0.1:PORT" ("https://localhost:PORT" on Windows), no trailing slash.
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  // The CA file a client must trust (point SSL_CERT_FILE at it).
  [[nodiscard]] std::filesystem::path ca_file() const;
  // nginx's access log so far (one line per request: method, path, status, bytes, user agent).
  [[nodiscard]] std::string access_log() const;

 private:
  std::filesystem::path root_;
  TempDir dir_{"dv-nginx"};
  int port_ = 0;
  std::unique_ptr<BackgroundProcess> process_;
};

// The name a client of this system's build reaches the loopback servers of the tests by.
[[nodiscard]] const char* loopback_host_name();
// A TCP port on 127.0.0.1 that was free a moment ago.
[[nodiscard]] int free_loopback_port();
// True once something accepts connections on 127.0.0.1:port.
[[nodiscard]] bool wait_for_port(int port, int timeout_ms);

}  // namespace dv::test
