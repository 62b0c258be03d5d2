#include "platform/windows/known_folders.h"

#include "platform/windows/system.h"

#include <objbase.h>
#include <shlobj.h>

namespace dv::platform::win {

namespace {
// FOLDERID_LocalAppData, spelled out so that no GUID library has to be linked for it.
constexpr GUID kLocalAppData = {
    0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
}  // namespace

std::optional<std::filesystem::path> local_app_data() {
  wchar_t* folder = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(kLocalAppData, KF_FLAG_DEFAULT, nullptr, &folder);
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(hr) && folder != nullptr) out = std::filesystem::path(std::wstring(folder));
  ::CoTaskMemFree(folder);  // also when the call failed
  return out;
}

}  // namespace dv::platform::win
