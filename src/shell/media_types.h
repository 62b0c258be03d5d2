#pragma once
// Media types of the files of the page bundle. Self-contained: the build's page embedder uses it
// too.

#include <string_view>

namespace dv::shell {

// From the file name's extension, ignoring ASCII case; unknown kinds are plain bytes.
[[nodiscard]] std::string_view media_type_for(std::string_view path);

}  // namespace dv::shell
