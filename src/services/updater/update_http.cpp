#include "services/updater/update_http.h"

#include <string_view>

#include "lib/text.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "platform/private_files.h"

namespace dv::updater {
namespace {

constexpr std::string_view kUpdaterUserAgent = "DuskvaleLauncher-Updater/1.0";
constexpr std::chrono::seconds kReadLimit{60};

bool is_https(std::string_view url) {
  return url.size() >= 8 && text::iequals_ascii(url.substr(0, 8), "https://");
}

// The shared HTTPS client (https only, no redirects, trust in the system store plus
// SSL_CERT_FILE) with the updater's limits; a client with the system store alone when the
// extra trust cannot be set up, as for the patch run.
net::HttpClient make_client(const HttpClientRules& rules) {
  net::HttpLimits limits;
  limits.connect_timeout = rules.connect_limit;
  limits.read_timeout = kReadLimit;
  auto settings = net::patch_client_settings(limits);
  net::ClientSettings chosen = settings ? std::move(*settings) : net::ClientSettings{};
  chosen.limits = limits;
  chosen.user_agent = std::string(kUpdaterUserAgent);
  return net::HttpClient(std::move(chosen));
}

// Runs one GET. When the receiver stops it, the caller reports the receiver's own reason.
Result<> get(const HttpClientRules& rules, const std::string& url, net::PieceReceiver receiver) {
  // The client refuses other schemes too; this says so in plain words first.
  if (rules.https_only && !is_https(url)) return fail("only https addresses are allowed: " + url);
  const auto client = make_client(rules);
  net::RequestOptions options;
  if (rules.total_limit) options.total_timeout = *rules.total_limit;
  const auto status = client.get(url, options, std::move(receiver));
  if (!status) return fail(status.error().text);
  // Redirects are not followed, so anything but a success is no document at all.
  if (*status < 200 || *status > 299) {
    return fail("HTTP status " + std::to_string(*status) + " for url (" + url + ")");
  }
  return {};
}

}  // namespace

Result<std::string> fetch_document(const HttpClientRules& rules, const std::string& url,
                                   std::size_t limit) {
  std::string body;
  std::string stop_reason;
  auto receiver = [&](std::string_view piece) {
    if (piece.size() > limit - body.size()) {
      stop_reason = "the response is larger than " + std::to_string(limit) + " bytes";
      return false;
    }
    body.append(piece);
    return true;
  };
  if (auto r = get(rules, url, receiver); !r) {
    return fail(stop_reason.empty() ? r.error() : stop_reason);
  }
  return body;
}

Result<> fetch_to_file(const HttpClientRules& rules, const std::string& url,
                       const std::filesystem::path& target, std::uint64_t limit,
                       const ChunkCallback& on_chunk) {
  if (rules.https_only && !is_https(url)) return fail("only https addresses are allowed: " + url);
  auto file = platform::create_private_file(target);
  if (!file) {
    return fail("the file " + target.string() + " could not be created: " + file.error().message());
  }
  std::uint64_t received = 0;
  std::string stop_reason;
  auto receiver = [&](std::string_view piece) {
    if (piece.size() > limit - received) {
      stop_reason = "the download is larger than " + std::to_string(limit) + " bytes";
      return false;
    }
    if (auto w = platform::write_all(*file, piece); !w) {
      stop_reason = "the file " + target.string() + " could not be written: " + w.error().message();
      return false;
    }
    received += piece.size();
    if (on_chunk) on_chunk(piece.size(), std::nullopt);
    return true;
  };
  if (auto r = get(rules, url, receiver); !r) {
    return fail(stop_reason.empty() ? r.error() : stop_reason);
  }
  if (auto s = platform::sync_file(*file); !s) {
    return fail("the file " + target.string() + " could not be written: " + s.error().message());
  }
  return {};
}

}  // namespace dv::updater
