#pragma once
// A failure of the download path: the player's text and, beside it, what kind of failure it is.
// The kind is set where the failure happens (the HTTP client, the file writer, the digest check)
// and carried up as a value, so that the decision to try again and the log record never depend on
// reading a message.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace dv {

enum class FailureKind : std::uint8_t {
  kConnection,    // no connection, connection lost, or the handshake failed on the way
  kTimeout,       // connect or read time-out
  kCertificate,   // the server's certificate was refused: trying again cannot help
  kHttpStatus,    // the server answered with an error status (Failure::http_status)
  kDigest,        // the content did not match its size or SHA-256
  kDiskFull,      // no space left on the game folder's volume
  kInUse,         // access denied, or the file is held by another program
  kFileSystem,    // any other file-system error
  kCancelled,     // the run was cancelled or paused: not a failure of the transfer itself
  kOther,
};

struct Failure {
  FailureKind kind = FailureKind::kOther;
  std::string text;
  long http_status = 0;  // with kHttpStatus
};

template <class T = void>
using Outcome = std::expected<T, Failure>;

[[nodiscard]] inline std::unexpected<Failure> fail(FailureKind kind, std::string text,
                                                   long http_status = 0) {
  return std::unexpected<Failure>(Failure{kind, std::move(text), http_status});
}

// The kind's name in log records ("connection", "http-status", ...).
[[nodiscard]] constexpr std::string_view failure_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::kConnection: return "connection";
    case FailureKind::kTimeout: return "timeout";
    case FailureKind::kCertificate: return "certificate";
    case FailureKind::kHttpStatus: return "http-status";
    case FailureKind::kDigest: return "digest";
    case FailureKind::kDiskFull: return "disk-full";
    case FailureKind::kInUse: return "in-use";
    case FailureKind::kFileSystem: return "file-system";
    case FailureKind::kCancelled: return "cancelled";
    case FailureKind::kOther: return "other";
  }
  return "other";
}

// Whether another attempt at the same request can help: a lost or slow connection, a server
// error, damaged content or a file held for a moment can; a full disk, a missing file (404), a
// refused certificate or a cancelled run cannot.
[[nodiscard]] constexpr bool worth_retrying(const Failure& failure) {
  switch (failure.kind) {
    case FailureKind::kConnection:
    case FailureKind::kTimeout:
    case FailureKind::kDigest:
    case FailureKind::kInUse:
      return true;
    case FailureKind::kHttpStatus:
      return failure.http_status >= 500 && failure.http_status <= 599;
    default:
      return false;
  }
}

}  // namespace dv
