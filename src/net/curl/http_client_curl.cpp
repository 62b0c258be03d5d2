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

#include "net/download_limit.h"
#include "net/http_failure.h"
#include "platform/files.h"

// The libcurl backend of the HTTP client.

namespace dv::net {

using detail::url_suffix;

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

// The trust of a client that extends the system store: the combined PEM bundle and, when it
// parses, the same certificates as one store handed to every new connection (an X509_STORE).
struct ClientTrust {
  std::shared_ptr<const std::string> ca_bundle;
  std::shared_ptr<void> ca_store;
};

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

std::string curl_code_text(CURLcode code) { return curl_easy_strerror(code); }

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
  // The launcher's download limit holds the piece back; the wait is not silence of the server.
  take_download_bytes(length);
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

Transfer::Transfer(std::unique_ptr<TransferState> state) : state_(std::move(state)) {}
Transfer::Transfer(Transfer&&) noexcept = default;
Transfer& Transfer::operator=(Transfer&&) noexcept = default;
Transfer::~Transfer() = default;

const std::string& Transfer::url() const { return state_->url; }

namespace {

// The kind of a failed transfer that got no error status: a refused certificate or an address the
// client cannot use cannot be helped by trying again, a time-out and everything else on the way
// (no connection, a lost or cut connection, a broken handshake) may be.
FailureKind transfer_kind(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::kTimeout;
    // An address the client cannot use at all.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return FailureKind::kOther;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
      return FailureKind::kCertificate;
    default:
      return FailureKind::kConnection;
  }
}

// The outcome once libcurl has finished with the handle.
Outcome<long> outcome(const TransferState& s, CURLcode code) {
  long status = 0;
  if (s.easy) curl_easy_getinfo(s.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (s.status_refused || (code == CURLE_OK && detail::is_error_status(status))) {
    return fail(FailureKind::kHttpStatus, detail::status_failure(status, s.url), status);
  }
  if (code == CURLE_OK) return status;
  if (s.aborted_by_receiver) return fail(FailureKind::kCancelled, std::string(kAbortedByReceiverText));
  if (s.read_timed_out) {
    return fail(FailureKind::kTimeout, detail::silence_failure(s.head_done, s.url, s.limits.read_timeout));
  }
  std::string detail = s.error_buffer[0] != '\0' ? std::string(s.error_buffer) : curl_code_text(code);
  std::string_view what = s.head_done ? detail::kReadingFailed : detail::kSendingFailed;
  if (code == CURLE_OPERATION_TIMEDOUT) what = detail::kTimedOut;
  return fail(transfer_kind(code), detail::transfer_failure(what, s.url, detail));
}

}  // namespace

Outcome<long> Transfer::perform() {
  if (state_->setup_failed) return fail(FailureKind::kOther, state_->setup_error + url_suffix(state_->url));
  state_->last_activity = Clock::now();
  const CURLcode code = curl_easy_perform(state_->easy.get());
  return outcome(*state_, code);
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
      auto trust = std::make_shared<ClientTrust>();
      trust->ca_bundle = std::move(*bundle);
      trust->ca_store = parse_store(*trust->ca_bundle);
      trust_ = std::move(trust);
    } else {
      // Trust cannot be widened as asked: keep the system store alone.
      settings_.extra_ca_pem.reset();
      fallback_ = true;
    }
  }
}

Transfer HttpClient::make_transfer(std::string url, const RequestOptions& options,
                                   PieceReceiver on_piece) const {
  static const ClientTrust kNone;
  const ClientTrust& trust = trust_ ? *trust_ : kNone;
  return Transfer(configure(settings_, trust.ca_bundle, trust.ca_store, std::move(url), options,
                            std::move(on_piece)));
}

// ---- MultiTransfer ---------------------------------------------------------------------------

struct MultiTransfer::Engine {
  struct Running {
    Transfer transfer;
    std::uint64_t tag;
  };
  CURLM* multi = nullptr;
  std::vector<Running> running;

  ~Engine() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

MultiTransfer::MultiTransfer(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}

Result<MultiTransfer> MultiTransfer::create() {
  global_init_once();
  auto engine = std::make_unique<Engine>();
  engine->multi = curl_multi_init();
  if (engine->multi == nullptr) return fail("the HTTP client could not be initialised");
  return MultiTransfer(std::move(engine));
}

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
  for (auto& r : engine_->running) {
    curl_multi_remove_handle(engine_->multi, r.transfer.state_->easy.get());
  }
  engine_->running.clear();
}

Result<> MultiTransfer::add(Transfer transfer, std::uint64_t tag) {
  if (transfer.state_->setup_failed) {
    return fail(transfer.state_->setup_error + url_suffix(transfer.state_->url));
  }
  transfer.state_->last_activity = Clock::now();
  const CURLMcode code = curl_multi_add_handle(engine_->multi, transfer.state_->easy.get());
  if (code != CURLM_OK) return fail(curl_multi_strerror(code));
  engine_->running.push_back(Engine::Running{std::move(transfer), tag});
  return {};
}

Result<std::vector<MultiTransfer::Completion>> MultiTransfer::run_once(
    std::chrono::milliseconds max_wait) {
  CURLM* multi = engine_->multi;
  auto& running = engine_->running;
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
      const auto it = std::find_if(running.begin(), running.end(), [&](const Engine::Running& r) {
        return r.transfer.state_->easy.get() == easy;
      });
      if (it == running.end()) continue;
      curl_multi_remove_handle(multi, easy);
      Completion completion{it->tag, outcome(*it->transfer.state_, result), it->transfer.url()};
      running.erase(it);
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
  return [multi = engine_->multi] { (void)curl_multi_wakeup(multi); };
}

}  // namespace dv::net
