/*
 * Retries a replacement while it fails with kInUse, then turns a hold that outlasts the pauses
 * into a text naming the holders.
 */
#include "services/patching/held_files.h"

namespace dv::patching {

Outcome<> replace_held_file(const HeldFileWait& wait, std::string_view name) {
  Outcome<> replaced = wait.replace();
  for (const auto pause : kHeldFilePauses) {
    if (replaced || replaced.error().kind != FailureKind::kInUse) return replaced;
    wait.pause(pause);
    replaced = wait.replace();
  }
  // The loop tests each result before pausing, so the ninth and last attempt is still untested
  // here.
  if (replaced || replaced.error().kind != FailureKind::kInUse) return replaced;
  return fail(FailureKind::kInUse, in_use_text(name, wait.holders()));
}

std::string in_use_text(std::string_view name, const std::vector<platform::FileHolder>& holders) {
  std::string text = std::string(name) + " is in use by ";
  if (holders.empty()) return text + "another program. Close it and try again.";
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (i > 0) text += ", ";
    // A holder without a name still shows its pid, as in "a program (pid 4120)".
    text += (holders[i].name.empty() ? std::string("a program") : holders[i].name) + " (pid " +
            std::to_string(holders[i].pid) + ")";
  }
  return text + (holders.size() == 1 ? ". Close it and try again." : ". Close them and try again.");
}

}  // namespace dv::patching
