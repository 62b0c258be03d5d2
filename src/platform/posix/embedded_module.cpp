#include "platform/embedded_module.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace dv::platform {

namespace {

std::string system_text(const char* step) {
  return std::string(step) + ": " + std::strerror(errno);
}

}  // namespace

Result<void*> load_embedded_module(std::span<const unsigned char> image, const char* name,
                                   const char* symbol) {
  if (image.empty()) return std::unexpected(std::string("the module is missing from this build"));
  // An anonymous in-memory file: nothing is written to a folder another program could change
  // between writing and loading, and nothing is left behind.
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(system_text("memfd_create"));
  std::span<const unsigned char> rest = image;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string text = system_text("writing the module");
      ::close(fd);
      return std::unexpected(std::move(text));
    }
    rest = rest.subspan(static_cast<std::size_t>(n));
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    std::string text(why != nullptr ? why : "the module could not be loaded");
    ::close(fd);
    return std::unexpected(std::move(text));
  }
  // The descriptor stays open as long as the module stays loaded: the loader knows a module by
  // its path, and a later module given the same descriptor number would be taken for this one.
  ::dlerror();
  void* address = ::dlsym(handle, symbol);
  if (address == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(std::string(why != nullptr ? why : "the module has no entry point"));
  }
  return address;
}

}  // namespace dv::platform
