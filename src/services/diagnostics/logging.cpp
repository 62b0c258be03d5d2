/*
 * Records are formatted on the calling thread and queued in one shared channel, which a single
 * detached thread empties to the log file, or to standard error when the file cannot be opened.
 * init_logging has to run first, because it installs the channel that every later send looks up.
 * Two counters in the channel let flush_logs wait for the writer to catch up. The thread is never
 * joined, so a caller that is about to end the process has to flush first to keep its last lines.
 */
#include "services/diagnostics/logging.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/text.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/local_time.h"

namespace dv::logging {
namespace {

// Unbounded multi-producer channel of finished lines.
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> lines;
  // The difference between sent and written is the number of lines still queued or being written.
  std::uint64_t sent = 0;     // guarded by mutex
  std::uint64_t written = 0;  // guarded by mutex
  std::condition_variable progressed;
};

// Guards both g_sender and g_log_path, which are set together, so a path is present exactly when a
// channel is.
std::mutex g_slot_mutex;
std::shared_ptr<Channel> g_sender;  // set at most once, never cleared
std::optional<std::filesystem::path> g_log_path;

std::shared_ptr<Channel> sender() {
  std::lock_guard lock(g_slot_mutex);
  return g_sender;
}

// The push and the count share one critical section, so a flush never sees a queued line that is
// missing from its target.
void send(std::string line) {
  auto ch = sender();
  if (!ch) return;  // records before the service starts are dropped
  {
    std::lock_guard lock(ch->mutex);
    ch->lines.push_back(std::move(line));
    ++ch->sent;
  }
  ch->ready.notify_one();
}

// Holds its own reference to the channel and its own copy of the path, since the thread outlives
// the call that started it. Being the only consumer, it keeps lines in queue order.
void writer_loop(std::shared_ptr<Channel> ch, std::filesystem::path path) {
  auto file = platform::open_for_appending(path);
  if (!file) {
    platform::write_to(platform::StandardStream::kError,
                       "Failed to open log file " + path.string() + ": " +
                           file.error().message() + "\n");
  }
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(ch->mutex);
      ch->ready.wait(lock, [&] { return !ch->lines.empty(); });
      // The line is taken out under the lock but written after its release, so a slow disk does
      // not block senders.
      line = std::move(ch->lines.front());
      ch->lines.pop_front();
    }
    // A failed line is dropped; the next one is tried.
    if (file) {
      (void)platform::write_all(*file, line);
    } else {
      platform::write_to(platform::StandardStream::kError, line);
    }
    {
      std::lock_guard lock(ch->mutex);
      // Counted even when the write failed; otherwise each later flush would wait for its full
      // time limit.
      ++ch->written;
    }
    ch->progressed.notify_all();
  }
}

std::tm local_tm(std::time_t t) { return platform::local_time(t); }

}  // namespace

std::string log_file_name(const std::tm& local_time) {
  char buf[64];
  std::strftime(buf, sizeof buf, "launcher-%Y-%m-%dT%H-%M-%S.log", &local_time);
  return buf;
}

std::string local_clock_text() {
  const auto now = std::chrono::system_clock::now();
  // Taken from the same instant as the seconds, so both parts agree: 1700000003042 ms leaves 42,
  // printed as "042".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  const std::tm tm = local_tm(std::chrono::system_clock::to_time_t(now));
  char buf[32];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03d", buf, static_cast<int>(ms.count()));
  return out;
}

std::string format_record(std::string_view time_text, std::string_view level,
                          std::string_view message, const std::optional<std::string>& value_text) {
  std::string line;
  // The fixed parts of an ERROR line take 24 characters with a 12-character clock, so 32 leaves
  // room; the extra 3 are for " | ".
  line.reserve(32 + message.size() + (value_text ? value_text->size() + 3 : 0));
  line += '[';
  line += time_text;
  line += "] [";
  line += level;
  line += "] ";
  line += message;
  if (value_text) {
    line += " | ";
    line += *value_text;
  }
  line += '\n';
  return line;
}

// dump() throws on strings that are not valid UTF-8; the placeholder keeps the record and its
// message.
std::string info_value_text(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (...) {
    return "[unserializable]";
  }
}

std::optional<std::string> error_value_text(const std::optional<std::string>& error,
                                            const std::optional<std::string>& details) {
  // With neither part given there is no value, and format_record then leaves out the " | ".
  if (!error && !details) return std::nullopt;
  nlohmann::json v = nlohmann::json::object();
  // The failure text is the point of the record: invalid bytes are replaced, never the whole text.
  if (details) v["details"] = text::to_valid_utf8(*details);
  if (error) v["error"] = {{"message", text::to_valid_utf8(*error)}};
  return info_value_text(v);
}

void init_logging(const std::filesystem::path& app_data_dir) {
  const std::filesystem::path folder = app_data_dir / "logs";
  if (auto made = platform::create_folders(folder); !made) {
    std::cerr << "Failed to create log directory " << folder.string() << ": "
              << made.error().message() << "\n";
  }
  const std::filesystem::path path =
      folder / log_file_name(local_tm(std::chrono::system_clock::to_time_t(
                   std::chrono::system_clock::now())));
  auto ch = std::make_shared<Channel>();
  {
    // The test and the assignment share one lock, so of two simultaneous calls only one starts a
    // writer.
    std::lock_guard lock(g_slot_mutex);
    if (g_sender) {
      std::cerr << "Diagnostics LOG_SENDER already initialized\n";
      ch.reset();
    } else {
      g_sender = ch;
      g_log_path = path;
    }
  }
  if (!ch) {
    log_info("Diagnostics initialized");  // goes to the service already in place
    return;
  }
  try {
    std::thread(writer_loop, ch, path).detach();
  } catch (const std::system_error&) {
    std::cerr << "failed to spawn thread\n";
    std::abort();
  }
  log_info("Diagnostics initialized");
}

void log_info(std::string_view message, const std::optional<nlohmann::json>& value) {
  std::optional<std::string> text;
  if (value) text = info_value_text(*value);
  send(format_record(local_clock_text(), "INFO", message, text));
}

void log_error(std::string_view message, const std::optional<std::string>& error,
               const std::optional<std::string>& details) {
  send(format_record(local_clock_text(), "ERROR", message, error_value_text(error, details)));
}

void flush_logs(std::chrono::milliseconds max_wait) {
  auto ch = sender();
  if (!ch) return;
  std::unique_lock lock(ch->mutex);
  // The target is fixed on entry: with 7 sent and 5 written it waits for 7, however many records
  // follow. Waiting releases the mutex, which the writer needs to advance the count. A timeout is
  // not reported.
  const std::uint64_t target = ch->sent;
  ch->progressed.wait_for(lock, max_wait, [&] { return ch->written >= target; });
}

// The path is stored before the writer tries to open it, so having one does not prove that the
// file exists.
std::optional<std::filesystem::path> current_log_file() {
  std::lock_guard lock(g_slot_mutex);
  return g_log_path;
}

}  // namespace dv::logging
