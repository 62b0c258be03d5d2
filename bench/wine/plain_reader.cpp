// The plain reader: what reading an installation costs a Windows program that checks nothing.
// It opens each file of a list by its full path, in list order, with two threads taking the next
// file in turn (as the launcher's verification does), reads it to the end in 128 KiB blocks and
// hashes it with the launcher's own SHA-256 code. No link checks, no folder handles: the floor
// the launcher's verification is measured against. Built for Windows and run under Wine by
// bench/wine/run.sh:
//   bench_plain_reader.exe LIST [PASSES]
// LIST holds one Windows path a line (UTF-8). Prints the wall time of each pass, the files and
// bytes read, and a combined digest of every file's digest (so the reading cannot be skipped).

#include "platform/windows/windows_api.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sha256.h"

namespace {

constexpr std::size_t kBlock = 131072;

std::wstring wide(const std::string& utf8) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

struct Outcome {
  std::string digest;
  std::uint64_t bytes = 0;
  bool ok = false;
};

Outcome read_one(const std::wstring& path, dv::crypto::Sha256& sha, std::byte* buffer) {
  Outcome out;
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return out;
  while (true) {
    DWORD got = 0;
    if (::ReadFile(h, buffer, static_cast<DWORD>(kBlock), &got, nullptr) == 0) {
      ::CloseHandle(h);
      (void)sha.finish();
      return out;
    }
    if (got == 0) break;
    sha.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer), got));
    out.bytes += got;
  }
  ::CloseHandle(h);
  out.digest = sha.finish_hex();
  out.ok = true;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_plain_reader LIST [PASSES]\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  std::vector<std::wstring> paths;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) paths.push_back(wide(line));
  }
  const int passes = argc > 2 ? std::atoi(argv[2]) : 2;
  std::vector<Outcome> outcomes(paths.size());
  double total = 0;
  for (int pass = 0; pass < passes; ++pass) {
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
      auto sha = dv::crypto::Sha256::create();
      if (!sha) return;
      auto buffer = std::make_unique_for_overwrite<std::byte[]>(kBlock);
      while (true) {
        const std::size_t i = next.fetch_add(1);
        if (i >= paths.size()) return;
        outcomes[i] = read_one(paths[i], *sha, buffer.get());
      }
    };
    const auto start = std::chrono::steady_clock::now();
    {
      std::jthread helper(work);
      work();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += seconds;
    std::uint64_t bytes = 0;
    std::size_t failed = 0;
    for (const Outcome& o : outcomes) {
      bytes += o.bytes;
      if (!o.ok) ++failed;
    }
    std::printf("pass %d: %.3f s, %zu files, %llu bytes, %zu failed\n", pass + 1, seconds, paths.size(),
                static_cast<unsigned long long>(bytes), failed);
    if (failed != 0) return 1;
  }
  auto all = dv::crypto::Sha256::create();
  if (!all) return 1;
  for (const Outcome& o : outcomes) {
    all->update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(o.digest.data()),
                                              o.digest.size()));
  }
  std::printf("total %.3f s, digest of digests %s\n", total, all->finish_hex().c_str());
  return 0;
}
