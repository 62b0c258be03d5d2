#pragma once
// A private X server for the window tests: Xvfb on a display number it picks itself.

#include <sys/types.h>

#include <memory>
#include <string>

namespace dv::test {

class XvfbServer {
 public:
  // Starts Xvfb with one screen of the given size; nothing when it cannot start.
  static std::unique_ptr<XvfbServer> start(int width = 1280, int height = 800);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N", for DISPLAY.
  [[nodiscard]] const std::string& display() const { return display_; }

 private:
  XvfbServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

}  // namespace dv::test
