#pragma once
// The local time zone of the system.

#include <ctime>

namespace dv::platform {

// The broken-down local time of `t` (the thread-safe form of std::localtime).
[[nodiscard]] std::tm local_time(std::time_t t);

}  // namespace dv::platform
