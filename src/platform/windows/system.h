#pragma once
// What the Windows side of the platform layer shares: text conversion at the system boundary,
// the long-path form of file names, the system's error codes, and owners of system handles.

#include "platform/windows/windows_api.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace dv::platform::win {

// UTF-8 to UTF-16; an invalid sequence becomes the replacement character.
[[nodiscard]] std::wstring widen(std::string_view utf8);

// UTF-16 to UTF-8; an unpaired surrogate becomes the replacement character.
[[nodiscard]] std::string narrow(std::wstring_view utf16);

// UTF-16 to UTF-8 keeping an unpaired surrogate as its three-byte form, which is no valid UTF-8:
// text that was not valid Unicode stays recognisable as such.
[[nodiscard]] std::string narrow_keeping_invalid(std::wstring_view utf16);

// The path as the file calls take it: absolute, with backslashes, in the long-path form
// (\\?\C:\... or \\?\UNC\server\share\...) so that no length limit of 260 applies. Empty for an
// empty path.
[[nodiscard]] std::wstring long_path(const std::filesystem::path& path);

// The same path without the long-path prefix, for the calls that do not take it (the shell's
// execute service, a working folder of a new process).
[[nodiscard]] std::wstring plain_path(const std::filesystem::path& path);

// One argument of a command line, quoted so that the C runtime's parsing (CommandLineToArgvW)
// gives it back unchanged.
[[nodiscard]] std::wstring quote_argument(std::wstring_view argument);

[[nodiscard]] std::error_code error(DWORD code);
[[nodiscard]] std::error_code last_error();

// Owner of a handle closed with CloseHandle; both null and INVALID_HANDLE_VALUE are no handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = other.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  [[nodiscard]] HANDLE get() const { return h_; }
  [[nodiscard]] bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (valid()) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace dv::platform::win
