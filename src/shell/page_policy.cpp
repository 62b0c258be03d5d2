/*
 * Turns a page source into its origin and derives page addresses, the own-page test and the
 * Content-Security-Policy from that. All three go through page_origin, so a changed origin reaches
 * them together. No state is kept between calls.
 */
#include "shell/page_policy.h"

#include "build_config.h"

namespace dv::shell {

std::string page_origin(PageSource source) {
  if (source == PageSource::kDevServer) return std::string(kDevServerOrigin);
  if (source == PageSource::kVirtualHost) return std::string(kVirtualHostOrigin);
  return std::string(kPageScheme) + "://" + std::string(kPageHost);
}

std::string page_url(PageSource source, std::string_view page) {
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  return page_origin(source) + "/" + std::string(page);
}

bool is_own_page_url(PageSource source, std::string_view url) {
  const std::string prefix = page_origin(source) + "/";
  return url.starts_with(prefix);
}

std::string content_security_policy(PageSource source) {
  // Our own origin carries both the pages' assets and the shell's calls, so the asset and IPC
  // sources are that one origin.
  const std::string own =
      page_origin(source == PageSource::kVirtualHost ? source : PageSource::kEmbedded);
  const std::string website = build::kWebsiteOrigin;
  std::string policy;
  policy += "default-src 'self'; ";
  policy += "script-src 'self'; ";
  policy += "style-src 'self' 'unsafe-inline'; ";
  if (source == PageSource::kDevServer) {
    policy += "img-src 'self' data:; ";
  } else {
    policy += "img-src 'self' data: " + own + "; ";
  }
  policy += "font-src 'self' data:; ";
  if (source == PageSource::kDevServer) {
    policy += "connect-src 'self' " + own + " ws://localhost:1420 ws://localhost:1421; ";
  } else {
    policy += "connect-src 'self' " + own + "; ";
  }
  policy += "frame-src " + website + "; ";
  policy += "object-src 'none'; ";
  policy += "base-uri 'none'; ";
  policy += "form-action 'none'";
  // The directive before this one ends without a semicolon, so this one brings its own separator.
  if (source != PageSource::kDevServer) policy += "; frame-ancestors 'none'";
  return policy;
}

}  // namespace dv::shell
