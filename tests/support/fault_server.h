#pragma once
// A small HTTPS server of our own for the error paths a real server rarely shows: chosen
// statuses, redirects, slow or stalled bodies, bodies longer or shorter than announced, a failure
// followed by success. Uses the throwaway test CA, listens on 127.0.0.1, one thread per
// connection, one request per connection. Under Wine, where the Windows build has no TLS server
// of its own, the same server runs as a host program (tests/host-tools) that the Windows side
// drives through a folder both see.
//
//   dv::test::FaultServer server;
//   server.route("/builds/duskvale/current/check", {dv::test::FaultResponse::with_status(503),
//                                                  dv::test::FaultResponse::ok("{...}")});
//   dv::test::ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dv::test {

struct FaultResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Content-Length sent; nothing means the body's real size.
  std::optional<std::uint64_t> announced_length;
  // Sends no Content-Length and ends the body by closing the connection.
  bool close_delimited = false;
  // Waits this long before sending the head.
  std::chrono::milliseconds head_delay{0};
  // Sends the body in pieces of this size (0: at once) with this pause before each piece.
  std::size_t piece_size = 0;
  std::chrono::milliseconds piece_delay{0};
  // Sends only this many body bytes, then nothing more until the client goes away.
  std::optional<std::size_t> stall_after;

  [[nodiscard]] static FaultResponse ok(std::string body) {
    FaultResponse r;
    r.body = std::move(body);
    return r;
  }
  [[nodiscard]] static FaultResponse with_status(int status, std::string reason = "",
                                                 std::string body = "") {
    FaultResponse r;
    r.status = status;
    r.reason = std::move(reason);
    r.body = std::move(body);
    return r;
  }
  [[nodiscard]] static FaultResponse redirect(int status, std::string location, std::string body) {
    FaultResponse r = with_status(status, "Moved", std::move(body));
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }
};

struct RecordedRequest {
  std::string method;
  std::string target;  // the request path as sent
  std::string head;    // the whole request head, request line and header lines
};

class FaultServer {
 public:
  FaultServer();
  // Serves with this certificate chain and key (PEM files).
  FaultServer(const std::filesystem::path& certificate, const std::filesystem::path& key);
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;
  ~FaultServer();

  // Requests for `target` get these answers in turn; the last one repeats. Unknown paths get 404.
  void route(const std::string& target, std::vector<FaultResponse> answers);

  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::filesystem::path ca_file() const;
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::size_t request_count(const std::string& target) const;
  // The most answers that were being sent at the same moment.
  [[nodiscard]] std::size_t most_answered_at_once() const;

 private:
  struct Route {
    std::vector<FaultResponse> answers;
    std::size_t served = 0;
  };
  void accept_loop();
  void serve(int fd);
  FaultResponse next_answer(const std::string& target);
  bool wait_or_stop(std::chrono::milliseconds delay);

  struct HostProgram;                   // the host's server that answers in this one's place
  std::unique_ptr<HostProgram> host_;   // (under Wine)
  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<RecordedRequest> requests_;
  std::size_t answering_ = 0;
  std::size_t most_answering_ = 0;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace dv::test
