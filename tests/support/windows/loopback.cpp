#include "platform/windows/windows_api.h"
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "support/nginx_server.h"

namespace dv::test {
namespace {

// A TCP socket of the loopback family, Winsock started once for the whole program.
SOCKET tcp_socket() {
  // A static's initializer runs once even with several threads; a failed start is remembered, so
  // later calls throw too.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("WSAStartup failed");
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) throw std::runtime_error("socket failed");
  return s;
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

}  // namespace

// Wine's HTTPS stack checks a certificate's names only, never its IP addresses.
const char* loopback_host_name() { return "localhost"; }

int free_loopback_port() {
  const SOCKET s = tcp_socket();
  // Port 0 lets the system choose; getsockname then reads the choice back into addr.
  sockaddr_in addr = loopback(0);
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::closesocket(s);
    throw std::runtime_error("bind failed");
  }
  ::closesocket(s);
  return ntohs(addr.sin_port);
}

// The deadline is checked between attempts only, so a timeout of 0 answers false without trying to
// connect.
bool wait_for_port(int port, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt takes a new socket, because one whose connect failed should not be used again.
    const SOCKET s = tcp_socket();
    const sockaddr_in addr = loopback(port);
    const bool ok = ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::closesocket(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace dv::test
