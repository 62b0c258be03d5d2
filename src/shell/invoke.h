#pragma once
// The shell's side of a command call: the permission check comes first, then the dispatcher; the
// shell answers refused, unknown and malformed calls with its own texts.

#include <string>
#include <string_view>

#include "commands/dispatcher.h"

namespace dv::shell {

[[nodiscard]] std::string refused_text(std::string_view command, std::string_view window);
[[nodiscard]] std::string unknown_command_text(std::string_view command);
[[nodiscard]] std::string invalid_arguments_text(std::string_view command, std::string_view detail);
[[nodiscard]] std::string malformed_call_text(std::string_view detail);

// Answers `reply` exactly once, now or when the task ends.
void route_invoke(commands::Dispatcher& dispatcher, std::string_view window,
                  std::string_view command, const Json& args, commands::Reply reply);

}  // namespace dv::shell
