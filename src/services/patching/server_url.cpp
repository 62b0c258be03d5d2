#include "services/patching/server_url.h"

#include <string>

#include "net/url.h"

namespace dv::patching {

Result<> check_patch_server_url(std::string_view base) {
  const auto url = net::parse_url(base);
  if (!url) return fail(url.error());
  // A query or fragment counts even when empty ("https://x/?"): the address is used verbatim as
  // the prefix of every request URL, and anything appended after "?" or "#" would not reach the
  // server's path.
  const bool acceptable = url->scheme == "https" && url->username.empty() &&
                          url->password.empty() && !url->query.has_value() &&
                          !url->fragment.has_value() && url->has_host();
  if (!acceptable) return fail(std::string(kInsecureServerUrlMessage));
  return {};
}

}  // namespace dv::patching
