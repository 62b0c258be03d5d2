/*
 * Gathers the commands of every family into one sorted table, looks them up by name, and supplies
 * the helpers that turn JSON arguments into typed values. The table is built on first use and
 * never changes afterwards, so lookups share it without a lock. The helpers report a bad argument
 * as text in the error side of the result, which a command's reader can hand straight back before
 * anything runs.
 */
#include "commands/command_table.h"

#include <algorithm>

namespace dv::commands {

const std::vector<Command>& command_table() {
  // A function-local static is initialised once, even when several threads arrive together, and
  // its elements stay put for the rest of the program.
  static const std::vector<Command> table = [] {
    std::vector<Command> t;
    add_game_commands(t);
    add_patching_commands(t);
    add_overlay_commands(t);
    add_debug_commands(t);
    // The binary search in find_command relies on this order. Names must be unique: std::sort does
    // not keep equal names in registration order, so which duplicate is found would be
    // unspecified.
    std::sort(t.begin(), t.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
    return t;
  }();
  return table;
}

const Command* find_command(std::string_view name) {
  const auto& t = command_table();
  const auto it = std::lower_bound(t.begin(), t.end(), name,
                                   [](const Command& c, std::string_view n) { return c.name < n; });
  // lower_bound gives the first name not less than the one asked for, which may be a different
  // command or the end, hence both checks.
  if (it == t.end() || it->name != name) return nullptr;
  return &*it;
}

ArgumentReader no_arguments(std::function<Result<Json>(CallContext&)> run) {
  // The arguments are ignored, whatever they hold. The callable is copied into each bound command,
  // so the reader can be used again.
  return [run = std::move(run)](const Json&) -> std::expected<BoundCommand, std::string> {
    return BoundCommand(run);
  };
}

namespace {
const Json* member(const Json& args, std::string_view name) {
  // Arguments that are not an object count as having no members. The pointer returned points into
  // args and is valid only as long as args is.
  if (!args.is_object()) return nullptr;
  const auto it = args.find(std::string(name));
  return it == args.end() ? nullptr : &*it;
}
}  // namespace

std::expected<bool, std::string> bool_argument(const Json& args, std::string_view name) {
  const Json* v = member(args, name);
  if (v == nullptr) return std::unexpected("missing required key " + std::string(name));
  if (!v->is_boolean()) {
    return std::unexpected("invalid type for key " + std::string(name) + ": expected a boolean");
  }
  return v->get<bool>();
}

std::expected<std::uint64_t, std::string> count_argument(const Json& args, std::string_view name) {
  const Json* v = member(args, name);
  if (v == nullptr) return std::unexpected("missing required key " + std::string(name));
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Covers a non-negative value stored as a signed integer; a negative one falls through to the
  // refusal.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // The range is tested before the cast, because converting a double outside the uint64_t range
    // is undefined; 1.8e19 lies just below 2^64. The round trip then rejects fractions: 5.0 gives
    // 5, while 2.5 becomes 2 and is refused. NaN fails the first comparison.
    if (d >= 0 && d < 1.8e19 && d == static_cast<double>(static_cast<std::uint64_t>(d))) {
      return static_cast<std::uint64_t>(d);
    }
  }
  return std::unexpected("invalid type for key " + std::string(name) +
                         ": expected a whole number of 0 or more");
}

std::expected<std::vector<std::string>, std::string> string_list_argument(const Json& args,
                                                                         std::string_view name) {
  const Json* v = member(args, name);
  if (v == nullptr) return std::unexpected("missing required key " + std::string(name));
  const std::string bad = "invalid type for key " + std::string(name) + ": expected an array of strings";
  if (!v->is_array()) return std::unexpected(bad);
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    // One element of another type refuses the whole list; an empty array is accepted and gives an
    // empty list.
    if (!e.is_string()) return std::unexpected(bad);
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::expected<std::optional<std::string>, std::string> optional_string_argument(
    const Json& args, std::string_view name) {
  const Json* v = member(args, name);
  // Success with an empty optional, distinct from the error a wrong type gives; an empty string
  // still counts as present.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) {
    return std::unexpected("invalid type for key " + std::string(name) + ": expected a string");
  }
  return std::optional<std::string>(v->get<std::string>());
}

}  // namespace dv::commands
