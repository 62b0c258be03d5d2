/*
 * Turns a time_t into broken-down local time through the reentrant localtime_r.
 */
#include "platform/local_time.h"

#include <time.h>

namespace dv::platform {

std::tm local_time(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

}  // namespace dv::platform
