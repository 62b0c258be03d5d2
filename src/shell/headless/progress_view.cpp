/*
 * Turns state and download records into one line of text, redrawn in place on a terminal or
 * printed once per change elsewhere. A state record sets the state and status that later download
 * records are drawn with, so it has to come first. Both paths end in draw, which decides whether
 * anything is written. Call finish_line before writing other text to the same terminal.
 */
#include "shell/headless/progress_view.h"

#include <cmath>
#include <cstdio>

namespace dv::cli {
namespace {

std::string megabytes(std::uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

std::string duration_text(double seconds) {
  const auto s = static_cast<long long>(std::llround(seconds));
  char buf[32];
  // 3725 seconds gives "1:02:05" and 75 seconds gives "1:15".
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  }
  return buf;
}

}  // namespace

std::string ProgressView::render(const std::string& state, const std::string& status,
                                 std::uint64_t current, std::uint64_t total,
                                 double bytes_per_second) {
  std::string line = "[" + state + "] " + status;
  if (total == 0) return line;
  // Floating point keeps the multiplication by 100 from overflowing 64 bits. The cast cuts the
  // fraction off, so 999 of 1000 shows 99% and 23 of 24 cells, and the bar fills only at the real
  // end.
  const auto percent = static_cast<unsigned>(static_cast<long double>(current) * 100 / total);
  constexpr unsigned kWidth = 24;
  const unsigned filled = percent * kWidth / 100;
  line += "  [" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] ";
  line += std::to_string(percent) + "%  " + megabytes(current) + " / " + megabytes(total) + " MB";
  if (bytes_per_second > 0) {
    line += "  " + megabytes(static_cast<std::uint64_t>(bytes_per_second)) + " MB/s";
    const double left = static_cast<double>(total - current) / bytes_per_second;
    line += "  " + duration_text(left) + " left";
  }
  return line;
}

void ProgressView::update(std::ostream& out, const Json& record, bool terminal) {
  update(out, record, terminal, std::chrono::steady_clock::now());
}

void ProgressView::update(std::ostream& out, const Json& record, bool terminal,
                          std::chrono::steady_clock::time_point now) {
  const std::string state = record.value("state", "");
  const std::string status = record.value("status", "");
  auto current = record.value("sub_progress_current", std::uint64_t{0});
  auto total = record.value("sub_progress_total", std::uint64_t{0});
  state_ = state;
  status_ = status;
  // Figures of an ended download must not show up in the next state or the next download.
  if (state != "downloading") download_.reset();

  double speed = -1;
  if (state == "downloading" && total > 0) {
    // A new total or a count below the baseline means other work has begun, so measuring starts
    // again from here. The speed is the average since that baseline: 20 MB more after 2 seconds
    // gives 10 MB/s.
    if (measured_total_ != total || current < measure_bytes_) {
      measured_total_ = total;
      measure_start_ = now;
      measure_bytes_ = current;
    } else {
      const double secs = std::chrono::duration<double>(now - measure_start_).count();
      // Too short a span would give a wild rate; until then speed stays -1 and render leaves out
      // rate and time left.
      if (secs > 0.2 && current > measure_bytes_) {
        speed = static_cast<double>(current - measure_bytes_) / secs;
      }
    }
  } else {
    // Zero never equals the total of a running download, so the next one takes a fresh baseline.
    measured_total_ = 0;
  }
  // Once a download record has arrived, its figures replace those of the state record, or the line
  // would jump back to the last whole file.
  if (download_) {
    current = download_->done;
    total = download_->total;
    speed = download_->bytes_per_second;
  }
  draw(out, terminal, now, current, total, speed, current == total);
}

void ProgressView::update_download(std::ostream& out, const Json& record, bool terminal) {
  update_download(out, record, terminal, std::chrono::steady_clock::now());
}

void ProgressView::update_download(std::ostream& out, const Json& record, bool terminal,
                                   std::chrono::steady_clock::time_point now) {
  if (state_ != "downloading") return;
  DownloadFigures f;
  // Reused bytes count as done: 300 received and 200 reused of 1000 show 50%.
  f.done = record.value("receivedBytes", std::uint64_t{0}) + record.value("reusedBytes", std::uint64_t{0});
  f.total = record.value("totalBytes", std::uint64_t{0});
  const auto rate = record.value("bytesPerSecond", std::uint64_t{0});
  f.bytes_per_second = rate > 0 ? static_cast<double>(rate) : -1;
  // render subtracts done from total in unsigned arithmetic, which would wrap if done were larger.
  if (f.done > f.total) f.done = f.total;
  download_ = f;
  draw(out, terminal, now, f.done, f.total, f.bytes_per_second, f.done == f.total);
}

void ProgressView::draw(std::ostream& out, bool terminal, std::chrono::steady_clock::time_point now,
                        std::uint64_t current, std::uint64_t total, double speed, bool force) {
  if (terminal) {
    // A new state or status is drawn at once; moving numbers at most every 100 ms, and the last
    // one of a run of records always, so a download of many small files does not flood the
    // terminal.
    const bool changed = state_ != drawn_state_ || status_ != drawn_status_;
    // A skipped draw is not queued; the next record that passes brings newer numbers. Equal counts
    // set force, and that includes 0 of 0.
    if (!changed && !force && now - drawn_at_ < kRedrawInterval) return;
    // Goes back to the first column and erases the line, so a shorter text leaves no remains of a
    // longer one.
    out << "\r\033[2K" << render(state_, status_, current, total, speed) << std::flush;
    line_open_ = true;
    drawn_state_ = state_;
    drawn_status_ = status_;
    drawn_at_ = now;
    return;
  }
  // Not a terminal: one line per change of state or status, without the moving numbers.
  const std::string plain = "[" + state_ + "] " + status_;
  if (plain != last_plain_) {
    out << plain << '\n' << std::flush;
    last_plain_ = plain;
  }
}

void ProgressView::finish_line(std::ostream& out) {
  if (line_open_) {
    out << '\n';
    line_open_ = false;
  }
}

}  // namespace dv::cli
