#include "platform/windows/windows_api.h"

#include "support/process.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "lib/command_line.h"
#include "platform/windows/system.h"
#include "support/temp_dir.h"
#include "support/windows/host_programs.h"

namespace dv::test {
namespace {

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The environment block for CreateProcessW: this process's variables with the changes applied,
// names compared without case as Windows does, sorted as Windows expects.
std::wstring environment_block(const ProcessOptions& options) {
  std::vector<std::pair<std::wstring, std::wstring>> vars;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
      const std::wstring kv = e;
      const auto eq = kv.find(L'=', 1);
      if (eq != std::wstring::npos) vars.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : options.env) {
    const std::wstring key = wide_text(name);
    std::erase_if(vars, [&](const auto& v) { return ::_wcsicmp(v.first.c_str(), key.c_str()) == 0; });
    if (value) vars.emplace_back(key, wide_text(*value));
  }
  std::sort(vars.begin(), vars.end(),
            [](const auto& a, const auto& b) { return ::_wcsicmp(a.first.c_str(), b.first.c_str()) < 0; });
  std::wstring out;
  for (const auto& [k, v] : vars) out += k + L"=" + v + L'\0';
  out += L'\0';
  return out;
}

bool is_host_program(const std::string& program) {
  return program.starts_with("/") ||
         (program.find_first_of("\\/:") == std::string::npos && !upper(program).ends_with(".EXE"));
}

bool is_windows_absolute(const std::string& text) {
  return text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
         (text[2] == '\\' || text[2] == '/');
}

// The host shell's words that run argv as `options` say: in the working folder, with the
// environment's changes, Windows absolute paths among the arguments given as the host's names.
std::string host_command(const std::vector<std::string>& argv, const ProcessOptions& options) {
  std::string command;
  if (!options.working_dir.empty()) {
    command += "cd " + shell_quote(host_name_of(options.working_dir)) + " && ";
  }
  command += "exec env";
  for (const auto& [name, value] : options.env) {
    command += value ? " " + shell_quote(name + "=" + *value) : " -u " + shell_quote(name);
  }
  for (const auto& a : argv) {
    std::string word = a;
    if (is_windows_absolute(a)) {
      if (const auto host = host_path(std::filesystem::path(wide_text(a)))) word = *host;
    }
    command += " " + shell_quote(word);
  }
  return command;
}

ProcessResult run_host_program(const std::vector<std::string>& argv, const ProcessOptions& options) {
  TempDir dir("dv-host-run");
  const std::string command = "(" + host_command(argv, options) + ") > " +
                              shell_quote(host_name_of(dir / "out")) + " 2> " +
                              shell_quote(host_name_of(dir / "err"));
  ProcessResult result;
  try {
    result.exit_code = run_host_shell(command, options.timeout);
  } catch (const std::runtime_error&) {
    result.timed_out = true;
  }
  result.out = read_file(dir / "out");
  result.err = read_file(dir / "err");
  return result;
}

// A shell test that succeeds while the host process `pid` lives (a zombie counts as ended).
std::string host_alive_test(int pid) {
  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  return "{ s=$(sed -n 's/^State:[[:space:]]*\\(.\\).*/\\1/p' " + status +
         " 2>/dev/null); [ -n \"$s\" ] && [ \"$s\" != Z ]; }";
}

using platform::win::Handle;

struct Started {
  Handle process;
  DWORD id = 0;
};

// Starts a Windows program; `out` and `err` (when given) become its standard output and error,
// and those are the only handles it inherits.
Started start(const std::vector<std::string>& argv, const ProcessOptions& options, HANDLE out,
              HANDLE err) {
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  std::wstring line = wide_text(command_line::windows_command_line(argv[0], args));
  std::wstring env = environment_block(options);
  const std::wstring folder = options.working_dir.wstring();

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const Handle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherit, OPEN_EXISTING, 0, nullptr));
  HANDLE handles[3] = {null_in.get(), out, err};
  const DWORD count = out != nullptr ? 3 : 1;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  ::InitializeProcThreadAttributeList(attributes, 1, 0, &size);
  ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                              count * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_in.get();
  startup.StartupInfo.hStdOutput = out != nullptr ? out : null_in.get();
  startup.StartupInfo.hStdError = err != nullptr ? err : null_in.get();
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  const BOOL ok = ::CreateProcessW(
      nullptr, line.data(), nullptr, nullptr, TRUE,
      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, env.data(),
      folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info);
  const DWORD code = ::GetLastError();
  ::DeleteProcThreadAttributeList(attributes);
  if (!ok) throw std::runtime_error("cannot start " + argv[0] + " (error " + std::to_string(code) + ")");
  const Handle thread(info.hThread);
  return {Handle(info.hProcess), info.dwProcessId};
}

// Moves what the pipe holds now into `into` (nothing once it is closed at the other end).
void read_available(HANDLE pipe, std::string& into) {
  DWORD available = 0;
  if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return;
  char buf[65536];
  while (available > 0) {
    DWORD n = 0;
    if (!::ReadFile(pipe, buf, std::min<DWORD>(available, sizeof buf), &n, nullptr) || n == 0) break;
    into.append(buf, n);
    available -= n;
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) throw std::invalid_argument("no program");
  if (is_host_program(argv[0])) return run_host_program(argv, options);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle out_read, out_write, err_read, err_write;
  {
    HANDLE ends[4] = {};
    const bool made = ::CreatePipe(&ends[0], &ends[1], &inherit, 0) != 0;
    out_read = Handle(ends[0]);
    out_write = Handle(ends[1]);
    if (!made || !::CreatePipe(&ends[2], &ends[3], &inherit, 0)) throw std::runtime_error("CreatePipe failed");
    err_read = Handle(ends[2]);
    err_write = Handle(ends[3]);
  }
  ::SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
  const Started child = start(argv, options, out_write.get(), err_write.get());
  // Only the child holds the writing ends now.
  out_write.reset();
  err_write.reset();
  // The pipes are read until the program has ended and they are empty, not until their last
  // writer is gone: a program that shows a window makes Wine start its desktop process, which
  // keeps the standard handles it was given for as long as the Wine server lives.
  ProcessResult result;
  const auto limit = std::chrono::steady_clock::now() + options.timeout;
  bool ended = false;
  while (!ended) {
    ended = ::WaitForSingleObject(child.process.get(), 2) != WAIT_TIMEOUT;
    read_available(out_read.get(), result.out);
    read_available(err_read.get(), result.err);
    if (!ended && std::chrono::steady_clock::now() > limit) {
      result.timed_out = true;
      ::TerminateProcess(child.process.get(), 1);
      ::WaitForSingleObject(child.process.get(), INFINITE);
      ended = true;
    }
  }
  DWORD code = 0;
  ::GetExitCodeProcess(child.process.get(), &code);
  result.exit_code = result.timed_out ? -1 : static_cast<int>(code);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const ProcessOptions& options) {
  if (argv.empty()) throw std::invalid_argument("no program");
  if (!is_host_program(argv[0])) {
    Started child = start(argv, options, nullptr, nullptr);
    pid_ = static_cast<int>(child.id);
    // Kept as a number in the system-independent header; closed by stop().
    handle_ = reinterpret_cast<std::intptr_t>(child.process.release());
    return;
  }
  // A host program: the shell writes its process id, then becomes the program.
  const TempDir dir("dv-host-start");
  const auto pid_file = dir / "pid";
  const std::string script = "echo $$ > " + shell_quote(host_name_of(pid_file)) + ".tmp && mv " +
                             shell_quote(host_name_of(pid_file)) + ".tmp " +
                             shell_quote(host_name_of(pid_file)) + " && " +
                             host_command(argv, options) + " </dev/null >/dev/null 2>&1";
  start_host_shell(script);
  for (int i = 0; i < 1000 && pid_ <= 0; ++i) {
    std::ifstream in(pid_file);
    if (!(in >> pid_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pid_ <= 0) throw std::runtime_error("the host program " + argv[0] + " did not start");
}

BackgroundProcess::~BackgroundProcess() {
  if (!reaped_ && pid_ > 0) {
    try {
      stop(9);
    } catch (const std::exception&) {
      // The host's shell could not be started: nothing more can be done from here.
    }
  }
}

int BackgroundProcess::stop(int signal_number) {
  if (reaped_) return 0;
  reaped_ = true;
  if (handle_ == 0) {
    // A host program: signalled and waited for through the host's shell (at most 10 s, then
    // killed).
    const std::string pid = std::to_string(pid_);
    const std::string alive = host_alive_test(pid_);
    run_host_shell("kill -" + std::to_string(signal_number) + " " + pid +
                   " 2>/dev/null; i=0; while " + alive + " && [ $i -lt 1000 ]; do sleep 0.01; "
                   "i=$((i+1)); done; if " + alive + "; then kill -9 " + pid + "; fi");
    return 0;
  }
  // Windows has no signals: the program is ended as a crash would end it.
  const Handle process(reinterpret_cast<HANDLE>(handle_));
  ::TerminateProcess(process.get(), 1);
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  return static_cast<int>(code);
}

bool BackgroundProcess::running() {
  if (reaped_) return false;
  if (handle_ == 0) return run_host_shell(host_alive_test(pid_)) == 0;
  return ::WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), 0) == WAIT_TIMEOUT;
}

std::string host_name_of(const std::filesystem::path& path) {
  const auto host = host_path(path);
  if (!host) throw std::runtime_error("no host name for " + path.string() + " (not under Wine)");
  return *host;
}

bool host_user_is_root() {
  static const bool root = run_host_shell("[ \"$(id -u)\" = 0 ]") == 0;
  return root;
}

std::filesystem::path launcher_binary() {
  return windows_path_of_host(DV_BINARY_DIR) / "duskvale-launcher.exe";
}

std::filesystem::path built_program(const std::string& path) { return windows_path_of_host(path); }

}  // namespace dv::test
