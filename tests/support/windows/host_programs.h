#pragma once
// Host (Linux) programs run from Windows tests under Wine, whose CreateProcessW starts them.
// Wine cannot wait for such a program (its handle is not waitable and its exit code reads 0), so
// a shell writes the exit status into a file and the caller waits for that file.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace dv::test {

[[nodiscard]] bool running_under_wine();

// UTF-16 text for a system call, from UTF-8.
[[nodiscard]] std::wstring wide_text(const std::string& utf8);

// The host's name of a Windows path (Wine's own export); nothing outside Wine.
[[nodiscard]] std::optional<std::string> host_path(const std::filesystem::path& path);

// A host path as Windows code sees it: Wine maps the host's root to drive Z:.
[[nodiscard]] std::filesystem::path windows_path_of_host(const std::string& host_path);

// Starts `script` with the host's /bin/sh and returns at once (Wine cannot wait for it); throws
// when the shell cannot be started.
void start_host_shell(const std::string& script);

// Runs `command` with the host's /bin/sh and answers its exit status; throws when the shell
// cannot be started or does not end within `limit`.
int run_host_shell(const std::string& command,
                   std::chrono::milliseconds limit = std::chrono::minutes(2));

// A host shell word: the text in single quotes.
[[nodiscard]] std::string shell_quote(const std::string& text);

}  // namespace dv::test
