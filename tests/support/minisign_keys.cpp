/*
 * Runs the minisign command to make one key pair in a private temporary folder and to sign files
 * with it. The constructor must succeed first: signing reads the secret key file it left there.
 */
#include "support/minisign_keys.h"

#include <stdexcept>

#include "support/process.h"

namespace dv::test {

MinisignKeys::MinisignKeys() {
  const auto r = run_process({"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s",
                              (dir_ / "key.sec").string()});
  if (r.exit_code != 0) throw std::runtime_error("minisign -G failed: " + r.err);
  const std::string text = read_file(dir_ / "key.pub");
  // The first line is a comment; the key is what follows its newline, with trailing line ends cut
  // off below.
  const auto line_start = text.find('\n');
  if (line_start == std::string::npos) throw std::runtime_error("unexpected minisign.pub");
  public_key_ = text.substr(line_start + 1);
  while (!public_key_.empty() && (public_key_.back() == '\n' || public_key_.back() == '\r')) {
    public_key_.pop_back();
  }
}

std::string MinisignKeys::public_key_file_text() const { return read_file(dir_ / "key.pub"); }

std::string MinisignKeys::sign(const std::filesystem::path& file, std::string_view trusted_comment,
                               bool legacy) const {
  // The signature goes into the key folder, so the signed file's own folder gains no entry.
  const auto signature = dir_ / (file.filename().string() + ".minisig");
  std::vector<std::string> argv{"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m",
                                file.string(), "-x", signature.string(), "-t",
                                std::string(trusted_comment)};
  // Position 2 puts the flag right after -S.
  if (legacy) argv.insert(argv.begin() + 2, "-l");
  const auto r = run_process(argv);
  if (r.exit_code != 0) throw std::runtime_error("minisign -S failed: " + r.err);
  return read_file(signature);
}

}  // namespace dv::test
