#pragma once
// A minisign key pair made by Debian's minisign command for one test, and signatures made with
// it, so the launcher's own verifier is checked against the real tool.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace dv::test {

class MinisignKeys {
 public:
  // Generates a new password-less key pair (minisign -G -W). Throws when the command fails.
  MinisignKeys();

  // The base64 key line of the public key file (what UPDATER_PUBLIC_KEY holds).
  [[nodiscard]] const std::string& public_key() const { return public_key_; }
  // The whole public key file, comment line included.
  [[nodiscard]] std::string public_key_file_text() const;

  // Signs `file` (minisign -S, prehashed unless `legacy`) with the trusted comment; answers the
  // text of the .minisig file. Throws when the command fails.
  [[nodiscard]] std::string sign(const std::filesystem::path& file, std::string_view trusted_comment,
                                 bool legacy = false) const;

 private:
  TempDir dir_{"dv-minisign"};
  std::string public_key_;
};

}  // namespace dv::test
