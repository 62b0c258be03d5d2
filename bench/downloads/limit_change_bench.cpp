// How soon a change of the download limit acts in a running download. A patch run of one large
// file starts under one limit; part-way the limit is raised, later lowered again, each time as
// the main page's settings change it (net::set_download_limit, which the window's
// set_download_limit command calls). The download-progress records show when the rate follows.
//
//   bench_limit_change --url https://127.0.0.1:PORT --game DIR [--low 1048576] [--high 8388608]
//                      [--seconds 5]
//
// For each change: the rate over the records of the second before it, the time from the change
// to the end of the first record interval that lies wholly after it and whose rate is within
// 10 % of the new limit, and that interval's rate. The records come at most four a second, so the
// time is measured to within the interval between two records.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/task_pool.h"
#include "net/download_limit.h"
#include "net/http_client.h"
#include "services/app/app.h"
#include "services/patching/installer.h"
#include "shell/headless/headless_shell.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string text_option(int argc, char** argv, const std::string& name, std::string fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return fallback;
}

struct Sample {
  Clock::time_point at;
  std::uint64_t received;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double rate(const Sample& a, const Sample& b) {
  return static_cast<double>(b.received - a.received) / seconds(b.at - a.at);
}

// The figures of one change at `at` to `limit`.
void report(const std::vector<Sample>& samples, Clock::time_point at, double limit,
            const char* what) {
  const Sample* before_from = nullptr;
  const Sample* before_to = nullptr;
  for (const Sample& s : samples) {
    if (s.at <= at && s.at >= at - std::chrono::seconds(1)) {
      if (before_from == nullptr) before_from = &s;
      before_to = &s;
    }
  }
  const double before =
      before_from != nullptr && before_to != before_from ? rate(*before_from, *before_to) : 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1].at < at) continue;
    const double r = rate(samples[i - 1], samples[i]);
    if (r >= limit * 0.9 && r <= limit * 1.1) {
      std::printf("%s to %.0f bytes a second: %.0f before; acts within %.3f s (the interval "
                  "%.3f-%.3f s after the change: %.0f bytes a second)\n",
                  what, limit, before, seconds(samples[i].at - at),
                  seconds(samples[i - 1].at - at), seconds(samples[i].at - at), r);
      return;
    }
  }
  std::printf("%s to %.0f bytes a second: %.0f before; no interval after it came within 10 %%\n",
              what, limit, before);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string url = text_option(argc, argv, "--url", "");
  const std::string game = text_option(argc, argv, "--game", "");
  const double low = std::strtod(text_option(argc, argv, "--low", "1048576").c_str(), nullptr);
  const double high = std::strtod(text_option(argc, argv, "--high", "8388608").c_str(), nullptr);
  const auto phase =
      std::chrono::milliseconds(std::atol(text_option(argc, argv, "--seconds", "5").c_str()) * 1000);
  if (url.empty() || game.empty()) {
    std::fprintf(stderr, "usage: bench_limit_change --url URL --game DIR [--low B] [--high B] "
                         "[--seconds S]\n");
    return 2;
  }

  dv::shell::HeadlessShell shell("/nonexistent");
  std::mutex mutex;
  std::vector<Sample> samples;
  shell.add_listener([&](std::string_view event, const dv::Json& payload) {
    if (event != "download-progress") return;
    const std::lock_guard lock(mutex);
    samples.push_back({Clock::now(), payload["receivedBytes"].get<std::uint64_t>()});
  });
  dv::TaskPool pool(1);
  dv::App app(shell, pool);
  const auto client = dv::net::HttpClient::create_patch_client();

  dv::net::set_download_limit(static_cast<std::uint64_t>(low));
  auto run = std::async(std::launch::async, [&] {
    return dv::patching::update_game_files(app, url, game, client);
  });
  std::this_thread::sleep_for(phase);
  const auto raised = Clock::now();
  dv::net::set_download_limit(static_cast<std::uint64_t>(high));
  std::this_thread::sleep_for(phase);
  const auto lowered = Clock::now();
  dv::net::set_download_limit(static_cast<std::uint64_t>(low));
  std::this_thread::sleep_for(phase);
  dv::net::set_download_limit(0);  // the rest as fast as it comes
  const auto result = run.get();
  if (!result) {
    std::fprintf(stderr, "the run failed: %s\n", result.error().c_str());
    return 1;
  }
  const std::lock_guard lock(mutex);
  report(samples, raised, high, "raised");
  report(samples, lowered, low, "lowered");
  return 0;
}
