#pragma once
// Bytes that compress to nothing and repeat nowhere, the same for the same seed: file contents
// whose chunks and digests a test can count on.

#include <cstddef>
#include <random>
#include <string>

namespace dv::test {

[[nodiscard]] inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

}  // namespace dv::test
