#include "shell/gtk/main_thread.h"

#include <glib.h>

#include <atomic>
#include <utility>

namespace dv::gtk {
namespace {

std::atomic<bool> g_gtk_thread_known{false};
std::thread::id g_gtk_thread;

// Keeps the queue alive while a scheduled drain is pending in the loop.
struct DrainTicket {
  std::shared_ptr<MainThreadQueue> queue;
};

void drop_ticket(void* ticket) { delete static_cast<DrainTicket*>(ticket); }

}  // namespace

bool on_gtk_thread() {
  return g_gtk_thread_known.load(std::memory_order_acquire) &&
         std::this_thread::get_id() == g_gtk_thread;
}

std::shared_ptr<MainThreadQueue> MainThreadQueue::create() {
  if (!g_gtk_thread_known.load(std::memory_order_acquire)) {
    g_gtk_thread = std::this_thread::get_id();
    g_gtk_thread_known.store(true, std::memory_order_release);
  }
  return std::shared_ptr<MainThreadQueue>(new MainThreadQueue());
}

bool MainThreadQueue::post(std::function<void()> job) {
  bool schedule = false;
  bool accepted = false;
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      jobs_.push_back(std::move(job));
      accepted = true;
      schedule = !std::exchange(scheduled_, true);
    }
  }
  // Refused: the job (and whatever it owns) ends with this call, outside the lock.
  if (!accepted) return false;
  if (schedule) {
    // One pending drain at a time runs everything queued, so jobs keep their order.
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainThreadQueue::drain,
                    new DrainTicket{shared_from_this()}, &drop_ticket);
  }
  return true;
}

int MainThreadQueue::drain(void* ticket) {
  static_cast<DrainTicket*>(ticket)->queue->run_queued();
  return G_SOURCE_REMOVE;
}

void MainThreadQueue::run_queued() {
  std::deque<std::function<void()>> batch;
  bool run = false;
  {
    std::lock_guard lock(mutex_);
    scheduled_ = false;
    batch.swap(jobs_);
    run = !stopped_;
  }
  if (!run) return;  // dropped unrun, outside the lock
  for (auto& job : batch) job();
}

void MainThreadQueue::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(jobs_);
  }
  // Destroyed here, outside the lock: dropping a job may post (and be refused) in turn.
}

bool MainThreadQueue::stopped() {
  std::lock_guard lock(mutex_);
  return stopped_;
}

}  // namespace dv::gtk
