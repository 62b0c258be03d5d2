#pragma once
// Failures are values: an operation returns its result or the one user-facing message text.

#include <expected>
#include <string>
#include <utility>

namespace dv {

template <class T = void>
using Result = std::expected<T, std::string>;

[[nodiscard]] inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace dv
