#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "support/process.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "lib/command_line.h"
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

ProcessResult run_host_program(const std::vector<std::string>& argv, const ProcessOptions& options) {
  TempDir dir("dv-host-run");
  const auto out_host = host_path(dir / "out");
  const auto err_host = host_path(dir / "err");
  if (!out_host || !err_host) throw std::runtime_error("host programs run only under Wine: " + argv[0]);
  std::string command;
  if (!options.working_dir.empty()) {
    const auto folder = host_path(options.working_dir);
    if (!folder) throw std::runtime_error("no host path for " + options.working_dir.string());
    command += "cd " + shell_quote(*folder) + " && ";
  }
  command += "env";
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
  command += " > " + shell_quote(*out_host) + " 2> " + shell_quote(*err_host);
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

struct Started {
  HANDLE process = nullptr;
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
  HANDLE null_in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr);
  HANDLE handles[3] = {null_in, out, err};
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
  startup.StartupInfo.hStdInput = null_in;
  startup.StartupInfo.hStdOutput = out != nullptr ? out : null_in;
  startup.StartupInfo.hStdError = err != nullptr ? err : null_in;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  const BOOL ok = ::CreateProcessW(
      nullptr, line.data(), nullptr, nullptr, TRUE,
      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, env.data(),
      folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info);
  const DWORD code = ::GetLastError();
  ::DeleteProcThreadAttributeList(attributes);
  ::CloseHandle(null_in);
  if (!ok) throw std::runtime_error("cannot start " + argv[0] + " (error " + std::to_string(code) + ")");
  ::CloseHandle(info.hThread);
  return {info.hProcess, info.dwProcessId};
}

void drain(HANDLE pipe, std::string& into) {
  char buf[8192];
  DWORD n = 0;
  while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
  ::CloseHandle(pipe);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) throw std::invalid_argument("no program");
  if (is_host_program(argv[0])) return run_host_program(argv, options);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  if (!::CreatePipe(&out_read, &out_write, &inherit, 0) || !::CreatePipe(&err_read, &err_write, &inherit, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  Started child;
  try {
    child = start(argv, options, out_write, err_write);
  } catch (...) {
    for (HANDLE h : {out_read, out_write, err_read, err_write}) ::CloseHandle(h);
    throw;
  }
  ::CloseHandle(out_write);
  ::CloseHandle(err_write);
  ProcessResult result;
  std::thread out_reader(drain, out_read, std::ref(result.out));
  std::thread err_reader(drain, err_read, std::ref(result.err));
  const auto limit = static_cast<DWORD>(std::min<long long>(options.timeout.count(), 0x7fffffff));
  if (::WaitForSingleObject(child.process, limit) == WAIT_TIMEOUT) {
    result.timed_out = true;
    ::TerminateProcess(child.process, 1);
    ::WaitForSingleObject(child.process, INFINITE);
  }
  out_reader.join();
  err_reader.join();
  DWORD code = 0;
  ::GetExitCodeProcess(child.process, &code);
  ::CloseHandle(child.process);
  result.exit_code = result.timed_out ? -1 : static_cast<int>(code);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const ProcessOptions& options) {
  if (argv.empty()) throw std::invalid_argument("no program");
  const Started child = start(argv, options, nullptr, nullptr);
  pid_ = static_cast<int>(child.id);
  handle_ = reinterpret_cast<std::intptr_t>(child.process);
}

BackgroundProcess::~BackgroundProcess() {
  if (!reaped_ && handle_ != 0) stop(9);
}

int BackgroundProcess::stop(int /*signal_number*/) {
  if (reaped_) return 0;
  // Windows has no signals: the program is ended as a crash would end it.
  const auto process = reinterpret_cast<HANDLE>(handle_);
  ::TerminateProcess(process, 1);
  ::WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  reaped_ = true;
  return static_cast<int>(code);
}

bool BackgroundProcess::running() {
  if (reaped_) return false;
  return ::WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), 0) == WAIT_TIMEOUT;
}

std::filesystem::path launcher_binary() {
  return windows_path_of_host(DV_BINARY_DIR) / "duskvale-launcher.exe";
}

}  // namespace dv::test
