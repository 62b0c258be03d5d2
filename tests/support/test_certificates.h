#pragma once
// A throwaway certificate authority and a server certificate for localhost and 127.0.0.1, made
// by the openssl command once per test program and removed when it ends.

#include <filesystem>

namespace dv::test {

struct TestCertificates {
  std::filesystem::path ca_file;      // PEM of the CA: what a client must trust
  std::filesystem::path server_cert;  // PEM, signed by the CA
  std::filesystem::path server_key;   // PEM, unencrypted
  std::filesystem::path other_ca_file;  // a second, unrelated CA that signs nothing we serve
};

// Throws when the openssl command fails (the test cannot run without it).
[[nodiscard]] const TestCertificates& test_certificates();

}  // namespace dv::test
