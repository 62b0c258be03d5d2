/*
 * Carries jobs to the window thread through a message-only window. post adds a job under the lock
 * and wakes the window with one message; the thread's message loop then reaches window_procedure,
 * which calls run_queued. create must run on the thread that is to run the jobs, since a window's
 * messages go to the thread that made it. After stop, post refuses new jobs.
 */
#include "shell/webview2/ui_queue.h"

#include <utility>

#include "platform/errors.h"

namespace dv::webview2 {
namespace {

constexpr wchar_t kQueueClass[] = L"DuskvaleUiQueue";
constexpr UINT kRunQueued = WM_APP + 1;

}  // namespace

Result<std::shared_ptr<UiQueue>> UiQueue::create() {
  // The class is registered once per process; a failure is remembered and fails later calls too.
  static const ATOM registered = [] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &UiQueue::window_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = kQueueClass;
    return RegisterClassExW(&window_class);
  }();
  if (registered == 0) {
    return fail("The window thread's queue could not be set up: " +
                platform::last_system_error().message());
  }
  std::shared_ptr<UiQueue> queue(new UiQueue());
  queue->thread_ = std::this_thread::get_id();
  // A message-only window: never shown, not enumerated, only there to be woken.
  queue->window_ = CreateWindowExW(0, kQueueClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   GetModuleHandleW(nullptr), nullptr);
  if (queue->window_ == nullptr) {
    return fail("The window thread's queue could not be set up: " +
                platform::last_system_error().message());
  }
  SetWindowLongPtrW(queue->window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(queue.get()));
  return queue;
}

UiQueue::~UiQueue() {
  if (window_ != nullptr) {
    // Cleared first, so messages sent during destruction find no queue. DestroyWindow works only
    // on the thread that made the window.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
}

bool UiQueue::post(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopped_) {
    lock.unlock();
    job = nullptr;  // destroyed outside the lock: it may post again
    return false;
  }
  jobs_.push_back(std::move(job));
  // One message serves a whole batch: three posts before the loop runs send one. If sending fails
  // the flag stays false and the next post tries again.
  if (!signalled_) {
    signalled_ = PostMessageW(window_, kRunQueued, 0, 0) != FALSE;
  }
  return true;
}

void UiQueue::run_queued() {
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(mutex_);
    // Jobs run outside the lock, so they may post. What they add lands in the emptied queue and,
    // with the flag reset, sends a new message.
    jobs.swap(jobs_);
    signalled_ = false;
  }
  for (auto& job : jobs) {
    if (job) job();
  }
}

void UiQueue::stop() {
  // Declared outside the locked block, so the dropped jobs are destroyed after the lock is
  // released. A batch already taken by run_queued still runs to its end.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(jobs_);
  }
}

LRESULT CALLBACK UiQueue::window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunQueued) {
    if (auto* queue = reinterpret_cast<UiQueue*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
      queue->run_queued();
    }
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace dv::webview2
