#pragma once
// Named pipes with nobody at the other end, for tests that a read of the game folder never waits:
// opening such a pipe for reading in the usual way waits for a writer forever.

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

namespace dv::test {

// Windows keeps named pipes out of the file system (\\.\pipe\ only): no path in a game folder
// can be one, so the cases that put one there apply to Linux alone.
#ifdef _WIN32
inline constexpr bool kFifosInFileSystem = false;
#else
inline constexpr bool kFifosInFileSystem = true;
#endif

// Makes a named pipe at path (its folder must exist).
void make_fifo(const std::filesystem::path& path);

// Runs work on a thread of its own and tells whether it returned within limit. When it did not,
// every pipe in fifos is opened for writing and closed again until the work returns (a reader
// stuck on one then sees its end), so that a failing test still ends.
[[nodiscard]] bool returns_within(std::chrono::seconds limit, const std::function<void()>& work,
                                  const std::vector<std::filesystem::path>& fifos);

}  // namespace dv::test
