#include "services/patching/server_url.h"

#include <string>

#include "net/url.h"

namespace dv::patching {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view without_final_slash(std::string_view text) {
  return text.ends_with('/') ? text.substr(0, text.size() - 1) : text;
}

// The address is sent exactly as written, as the prefix of every request, while the check reads
// it by the URL rules. Wherever the two differ the launcher would send something the check never
// saw: "https:host" passes the parser (which supplies the slashes) and then fails every request,
// a default port, a host written in another form (an IDN, a number), a dot segment, a character
// the rules percent-encode, a backslash or a blank each reach another address or none. So the
// text must be the rules' own serialisation, apart from the letter case of the scheme and host,
// which requests keep or ignore alike, and a final "/".
bool is_sent_as_parsed(std::string_view base, const net::Url& url) {
  const std::string href = url.href();
  const std::string_view written = without_final_slash(base);
  const std::string_view parsed = without_final_slash(href);
  if (written.size() != parsed.size()) return false;
  // Scheme and host: "https://" + host and port; credentials, query and fragment are refused.
  const std::size_t authority_end = url.protocol().size() + 2 + url.host_and_port().size();
  if (authority_end > parsed.size()) return false;
  return equal_ignoring_ascii_case(written.substr(0, authority_end), parsed.substr(0, authority_end)) &&
         written.substr(authority_end) == parsed.substr(authority_end);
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
