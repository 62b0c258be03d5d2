#include "services/patching/server_url.h"

#include <string>

#include "net/url.h"

namespace dv::patching {
namespace {

// The path as written: what follows the authority, up to a query or fragment.
std::string_view written_path(std::string_view base) {
  std::size_t pos = base.find(':');
  if (pos == std::string_view::npos) return {};
  ++pos;
  while (pos < base.size() && base[pos] == '/') ++pos;
  const std::size_t path_start = base.find_first_of("/?#", pos);
  if (path_start == std::string_view::npos || base[path_start] != '/') return {};
  const std::size_t path_end = base.find_first_of("?#", path_start);
  return base.substr(path_start, path_end == std::string_view::npos ? std::string_view::npos
                                                                     : path_end - path_start);
}

// The address is sent exactly as written, as the prefix of every request. The URL rules would
// percent-encode some characters, resolve dot segments, read a backslash as a slash and drop
// blanks and controls; a server reached by the parsed form would then never see the text the
// launcher sends (the HTTP library refuses a blank outright). So the written path must already
// be the form the rules give. The letter case of the scheme and host, which requests keep or
// ignore alike, and a missing final "/" are no such difference.
bool is_sent_as_parsed(std::string_view base, const net::Url& url) {
  for (const char ch : base) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || c == '\\') return false;
  }
  const std::string_view path = written_path(base);
  return path.empty() || path == url.pathname();
}

}  // namespace

Result<> check_patch_server_url(std::string_view base) {
  const auto url = net::parse_url(base);
  if (!url) return fail(url.error());
  // A query or fragment counts even when empty ("https://x/?"): the address is used verbatim as
  // the prefix of every request URL, and anything appended after "?" or "#" would not reach the
  // server's path.
  const bool acceptable = url->scheme == "https" && url->username.empty() &&
                          url->password.empty() && !url->query.has_value() &&
                          !url->fragment.has_value() && url->has_host() &&
                          is_sent_as_parsed(base, *url);
  if (!acceptable) return fail(std::string(kInsecureServerUrlMessage));
  return {};
}

}  // namespace dv::patching
