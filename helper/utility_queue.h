// The helper's background queue: tasks on threads of their own, delayed tasks, task groups.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace veltrane::helper {

/// Runs background work of the helper. Each task given to `async` gets a thread
/// of its own, because the tasks block (in `read`, in `wait`); delayed tasks are
/// short and run one after another on a single timer thread. Safe for concurrent
/// use; the shared queue lives for the whole process.
class UtilityQueue {
 public:
  static UtilityQueue& shared();

  /// False when no thread could be started; the task is then not run.
  bool async(std::function<void()> task);

  /// Runs `task` on the timer thread once `seconds` have passed.
  void asyncAfter(double seconds, std::function<void()> task);

  UtilityQueue(const UtilityQueue&) = delete;
  UtilityQueue& operator=(const UtilityQueue&) = delete;

 private:
  using Clock = std::chrono::steady_clock;

  UtilityQueue();
  void runDelayedTasks();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<Clock::time_point, std::function<void()>> delayed_;
  std::thread timer_;
};

/// Counts tasks that have not yet left; `wait` blocks until all have.
class TaskGroup {
 public:
  void enter();
  void leave();
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int outstanding_ = 0;
};

}  // namespace veltrane::helper
