// Test support: counts the signature verifier's wake-ups, so that a test or a
// benchmark can wait for its worker without polling.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace veltrane::helper {

class Wakes {
 public:
  void wake() {
    std::lock_guard<std::mutex> hold(lock_);
    ++count_;
    changed_.notify_all();
  }
  /// Whether `count` wake-ups came within `limit`.
  bool waitFor(int count, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, limit, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard<std::mutex> hold(lock_);
    return count_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int count_ = 0;
};

}  // namespace veltrane::helper
