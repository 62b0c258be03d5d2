#pragma once
// Draws patcher-state records on a terminal as one progress line (state, status, percentage, MB
// done of total, speed, time left); elsewhere prints one line per status change. While a run
// downloads, its download-progress records give the numbers: they move inside large files, where
// the state records advance by whole files.

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "lib/json.h"

namespace dv::cli {

class ProgressView {
 public:
  void update(std::ostream& out, const Json& record, bool terminal);
  // The same at a given moment.
  void update(std::ostream& out, const Json& record, bool terminal,
              std::chrono::steady_clock::time_point now);
  // A download-progress record: the numbers of the line while the state is "downloading".
  void update_download(std::ostream& out, const Json& record, bool terminal);
  void update_download(std::ostream& out, const Json& record, bool terminal,
                       std::chrono::steady_clock::time_point now);
  // Ends a progress line that is still open so the next text starts on its own line.
  void finish_line(std::ostream& out);

  // The line for one record; `bytes_per_second` below 0 means unknown.
  [[nodiscard]] static std::string render(const std::string& state, const std::string& status,
                                          std::uint64_t current, std::uint64_t total,
                                          double bytes_per_second);

 private:
  static constexpr std::chrono::milliseconds kRedrawInterval{100};

  struct DownloadFigures {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    double bytes_per_second = -1;
  };
  void draw(std::ostream& out, bool terminal, std::chrono::steady_clock::time_point now,
            std::uint64_t current, std::uint64_t total, double speed, bool force);

  std::string state_;
  std::string status_;
  std::optional<DownloadFigures> download_;

  bool line_open_ = false;
  std::string drawn_state_;
  std::string drawn_status_;
  std::chrono::steady_clock::time_point drawn_at_{};
  std::string last_plain_;
  std::chrono::steady_clock::time_point measure_start_{};
  std::uint64_t measure_bytes_ = 0;
  std::uint64_t measured_total_ = 0;
};

}  // namespace dv::cli
