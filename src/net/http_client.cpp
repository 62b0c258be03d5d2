/*
 * Holds what both backends build on: failure texts, status phrases, the choice of trust settings,
 * and the calls that run transfers to their end. create_patch_client takes its settings from
 * patch_client_settings and turns to a plain client when they or the construction fail. get runs
 * one transfer on the calling thread, while run drives a MultiTransfer round by round and hands
 * the completions to its callback.
 */
#include "net/http_client.h"

#include <algorithm>
#include <utility>

#include "net/http_failure.h"
#include "platform/files.h"
#include "platform/paths.h"

// The parts of the HTTP client that do not depend on the backend.

namespace dv::net {

namespace detail {

std::string url_suffix(const std::string& url) { return " for url (" + url + ")"; }

// Expects a status that is_error_status accepts, since anything below 500 is called a client
// error. A status without a known phrase shows its number alone: 499 gives "HTTP status client
// error (499)" and the url.
std::string status_failure(long status, const std::string& url) {
  const std::string_view kind = status < 500 ? "client error" : "server error";
  const std::string reason(http_reason_phrase(status));
  std::string text = "HTTP status " + std::string(kind) + " (" + std::to_string(status);
  if (!reason.empty()) text += " " + reason;
  return text + ")" + url_suffix(url);
}

std::string silence_failure(bool head_done, const std::string& url,
                            std::chrono::milliseconds read_timeout) {
  // The cast drops fractions, so 1500 ms reads as 1 second; 400 ms would read as 0 and is raised
  // to 1 below.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(read_timeout);
  return transfer_failure(head_done ? kReadingFailed : kSendingFailed, url,
                          "operation timed out: no data received for " +
                              std::to_string(std::max<long long>(1, seconds.count())) + " seconds");
}

std::string transfer_failure(std::string_view what, const std::string& url, std::string_view detail) {
  return std::string(what) + url_suffix(url) + ": " + std::string(detail);
}

// A recorded failure is returned before the missing check is considered, so the more exact reason
// wins. With own roots, nothing is returned only when the check ran and left no failure.
std::optional<std::string> own_roots_failure(bool own_roots, bool chain_checked,
                                             const std::optional<std::string>& chain_failure) {
  if (!own_roots) return std::nullopt;
  if (chain_failure) return chain_failure;
  // Fail closed: a send that ended without the check would otherwise accept any root.
  if (!chain_checked) return std::string(kChainNotCheckedText);
  return std::nullopt;
}

}  // namespace detail

// The views point at string literals and stay valid for the whole run. An unlisted status gives an
// empty view, which status_failure tests to leave the phrase out.
std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

Result<ClientSettings> patch_client_settings(const HttpLimits& limits) {
  ClientSettings settings;
  settings.limits = limits;
  // An unset or empty variable is no failure: extra_ca_pem stays null and the system store alone
  // is trusted.
  if (const auto file = platform::environment_value("SSL_CERT_FILE"); file && !file->empty()) {
    auto pem = platform::read_file_bytes(*file);
    if (!pem) return fail("cannot read the CA file " + *file + ": " + pem.error().message());
    settings.extra_ca_pem = std::make_shared<const std::string>(std::move(*pem));
  }
  return settings;
}

HttpClient HttpClient::create_patch_client(const HttpLimits& limits) {
  auto settings = patch_client_settings(limits);
  if (settings) {
    HttpClient client(std::move(*settings));
    // The constructor reports a failed trust setup through this flag, not by an error, so it must
    // be tested before the client is handed out.
    if (!client.fallback_) return client;
  }
  ClientSettings plain;
  plain.limits = limits;
  HttpClient client(std::move(plain));
  // Plain settings ask for no extra certificates, so their constructor has no failed setup to
  // report; the flag is set by hand to let is_fallback() tell the caller that the configured
  // client is not in use.
  client.fallback_ = true;
  return client;
}

Outcome<long> HttpClient::get(std::string url, const RequestOptions& options,
                             PieceReceiver on_piece) const {
  return make_transfer(std::move(url), options, std::move(on_piece)).perform();
}

// The count is read again before each round, so transfers that on_done adds are run too. The one
// second only bounds a single wait. An error from run_once ends the loop without cancelling what
// is still running.
Result<> MultiTransfer::run(const std::function<bool(Completion)>& on_done) {
  while (active() > 0) {
    auto done = run_once(std::chrono::seconds(1));
    if (!done) return fail(done.error());
    for (auto& completion : *done) {
      if (!on_done(std::move(completion))) {
        // Completions of the same round not yet handed over are dropped along with the running
        // transfers, and stopping this way still counts as success.
        cancel_all();
        return {};
      }
    }
  }
  return {};
}

}  // namespace dv::net
