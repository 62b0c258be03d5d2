/*
 * Finds a command by name, lets it read its arguments, then runs it on the calling thread or as a
 * job on the App's pool. The returned outcome says only whether the call was accepted; the
 * command's result or failure goes through the reply. Both routes share one guard that turns
 * exceptions into failure text.
 */
#include "commands/dispatcher.h"

#include <exception>
#include <memory>

namespace dv::commands {
namespace {

Result<Json> run_guarded(BoundCommand& command, CallContext& ctx) {
  try {
    return command(ctx);
  } catch (const std::exception& e) {
    // Nothing should throw this far; if a library does, the call still gets its one answer.
    return fail(std::string("Internal error: ") + e.what());
  } catch (...) {
    return fail("Internal error.");
  }
}

}  // namespace

DispatchOutcome Dispatcher::dispatch(std::string_view name, const Json& args,
                                     std::string_view window, Reply reply) {
  const Command* command = find_command(name);
  if (command == nullptr) return {DispatchStatus::kUnknownCommand, {}};
  auto bound = command->read_arguments(args);
  if (!bound) return {DispatchStatus::kInvalidArguments, std::move(bound.error())};

  if (command->runs == Runs::kInline) {
    CallContext ctx{app_, std::string(window)};
    reply(run_guarded(*bound, ctx));
    return {};
  }
  // The job can outlast this call, so it owns the command, window label and reply; `this` is a
  // bare pointer, so the dispatcher must outlive the job.
  auto job = [this, bound = std::move(*bound), window = std::string(window),
              reply = std::move(reply)]() mutable {
    CallContext ctx{app_, std::move(window)};
    reply(run_guarded(bound, ctx));
  };
  app_.pool().submit(std::move(job));
  return {};
}

}  // namespace dv::commands
