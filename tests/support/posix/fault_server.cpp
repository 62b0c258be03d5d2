/*
 * An HTTPS server on loopback that misbehaves on request: late heads, slow pieces, wrong lengths,
 * stalled bodies. One thread accepts connections and starts a further thread for each, which reads
 * one request, records it, takes the next answer of its route and closes the connection. The mutex
 * guards routes, recorded requests, counters and the list of threads. Waits are cut into short
 * steps that check stopping_, so the destructor can join the threads even while an answer is
 * delayed or stalled.
 */
#include "support/fault_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <stdexcept>

#include "support/test_certificates.h"

namespace dv::test {
namespace {

SSL_CTX* ctx_of(void* p) { return static_cast<SSL_CTX*>(p); }

// Sends everything or returns false once the connection fails. Empty input succeeds without
// calling SSL_write.
bool write_all(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Nothing to hold here, as this build serves from threads of the test program itself.
struct FaultServer::HostProgram {};

FaultServer::FaultServer()
    : FaultServer(test_certificates().server_cert, test_certificates().server_key) {}

FaultServer::FaultServer(const std::filesystem::path& certificate, const std::filesystem::path& key) {
  // A client that hangs up mid-body must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ctx != nullptr) SSL_CTX_free(ctx);
    throw std::runtime_error("fault server: TLS set-up failed");
  }
  ssl_ctx_ = ctx;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // The port stays 0, so the system picks a free one; getsockname reads it back after the bind.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fault server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses the socket and the connections use the TLS context.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FaultServer::~FaultServer() {
  stopping_ = true;
  // The acceptor is joined first so that no connection can be added after the list is taken.
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    const std::lock_guard lock(mutex_);
    // The threads are joined outside the lock: they take the same mutex while serving, and holding
    // it here would deadlock.
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(listen_fd_);
  SSL_CTX_free(ctx_of(ssl_ctx_));
}

void FaultServer::route(const std::string& target, std::vector<FaultResponse> answers) {
  const std::lock_guard lock(mutex_);
  // Setting a route again replaces its answers and starts over from the first.
  routes_[target] = Route{std::move(answers), 0};
}

std::string FaultServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::filesystem::path FaultServer::ca_file() const { return test_certificates().ca_file; }

std::vector<RecordedRequest> FaultServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FaultServer::most_answered_at_once() const {
  const std::lock_guard lock(mutex_);
  return most_answering_;
}

std::size_t FaultServer::request_count(const std::string& target) const {
  const std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : requests_) n += r.target == target ? 1 : 0;
  return n;
}

FaultResponse FaultServer::next_answer(const std::string& target) {
  const std::lock_guard lock(mutex_);
  const auto it = routes_.find(target);
  if (it == routes_.end() || it->second.answers.empty()) {
    return FaultResponse::with_status(404, "Not Found", "not found");
  }
  Route& route = it->second;
  // The last answer repeats: with two answers, requests one, two and three get index 0, 1 and 1.
  const std::size_t index = std::min(route.served, route.answers.size() - 1);
  ++route.served;
  return route.answers[index];
}

// Returns false as soon as the server is stopping, and the caller then gives up its answer.
bool FaultServer::wait_or_stop(std::chrono::milliseconds delay) {
  const auto end = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < end) {
    if (stopping_) return false;
    // Sleeps 10 ms at most. The added millisecond makes up for the cast rounding down: with 0.4 ms
    // left it sleeps 1 ms instead of spinning on zero.
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(10), std::chrono::duration_cast<std::chrono::milliseconds>(
                                           end - std::chrono::steady_clock::now()) +
                                           std::chrono::milliseconds(1)));
  }
  return !stopping_;
}

void FaultServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms limit lets the loop see stopping_ even when no client connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void FaultServer::serve(int fd) {
  SSL* ssl = SSL_new(ctx_of(ssl_ctx_));
  SSL_set_fd(ssl, fd);
  const auto finish = [&] {
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  };
  // After a failed handshake, as when the client rejects the certificate, there is no TLS session
  // to shut down, so this path skips finish.
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
    return;
  }
  std::string head;
  char buffer[4096];
  // The head may arrive in several reads. Whatever follows the blank line is dropped, so a request
  // body is never looked at.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) {
      finish();
      return;
    }
    head.append(buffer, static_cast<std::size_t>(n));
  }
  head.resize(head.find("\r\n\r\n"));
  RecordedRequest request;
  request.head = head;
  const auto line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  // For "GET /a/b HTTP/1.1" the spaces are at 3 and 8: the method is the first 3 characters, the
  // target the 4 from position 4.
  request.method = line.substr(0, sp1);
  request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  {
    const std::lock_guard lock(mutex_);
    // Recorded before any delay, so a test sees the request while its answer is still held back.
    requests_.push_back(request);
  }
  const FaultResponse answer = next_answer(request.target);
  // Counted from the request until the answer's last byte is sent (or the answer is given up).
  struct Answering {
    FaultServer& server;
    explicit Answering(FaultServer& s) : server(s) {
      const std::lock_guard lock(server.mutex_);
      server.most_answering_ = std::max(server.most_answering_, ++server.answering_);
    }
    ~Answering() {
      const std::lock_guard lock(server.mutex_);
      --server.answering_;
    }
    Answering(const Answering&) = delete;
    Answering& operator=(const Answering&) = delete;
  };
  // Optional so that the count can end before a stall; on an early return the destructor ends it.
  std::optional<Answering> answering(std::in_place, *this);
  if (!wait_or_stop(answer.head_delay)) {
    finish();
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
  for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
  if (!answer.close_delimited) {
    // An announced length that differs from the body's size is sent as it is, which lets a test
    // cut a body short.
    out += "Content-Length: " +
           std::to_string(answer.announced_length.value_or(answer.body.size())) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  if (!write_all(ssl, out)) {
    finish();
    return;
  }
  std::string_view body = answer.body;
  if (answer.stall_after) body = body.substr(0, *answer.stall_after);
  // Size 0 sends the body in one piece. With 10 bytes and pieces of 4, the writes start at 0, 4
  // and 8, the last holding 2 bytes.
  const std::size_t piece = answer.piece_size == 0 ? std::max<std::size_t>(body.size(), 1)
                                                   : answer.piece_size;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    // The delay comes before each piece, the first included.
    if (answer.piece_delay.count() > 0 && !wait_or_stop(answer.piece_delay)) break;
    if (!write_all(ssl, body.substr(at, piece))) break;
  }
  // A stalled connection no longer counts as being answered, since its last byte is out.
  answering.reset();
  if (answer.stall_after) {
    // Hold the connection open, sending nothing, until the client leaves or the server stops.
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char sink[256];
        if (SSL_read(ssl, sink, sizeof sink) <= 0) break;
      }
    }
  }
  finish();
}

}  // namespace dv::test
