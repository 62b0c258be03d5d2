#include "platform/windows/windows_api.h"
#include <sddl.h>

#include "support/client_processes.h"

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "lib/command_line.h"
#include "platform/program_start.h"
#include "platform/windows/system.h"
#include "support/windows/host_programs.h"

namespace dv::test {
namespace {

constexpr auto kReadyWait = std::chrono::seconds(10);
constexpr DWORD kNoDesktopExit = 3;  // win_game.cpp: a window could not be made

// This process's environment with DV_TEST_CLIENT_REPORT naming `report`, as CreateProcessW takes
// it (names compared without case, sorted).
std::wstring client_environment(const std::filesystem::path& report) {
  constexpr std::wstring_view kName = L"DV_TEST_CLIENT_REPORT";
  std::vector<std::wstring> vars;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
      const std::wstring_view kv = e;
      const auto eq = kv.find(L'=', 1);
      if (eq == kName.size() && ::_wcsnicmp(e, kName.data(), kName.size()) == 0) continue;
      vars.emplace_back(kv);
    }
    ::FreeEnvironmentStringsW(block);
  }
  vars.push_back(std::wstring(kName) + L"=" + report.wstring());
  std::sort(vars.begin(), vars.end(),
            [](const auto& a, const auto& b) { return ::_wcsicmp(a.c_str(), b.c_str()) < 0; });
  std::wstring out;
  for (const auto& v : vars) out += v + L'\0';
  out += L'\0';
  return out;
}

// A name for the client's ready report that no other start of this process uses.
std::filesystem::path fresh_report_path() {
  static std::atomic<unsigned> next{0};
  return std::filesystem::temp_directory_path() /
         ("dv-client-ready-" + std::to_string(::GetCurrentProcessId()) + "-" +
          std::to_string(next++));
}

std::filesystem::path system_program(std::string_view name) {
  const auto found = platform::find_system_program(name);
  if (!found) throw std::runtime_error("no system folder");
  return *found;
}

// The access list of an ordinary client's process: every right for this user, the Administrators
// group and the system, as Windows gives the processes of a user's program started without
// administrator rights. Explicit, because a test run with administrator rights would otherwise
// hand its clients a list without the user, which the restricted thread of
// run_without_kill_right could not end either.
class ClientProcessSecurity {
 public:
  ClientProcessSecurity() {
    HANDLE opened = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &opened) == 0) {
      throw std::runtime_error("OpenProcessToken failed");
    }
    const platform::win::Handle token(opened);
    std::vector<unsigned char> user(256);
    DWORD size = 0;
    const BOOL ok = ::GetTokenInformation(token.get(), TokenUser, user.data(),
                                          static_cast<DWORD>(user.size()), &size);
    wchar_t* sid = nullptr;
    if (ok == 0 ||
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid) == 0) {
      throw std::runtime_error("no user of this process");
    }
    const std::wstring sddl = L"D:(A;;GA;;;" + std::wstring(sid) + L")(A;;GA;;;BA)(A;;GA;;;SY)";
    ::LocalFree(sid);
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor_, nullptr) == 0) {
      throw std::runtime_error("no security descriptor for the clients");
    }
  }
  ~ClientProcessSecurity() { ::LocalFree(descriptor_); }
  ClientProcessSecurity(const ClientProcessSecurity&) = delete;
  ClientProcessSecurity& operator=(const ClientProcessSecurity&) = delete;

  SECURITY_ATTRIBUTES attributes() { return {sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE}; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

}  // namespace

TestClient TestClient::start(const std::filesystem::path& program,
                             const std::vector<std::string>& args) {
  // The program by its exact name (no ".exe" added, no search), as the launcher starts it.
  const std::wstring application = program.wstring();
  std::wstring line = wide_text(command_line::windows_command_line(program.string(), args));
  const auto report = fresh_report_path();
  std::wstring environment = client_environment(report);
  static ClientProcessSecurity security;
  SECURITY_ATTRIBUTES process_security = security.attributes();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (::CreateProcessW(application.c_str(), line.data(), &process_security, nullptr, FALSE,
                       CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(), nullptr,
                       &startup, &info) == 0) {
    throw std::runtime_error("could not start " + program.string() + " (error " +
                             std::to_string(::GetLastError()) + ")");
  }
  const platform::win::Handle thread(info.hThread);
  TestClient client(info.dwProcessId, reinterpret_cast<std::intptr_t>(info.hProcess));
  // The client writes its report once its windows exist, or ends when it cannot make them.
  const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
  std::error_code ec;
  while (!std::filesystem::exists(report, ec)) {
    if (::WaitForSingleObject(info.hProcess, 5) == WAIT_OBJECT_0) {
      DWORD code = 0;
      ::GetExitCodeProcess(info.hProcess, &code);
      throw std::runtime_error(
          "test client " + program.string() + " ended with " + std::to_string(code) +
          (code == kNoDesktopExit ? ": no desktop (Wine needs an X display, DV_WINE_DISPLAY)" : ""));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("test client " + program.string() + " did not get ready");
    }
  }
  std::filesystem::remove(report, ec);
  return client;
}

void TestClient::end() {
  if (collected_) return;
  // The last handle goes with it: the id names no process any more.
  const platform::win::Handle process(reinterpret_cast<HANDLE>(handle_));
  ::TerminateProcess(process.get(), 1);
  ::WaitForSingleObject(process.get(), INFINITE);
  handle_ = 0;
  collected_ = true;
}

bool TestClient::running() const {
  return !collected_ &&
         ::WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), 0) == WAIT_TIMEOUT;
}

std::vector<std::string> foreign_client_arguments() { return {"--guarded"}; }

bool process_alive(std::uint32_t pid) {
  const platform::win::Handle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!process.valid()) return ::GetLastError() == ERROR_ACCESS_DENIED;
  return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

bool wait_until_gone(std::uint32_t pid, std::chrono::milliseconds timeout) {
  const platform::win::Handle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!process.valid()) return ::GetLastError() != ERROR_ACCESS_DENIED;
  return ::WaitForSingleObject(process.get(), static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
}

void kill_and_wait(std::uint32_t pid) {
  const platform::win::Handle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!process.valid()) return;  // gone already
  ::TerminateProcess(process.get(), 1);
  ::WaitForSingleObject(process.get(), 10000);
}

void run_without_kill_right(const std::function<void()>& work) {
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      // Each token comes into its owner at once, before anything can throw.
      HANDLE made = nullptr;
      if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &made) == 0) {
        throw std::runtime_error("OpenProcessToken failed");
      }
      const platform::win::Handle own = platform::win::Handle(made);
      BYTE sid[SECURITY_MAX_SID_SIZE];
      DWORD sid_size = sizeof sid;
      if (::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &sid_size) == 0) {
        throw std::runtime_error("CreateWellKnownSid failed");
      }
      // The Administrators group only to deny and no privileges: the token Windows gives a
      // program of an administrator that was started without the elevation prompt.
      SID_AND_ATTRIBUTES deny_only{sid, 0};
      const auto fail = [] {
        throw std::runtime_error("could not act without administrator rights (error " +
                                 std::to_string(::GetLastError()) + ")");
      };
      made = nullptr;
      if (::CreateRestrictedToken(own.get(), DISABLE_MAX_PRIVILEGE, 1, &deny_only, 0, nullptr, 0,
                                  nullptr, &made) == 0) {
        fail();
      }
      const platform::win::Handle restricted = platform::win::Handle(made);
      made = nullptr;
      if (::DuplicateToken(restricted.get(), SecurityImpersonation, &made) == 0) fail();
      const platform::win::Handle impersonation = platform::win::Handle(made);
      if (::SetThreadToken(nullptr, impersonation.get()) == 0) fail();
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    ::RevertToSelf();
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

std::vector<std::string> failing_command() {
  return {system_program("cmd.exe").string(), "/c", "exit", "1"};
}

std::vector<std::string> killing_then_failing_command(std::uint32_t pid) {
  return {system_program("cmd.exe").string(), "/c", system_program("taskkill.exe").string(),
          "/F", "/PID", std::to_string(pid), "&", "exit", "1"};
}

// The desktop is the system's (under Wine the runner's X display): nothing to change.
DisplayScope::DisplayScope() : name_("desktop") {}

DisplayScope::~DisplayScope() = default;

}  // namespace dv::test
