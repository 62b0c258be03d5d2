// The other process of the game folder lock tests: takes the lock of the game folder it is given
// and holds it until it is ended. Once it knows the answer it writes "locked", or the refusal's
// text, to the report file (under another name first, renamed, so no half report is read).
//   dv_folder_lock_holder <game folder> <report file>
// Exit status 2 for wrong arguments, 1 when the lock was refused; it never ends by itself when
// it holds the lock.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "services/patching/game_folder_access.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path report(argv[2]);
  auto lock = dv::patching::lock_game_folder(std::filesystem::path(argv[1]));
  const std::filesystem::path partial = report.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << (lock ? std::string("locked") : lock.error());
  }
  std::filesystem::rename(partial, report);
  if (!lock) return 1;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
