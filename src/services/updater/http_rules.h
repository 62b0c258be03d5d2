#pragma once
// How the updater's HTTP clients behave. The updater builds one client for the feed request and
// one for the download; a configuration hook installed by the launcher may tighten both.

#include <chrono>
#include <functional>
#include <optional>

namespace dv::updater {

struct HttpClientRules {
  // Refuse any other scheme up front. The shared HTTPS client never speaks anything else either.
  bool https_only = true;
  std::optional<std::chrono::seconds> total_limit;          // per request; none by default
  std::chrono::seconds connect_limit{30};
};

using ClientHook = std::function<void(HttpClientRules&)>;

}  // namespace dv::updater
