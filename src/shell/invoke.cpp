/*
 * Takes a command call through three gates: the name must exist, the window must be allowed to
 * call it, and the dispatcher must accept the arguments. A call stopped at a gate is answered here
 * with a text built by the functions below.
 */
#include "shell/invoke.h"

#include "shell/permissions.h"

namespace dv::shell {

std::string refused_text(std::string_view command, std::string_view window) {
  return "Command " + std::string(command) + " is not allowed from the window \"" +
         std::string(window) + "\".";
}

std::string unknown_command_text(std::string_view command) {
  return "Command " + std::string(command) + " not found.";
}

// Adds the closing full stop itself, so `detail` should come without one.
std::string invalid_arguments_text(std::string_view command, std::string_view detail) {
  return "Invalid arguments for command " + std::string(command) + ": " + std::string(detail) + ".";
}

std::string malformed_call_text(std::string_view detail) {
  return "Malformed command call: " + std::string(detail) + ".";
}

void route_invoke(commands::Dispatcher& dispatcher, std::string_view window,
                  std::string_view command, const Json& args, commands::Reply reply) {
  if (commands::find_command(command) == nullptr) {
    reply(fail(unknown_command_text(command)));
    return;
  }
  if (!window_may_call(window, command)) {
    reply(fail(refused_text(command, window)));
    return;
  }
  // The dispatcher calls `reply` only when it handled the call, so a copy stays for the refusals.
  commands::Reply keep = reply;
  const auto outcome = dispatcher.dispatch(command, args, window, std::move(reply));
  // Once the call is handled the dispatcher answers, and using `keep` as well would answer twice.
  // The other outcomes must use it, or a caller waiting for the reply would wait forever.
  switch (outcome.status) {
    case commands::DispatchStatus::kHandled:
      return;
    case commands::DispatchStatus::kUnknownCommand:
      keep(fail(unknown_command_text(command)));
      return;
    case commands::DispatchStatus::kInvalidArguments:
      keep(fail(invalid_arguments_text(command, outcome.detail)));
      return;
  }
}

}  // namespace dv::shell
