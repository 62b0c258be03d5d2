#pragma once
// One plain-text log file per start, appended by one writer thread so no caller waits for the disk.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dv::logging {

// Starts the service: logs/ under the application data folder, a file named after the local start
// time, the writer thread. Only the first call counts; later ones say so on standard error.
void init_logging(const std::filesystem::path& app_data_dir);

// A record with a value; object members come out sorted by name.
void log_info(std::string_view message, const std::optional<nlohmann::json>& value = std::nullopt);

// An ERROR record; its value is {"details":..., "error":{"message":...}} with the parts given.
void log_error(std::string_view message, const std::optional<std::string>& error = std::nullopt,
               const std::optional<std::string>& details = std::nullopt);

// The line a record becomes, without the time lookup (exposed for the format tests).
[[nodiscard]] std::string format_record(std::string_view time_text, std::string_view level,
                                        std::string_view message,
                                        const std::optional<std::string>& value_text);
[[nodiscard]] std::string info_value_text(const nlohmann::json& value);
[[nodiscard]] std::optional<std::string> error_value_text(const std::optional<std::string>& error,
                                                          const std::optional<std::string>& details);

// The log file name for a start at the given local time: launcher-%Y-%m-%dT%H-%M-%S.log.
[[nodiscard]] std::string log_file_name(const std::tm& local_time);

// Local time as "%H:%M:%S" plus milliseconds: 09:05:03.042.
[[nodiscard]] std::string local_clock_text();

// Waits (at most `max_wait`) until every record sent so far has been handed to the system.
void flush_logs(std::chrono::milliseconds max_wait = std::chrono::milliseconds(2000));

// Path of this process's log file once the service has started.
[[nodiscard]] std::optional<std::filesystem::path> current_log_file();

}  // namespace dv::logging
