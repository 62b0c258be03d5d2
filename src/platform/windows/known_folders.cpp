#include "platform/windows/known_folders.h"

#include "platform/windows/system.h"

#include <objbase.h>
#include <shlobj.h>

namespace dv::platform::win {

namespace {
// FOLDERID_LocalAppData and FOLDERID_RoamingAppData, spelled out so that no GUID library has to
// be linked for them.
constexpr GUID kLocalAppData = {
    0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
constexpr GUID kRoamingAppData = {
    0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};

std::optional<std::filesystem::path> known_folder(const GUID& id) {
  wchar_t* folder = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &folder);
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(hr) && folder != nullptr) out = std::filesystem::path(std::wstring(folder));
  ::CoTaskMemFree(folder);  // also when the call failed
  return out;
}

}  // namespace

std::optional<std::filesystem::path> local_app_data() { return known_folder(kLocalAppData); }

std::optional<std::filesystem::path> roaming_app_data() { return known_folder(kRoamingAppData); }

}  // namespace dv::platform::win
