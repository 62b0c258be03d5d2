#pragma once
// The pages a window backend serves from memory: the bundle built into the program, plus pages a
// test adds.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dv::shell {

// One file of the built bundle, as the build embeds it.
struct EmbeddedPage {
  std::string_view path;  // relative, with "/" separators: "index.html", "assets/index-3f2a.js"
  std::string_view media_type;
  std::string_view bytes;
};

// Generated at build time from the web build's output folder (empty when the build had none) and
// compiled into the window backend only: the core library never calls it.
[[nodiscard]] std::span<const EmbeddedPage> embedded_pages();

// A page held by value (tests register their own pages this way).
struct PageFile {
  std::string path;
  std::string media_type;
  std::string bytes;
};

struct PageView {
  std::string_view media_type;
  std::string_view bytes;
};

class PageStore {
 public:
  // Extra pages are found before embedded ones of the same path.
  explicit PageStore(std::span<const EmbeddedPage> embedded, std::vector<PageFile> extra = {});

  // `path` as it appears in the address, decoded, without the leading "/"; empty means index.html.
  [[nodiscard]] std::optional<PageView> find(std::string_view path) const;

 private:
  std::span<const EmbeddedPage> embedded_;
  std::vector<PageFile> extra_;
};

}  // namespace dv::shell
