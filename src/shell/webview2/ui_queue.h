#pragma once
// Work handed to the window thread from any thread, run there in the order it was handed over.
// WebView2 and the windows may only be touched on the thread that made them; command answers,
// events and window requests from the dispatcher and worker threads all pass through here: each
// job goes into a queue and a message posted to a hidden window of that thread wakes it.

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "lib/result.h"
#include "shell/webview2/webview2_sdk.h"

namespace dv::webview2 {

class UiQueue {
 public:
  // On the window thread.
  [[nodiscard]] static Result<std::shared_ptr<UiQueue>> create();
  ~UiQueue();
  UiQueue(const UiQueue&) = delete;
  UiQueue& operator=(const UiQueue&) = delete;

  [[nodiscard]] bool on_ui_thread() const { return std::this_thread::get_id() == thread_; }

  // Queues `job` for the window thread. False (and `job` destroyed here) once stopped.
  bool post(std::function<void()> job);

  // Runs `work` on the window thread and waits for its result; at once when already there.
  template <typename T>
  Result<T> call(std::function<Result<T>()> work) {
    if (on_ui_thread()) return work();
    auto done = std::make_shared<std::promise<Result<T>>>();
    std::future<Result<T>> answer = done->get_future();
    // Only the job holds the promise: a job dropped unrun breaks it and the wait ends.
    const bool queued = post([done = std::move(done), work = std::move(work)]() mutable {
      done->set_value(work());
    });
    if (!queued) return fail(std::string(kStoppedText));
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return fail(std::string(kStoppedText));
    }
  }

  // Refuses further work and drops what is still queued (window thread).
  void stop();

  static constexpr std::string_view kStoppedText = "The launcher window has closed.";

 private:
  UiQueue() = default;
  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void run_queued();

  std::thread::id thread_;
  HWND window_ = nullptr;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool signalled_ = false;
  bool stopped_ = false;
};

}  // namespace dv::webview2
