#include "net/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "platform/files.h"
#include "platform/paths.h"

namespace dv::net {

namespace {

using Clock = std::chrono::steady_clock;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// Everything one transfer needs, at a fixed address: libcurl keeps pointers into it.
struct TransferState {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  std::shared_ptr<const std::string> ca_bundle;  // the blob must outlive the handle's use
  std::shared_ptr<void> ca_store;                 // likewise the shared certificate store
  std::string url;
  PieceReceiver on_piece;
  HttpLimits limits;
  char error_buffer[CURL_ERROR_SIZE] = {};
  bool setup_failed = false;
  std::string setup_error;

  // Set by the callbacks while the transfer runs.
  bool head_done = false;
  bool status_refused = false;
  bool aborted_by_receiver = false;
  bool read_timed_out = false;
  bool connected = false;
  Clock::time_point last_activity{};
};

namespace {

std::string url_suffix(const std::string& url) { return " for url (" + url + ")"; }

// Called by libcurl for each new TLS connection: its trust becomes the client's parsed store.
CURLcode use_shared_store(CURL* /*easy*/, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// Every certificate of a PEM bundle in one store; nothing when the bundle holds none or cannot
// be read (the bundle is then given to libcurl as text, which reports its own errors).
std::shared_ptr<void> parse_store(const std::string& pem) {
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return nullptr;
  std::shared_ptr<void> store(X509_STORE_new(),
                              [](void* s) { X509_STORE_free(static_cast<X509_STORE*>(s)); });
  if (!store) return nullptr;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(static_cast<X509_STORE*>(store.get()), cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the bundle reads as an error
  if (added == 0) return nullptr;
  return store;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  const size_t length = size * count;
  state->last_activity = Clock::now();
  state->connected = true;
  const std::string_view line(data, length);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(state->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 || status == 0) {  // interim 1xx heads are followed by the real one
      state->head_done = true;
      if (status >= 400 && status <= 599) {
        // The body of an error answer is never read.
        state->status_refused = true;
        return 0;
      }
    }
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  const size_t length = size * count;
  state->last_activity = Clock::now();
  if (state->on_piece && !state->on_piece(std::string_view(data, length))) {
    state->aborted_by_receiver = true;
    return 0;
  }
  return length;
}

// libcurl calls this at least once a second while a transfer waits, which is what makes the
// read time-out "no byte for this long" rather than an average speed.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* state = static_cast<TransferState*>(user);
  const auto now = Clock::now();
  if (!state->connected) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(state->easy.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer > 0) {
      state->connected = true;
      state->last_activity = now;
    }
    return 0;
  }
  if (now - state->last_activity >= state->limits.read_timeout) {
    state->read_timed_out = true;
    return 1;
  }
  return 0;
}

template <class T>
bool set(CURL* easy, CURLoption option, T value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

std::unique_ptr<TransferState> configure(const ClientSettings& settings,
                                         const std::shared_ptr<const std::string>& ca_bundle,
                                         const std::shared_ptr<void>& ca_store,
                                         std::string url, const RequestOptions& options,
                                         PieceReceiver on_piece) {
  global_init_once();
  auto state = std::make_unique<TransferState>();
  state->url = std::move(url);
  state->on_piece = std::move(on_piece);
  state->limits = settings.limits;
  state->ca_bundle = ca_bundle;
  state->ca_store = ca_store;
  state->easy.reset(curl_easy_init());
  CURL* easy = state->easy.get();
  if (easy == nullptr) {
    state->setup_failed = true;
    state->setup_error = "the HTTP client could not be initialised";
    return state;
  }
  state->headers.reset(curl_slist_append(nullptr, "Accept: */*"));
  bool ok = state->headers != nullptr;
  ok = ok && set(easy, CURLOPT_URL, state->url.c_str());
  ok = ok && set(easy, CURLOPT_ERRORBUFFER, state->error_buffer);
  ok = ok && set(easy, CURLOPT_NOSIGNAL, 1L);
  ok = ok && set(easy, CURLOPT_HTTPGET, 1L);
  ok = ok && set(easy, CURLOPT_PROTOCOLS_STR, "https");
  ok = ok && set(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  ok = ok && set(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // The request path is sent as the base address wrote it.
  ok = ok && set(easy, CURLOPT_PATH_AS_IS, 1L);
  // A body is used exactly as received: nothing is asked for and nothing decoded.
  ok = ok && set(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  ok = ok && set(easy, CURLOPT_USERAGENT, settings.user_agent.c_str());
  ok = ok && set(easy, CURLOPT_HTTPHEADER, state->headers.get());
  ok = ok && set(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  ok = ok && set(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  ok = ok && set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.limits.connect_timeout.count()));
  ok = ok && set(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  if (options.range && options.range->count > 0) {
    const std::string range = std::to_string(options.range->first) + "-" +
                              std::to_string(options.range->first + options.range->count - 1);
    ok = ok && set(easy, CURLOPT_RANGE, range.c_str());  // libcurl keeps its own copy
  }
  ok = ok && set(easy, CURLOPT_HEADERFUNCTION, &on_header);
  ok = ok && set(easy, CURLOPT_HEADERDATA, state.get());
  ok = ok && set(easy, CURLOPT_WRITEFUNCTION, &on_body);
  ok = ok && set(easy, CURLOPT_WRITEDATA, state.get());
  ok = ok && set(easy, CURLOPT_NOPROGRESS, 0L);
  ok = ok && set(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  ok = ok && set(easy, CURLOPT_XFERINFODATA, state.get());
  // A parsed store is handed to each new connection as it is set up; only where libcurl cannot
  // do that (another TLS library) is the bundle given as text, parsed again per connection.
  // libcurl then loads no CA file of its own for the connection: the store replaces it anyway.
  const bool shared_store =
      ok && state->ca_store &&
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &use_shared_store) == CURLE_OK &&
      set(easy, CURLOPT_SSL_CTX_DATA, state->ca_store.get()) &&
      set(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr)) &&
      set(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  if (ok && state->ca_bundle && !shared_store) {
    curl_blob blob{};
    blob.data = const_cast<char*>(state->ca_bundle->data());
    blob.len = state->ca_bundle->size();
    blob.flags = CURL_BLOB_NOCOPY;
    ok = set(easy, CURLOPT_CAINFO_BLOB, &blob);
  } else if (ok && settings.system_ca_file) {
    ok = set(easy, CURLOPT_CAINFO, settings.system_ca_file->c_str());
  }
  if (!ok) {
    state->setup_failed = true;
    state->setup_error = "the HTTP client could not be configured";
  }
  return state;
}

}  // namespace

std::string curl_code_text(int code) {
  return curl_easy_strerror(static_cast<CURLcode>(code));
}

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

Transfer::Transfer(std::unique_ptr<TransferState> state) : state_(std::move(state)) {}
Transfer::Transfer(Transfer&&) noexcept = default;
Transfer& Transfer::operator=(Transfer&&) noexcept = default;
Transfer::~Transfer() = default;

const std::string& Transfer::url() const { return state_->url; }

Result<long> Transfer::outcome(int curl_code) const {
  const TransferState& s = *state_;
  const auto code = static_cast<CURLcode>(curl_code);
  long status = 0;
  if (s.easy) curl_easy_getinfo(s.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (s.status_refused || (code == CURLE_OK && status >= 400 && status <= 599)) {
    const std::string_view kind = status < 500 ? "client error" : "server error";
    std::string reason(http_reason_phrase(status));
    std::string text = "HTTP status " + std::string(kind) + " (" + std::to_string(status);
    if (!reason.empty()) text += " " + reason;
    return fail(text + ")" + url_suffix(s.url));
  }
  if (code == CURLE_OK) return status;
  if (s.aborted_by_receiver) return fail(std::string(kAbortedByReceiverText));
  if (s.read_timed_out) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(s.limits.read_timeout);
    std::string what = s.head_done ? "error reading response body" : "error sending request";
    return fail(what + url_suffix(s.url) + ": operation timed out: no data received for " +
                std::to_string(std::max<long long>(1, seconds.count())) + " seconds");
  }
  std::string detail = s.error_buffer[0] != '\0' ? std::string(s.error_buffer) : curl_code_text(code);
  std::string what = s.head_done ? "error reading response body" : "error sending request";
  if (code == CURLE_OPERATION_TIMEDOUT) what = "operation timed out";
  return fail(what + url_suffix(s.url) + ": " + detail);
}

Result<long> Transfer::perform() {
  if (state_->setup_failed) return fail(state_->setup_error + url_suffix(state_->url));
  state_->last_activity = Clock::now();
  const CURLcode code = curl_easy_perform(state_->easy.get());
  return outcome(code);
}

Result<ClientSettings> patch_client_settings(const HttpLimits& limits) {
  ClientSettings settings;
  settings.limits = limits;
  if (const auto file = platform::environment_value("SSL_CERT_FILE"); file && !file->empty()) {
    auto pem = platform::read_file_bytes(*file);
    if (!pem) return fail("cannot read the CA file " + *file + ": " + pem.error().message());
    settings.extra_ca_pem = std::make_shared<const std::string>(std::move(*pem));
  }
  return settings;
}

namespace {

// libcurl takes a CA blob instead of its CA file, not beside it, so a client that trusts an extra
// CA gets one bundle made of the system store's file and the extra certificates.
Result<std::shared_ptr<const std::string>> combined_bundle(const ClientSettings& settings) {
  std::string system_file;
  if (settings.system_ca_file) {
    system_file = settings.system_ca_file->string();
  } else {
    global_init_once();
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info != nullptr && info->cainfo != nullptr) system_file = info->cainfo;
  }
  std::string bundle;
  if (!system_file.empty()) {
    auto pem = platform::read_file_bytes(system_file);
    if (!pem) return fail("cannot read the CA file " + system_file + ": " + pem.error().message());
    bundle = std::move(*pem);
  }
  if (!bundle.empty() && bundle.back() != '\n') bundle.push_back('\n');
  bundle += *settings.extra_ca_pem;
  return std::make_shared<const std::string>(std::move(bundle));
}

}  // namespace

HttpClient::HttpClient(ClientSettings settings) : settings_(std::move(settings)) {
  if (settings_.extra_ca_pem && !settings_.extra_ca_pem->empty()) {
    auto bundle = combined_bundle(settings_);
    if (bundle) {
      ca_bundle_ = std::move(*bundle);
      ca_store_ = parse_store(*ca_bundle_);
    } else {
      // Trust cannot be widened as asked: keep the system store alone.
      settings_.extra_ca_pem.reset();
      fallback_ = true;
    }
  }
}

HttpClient HttpClient::create_patch_client(const HttpLimits& limits) {
  auto settings = patch_client_settings(limits);
  if (settings) {
    HttpClient client(std::move(*settings));
    if (!client.fallback_) return client;
  }
  ClientSettings plain;
  plain.limits = limits;
  HttpClient client(std::move(plain));
  client.fallback_ = true;
  return client;
}

Transfer HttpClient::make_transfer(std::string url, const RequestOptions& options,
                                   PieceReceiver on_piece) const {
  return Transfer(configure(settings_, ca_bundle_, ca_store_, std::move(url), options, std::move(on_piece)));
}

Result<long> HttpClient::get(std::string url, const RequestOptions& options,
                             PieceReceiver on_piece) const {
  return make_transfer(std::move(url), options, std::move(on_piece)).perform();
}

// ---- MultiTransfer ---------------------------------------------------------------------------

Result<MultiTransfer> MultiTransfer::create() {
  global_init_once();
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return fail("the HTTP client could not be initialised");
  return MultiTransfer(multi);
}

MultiTransfer::MultiTransfer(MultiTransfer&& other) noexcept
    : multi_(std::exchange(other.multi_, nullptr)), running_(std::move(other.running_)) {}

MultiTransfer& MultiTransfer::operator=(MultiTransfer&& other) noexcept {
  if (this != &other) {
    cancel_all();
    if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
    multi_ = std::exchange(other.multi_, nullptr);
    running_ = std::move(other.running_);
  }
  return *this;
}

MultiTransfer::~MultiTransfer() {
  cancel_all();
  if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void MultiTransfer::cancel_all() {
  for (auto& r : running_) {
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), r.transfer.state_->easy.get());
  }
  running_.clear();
}

Result<> MultiTransfer::add(Transfer transfer, std::uint64_t tag) {
  if (transfer.state_->setup_failed) {
    return fail(transfer.state_->setup_error + url_suffix(transfer.state_->url));
  }
  transfer.state_->last_activity = Clock::now();
  const CURLMcode code =
      curl_multi_add_handle(static_cast<CURLM*>(multi_), transfer.state_->easy.get());
  if (code != CURLM_OK) return fail(curl_multi_strerror(code));
  running_.push_back(Running{std::move(transfer), tag});
  return {};
}

Result<std::vector<MultiTransfer::Completion>> MultiTransfer::run_once(
    std::chrono::milliseconds max_wait) {
  auto* multi = static_cast<CURLM*>(multi_);
  std::vector<Completion> done;
  int still_running = 0;
  CURLMcode code = curl_multi_perform(multi, &still_running);
  if (code != CURLM_OK) return fail(curl_multi_strerror(code));
  const auto collect = [&] {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode result = msg->data.result;
      const auto it = std::find_if(running_.begin(), running_.end(), [&](const Running& r) {
        return r.transfer.state_->easy.get() == easy;
      });
      if (it == running_.end()) continue;
      curl_multi_remove_handle(multi, easy);
      Completion completion{it->tag, it->transfer.outcome(result), it->transfer.url()};
      running_.erase(it);
      done.push_back(std::move(completion));
    }
  };
  collect();
  if (!done.empty()) return done;
  // Waking at least once a second keeps the read time-out watchdog exact to the second.
  const auto wait = std::min<std::chrono::milliseconds>(max_wait, std::chrono::seconds(1));
  code = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  if (code != CURLM_OK) return fail(curl_multi_strerror(code));
  code = curl_multi_perform(multi, &still_running);
  if (code != CURLM_OK) return fail(curl_multi_strerror(code));
  collect();
  return done;
}

std::function<void()> MultiTransfer::waker() const {
  return [multi = static_cast<CURLM*>(multi_)] { (void)curl_multi_wakeup(multi); };
}

Result<> MultiTransfer::run(const std::function<bool(Completion)>& on_done) {
  while (!running_.empty()) {
    auto done = run_once(std::chrono::seconds(1));
    if (!done) return fail(done.error());
    for (auto& completion : *done) {
      if (!on_done(std::move(completion))) {
        cancel_all();
        return {};
      }
    }
  }
  return {};
}

}  // namespace dv::net
