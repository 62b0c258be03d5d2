/*
 * Saves the earlier value before changing the variable; the destructor restores it, or removes a
 * variable that was unset.
 */
#include "support/scoped_env.h"

#include "support/system_calls.h"

namespace dv::test {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  previous_ = detail::get_env(name_);
  detail::set_env(name_, value);
}

ScopedEnv::~ScopedEnv() {
  detail::set_env(name_, previous_);
}

}  // namespace dv::test
