// Administrator rights through polkit's pkexec: it puts up the system's authentication prompt
// and, once the user has confirmed it, replaces itself with the requested program, which keeps
// pkexec's process id.
//
// pkexec's exit status cannot say what happened: it ends with 126 when the prompt was dismissed
// and with 127 when authorisation was refused, when it could not ask at all, and when the program
// could not be run, and the program itself may end with the same numbers. So pkexec runs a fixed
// helper of ours first, which reports on a pipe of its own: one byte once it runs (the user said
// yes), then nothing if the program's start succeeds (the report pipe closes on exec), or the
// system's error number if it fails. Only when the helper never ran is the outcome pkexec's own.

#include "platform/posix/elevation_pkexec.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/posix/program_start_streams.h"
#include "platform/program_start.h"

namespace dv::platform {
namespace {

constexpr int kPkexecDismissed = 126;
// pkexec's message for a refused authorisation (a wrong password, or a policy that says no). It is
// not translated; any other failure of pkexec's means it could not ask.
constexpr std::string_view kPkexecNotAuthorized = "Not authorized";
constexpr auto kPollInterval = std::chrono::milliseconds(50);

// The helper, run by perl (always installed: Debian's perl-base is essential). Its arguments are
// the working folder (empty: stay) and the command; they are never part of the script's text.
// Standard output is the report pipe when it starts: it is moved to a descriptor above 2, which
// perl marks close-on-exec, and the program's own streams lead nowhere.
constexpr const char* kHelperScript =
    R"(open(my $r, ">&", \*STDOUT) or exit 125;)"
    R"(open(STDIN, "<", "/dev/null"); open(STDOUT, ">", "/dev/null"); open(STDERR, ">", "/dev/null");)"
    R"(syswrite($r, "R");)"
    R"(my $dir = shift @ARGV;)"
    R"(if (length($dir) && !chdir($dir)) { syswrite($r, "E" . ($! + 0) . "\n"); exit 127; })"
    R"(exec { $ARGV[0] } @ARGV;)"
    R"(syswrite($r, "E" . ($! + 0) . "\n"); exit 127;)";

class ElevationErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "elevation"; }
  std::string message(int code) const override {
    switch (static_cast<ElevationError>(code)) {
      case ElevationError::kDeclined:
        return "The request for administrator rights was declined";
      case ElevationError::kUnavailable:
        return "The system could not ask for administrator rights (no polkit authority or "
               "authentication agent is running)";
      case ElevationError::kNoPrompter:
        return "The system has no way to ask for administrator rights: pkexec is not installed";
    }
    return "Unknown elevation error";
  }
};

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Descriptor read;
  Descriptor write;
};

std::expected<Pipe, std::error_code> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return Pipe{Descriptor(fds[0]), Descriptor(fds[1])};
}

// Reads what is there now; false once the other end is closed and everything has been read.
bool drain(Descriptor& fd, std::string& into) {
  std::array<char, 512> buf{};
  while (true) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n > 0) {
      into.append(buf.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    fd.reset();
    return false;
  }
}

// What the helper said: nothing (it never ran), "R" (the program started), "R" + "E<errno>\n"
// (it did not).
std::expected<std::optional<StartedProcess>, std::error_code> outcome(
    StartedProcess started, const std::string& report, const std::string& messages) {
  if (report.starts_with('R')) {
    if (report.size() == 1) return std::optional<StartedProcess>(std::move(started));
    int number = 0;
    const auto* first = report.data() + 2;
    const auto* last = report.data() + report.size();
    if (report[1] == 'E' && std::from_chars(first, last, number).ec == std::errc() && number > 0) {
      return std::unexpected(std::error_code(number, std::system_category()));
    }
    return std::unexpected(std::make_error_code(std::errc::io_error));
  }
  // The helper never ran: the answer is pkexec's. Its process has ended (both pipes closed).
  const auto ended = started.wait_for(std::chrono::seconds(5));
  if (ended && ended->has_value() && **ended == kPkexecDismissed) {
    return std::unexpected(make_error_code(ElevationError::kDeclined));
  }
  if (messages.find(kPkexecNotAuthorized) != std::string::npos) {
    return std::unexpected(make_error_code(ElevationError::kDeclined));
  }
  return std::unexpected(make_error_code(ElevationError::kUnavailable));
}

class PkexecRunner final : public ElevationRunner {
 public:
  explicit PkexecRunner(std::optional<std::filesystem::path> prompt_program)
      : prompt_program_(std::move(prompt_program)) {}

  std::expected<std::optional<StartedProcess>, std::error_code> run(
      const std::vector<std::string>& command, const std::filesystem::path& working_dir) override {
    if (command.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    const auto pkexec = prompt_program_ ? prompt_program_ : find_system_program("pkexec");
    if (!pkexec) return std::unexpected(make_error_code(ElevationError::kNoPrompter));
    const auto perl = find_system_program("perl");
    if (!perl) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));

    // pkexec starts programs in a clean environment and a folder of its own choosing: the helper
    // enters the folder first.
    std::vector<std::string> argv{pkexec->string(), perl->string(), "-e", kHelperScript, "--",
                                  working_dir.string()};
    argv.insert(argv.end(), command.begin(), command.end());

    auto report_pipe = make_pipe();
    if (!report_pipe) return std::unexpected(report_pipe.error());
    auto message_pipe = make_pipe();
    if (!message_pipe) return std::unexpected(message_pipe.error());
    Descriptor nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (nothing.get() < 0) return std::unexpected(std::error_code(errno, std::system_category()));

    auto started = start_program_with_streams(
        argv, {}, {nothing.get(), report_pipe->write.get(), message_pipe->write.get()});
    report_pipe->write.reset();
    message_pipe->write.reset();
    if (!started) return std::unexpected(started.error());

    // Both pipes close when pkexec has ended or the program has started; until then the prompt
    // may be up for as long as the user takes.
    for (Descriptor* fd : {&report_pipe->read, &message_pipe->read}) {
      ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
    }
    std::string report;
    std::string messages;
    bool report_open = true;
    bool messages_open = true;
    while (report_open || messages_open) {
      std::array<pollfd, 2> fds{pollfd{report_pipe->read.get(), POLLIN, 0},
                                pollfd{message_pipe->read.get(), POLLIN, 0}};
      const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(kPollInterval.count()));
      if (ready < 0 && errno != EINTR) {
        return std::unexpected(std::error_code(errno, std::system_category()));
      }
      if (report_open) report_open = drain(report_pipe->read, report);
      if (messages_open) messages_open = drain(message_pipe->read, messages);
      // pkexec ended but something it started still holds a pipe: what was said is all there is.
      const auto ended = started->wait_for(std::chrono::milliseconds(0));
      if (ended && ended->has_value() && (report_open || messages_open)) {
        if (report_open) drain(report_pipe->read, report);
        if (messages_open) drain(message_pipe->read, messages);
        break;
      }
    }
    return outcome(std::move(*started), report, messages);
  }

 private:
  std::optional<std::filesystem::path> prompt_program_;
};

}  // namespace

const std::error_category& elevation_error_category() {
  static const ElevationErrorCategory category;
  return category;
}

std::error_code make_error_code(ElevationError e) {
  return {static_cast<int>(e), elevation_error_category()};
}

std::unique_ptr<ElevationRunner> make_pkexec_runner(std::filesystem::path prompt_program) {
  return std::make_unique<PkexecRunner>(std::move(prompt_program));
}

ElevationRunner& system_elevation_runner() {
  static PkexecRunner runner(std::nullopt);
  return runner;
}

}  // namespace dv::platform
