#pragma once
// The few system calls the basic test helpers need, per system (posix/, windows/).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dv::test::detail {

// A new, empty folder under the system's temporary folder whose name begins with `prefix`.
// Throws when none can be made.
[[nodiscard]] std::filesystem::path make_unique_folder(std::string_view prefix);

// Removes the folder and everything below it, read-only entries included. A link is removed
// itself, never followed.
void remove_tree(const std::filesystem::path& folder);

// Bytes this process has read from files so far, where the system counts them: Linux's per-process
// I/O accounting, Windows' process I/O counters (Wine keeps none: nothing under Wine).
[[nodiscard]] std::optional<std::uint64_t> bytes_read_by_this_process();

// The per-user data folder of every program this user starts, where the system gives no way to
// move it for one program (Windows' roaming AppData); nothing where the environment moves it
// (XDG_DATA_HOME on Linux).
[[nodiscard]] std::optional<std::filesystem::path> fixed_user_data_folder();

// The process environment; texts are UTF-8.
[[nodiscard]] std::optional<std::string> get_env(const std::string& name);
void set_env(const std::string& name, const std::optional<std::string>& value);

}  // namespace dv::test::detail
