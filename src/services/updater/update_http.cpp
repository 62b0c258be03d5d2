#include "services/updater/update_http.h"

#include <curl/curl.h>

#include <memory>
#include <string_view>

#include "lib/text.h"
#include "platform/paths.h"
#include "platform/private_files.h"

namespace dv::updater {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// What the body goes into; answers false to stop the transfer.
using BodySink = std::function<bool(std::string_view piece)>;

struct Transfer {
  CURL* handle = nullptr;
  BodySink sink;
  std::optional<std::string> stop_reason;  // set when the transfer was stopped on purpose
};

long response_status(CURL* handle) {
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::string status_text(long status, const std::string& url) {
  return "HTTP status " + std::to_string(status) + " for " + url;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  const long status = response_status(t->handle);
  if (status < 200 || status > 299) {
    t->stop_reason = "";  // the status is reported after the transfer
    return 0;
  }
  if (!t->sink(std::string_view(data, bytes))) {
    if (!t->stop_reason) t->stop_reason = "";
    return 0;
  }
  return bytes;
}

bool is_https(std::string_view url) {
  return url.size() >= 8 && text::iequals_ascii(url.substr(0, 8), "https://");
}

Result<> perform(const HttpClientRules& rules, const std::string& url, Transfer& transfer,
                 std::string* stop_text) {
  if (rules.https_only && !is_https(url)) return fail("only https addresses are allowed: " + url);
  EasyHandle easy(curl_easy_init());
  if (!easy) return fail("the HTTP client could not be created");
  CURL* h = easy.get();
  transfer.handle = h;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (rules.https_only) {
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(rules.connect_limit).count()));
  if (rules.total_limit) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(*rules.total_limit).count()));
  }
  // Trust the system store, plus the file a test or a private deployment names.
  if (auto ca = platform::environment_value("SSL_CERT_FILE"); ca && !ca->empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca->c_str());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  const CURLcode rc = curl_easy_perform(h);
  const long status = response_status(h);
  if (status != 0 && (status < 200 || status > 299)) return fail(status_text(status, url));
  if (rc == CURLE_WRITE_ERROR && transfer.stop_reason) {
    if (stop_text != nullptr) *stop_text = *transfer.stop_reason;
    return fail(*transfer.stop_reason);
  }
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (error_buffer[0] != '\0') text += std::string(": ") + error_buffer;
    return fail(text);
  }
  return {};
}

}  // namespace

Result<std::string> fetch_document(const HttpClientRules& rules, const std::string& url,
                                   std::size_t limit) {
  std::string body;
  Transfer t;
  t.sink = [&](std::string_view piece) {
    if (piece.size() > limit - body.size()) {
      t.stop_reason = "the response is larger than " + std::to_string(limit) + " bytes";
      return false;
    }
    body.append(piece);
    return true;
  };
  if (auto r = perform(rules, url, t, nullptr); !r) return fail(r.error());
  return body;
}

Result<> fetch_to_file(const HttpClientRules& rules, const std::string& url,
                       const std::filesystem::path& target, std::uint64_t limit,
                       const ChunkCallback& on_chunk) {
  if (rules.https_only && !is_https(url)) return fail("only https addresses are allowed: " + url);
  auto file = platform::create_private_file(target);
  if (!file) return fail("the file " + target.string() + " could not be created: " + file.error().message());
  std::uint64_t received = 0;
  Transfer t;
  t.sink = [&](std::string_view piece) {
    if (piece.size() > limit - received) {
      t.stop_reason = "the download is larger than " + std::to_string(limit) + " bytes";
      return false;
    }
    if (auto w = platform::write_all(*file, piece); !w) {
      t.stop_reason = "the file " + target.string() + " could not be written: " + w.error().message();
      return false;
    }
    received += piece.size();
    if (on_chunk) {
      curl_off_t announced = -1;
      curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      on_chunk(piece.size(), announced >= 0 ? std::optional<std::uint64_t>(
                                                  static_cast<std::uint64_t>(announced))
                                            : std::nullopt);
    }
    return true;
  };
  if (auto r = perform(rules, url, t, nullptr); !r) return fail(r.error());
  if (auto s = platform::sync_file(*file); !s) {
    return fail("the file " + target.string() + " could not be written: " + s.error().message());
  }
  return {};
}

}  // namespace dv::updater
