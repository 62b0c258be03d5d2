#pragma once
// A URL parser that follows the WHATWG URL Standard's basic URL parser for absolute URLs (no
// base URL, no state override). The record keeps the Standard's distinctions that the address
// rules depend on: a null query or fragment differs from an empty one, and a missing host
// differs from an empty host.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dv::net {

enum class HostKind {
  kNone,    // no host at all ("mailto:x", "sc:/p")
  kEmpty,   // the empty host ("file:///p", "sc:///p")
  kDomain,  // an ASCII domain after IDNA processing
  kIpv4,
  kIpv6,
  kOpaque,  // the host of a non-special URL, percent-encoded as written
};

struct Url {
  std::string scheme;  // lower case, without the ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  HostKind host_kind = HostKind::kNone;
  std::string host;  // serialised host: "example.com", "10.0.0.1", "[::1]"; empty for kNone/kEmpty
  std::optional<std::uint16_t> port;  // null when absent or equal to the scheme's default port
  bool has_opaque_path = false;
  std::string opaque_path;             // used when has_opaque_path
  std::vector<std::string> path;       // the segments otherwise
  std::optional<std::string> query;     // without "?"; null differs from empty
  std::optional<std::string> fragment;  // without "#"; null differs from empty

  [[nodiscard]] bool is_special() const;
  [[nodiscard]] bool has_host() const { return host_kind != HostKind::kNone; }
  [[nodiscard]] bool has_credentials() const { return !username.empty() || !password.empty(); }

  // The values the URL Standard's API getters give.
  [[nodiscard]] std::string protocol() const;  // "https:"
  [[nodiscard]] std::string hostname() const;
  [[nodiscard]] std::string host_and_port() const;  // the "host" getter
  [[nodiscard]] std::string port_text() const;
  [[nodiscard]] std::string pathname() const;
  [[nodiscard]] std::string search() const;  // "" for a null or empty query, else "?" + query
  [[nodiscard]] std::string hash() const;    // "" for a null or empty fragment, else "#" + fragment
  [[nodiscard]] std::string href() const;
};

// Parses an absolute URL given as UTF-8 text (invalid sequences read as U+FFFD, as a browser
// would decode them). A failure is a short English description of the first fatal validation
// error, for example "relative URL without a base" or "invalid port number".
[[nodiscard]] std::expected<Url, std::string> parse_url(std::string_view input);

// The default port of a special scheme, or nothing.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace dv::net
