// The serial context of a DNS-SD client on Linux: one thread running a poll
// loop, on which every query and every answer is handled.
#pragma once

#include <poll.h>

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "discovery/net/file_descriptor.h"

namespace veltrane {

/// Runs `prepare` before every poll, which does the owner's due work and says
/// what to wait for, and hands the polled descriptors to `ready`. Tasks given
/// to runSynchronously run between polls. REQUIRES: the owner calls stop()
/// before any member the two functions use goes.
class SerialLoop {
 public:
  struct Wait {
    std::vector<pollfd> fds;
    int timeoutMs = 1000;
  };

  SerialLoop(std::function<Wait()> prepare, std::function<void(std::span<const pollfd>)> ready);
  ~SerialLoop() { stop(); }
  SerialLoop(const SerialLoop&) = delete;
  SerialLoop& operator=(const SerialLoop&) = delete;

  /// Runs the task on the loop and returns when it has finished; inline when
  /// called on the loop. Safe to call from any thread.
  void runSynchronously(const std::function<void()>& task);
  /// Ends the loop after the tasks already handed over; waits for it.
  void stop();

 private:
  struct Task {
    const std::function<void()>* work;
    std::promise<void>* done;
  };

  void wake();
  bool runTasks();
  void loop();

  std::function<Wait()> prepare_;
  std::function<void(std::span<const pollfd>)> ready_;
  FileDescriptor wake_;
  std::mutex mutex_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace veltrane
