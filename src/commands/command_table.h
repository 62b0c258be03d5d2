#pragma once
// The application's commands: name, how they run, and how their arguments are read.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.h"
#include "lib/result.h"
#include "services/app/app.h"

namespace dv::commands {

enum class Runs { kInline, kTask };

struct CallContext {
  App& app;
  std::string window;  // label of the calling window
};

// A command with its arguments already read; running it gives the JSON result or the message.
using BoundCommand = std::function<Result<Json>(CallContext&)>;

// Reads the arguments a command needs; a missing or mistyped one gives a short description.
using ArgumentReader = std::function<std::expected<BoundCommand, std::string>(const Json& args)>;

struct Command {
  std::string_view name;
  Runs runs;
  ArgumentReader read_arguments;
};

// Every command of the interface, in alphabetical order.
[[nodiscard]] const std::vector<Command>& command_table();
[[nodiscard]] const Command* find_command(std::string_view name);

// Families register their commands here (one file per family).
void add_game_commands(std::vector<Command>& table);
void add_patching_commands(std::vector<Command>& table);
void add_overlay_commands(std::vector<Command>& table);
void add_debug_commands(std::vector<Command>& table);

// A command that has nothing to return answers null, or its failure text.
[[nodiscard]] inline Result<Json> null_or_failure(const Result<>& outcome) {
  if (!outcome) return fail(outcome.error());
  return Json(nullptr);
}

// A command that takes no arguments.
[[nodiscard]] ArgumentReader no_arguments(std::function<Result<Json>(CallContext&)> run);

// Argument extraction. A missing member and a member of the wrong JSON type are both refusals.
[[nodiscard]] std::expected<bool, std::string> bool_argument(const Json& args, std::string_view name);
[[nodiscard]] std::expected<std::vector<std::string>, std::string> string_list_argument(
    const Json& args, std::string_view name);
// A non-negative whole number (a JSON integer, or a number with no fraction part).
[[nodiscard]] std::expected<std::uint64_t, std::string> count_argument(const Json& args,
                                                                       std::string_view name);
// Absent or null reads as nothing; any other non-string is a refusal.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_string_argument(
    const Json& args, std::string_view name);

}  // namespace dv::commands
