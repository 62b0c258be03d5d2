// Private files through their own access control list: only the current user may do anything
// with them, whatever the folder above would hand down.

#include "platform/private_files.h"

#include <array>
#include <memory>
#include <vector>

#include "platform/windows/known_folders.h"
#include "platform/windows/system.h"

#include <aclapi.h>
#include <sddl.h>

namespace dv::platform {
namespace {

// Deleter for memory that the security calls hand out and expect back through LocalFree. A
// unique_ptr skips it for null, so a holder may be made before the call's success is checked.
struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};

// The current user's security identifier, as text and as the system keeps it.
struct UserSid {
  // The TOKEN_USER at the front points at the SID further back in this same buffer. Moving the
  // vector keeps the buffer, and the pointer stays right; a copy would still point into the
  // original's buffer, so a UserSid is moved, not copied.
  std::vector<unsigned char> token_user;  // TOKEN_USER with the SID behind it
  [[nodiscard]] PSID sid() const {
    return reinterpret_cast<const TOKEN_USER*>(token_user.data())->User.Sid;
  }
};

std::expected<UserSid, std::error_code> current_user() {
  HANDLE raw = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw) == 0) {
    return std::unexpected(win::last_error());
  }
  const win::Handle token(raw);
  // The first query passes no buffer and is expected to fail; it is made only to learn the size. A
  // size still at 0 means that not even this worked.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  UserSid user;
  user.token_user.resize(size);
  if (size == 0 ||
      ::GetTokenInformation(token.get(), TokenUser, user.token_user.data(), size, &size) == 0) {
    return std::unexpected(win::last_error());
  }
  return user;
}

// A protected list (nothing inherited from above) that gives the user, and nobody else, every
// right, handed down to everything made inside.
class OwnerOnly {
 public:
  // Reads the user's SID, writes it into a security descriptor string and lets the system turn
  // that into a descriptor. A step that fails returns the system's error, so no OwnerOnly comes
  // out of here without its descriptor.
  static std::expected<OwnerOnly, std::error_code> make() {
    auto user = current_user();
    if (!user) return std::unexpected(user.error());
    wchar_t* sid_text = nullptr;
    if (::ConvertSidToStringSidW(user->sid(), &sid_text) == 0) {
      return std::unexpected(win::last_error());
    }
    const std::unique_ptr<wchar_t, LocalFreer> sid_owner(sid_text);
    // D:P starts a protected access list with one entry: A allows, OICI passes the entry on to
    // files and folders inside, FA is full file access, and the SID says to whom. For S-1-5-21-7
    // the text is D:P(A;OICI;FA;;;S-1-5-21-7).
    const std::wstring sddl = std::wstring(L"D:P(A;OICI;FA;;;") + sid_text + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr) == 0) {
      return std::unexpected(win::last_error());
    }
    return OwnerOnly(std::move(*user), descriptor);
  }

  [[nodiscard]] SECURITY_ATTRIBUTES* attributes() {
    // Filled anew at each call, so that it carries the descriptor this object holds now. The
    // result points into the object and must not outlive it. FALSE keeps handles made with it from
    // being inherited by child processes.
    attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor_.get(), FALSE};
    return &attributes_;
  }
  [[nodiscard]] PSECURITY_DESCRIPTOR descriptor() const { return descriptor_.get(); }
  [[nodiscard]] const UserSid& user() const { return user_; }

 private:
  OwnerOnly(UserSid user, PSECURITY_DESCRIPTOR descriptor)
      : user_(std::move(user)), descriptor_(descriptor) {}
  UserSid user_;
  std::unique_ptr<void, LocalFreer> descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

std::string text_of(const std::filesystem::path& p) { return win::narrow(p.native()); }

// Makes `dir` if missing and insists that it is a real folder (no reparse point) owned by this
// user, then gives it the owner-only list, so that nobody can swap files under us.
Result<> ensure_owner_folder(const std::filesystem::path& dir, OwnerOnly& acl) {
  const std::wstring name = win::long_path(dir);
  // A new folder has the list from its first moment, so nothing is left to do. Only the
  // already-exists error goes on to the checks below.
  if (::CreateDirectoryW(name.c_str(), acl.attributes()) != 0) return {};
  if (const DWORD code = ::GetLastError(); code != ERROR_ALREADY_EXISTS) {
    return fail("Could not create the folder " + text_of(dir) + ": " + win::error(code).message());
  }
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return fail("Could not inspect the folder " + text_of(dir) + ": " + win::last_error().message());
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR owner_descriptor = nullptr;
  const DWORD got = ::GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                            &owner, nullptr, nullptr, nullptr, &owner_descriptor);
  // The owner pointer leads into this descriptor, so the holder has to live until EqualSid has
  // run.
  const std::unique_ptr<void, LocalFreer> owner_holder(owner_descriptor);
  // The tests run left to right: the owner is compared only once the query is known to have worked
  // and given one. It must be this very SID; a folder owned by a group the user belongs to is
  // refused.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || got != ERROR_SUCCESS ||
      owner == nullptr || ::EqualSid(owner, acl.user().sid()) == 0) {
    return fail("The folder " + text_of(dir) +
                " is not a private folder of this user; remove it and try again.");
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  // The list found here lies inside the descriptor that acl holds, so it is not freed separately.
  // The PROTECTED flag stops entries from being inherited from the folder above.
  if (::GetSecurityDescriptorDacl(acl.descriptor(), &present, &dacl, &defaulted) == 0 ||
      ::SetNamedSecurityInfoW(const_cast<wchar_t*>(name.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr) != ERROR_SUCCESS) {
    return fail("The folder " + text_of(dir) +
                " is not a private folder of this user; remove it and try again.");
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> private_folder_base(std::string_view app_folder) {
  const auto root = win::local_app_data();
  if (!root) return fail("The user's local application data folder is unknown.");
  return *root / win::widen(app_folder);
}

Result<std::filesystem::path> make_private_folder(std::string_view app_folder,
                                                  std::string_view prefix) {
  const auto root = win::local_app_data();
  if (!root) return fail("The user's local application data folder is unknown.");
  auto acl = OwnerOnly::make();
  if (!acl) return fail("Could not describe a private folder: " + acl.error().message());
  const auto base = *root / win::widen(app_folder);
  if (auto r = ensure_owner_folder(base, *acl); !r) return fail(r.error());

  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Starts as a collision so that the loop is entered. Only a name already taken leads to another
  // try, up to 64 in all; a different error ends the loop and is reported below.
  DWORD last = ERROR_ALREADY_EXISTS;
  for (int attempt = 0; attempt < 64 && last == ERROR_ALREADY_EXISTS; ++attempt) {
    std::array<std::byte, 6> random{};
    if (auto r = random_bytes(random); !r) {
      return fail("Could not create a private folder in " + text_of(base) + ": " +
                  r.error().message());
    }
    std::string name(prefix);
    for (const std::byte b : random) {
      // The remainder picks one of 62 characters: byte 75 gives 75 % 62 = 13, the letter N. Six of
      // them allow about 56.8 billion names.
      name.push_back(kAlphabet[std::to_integer<std::size_t>(b) % kAlphabet.size()]);
    }
    const auto candidate = base / win::widen(name);
    // Creation fails if the name exists, so success proves that the folder is new and was made
    // with this list.
    if (::CreateDirectoryW(win::long_path(candidate).c_str(), acl->attributes()) != 0) {
      return candidate;
    }
    last = ::GetLastError();
  }
  return fail("Could not create a private folder in " + text_of(base) + ": " +
              win::error(last).message());
}

std::expected<FileHandle, std::error_code> create_private_file(const std::filesystem::path& path) {
  auto acl = OwnerOnly::make();
  if (!acl) return std::unexpected(acl.error());
  // CREATE_NEW refuses an existing file, which would keep its own list, since the attributes count
  // only at creation. While the handle is open, the file can be opened again for reading or
  // deletion, but not for writing.
  HANDLE h = ::CreateFileW(win::long_path(path).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, acl->attributes(), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error());
  return FileHandle(reinterpret_cast<NativeHandle>(h));
}

// The owner-only list already lets the owner run the file; nobody else may do anything with it.
std::expected<void, std::error_code> make_owner_executable(const std::filesystem::path&) {
  return {};
}

}  // namespace dv::platform
