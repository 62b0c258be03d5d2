#pragma once
// Work handed to the GTK main loop from any thread, run there in the order it was handed over.
// GTK and WebKit may only be touched on that loop; command answers, events and window requests
// from the dispatcher and worker threads all pass through here.

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/result.h"

namespace dv::gtk {

// The thread that initialised GTK; set by the first queue made (on that thread).
[[nodiscard]] bool on_gtk_thread();

class MainThreadQueue : public std::enable_shared_from_this<MainThreadQueue> {
 public:
  // Must be made on the GTK thread.
  [[nodiscard]] static std::shared_ptr<MainThreadQueue> create();

  MainThreadQueue(const MainThreadQueue&) = delete;
  MainThreadQueue& operator=(const MainThreadQueue&) = delete;

  // Queues `job` for the loop. False (and `job` destroyed here) once stopped.
  bool post(std::function<void()> job);

  // Runs `work` on the loop and waits for its result; runs it at once when already there. Fails
  // when the loop has stopped before running it.
  template <typename T>
  Result<T> call(std::function<Result<T>()> work) {
    if (on_gtk_thread()) return work();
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

  // Refuses further work and drops what is still queued (on the GTK thread).
  void stop();
  [[nodiscard]] bool stopped();

  static constexpr std::string_view kStoppedText = "The launcher window has closed.";

 private:
  MainThreadQueue() = default;
  static int drain(void* self);
  void run_queued();

  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool scheduled_ = false;
  bool stopped_ = false;
};

}  // namespace dv::gtk
