#pragma once
// What a window backend answers when its web view asks for an address of our own origin, and
// where a page may navigate. The backends only carry these answers to and from their web view.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/page_policy.h"
#include "shell/page_store.h"

namespace dv::shell {

struct HeaderField {
  std::string name;
  std::string value;
};

struct PageResponse {
  int status = 200;
  std::string reason;
  std::vector<HeaderField> headers;
  std::string_view body;  // points into the page store or a static text
};

// The answer to `method` on `url` (the full address): GET and HEAD of a page of the store, with
// the production security policy; anything else of our origin is "Not Found" and other methods
// "Method Not Allowed". Every answer carries the policy, so even an error page runs no script.
[[nodiscard]] PageResponse page_response(const PageStore& pages, PageSource source,
                                         std::string_view method, std::string_view url);

// The fields as "Name: value" lines joined by CRLF, the form WebView2 takes them in.
[[nodiscard]] std::string header_block(const std::vector<HeaderField>& headers);

// Percent-decoding of an address's path; nothing for a malformed escape or a decoded NUL.
[[nodiscard]] std::optional<std::string> decode_path(std::string_view path);

enum class FrameKind { kTopLevel, kSubframe };

// A window shows only our own pages; frames inside them may also show the website (the security
// policy's frame-src) and the empty documents a frame starts with.
[[nodiscard]] bool navigation_allowed(PageSource source, std::string_view url, FrameKind frame);

}  // namespace dv::shell
