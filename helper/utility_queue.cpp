// Threads, the timer thread and task groups behind the helper's background queue.
#include "helper/utility_queue.h"

#include <cmath>
#include <system_error>

namespace veltrane::helper {

UtilityQueue& UtilityQueue::shared() {
  // Never destroyed: job threads may still schedule work while the process exits.
  static UtilityQueue* queue = new UtilityQueue;
  return *queue;
}

UtilityQueue::UtilityQueue() : timer_([this] { runDelayedTasks(); }) {}

bool UtilityQueue::async(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void UtilityQueue::asyncAfter(double seconds, std::function<void()> task) {
  auto delay = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::isfinite(seconds) && seconds > 0 ? seconds : 0));
  {
    std::lock_guard<std::mutex> hold(mutex_);
    delayed_.emplace(Clock::now() + delay, std::move(task));
  }
  wake_.notify_one();
}

void UtilityQueue::runDelayedTasks() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    if (delayed_.empty()) {
      wake_.wait(hold);
      continue;
    }
    auto next = delayed_.begin();
    if (next->first > Clock::now()) {
      wake_.wait_until(hold, next->first);
      continue;
    }
    std::function<void()> task = std::move(next->second);
    delayed_.erase(next);
    hold.unlock();
    task();
    task = nullptr;  // release what the task held before taking the lock again
    hold.lock();
  }
}

void TaskGroup::enter() {
  std::lock_guard<std::mutex> hold(mutex_);
  ++outstanding_;
}

void TaskGroup::leave() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (--outstanding_ == 0) done_.notify_all();
}

void TaskGroup::wait() {
  std::unique_lock<std::mutex> hold(mutex_);
  done_.wait(hold, [this] { return outstanding_ == 0; });
}

}  // namespace veltrane::helper
