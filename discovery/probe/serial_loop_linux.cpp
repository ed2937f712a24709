// One thread, one poll loop, woken through an eventfd when a task arrives.
#include "discovery/probe/serial_loop_linux.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace veltrane {

SerialLoop::SerialLoop(std::function<Wait()> prepare, std::function<void(std::span<const pollfd>)> ready)
    : prepare_(std::move(prepare)),
      ready_(std::move(ready)),
      wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      thread_([this] { loop(); }) {}

void SerialLoop::runSynchronously(const std::function<void()>& task) {
  if (std::this_thread::get_id() == thread_.get_id()) {
    task();
    return;
  }
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(Task{&task, &done});
  }
  wake();
  finished.get();
}

void SerialLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
}

void SerialLoop::wake() {
  const uint64_t one = 1;
  if (wake_.valid()) (void)!write(wake_.get(), &one, sizeof one);
}

// Runs the waiting tasks; false once the loop is to end.
bool SerialLoop::runTasks() {
  std::deque<Task> tasks;
  bool stopping = false;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
    stopping = stopping_;
  }
  for (Task& task : tasks) {
    try {
      (*task.work)();
      task.done->set_value();
    } catch (...) {
      task.done->set_exception(std::current_exception());
    }
  }
  return !stopping;
}

void SerialLoop::loop() {
  while (runTasks()) {
    Wait wait = prepare_();
    // Without an eventfd new tasks are noticed by polling often instead.
    if (!wake_.valid()) wait.timeoutMs = std::min(wait.timeoutMs, 10);
    std::vector<pollfd> fds;
    fds.reserve(wait.fds.size() + 1);
    if (wake_.valid()) fds.push_back(pollfd{wake_.get(), POLLIN, 0});
    fds.insert(fds.end(), wait.fds.begin(), wait.fds.end());
    if (poll(fds.data(), fds.size(), std::max(wait.timeoutMs, 0)) <= 0) continue;
    std::span<const pollfd> polled(fds);
    if (wake_.valid()) {
      if ((fds[0].revents & POLLIN) != 0) {
        uint64_t value = 0;
        (void)!read(wake_.get(), &value, sizeof value);
      }
      polled = polled.subspan(1);
    }
    ready_(polled);
  }
}

}  // namespace veltrane
