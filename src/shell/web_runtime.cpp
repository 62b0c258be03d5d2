#include "shell/web_runtime.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace dv::shell {

namespace {

// The dot-separated numbers at the start of `text`, or nothing when there are none.
std::vector<unsigned long> version_numbers(std::string_view text) {
  std::vector<unsigned long> numbers;
  std::size_t pos = 0;
  while (true) {
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(text.data() + pos, text.data() + text.size(), value);
    if (error != std::errc() || end == text.data() + pos) return {};
    numbers.push_back(value);
    pos = static_cast<std::size_t>(end - text.data());
    if (pos >= text.size() || text[pos] != '.') break;
    ++pos;
  }
  if (pos < text.size() && text[pos] != ' ') return {};
  return numbers;
}

}  // namespace

bool runtime_version_at_least(std::string_view version, std::string_view minimum) {
  const auto have = version_numbers(version);
  const auto need = version_numbers(minimum);
  if (have.empty() || need.empty()) return false;
  return !std::lexicographical_compare(have.begin(), have.end(), need.begin(), need.end());
}

std::string web_runtime_text(WebRuntimeProblem problem, std::string_view detail) {
  if (problem == WebRuntimeProblem::kEnvironmentFailed) {
    // Not a missing runtime: installing it again would not help, so the system's reason leads.
    std::string text = "The launcher window could not be started: the Microsoft Edge WebView2 Runtime did not start";
    if (!detail.empty()) {
      text += " (";
      text += detail;
      text += ")";
    }
    text += ". Close other copies of Duskvale Launcher, make sure the disk is not full and that the "
            "launcher may write to its folder in your local application data, then start it again.";
    return text;
  }
  std::string text;
  if (problem == WebRuntimeProblem::kLoaderMissing) {
    text = "The launcher's file WebView2Loader.dll could not be loaded";
  } else if (problem == WebRuntimeProblem::kRuntimeTooOld) {
    text = "The Microsoft Edge WebView2 Runtime on this computer is too old (version " +
           std::string(detail) + "; Duskvale Launcher needs " + std::string(kMinimumRuntimeVersion) +
           " or newer)";
    detail = {};
  } else {
    text = "The Microsoft Edge WebView2 Runtime is not installed on this computer";
  }
  if (!detail.empty()) {
    text += " (";
    text += detail;
    text += ")";
  }
  text += ". Duskvale Launcher shows its window with it. Install the Evergreen WebView2 Runtime from ";
  text += kWebViewRuntimePage;
  if (problem == WebRuntimeProblem::kLoaderMissing) {
    text += ", reinstall Duskvale Launcher";
  }
  text += " and start the launcher again.";
  return text;
}

}  // namespace dv::shell
