#pragma once

#include <string>

namespace dv::crypto {

// The text of the newest OpenSSL error on this thread's queue (and clears the queue).
[[nodiscard]] std::string openssl_error_text();

}  // namespace dv::crypto
