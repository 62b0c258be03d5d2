#pragma once
// The HTTPS client of a patch run (and of the diagnostics): HTTPS only, redirects not followed,
// no content decoding, connection and read time-outs, trust in the system store plus the CA file
// named by SSL_CERT_FILE. One client serves any number of transfers at once: each transfer owns
// its own request, and MultiTransfer drives several of them and reports their ends on the thread
// that calls run_once. Backends: src/net/curl/ (libcurl + OpenSSL) and src/net/winhttp/ (WinHTTP).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/failure.h"
#include "lib/result.h"

namespace dv::net {

inline constexpr std::string_view kPatchUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "DuskvaleLauncher/1.1 Chrome/131.0.0.0 Safari/537.36";

struct HttpLimits {
  // Longest wait for the connection (TCP and TLS handshake).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // Longest wait, once connected, for the response head or for the next piece of the body.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
};

inline constexpr HttpLimits kPatchHttpLimits{};
// The per-request total limit of the two manifest requests.
inline constexpr std::chrono::milliseconds kManifestRequestTimeout{std::chrono::seconds(30)};

// Receives the body piece by piece; returning false ends the transfer (the request then fails
// with kAbortedByReceiverText, of kind kCancelled, and the receiver knows its own reason).
using PieceReceiver = std::function<bool(std::string_view piece)>;

inline constexpr std::string_view kAbortedByReceiverText = "the transfer was ended by its receiver";

// Bytes first .. first + count - 1 of the resource.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};

struct RequestOptions {
  // Whole-request limit; zero means none (file content has none).
  std::chrono::milliseconds total_timeout{0};
  // Asks for part of the resource ("Range: bytes=first-last"); count 0 asks for none of it and
  // is sent as a whole request. The caller checks the answer: a server may send the whole
  // resource with status 200 instead of 206.
  std::optional<ByteRange> range;
};

struct TransferState;

// One prepared GET request with all of the client's settings: a move-only owner of its request
// handle. Run it alone with perform() or hand it to a MultiTransfer.
class Transfer {
 public:
  Transfer(Transfer&&) noexcept;
  Transfer& operator=(Transfer&&) noexcept;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // Runs the request to its end on this thread. The value is the HTTP status (below 400 or
  // above 599), or the failure with its kind: kConnection, kTimeout, kCertificate, kHttpStatus
  // (an answer of 400 to 599, with its status), kCancelled (the receiver ended it) or kOther (the
  // request could not be made at all).
  [[nodiscard]] Outcome<long> perform();

  [[nodiscard]] const std::string& url() const;

 private:
  friend class HttpClient;
  friend class MultiTransfer;
  explicit Transfer(std::unique_ptr<TransferState> state);
  std::unique_ptr<TransferState> state_;
};

struct ClientTrust;

struct ClientSettings {
  HttpLimits limits = kPatchHttpLimits;
  std::string user_agent = std::string(kPatchUserAgent);
  // PEM certificates trusted besides the system store (the content of the SSL_CERT_FILE file).
  std::shared_ptr<const std::string> extra_ca_pem;
  // Stands in for the system store (its certificates are trusted instead of it); only tests
  // need this.
  std::optional<std::filesystem::path> system_ca_file;
};

class HttpClient {
 public:
  // The patch run's client. Never fails: when the trust settings cannot be built (an unreadable
  // SSL_CERT_FILE), a client that trusts the system store alone is used instead.
  [[nodiscard]] static HttpClient create_patch_client(const HttpLimits& limits = kPatchHttpLimits);

  // Reads the system store's CA file when extra certificates must be trusted beside it; when
  // that fails the client trusts the system store alone and is_fallback() says so.
  explicit HttpClient(ClientSettings settings);

  [[nodiscard]] Transfer make_transfer(std::string url, const RequestOptions& options,
                                       PieceReceiver on_piece) const;

  // perform() of make_transfer(...).
  [[nodiscard]] Outcome<long> get(std::string url, const RequestOptions& options,
                                 PieceReceiver on_piece) const;

  [[nodiscard]] const ClientSettings& settings() const { return settings_; }
  // True when building the configured client failed and the plain one is in use.
  [[nodiscard]] bool is_fallback() const { return fallback_; }

 private:
  ClientSettings settings_;
  // What the backend builds once for all of the client's transfers (parsed certificates, the
  // session); shared by copies of the client.
  std::shared_ptr<const ClientTrust> trust_;
  bool fallback_ = false;
};

// Builds the client's trust settings from SSL_CERT_FILE; the text of a failure.
[[nodiscard]] Result<ClientSettings> patch_client_settings(const HttpLimits& limits);

// Several transfers at once; their ends are reported on the thread that calls run_once() or
// run(). The body receivers may be called on other threads (one per transfer), never two at a
// time for one transfer, and never after cancel_all() or the destructor returned.
class MultiTransfer {
 public:
  [[nodiscard]] static Result<MultiTransfer> create();
  MultiTransfer(MultiTransfer&&) noexcept;
  MultiTransfer& operator=(MultiTransfer&&) noexcept;
  MultiTransfer(const MultiTransfer&) = delete;
  MultiTransfer& operator=(const MultiTransfer&) = delete;
  ~MultiTransfer();

  // Starts a transfer; its tag comes back with its completion.
  [[nodiscard]] Result<> add(Transfer transfer, std::uint64_t tag);
  [[nodiscard]] std::size_t active() const;

  struct Completion {
    std::uint64_t tag = 0;
    Outcome<long> outcome;
    std::string url;
  };

  // Moves the transfers on and waits at most max_wait for network activity or a wake(); returns
  // the transfers that ended meanwhile (with no transfer running it just waits). A failure of
  // the multi handle itself is an error.
  [[nodiscard]] Result<std::vector<Completion>> run_once(std::chrono::milliseconds max_wait);

  // Runs until no transfer is left. on_done may add further transfers; returning false from it
  // stops at once and drops the transfers still running.
  [[nodiscard]] Result<> run(const std::function<bool(Completion)>& on_done);

  // Ends every running transfer without a completion.
  void cancel_all();

  // A function any thread may call to end the current wait of run_once early. Valid while this
  // object lives and is not moved from.
  [[nodiscard]] std::function<void()> waker() const;

 private:
  struct Engine;
  explicit MultiTransfer(std::unique_ptr<Engine> engine);
  std::unique_ptr<Engine> engine_;
};

// The canonical reason phrase of an HTTP status ("Service Unavailable"), or "" when unknown.
[[nodiscard]] std::string_view http_reason_phrase(long status);

}  // namespace dv::net
