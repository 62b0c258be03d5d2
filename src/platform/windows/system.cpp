#include "platform/windows/system.h"

#include <cerrno>

#include <vector>

#include "platform/errors.h"

namespace dv::platform {
namespace {

class WindowsErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }

  std::string message(int code) const override {
    // The system allocates the text, so the buffer argument is really the address of a pointer and
    // the result goes back through LocalFree. Inserts are ignored because no values for
    // placeholders such as %1 are passed.
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                        FORMAT_MESSAGE_IGNORE_INSERTS;
    // English where the system has it, so that texts read the same on every player's machine;
    // otherwise the system's own language.
    for (const DWORD language : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)),
                                 static_cast<DWORD>(0)}) {
      wchar_t* buffer = nullptr;
      const DWORD n = ::FormatMessageW(flags, nullptr, static_cast<DWORD>(code), language,
                                       reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
      if (n == 0 || buffer == nullptr) continue;
      std::wstring text(buffer, n);
      ::LocalFree(buffer);
      // System messages end in a line break, which would split the sentences that callers build
      // around them.
      while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.pop_back();
      }
      if (!text.empty()) return win::narrow(text);
    }
    // The code is stored as an int but shown unsigned, as Windows writes it: -2147467259 becomes
    // 2147500037.
    return "Unknown error " + std::to_string(static_cast<unsigned long>(static_cast<DWORD>(code)));
  }

  // Lets portable code test for std::errc values. Several Windows codes share one condition, so a
  // missing file and a missing folder both equal no_such_file_or_directory. A code not listed
  // keeps its number in this category and equals no std::errc value.
  std::error_condition default_error_condition(int code) const noexcept override {
    switch (static_cast<DWORD>(code)) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_DRIVE:
      case ERROR_BAD_NETPATH:
      case ERROR_BAD_NET_NAME:
        return std::errc::no_such_file_or_directory;
      case ERROR_ACCESS_DENIED:
        return std::errc::permission_denied;
      case ERROR_FILE_EXISTS:
      case ERROR_ALREADY_EXISTS:
        return std::errc::file_exists;
      case ERROR_INVALID_PARAMETER:
        return std::errc::invalid_argument;
      case ERROR_SHARING_VIOLATION:
      case ERROR_LOCK_VIOLATION:
        return std::errc::device_or_resource_busy;
      case ERROR_DIR_NOT_EMPTY:
        return std::errc::directory_not_empty;
      default:
        return {code, *this};
    }
  }
};

}  // namespace

// Categories are compared by address, so everyone must get this one object.
const std::error_category& system_error_category() {
  static const WindowsErrorCategory category;
  return category;
}

std::error_code last_system_error() {
  return {static_cast<int>(::GetLastError()), system_error_category()};
}

bool is_system_error(const std::error_code& ec) {
  return ec.category() == system_error_category() || ec.category() == std::system_category() ||
         ec.category() == std::generic_category();
}

FileErrorKind file_error_kind(const std::error_code& ec) {
  // ERROR_DISK_QUOTA_EXCEEDED, which mingw-w64's headers lack.
  constexpr DWORD kDiskQuotaExceeded = 1295;
  if (ec.category() == std::generic_category()) {  // the C library's numbers
    if (ec.value() == ENOSPC) return FileErrorKind::kDiskFull;
    return FileErrorKind::kOther;
  }
  if (!is_system_error(ec)) return FileErrorKind::kOther;
  switch (static_cast<DWORD>(ec.value())) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case kDiskQuotaExceeded:
      return FileErrorKind::kDiskFull;
    // Another opener that does not share the access asked for: Windows refuses the rename over
    // such a file with a sharing violation, and with access denied where the opener does not
    // share deletion (Wine answers access denied for both). A read-only target is refused before
    // the rename, so it never reaches this.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_ACCESS_DENIED:
    case ERROR_USER_MAPPED_FILE:
      return FileErrorKind::kInUse;
    default:
      return FileErrorKind::kOther;
  }
}

namespace win {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call only counts the UTF-16 units, the second fills the string. With an explicit
  // length no terminator is counted. Empty text has left above, since the call treats a length of
  // 0 as an error.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                      nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  }
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                          nullptr, nullptr);
  }
  return out;
}

// Encodes by hand, because the system's conversion would replace an unpaired surrogate. A lone
// 0xD800 takes the three-byte branch and comes out as ED A0 80.
std::string narrow_keeping_invalid(std::wstring_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    std::uint32_t c = static_cast<std::uint16_t>(utf16[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size()) {
      const std::uint32_t low = static_cast<std::uint16_t>(utf16[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Joins a surrogate pair into one character: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // 0x1F600, written as F0 9F 98 80. The low half is then skipped, or it would be encoded a
        // second time.
        c = 0x10000 + ((c - 0xD800) << 10U) + (low - 0xDC00);
        ++i;
      }
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6U)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3FU)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12U)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6U) & 0x3FU)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3FU)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18U)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12U) & 0x3FU)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6U) & 0x3FU)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3FU)));
    }
  }
  return out;
}

namespace {

constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
// Begins with kLongPrefix too, so code that strips prefixes has to test for this one first.
constexpr std::wstring_view kLongUncPrefix = L"\\\\?\\UNC\\";
constexpr std::wstring_view kDevicePrefix = L"\\\\.\\";

std::wstring full_path(const std::wstring& in) {
  std::vector<wchar_t> buffer(MAX_PATH);
  while (true) {
    const DWORD n = ::GetFullPathNameW(in.c_str(), static_cast<DWORD>(buffer.size()),
                                       buffer.data(), nullptr);
    if (n == 0) return in;  // left as it is: the file call reports what is wrong with it
    // When the text fits, n leaves out the terminator and is below the size; otherwise n is the
    // size needed, terminator included. The loop asks again after growing, as the current folder
    // may have changed in between.
    if (n < buffer.size()) return std::wstring(buffer.data(), n);
    buffer.resize(n);
  }
}

}  // namespace

std::wstring long_path(const std::filesystem::path& path) {
  const std::wstring& in = path.native();
  if (in.empty()) return {};
  // Already in a prefixed form: returned untouched, so applying this function twice does no harm.
  if (in.starts_with(kLongPrefix) || in.starts_with(kDevicePrefix)) return in;
  // Resolves a relative path against the current folder, turns "/" into "\" and removes "."
  // components, which the long-path form would otherwise take literally.
  const std::wstring full = full_path(in);
  // A network path loses its two leading backslashes and gets the UNC prefix: \\server\share
  // becomes \\?\UNC\server\share.
  if (full.starts_with(L"\\\\")) return std::wstring(kLongUncPrefix) + full.substr(2);
  return std::wstring(kLongPrefix) + full;
}

std::wstring plain_path(const std::filesystem::path& path) {
  const std::wstring& in = path.native();
  if (in.starts_with(kLongUncPrefix)) return L"\\\\" + in.substr(kLongUncPrefix.size());
  if (in.starts_with(kLongPrefix)) return in.substr(kLongPrefix.size());
  if (in.empty()) return in;
  return full_path(in);
}

std::wstring quote_argument(std::wstring_view argument) {
  // Text without blanks or quotes goes through as it is, backslashes included. An empty argument
  // still needs its quotes, or it would vanish from the command line.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless they come before a quote.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');  // before the closing quote
  out.push_back(L'"');
  return out;
}

std::error_code error(DWORD code) { return {static_cast<int>(code), system_error_category()}; }

// Call it directly after the call that failed; another system call in between may overwrite the
// code.
std::error_code last_error() { return error(::GetLastError()); }

}  // namespace win
}  // namespace dv::platform
