#include "services/app/host.h"

#include "build_config.h"
#include "platform/paths.h"

namespace dv {

Result<std::filesystem::path> Host::app_data_dir() const {
  std::filesystem::path root = data_root_;
  if (root.empty()) {
    auto system_root = platform::user_data_root();
    if (!system_root) return fail(system_root.error());
    root = *system_root;
  }
  return root / build::kAppIdentifier;
}

std::string Host::app_version() const { return build::kAppVersion; }

}  // namespace dv
