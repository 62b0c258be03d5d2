/*
 * Ties a unique folder to the life of an object and reads or writes whole files as raw bytes. File
 * errors throw with the path in UTF-8.
 */
#include "support/temp_dir.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/system_calls.h"

namespace dv::test {
namespace {

// path::string() converts to the system's narrow code page on Windows and throws for names it
// cannot hold there.
std::string utf8_name(const std::filesystem::path& path) {
  // In C++20 this is char8_t text, so its bytes are copied into a plain string.
  const auto text = path.u8string();
  return {reinterpret_cast<const char*>(text.data()), text.size()};
}

}  // namespace

TempDir::TempDir(std::string_view prefix) : path_(detail::make_unique_folder(prefix)) {}

TempDir::~TempDir() { detail::remove_tree(path_); }

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // A bare name such as "a.txt" has no parent and goes into the current folder.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  // Binary mode keeps line endings unchanged, and any earlier content is dropped.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + utf8_name(path));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + utf8_name(path));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace dv::test
