#pragma once
// Routes a command call to its handler: inline commands are answered before dispatch returns,
// task commands run on the worker pool and answer when they finish. Every call is answered once.

#include <functional>
#include <string>
#include <string_view>

#include "commands/command_table.h"

namespace dv::commands {

using Reply = std::function<void(Result<Json>)>;

enum class DispatchStatus { kHandled, kUnknownCommand, kInvalidArguments };

struct DispatchOutcome {
  DispatchStatus status = DispatchStatus::kHandled;
  std::string detail;  // what was wrong with the arguments
};

class Dispatcher {
 public:
  explicit Dispatcher(App& app) : app_(app) {}

  // Not handled (unknown name, bad arguments): `reply` is not called; the shell answers instead.
  DispatchOutcome dispatch(std::string_view name, const Json& args, std::string_view window,
                           Reply reply);

  App& app() { return app_; }

 private:
  App& app_;
};

}  // namespace dv::commands
