// The WinHTTP backend of the HTTP client. WinHTTP is the system's own HTTPS stack: it trusts the
// Windows certificate store (with its updates and the certificates an administrator or a
// security product adds) and takes the user's proxy settings, which is what players expect of a
// Windows program.
//
// Requests run in WinHTTP's synchronous mode: perform() on the caller's thread, and one worker
// thread per running transfer under MultiTransfer (at most four run at once), whose ends are
// queued to the thread in run_once.

#include "platform/windows/windows_api.h"
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "net/http_client.h"
#include "net/download_limit.h"
#include "net/http_failure.h"
#include "net/url.h"
#include "platform/files.h"

namespace dv::net {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Body bytes asked of WinHTTP at once, and so the largest piece handed to the receiver.
constexpr DWORD kPieceSize = 64 * 1024;

// WSAETIMEDOUT: Wine reports a stalled body with the socket's own time-out code.
constexpr DWORD kSocketTimedOut = 10060;

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
  if (length > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  }
  return wide;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(length, 0)), '\0');
  if (length > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length,
                        nullptr, nullptr);
  }
  return out;
}

// A code as the system's documentation writes it: decimal, or hexadecimal for an HRESULT.
std::string code_text(DWORD code) {
  if ((code & 0x80000000U) == 0) return std::to_string(code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
  return hex;
}

// The system's text for a WinHTTP or Windows error code, English where the system has it;
// `missing` where the system has none.
std::string system_text(DWORD code, std::string_view missing = "WinHTTP error") {
  const HMODULE winhttp = GetModuleHandleW(L"winhttp.dll");
  for (const DWORD language : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}}) {
    wchar_t* buffer = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                        FORMAT_MESSAGE_FROM_SYSTEM | (winhttp != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : 0);
    const DWORD length = FormatMessageW(flags, winhttp, code, language,
                                        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length > 0 && buffer != nullptr) {
      std::wstring text(buffer, length);
      LocalFree(buffer);
      while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                               text.back() == L'.')) {
        text.pop_back();
      }
      if (!text.empty()) return narrow(text) + " (os error " + code_text(code) + ")";
    }
  }
  return std::string(missing) + " (os error " + code_text(code) + ")";
}

struct HandleCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
struct StoreCloser {
  void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;

// The certificates of a PEM text, added to a memory store; how many were added.
int add_pem_certificates(HCERTSTORE store, std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int added = 0;
  std::size_t at = 0;
  while ((at = pem.find(kBegin, at)) != std::string_view::npos) {
    const std::size_t end = pem.find(kEnd, at);
    if (end == std::string_view::npos) break;
    const std::string_view block = pem.substr(at, end + kEnd.size() - at);
    at = end + kEnd.size();
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                              nullptr, &size, nullptr, nullptr)) {
      continue;
    }
    std::string der(size, '\0');
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                              reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr)) {
      continue;
    }
    if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                         reinterpret_cast<const BYTE*>(der.data()), size,
                                         CERT_STORE_ADD_USE_EXISTING, nullptr)) {
      ++added;
    }
  }
  return added;
}

}  // namespace

// One WinHTTP session for all of a client's transfers (WinHTTP pools its connections per
// session), and the roots the client trusts besides, or instead of, the system store.
struct ClientTrust {
  std::unique_ptr<void, HandleCloser> session;
  // SSL_CERT_FILE's certificates (and the tests' stand-in for the system store); null when the
  // client trusts the system store alone and WinHTTP's own check is the whole check.
  Store roots;
  // The stand-in replaces the system store: a chain must end in one of `roots`.
  bool roots_replace_system = false;
};

struct TransferState {
  std::shared_ptr<const ClientTrust> trust;
  std::string url;
  PieceReceiver on_piece;
  HttpLimits limits;
  milliseconds total_timeout{0};
  // "Accept: */*", and the Range header when only part of the resource is asked for.
  std::wstring request_headers = L"Accept: */*";
  std::string setup_error;

  // The handles, closed by whichever comes first: the transfer's end or a cancel from another
  // thread (which is how WinHTTP ends a request blocked in a synchronous call).
  std::mutex handle_mutex;
  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;
  std::atomic<bool> cancelled{false};
  // Held while the receiver runs, so that a cancel returns only once it is no longer running.
  std::mutex receiver_mutex;

  // Set by the status callback during the send (on the transfer's own thread).
  bool connected = false;
  std::wstring host_name;  // as the certificate must name it
  std::optional<std::string> trust_failure;
  // The client's own check of the chain ran (and trust_failure says how it ended).
  bool chain_checked = false;

  void close_handles() {
    const std::lock_guard lock(handle_mutex);
    if (request != nullptr) WinHttpCloseHandle(std::exchange(request, nullptr));
    if (connection != nullptr) WinHttpCloseHandle(std::exchange(connection, nullptr));
  }

  void cancel() {
    cancelled = true;
    close_handles();
    const std::lock_guard wait_for_receiver(receiver_mutex);
  }
};

namespace {

// Checks the server's chain against the client's roots, with the system store (unless replaced):
// WinHTTP was told to let an unknown root through, so this is where such a chain is accepted
// only when it ends in one of the client's own roots. Also checks the name and the dates.
std::optional<std::string> check_server_chain(HINTERNET request, const ClientTrust& trust,
                                              const std::wstring& host) {
  PCCERT_CONTEXT server = nullptr;
  DWORD size = sizeof(server);
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) ||
      server == nullptr) {
    return "SSL certificate problem: the server's certificate could not be read";
  }
  std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> server_owner(
      server, &CertFreeCertificateContext);
  Store extra(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!extra) return "SSL certificate problem: " + system_text(GetLastError());
  CertAddStoreToCollection(extra.get(), trust.roots.get(), 0, 0);
  if (server->hCertStore != nullptr) CertAddStoreToCollection(extra.get(), server->hCertStore, 0, 0);

  LPSTR server_auth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = &server_auth;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, server, nullptr, extra.get(), &para, 0, nullptr, &chain) ||
      chain == nullptr || chain->cChain == 0) {
    if (chain != nullptr) CertFreeCertificateChain(chain);
    return "SSL certificate problem: unable to get local issuer certificate";
  }
  std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&CertFreeCertificateChain)> chain_owner(
      chain, &CertFreeCertificateChain);
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  const PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  PCCERT_CONTEXT found =
      CertFindCertificateInStore(trust.roots.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
  const bool own_root = found != nullptr;
  if (found != nullptr) CertFreeCertificateContext(found);

  DWORD errors = chain->TrustStatus.dwErrorStatus;
  if (own_root) errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
  if ((errors & CERT_TRUST_IS_NOT_TIME_VALID) != 0) {
    return "SSL certificate problem: certificate has expired";
  }
  if (errors != 0 || (trust.roots_replace_system && !own_root)) {
    return "SSL certificate problem: unable to get local issuer certificate";
  }
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof(ssl);
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = own_root ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0;
  ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof(policy);
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof(status);
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
    return "SSL certificate problem: " + system_text(GetLastError());
  }
  if (status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) {
    return "SSL: no alternative certificate subject name matches target host name '" + narrow(host) + "'";
  }
  if (status.dwError == static_cast<DWORD>(CERT_E_EXPIRED)) {
    return "SSL certificate problem: certificate has expired";
  }
  if (status.dwError != 0) {
    return "SSL certificate problem: " + system_text(status.dwError);
  }
  return std::nullopt;
}

// Runs in the transfer's thread during WinHttpSendRequest, once the TLS handshake is done and
// before the request head goes out.
void CALLBACK on_status(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || context == 0) return;
  auto* state = reinterpret_cast<TransferState*>(context);
  state->connected = true;
  if (!state->trust->roots || state->trust_failure) return;
  state->trust_failure = check_server_chain(handle, *state->trust, state->host_name);
  state->chain_checked = true;
  // Closing the request handle here keeps the request from going out to a server not trusted.
  if (state->trust_failure) state->close_handles();
}

struct Target {
  std::wstring host;
  INTERNET_PORT port = INTERNET_DEFAULT_HTTPS_PORT;
  std::wstring path;  // path and query as written
};

Result<Target> parse_target(const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed) return fail("URL rejected: " + parsed.error());
  if (parsed->scheme != "https") return fail("Protocol \"" + parsed->scheme + "\" not supported");
  if (!parsed->has_host() || parsed->host.empty()) return fail("URL rejected: No host part in the URL");
  Target target;
  std::string host = parsed->host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  target.host = widen(host);
  if (parsed->port) target.port = *parsed->port;
  // The request path is sent as the address wrote it: from the first "/" or "?" after the host
  // up to the fragment.
  const std::size_t authority = url.find("//");
  std::size_t start = url.find_first_of("/?#\\", authority == std::string::npos ? 0 : authority + 2);
  std::string path = start == std::string::npos ? std::string() : url.substr(start);
  if (const auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  target.path = widen(path);
  return target;
}

class Runner {
 public:
  explicit Runner(TransferState& state) : s_(state), started_(Clock::now()) {
    if (s_.total_timeout.count() > 0) deadline_ = started_ + s_.total_timeout;
  }

  Outcome<long> run() {
    auto result = run_request();
    s_.close_handles();
    return result;
  }

 private:
  // A limit cut down to what is left of the total, in the milliseconds WinHTTP takes (0 would
  // mean no limit).
  int bounded(milliseconds limit) const {
    if (deadline_) {
      const auto left = std::chrono::duration_cast<milliseconds>(*deadline_ - Clock::now());
      limit = std::min(limit, left);
    }
    return static_cast<int>(std::clamp<long long>(limit.count(), 1, INT_MAX));
  }

  bool total_exceeded() const {
    // A time-out that ends within a tenth of a second of the total limit was the total's.
    return deadline_ && Clock::now() + milliseconds(100) >= *deadline_;
  }

  // Sets the request's limits for its next blocking call; false when the handle is gone.
  bool set_limits(HINTERNET request) const {
    const int connect = bounded(s_.limits.connect_timeout);
    const int read = bounded(s_.limits.read_timeout);
    DWORD response = static_cast<DWORD>(read);
    // The receive time-out does not cover the wait for the response head everywhere (not under
    // Wine); the response time-out does.
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response, sizeof(response));
    return WinHttpSetTimeouts(request, connect, connect, read, read) != FALSE;
  }

  // The request handle, unless a cancel has closed it.
  HINTERNET request() {
    const std::lock_guard lock(s_.handle_mutex);
    return s_.request;
  }

  Failure failure(DWORD code) {
    const std::string_view phase = head_done_ ? detail::kReadingFailed : detail::kSendingFailed;
    if (s_.cancelled) return Failure{FailureKind::kCancelled, std::string(kAbortedByReceiverText)};
    if (code == ERROR_WINHTTP_TIMEOUT || code == kSocketTimedOut || code == ERROR_TIMEOUT ||
        handshake_ran_out(code)) {
      const auto elapsed =
          std::chrono::duration_cast<milliseconds>(Clock::now() - started_).count();
      if (total_exceeded()) {
        return timed_out(detail::transfer_failure(detail::kTimedOut, s_.url,
                                                  "Operation timed out after " + std::to_string(elapsed) +
                                                      " milliseconds with " + std::to_string(received_) +
                                                      " bytes received"));
      }
      if (!s_.connected) {
        return timed_out(detail::transfer_failure(detail::kTimedOut, s_.url,
                                                  "Connection timed out after " + std::to_string(elapsed) +
                                                      " milliseconds"));
      }
      return timed_out(detail::silence_failure(head_done_, s_.url, s_.limits.read_timeout));
    }
    return Failure{error_kind(code), detail::transfer_failure(phase, s_.url, error_text(code))};
  }

  static Failure timed_out(std::string text) { return Failure{FailureKind::kTimeout, std::move(text)}; }

  // A refused certificate cannot be helped by trying again. The secure channel's own error stays
  // a connection failure: Windows gives it for a broken handshake (and Wine also for an unknown
  // root, which the texts below cannot tell apart).
  static FailureKind error_kind(DWORD code) {
    switch (code) {
      case ERROR_WINHTTP_SECURE_INVALID_CA:
      case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      case ERROR_WINHTTP_SECURE_INVALID_CERT:
      case ERROR_WINHTTP_SECURE_FAILURE:
        return FailureKind::kCertificate;
      default:
        return FailureKind::kConnection;
    }
  }

  // Wine reports a handshake that outlasts the connection limit as a failed secure channel:
  // a channel error no sooner than the limit, before the request could be sent, is that limit.
  bool handshake_ran_out(DWORD code) const {
    if (code != ERROR_WINHTTP_SECURE_CHANNEL_ERROR || s_.connected) return false;
    const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - started_);
    auto limit = s_.limits.connect_timeout;
    if (deadline_) limit = std::min(limit, std::chrono::duration_cast<milliseconds>(*deadline_ - started_));
    return elapsed + milliseconds(100) >= limit;
  }

  std::string error_text(DWORD code) const {
    const std::string host = narrow(target_.host);
    switch (code) {
      case ERROR_WINHTTP_CANNOT_CONNECT:
        return "Failed to connect to " + host + " port " + std::to_string(target_.port) +
               ": Couldn't connect to server";
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return "Could not resolve host: " + host;
      case ERROR_WINHTTP_CONNECTION_ERROR:
        return head_done_ ? "Recv failure: Connection reset by peer"
                          : "Send failure: Connection reset by peer";
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return "Weird server reply";
      case ERROR_WINHTTP_SECURE_INVALID_CA:
        return "SSL certificate problem: unable to get local issuer certificate";
      case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        return "SSL certificate problem: certificate has expired";
      case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        return "SSL: no alternative certificate subject name matches target host name '" + host + "'";
      case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        return "SSL certificate problem: certificate revoked";
      // Windows gives this for any failed check of the certificate; Wine for an unknown root.
      case ERROR_WINHTTP_SECURE_FAILURE:
        return "SSL certificate problem: the server's certificate is not trusted";
      // Windows: the handshake failed; Wine: also an unknown root.
      case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        return "SSL connect error: the handshake failed or the server's certificate is not trusted";
      case ERROR_NOT_ENOUGH_MEMORY:
      case ERROR_OUTOFMEMORY:
        return "Out of memory";
      default:
        // A failed handshake can also come back as the secure channel's own error (SEC_E_...,
        // as Wine passes it on), which often has no description of its own.
        if (HRESULT_FACILITY(code) == FACILITY_SECURITY) {
          return "SSL connect error: " + system_text(code, "the secure channel failed");
        }
        return system_text(code);
    }
  }

  Outcome<long> run_request() {
    if (!s_.setup_error.empty()) return fail(FailureKind::kOther, s_.setup_error + detail::url_suffix(s_.url));
    auto target = parse_target(s_.url);
    if (!target) {
      return fail(FailureKind::kOther, detail::transfer_failure(detail::kSendingFailed, s_.url, target.error()));
    }
    target_ = std::move(*target);
    s_.host_name = target_.host;
    const ClientTrust& trust = *s_.trust;

    {
      const std::lock_guard lock(s_.handle_mutex);
      if (s_.cancelled) return fail(FailureKind::kCancelled, std::string(kAbortedByReceiverText));
      s_.connection = WinHttpConnect(trust.session.get(), target_.host.c_str(), target_.port, 0);
      if (s_.connection == nullptr) return std::unexpected(failure(GetLastError()));
      s_.request = WinHttpOpenRequest(s_.connection, L"GET", target_.path.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      WINHTTP_FLAG_SECURE | WINHTTP_FLAG_ESCAPE_DISABLE |
                                          WINHTTP_FLAG_ESCAPE_DISABLE_QUERY);
      if (s_.request == nullptr) return std::unexpected(failure(GetLastError()));
    }
    HINTERNET req = request();
    // Redirects come back as they are; no cookies are kept or sent; no credentials are offered.
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    bool ok = WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features)) != FALSE;
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    WinHttpSetOption(req, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof(logon));
    if (trust.roots) {
      // WinHTTP still checks the name and the dates; the root is checked in on_status.
      DWORD security = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      ok = ok && WinHttpSetOption(req, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof(security)) != FALSE;
      // A connection accepted under this relaxed check must not serve a later request of a
      // client that trusts the store alone: Wine pools connections for the whole process, not
      // per session, and does not check a pooled connection's certificate again.
      DWORD no_reuse = WINHTTP_DISABLE_KEEP_ALIVE;
      ok = ok && WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &no_reuse, sizeof(no_reuse)) != FALSE;
    }
    ok = ok && WinHttpSetStatusCallback(req, &on_status, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0) !=
                   WINHTTP_INVALID_STATUS_CALLBACK;
    ok = ok && set_limits(req);
    if (!ok) {
      return fail(FailureKind::kOther, detail::transfer_failure(detail::kSendingFailed, s_.url,
                                           "the HTTP client could not be configured: " +
                                               system_text(GetLastError())));
    }

    const BOOL sent = WinHttpSendRequest(req, s_.request_headers.c_str(), static_cast<DWORD>(-1L),
                                         WINHTTP_NO_REQUEST_DATA, 0, 0,
                                         reinterpret_cast<DWORD_PTR>(&s_));
    const DWORD send_error = sent ? 0 : GetLastError();
    if (s_.trust_failure) {
      return fail(FailureKind::kCertificate,
                  detail::transfer_failure(detail::kSendingFailed, s_.url, *s_.trust_failure));
    }
    if (!sent) return std::unexpected(failure(send_error));
    // WinHTTP was told to let an unknown root through: without the callback's check nothing
    // vouches for this server.
    if (auto refused = detail::own_roots_failure(trust.roots != nullptr, s_.chain_checked, s_.trust_failure)) {
      s_.close_handles();
      return fail(FailureKind::kCertificate, detail::transfer_failure(detail::kSendingFailed, s_.url, *refused));
    }
    if ((req = request()) == nullptr || !set_limits(req)) return std::unexpected(failure(ERROR_WINHTTP_OPERATION_CANCELLED));
    if (!WinHttpReceiveResponse(req, nullptr)) return std::unexpected(failure(GetLastError()));
    head_done_ = true;

    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return std::unexpected(failure(GetLastError()));
    }
    // The body of an error answer is never read.
    const long code = static_cast<long>(status);
    if (detail::is_error_status(code)) {
      return fail(FailureKind::kHttpStatus, detail::status_failure(code, s_.url), code);
    }
    const std::optional<std::uint64_t> announced = content_length(req);

    std::string piece(kPieceSize, '\0');
    for (;;) {
      if ((req = request()) == nullptr) return std::unexpected(failure(ERROR_WINHTTP_OPERATION_CANCELLED));
      if (deadline_ && Clock::now() >= *deadline_) return std::unexpected(failure(ERROR_WINHTTP_TIMEOUT));
      set_limits(req);
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(req, &available)) return std::unexpected(failure(GetLastError()));
      if (available == 0) break;
      DWORD read = 0;
      if (!WinHttpReadData(req, piece.data(), std::min(available, kPieceSize), &read)) {
        return std::unexpected(failure(GetLastError()));
      }
      if (read == 0) break;
      received_ += read;
      // The launcher's download limit holds the piece back (before the receiver's lock, so a
      // cancel does not wait for it).
      take_download_bytes(read);
      const std::lock_guard lock(s_.receiver_mutex);
      if (s_.cancelled) return fail(FailureKind::kCancelled, std::string(kAbortedByReceiverText));
      if (s_.on_piece && !s_.on_piece(std::string_view(piece.data(), read))) {
        return fail(FailureKind::kCancelled, std::string(kAbortedByReceiverText));
      }
    }
    // WinHTTP ends a body that closes early without an error: the length announced says more.
    if (announced && received_ < *announced) {
      return fail(FailureKind::kConnection,
                  detail::transfer_failure(detail::kReadingFailed, s_.url,
                                           "transfer closed with " + std::to_string(*announced - received_) +
                                               " bytes remaining to read"));
    }
    return code;
  }

  static std::optional<std::uint64_t> content_length(HINTERNET req) {
    wchar_t text[32] = {};
    DWORD size = sizeof(text);
    if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text,
                             &size, WINHTTP_NO_HEADER_INDEX)) {
      return std::nullopt;
    }
    const std::string digits = narrow(text);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  }

  TransferState& s_;
  Clock::time_point started_;
  std::optional<Clock::time_point> deadline_;
  Target target_;
  bool head_done_ = false;
  std::uint64_t received_ = 0;
};

}  // namespace

Transfer::Transfer(std::unique_ptr<TransferState> state) : state_(std::move(state)) {}
Transfer::Transfer(Transfer&&) noexcept = default;
Transfer& Transfer::operator=(Transfer&&) noexcept = default;
Transfer::~Transfer() = default;

const std::string& Transfer::url() const { return state_->url; }

Outcome<long> Transfer::perform() { return Runner(*state_).run(); }

HttpClient::HttpClient(ClientSettings settings) : settings_(std::move(settings)) {
  auto trust = std::make_shared<ClientTrust>();
  const std::wstring agent = widen(settings_.user_agent);
  // The user's proxy settings (Windows 8.1 and later); the machine's WinHTTP settings before.
  HINTERNET session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) {
    session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
  }
  trust->session.reset(session);

  const bool extra = settings_.extra_ca_pem && !settings_.extra_ca_pem->empty();
  if (extra || settings_.system_ca_file) {
    trust->roots.reset(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    bool ok = trust->roots != nullptr;
    if (ok && settings_.system_ca_file) {
      auto pem = platform::read_file_bytes(*settings_.system_ca_file);
      ok = pem.has_value();
      if (ok) add_pem_certificates(trust->roots.get(), *pem);
      trust->roots_replace_system = true;
    }
    if (ok && extra) add_pem_certificates(trust->roots.get(), *settings_.extra_ca_pem);
    if (!ok) {
      // Trust cannot be widened as asked: keep the system store alone.
      trust->roots.reset();
      trust->roots_replace_system = false;
      settings_.extra_ca_pem.reset();
      fallback_ = true;
    }
  }
  trust_ = std::move(trust);
}

Transfer HttpClient::make_transfer(std::string url, const RequestOptions& options,
                                   PieceReceiver on_piece) const {
  auto state = std::make_unique<TransferState>();
  state->trust = trust_;
  state->url = std::move(url);
  state->on_piece = std::move(on_piece);
  state->limits = settings_.limits;
  state->total_timeout = options.total_timeout;
  if (options.range && options.range->count > 0) {
    const std::uint64_t last = options.range->first + options.range->count - 1;
    state->request_headers += L"\r\nRange: bytes=" + std::to_wstring(options.range->first) + L"-" +
                              std::to_wstring(last);
  }
  if (!trust_ || !trust_->session) state->setup_error = "the HTTP client could not be initialised";
  return Transfer(std::move(state));
}

// ---- MultiTransfer ---------------------------------------------------------------------------

namespace {

// What the workers and the waker share with run_once; outlives a cancelled worker.
struct Mailbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<std::uint64_t, Outcome<long>>> finished;
  bool woken = false;
};

}  // namespace

struct MultiTransfer::Engine {
  struct Running {
    std::uint64_t tag = 0;
    std::string url;
    std::shared_ptr<Transfer> transfer;  // shared with its worker, which may outlive a cancel
    std::thread worker;
  };
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  std::list<Running> running;
};

MultiTransfer::MultiTransfer(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}

Result<MultiTransfer> MultiTransfer::create() { return MultiTransfer(std::make_unique<Engine>()); }

MultiTransfer::MultiTransfer(MultiTransfer&& other) noexcept = default;

MultiTransfer& MultiTransfer::operator=(MultiTransfer&& other) noexcept {
  if (this != &other) {
    cancel_all();
    engine_ = std::move(other.engine_);
  }
  return *this;
}

MultiTransfer::~MultiTransfer() { cancel_all(); }

std::size_t MultiTransfer::active() const { return engine_ ? engine_->running.size() : 0; }

void MultiTransfer::cancel_all() {
  if (!engine_) return;
  // A worker blocked in WinHTTP returns when its handle is closed, or at its time-out; it is
  // let go rather than waited for, and calls its receiver no more.
  for (auto& r : engine_->running) r.transfer->state_->cancel();
  for (auto& r : engine_->running) {
    if (r.worker.joinable()) r.worker.detach();
  }
  engine_->running.clear();
  const std::lock_guard lock(engine_->mailbox->mutex);
  engine_->mailbox->finished.clear();
}

Result<> MultiTransfer::add(Transfer transfer, std::uint64_t tag) {
  if (!transfer.state_->setup_error.empty()) {
    return fail(transfer.state_->setup_error + detail::url_suffix(transfer.state_->url));
  }
  auto shared = std::make_shared<Transfer>(std::move(transfer));
  Engine::Running running;
  running.tag = tag;
  running.url = shared->url();
  running.transfer = shared;
  try {
    running.worker = std::thread([shared, mailbox = engine_->mailbox, tag] {
      auto outcome = shared->perform();
      if (shared->state_->cancelled) return;
      {
        const std::lock_guard lock(mailbox->mutex);
        mailbox->finished.emplace_back(tag, std::move(outcome));
      }
      mailbox->changed.notify_all();
    });
  } catch (const std::system_error& error) {
    return fail("the transfer could not be started: " + std::string(error.what()));
  }
  engine_->running.push_back(std::move(running));
  return {};
}

Result<std::vector<MultiTransfer::Completion>> MultiTransfer::run_once(milliseconds max_wait) {
  Mailbox& mailbox = *engine_->mailbox;
  std::deque<std::pair<std::uint64_t, Outcome<long>>> finished;
  {
    std::unique_lock lock(mailbox.mutex);
    mailbox.changed.wait_for(lock, max_wait, [&] { return !mailbox.finished.empty() || mailbox.woken; });
    mailbox.woken = false;
    finished.swap(mailbox.finished);
  }
  std::vector<Completion> done;
  for (auto& [tag, outcome] : finished) {
    auto it = std::find_if(engine_->running.begin(), engine_->running.end(),
                           [&](const Engine::Running& r) { return r.tag == tag && r.worker.joinable(); });
    if (it == engine_->running.end()) continue;
    it->worker.join();  // it has nothing left to do but return
    done.push_back(Completion{tag, std::move(outcome), it->url});
    engine_->running.erase(it);
  }
  return done;
}

std::function<void()> MultiTransfer::waker() const {
  return [mailbox = engine_->mailbox] {
    {
      const std::lock_guard lock(mailbox->mutex);
      mailbox->woken = true;
    }
    mailbox->changed.notify_all();
  };
}

}  // namespace dv::net
