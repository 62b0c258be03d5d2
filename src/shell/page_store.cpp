/*
 * Looks pages up by exact, case-sensitive path, one list after the other.
 */
#include "shell/page_store.h"

#include <utility>

namespace dv::shell {

PageStore::PageStore(std::span<const EmbeddedPage> embedded, std::vector<PageFile> extra)
    : embedded_(embedded), extra_(std::move(extra)) {}

// The views point into the store's pages, so they must not be used after the store is gone.
std::optional<PageView> PageStore::find(std::string_view path) const {
  if (path.empty()) path = "index.html";
  for (const auto& page : extra_) {
    if (page.path == path) return PageView{page.media_type, page.bytes};
  }
  for (const auto& page : embedded_) {
    if (page.path == path) return PageView{page.media_type, page.bytes};
  }
  return std::nullopt;
}

}  // namespace dv::shell
