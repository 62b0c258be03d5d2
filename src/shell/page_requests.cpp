/*
 * Answers a web view's request from the page store and decides where a frame may navigate. A
 * request passes the origin test, loses its query and fragment, is percent-decoded and looked up;
 * with_headers then builds the answer, whatever the status, so the policy and nosniff headers are
 * set in one place.
 */
#include "shell/page_requests.h"

#include <utility>

#include "build_config.h"

namespace dv::shell {
namespace {

constexpr std::string_view kNotFoundBody = "Not found";
constexpr std::string_view kNotAllowedBody = "Method not allowed";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

PageResponse with_headers(PageSource source, int status, std::string reason, std::string_view media_type,
                          std::string_view body) {
  PageResponse response;
  response.status = status;
  response.reason = std::move(reason);
  // Only the view is kept, so the page store must outlive the response.
  response.body = body;
  // With nosniff a script or style sheet is refused unless its type is right, so the type always
  // goes along.
  response.headers = {
      {"Content-Type", std::string(media_type)},
      {"Content-Security-Policy", content_security_policy(source)},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-cache"},
  };
  return response;
}

}  // namespace

std::optional<std::string> decode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    // Both digits must lie inside the path: "%4" has size 2, and 0 + 2 >= 2 refuses it, while
    // "%41" has size 3 and gives "A".
    if (i + 2 >= path.size()) return std::nullopt;
    const int high = hex_value(path[i + 1]);
    const int low = hex_value(path[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

PageResponse page_response(const PageStore& pages, PageSource source, std::string_view method,
                           std::string_view url) {
  PageResponse response;
  std::optional<PageView> page;
  if (is_own_page_url(source, url)) {
    std::string_view path = url.substr(page_origin(source).size() + 1);
    // Cut before decoding, so an escaped "%3F" stays part of the file name. With neither mark
    // present, npos keeps the whole path.
    path = path.substr(0, path.find_first_of("?#"));
    if (const auto decoded = decode_path(path)) page = pages.find(*decoded);
  }
  // Tested before the method, so a POST to an unknown page gets 404, not 405.
  if (!page) return with_headers(source, 404, "Not Found", kPlainText, kNotFoundBody);
  if (method != "GET" && method != "HEAD") {
    response = with_headers(source, 405, "Method Not Allowed", kPlainText, kNotAllowedBody);
    response.headers.push_back({"Allow", "GET, HEAD"});
    return response;
  }
  // HEAD gets the same status and header fields as GET, with an empty body.
  const std::string_view body = method == "HEAD" ? std::string_view() : page->bytes;
  response = with_headers(source, 200, "OK", page->media_type, body);
  return response;
}

std::string header_block(const std::vector<HeaderField>& headers) {
  std::string text;
  for (const auto& field : headers) {
    if (!text.empty()) text += "\r\n";
    text += field.name;
    text += ": ";
    text += field.value;
  }
  return text;
}

bool navigation_allowed(PageSource source, std::string_view url, FrameKind frame) {
  if (is_own_page_url(source, url)) return true;
  if (frame == FrameKind::kTopLevel) return false;
  // The slash keeps out hosts that merely begin with the website's name.
  const std::string website = std::string(build::kWebsiteOrigin) + "/";
  return url.starts_with(website) || url == "about:blank" || url == "about:srcdoc";
}

}  // namespace dv::shell
