#pragma once
// Which window may call which command, and which shell operations it may use.

#include <string_view>

namespace dv::shell {

enum class ShellOperation {
  kAppVersion,
  kEmit,
  kEmitTo,
  kListen,
  kUnlisten,
  kCloseWindow,
  kStartDragging,
  kOpenUrl,
};

[[nodiscard]] bool window_may_call(std::string_view window, std::string_view command);
[[nodiscard]] bool window_may_use(std::string_view window, ShellOperation operation);

}  // namespace dv::shell
