// The verifier's worker, its queue of files to check and its verdict cache.
#include "helper/signature_verifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>

namespace veltrane::helper {

std::optional<FileIdentity> identifyFile(int fd) {
  struct statx status {};
  unsigned int wanted = STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME;
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, wanted, &status) != 0) return std::nullopt;
  FileIdentity file;
  file.device = makedev(status.stx_dev_major, status.stx_dev_minor);
  file.inode = status.stx_ino;
  file.size = static_cast<std::int64_t>(status.stx_size);
  file.modified[0] = status.stx_mtime.tv_sec;
  file.modified[1] = status.stx_mtime.tv_nsec;
  file.changed[0] = status.stx_ctime.tv_sec;
  file.changed[1] = status.stx_ctime.tv_nsec;
  if ((status.stx_mask & STATX_BTIME) != 0) {
    file.born[0] = status.stx_btime.tv_sec;
    file.born[1] = status.stx_btime.tv_nsec;
  }
  return file;
}

SignatureVerifier::SignatureVerifier(Check check, std::function<void()> wake, std::size_t cacheCapacity)
    : check_(std::move(check)), wake_(std::move(wake)), capacity_(std::max<std::size_t>(cacheCapacity, 1)),
      worker_([this] { work(); }) {}

SignatureVerifier::SignatureVerifier(WholeCheck check, std::function<void()> wake, std::size_t cacheCapacity)
    : SignatureVerifier(
          [check = std::move(check)](int fd) -> Slices {
            return [check, fd]() -> std::optional<Verdict> { return check(fd); };
          },
          std::move(wake), cacheCapacity) {}

SignatureVerifier::~SignatureVerifier() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  queued_.notify_all();
  worker_.join();
}

void SignatureVerifier::verify(FileDescriptor fd, const FileIdentity& file, uid_t user, Clock::time_point deadline,
                               Done done) {
  std::optional<Verdict> known;
  bool queued = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (auto cached = cache_.find(file); cached != cache_.end()) {
      recent_.splice(recent_.begin(), recent_, cached->second);
      known = cached->second->second;
    } else {
      // In this user's own turn, even when another user has asked for the same
      // file: whichever turn comes first checks it.
      auto& queue = queues_[user];
      bool asked = (slicing_ && *slicing_ == std::make_pair(user, file)) ||
                   std::any_of(queue.begin(), queue.end(), [&](const Pending& pending) { return pending.file == file; });
      if (!asked) {
        if (queue.empty()) turns_.push_back(user);
        queue.push_back({file, std::move(fd), {}});
        queued = true;
      } else if (queue.empty()) {
        queues_.erase(user);
      }
    }
  }
  if (known) {
    done(*known);
    return;
  }
  if (queued) queued_.notify_one();
  waiters_.push_back({file, user, deadline, std::move(done)});
}

std::optional<SignatureVerifier::Clock::time_point> SignatureVerifier::deliver(Clock::time_point now) {
  std::vector<std::pair<FileIdentity, Verdict>> finished;
  {
    std::lock_guard<std::mutex> hold(lock_);
    finished.swap(finished_);
  }
  std::vector<std::pair<Done, Verdict>> ready;
  std::vector<FileIdentity> gaveUp;
  std::optional<Clock::time_point> next;
  for (auto waiter = waiters_.begin(); waiter != waiters_.end();) {
    auto verdict = std::find_if(finished.begin(), finished.end(),
                                [&](const auto& entry) { return entry.first == waiter->file; });
    if (verdict != finished.end()) {
      ready.emplace_back(std::move(waiter->done), verdict->second);
    } else if (waiter->deadline <= now) {
      ready.emplace_back(std::move(waiter->done), failed(checkTimedOut));
      gaveUp.push_back(waiter->file);
    } else {
      next = next ? std::min(*next, waiter->deadline) : waiter->deadline;
      ++waiter;
      continue;
    }
    waiter = waiters_.erase(waiter);
  }
  if (!gaveUp.empty()) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& file : gaveUp) {
      bool waited = std::any_of(waiters_.begin(), waiters_.end(), [&](const Waiter& waiter) { return waiter.file == file; });
      if (!waited) forget(file);
    }
  }
  // Callbacks may ask for more verdicts; the list is settled before they run.
  for (auto& [done, verdict] : ready) done(verdict);
  return next;
}

void SignatureVerifier::forget(const FileIdentity& file) {
  for (auto queue = queues_.begin(); queue != queues_.end();) {
    std::erase_if(queue->second, [&](const Pending& pending) { return pending.file == file; });
    if (!queue->second.empty()) {
      ++queue;
      continue;
    }
    std::erase(turns_, queue->first);
    queue = queues_.erase(queue);
  }
  if (slicing_ && slicing_->second == file) {
    abandoned_ = true;  // the worker ends it after this slice
  } else {
    begun_.erase(file);
  }
}

std::optional<std::pair<uid_t, SignatureVerifier::Pending>> SignatureVerifier::nextSlice() {
  while (!turns_.empty()) {
    // A user whose file had the last slice waits behind anyone else who waits,
    // also when they asked for their next file before the other one asked.
    if (turns_.size() > 1 && lastServed_ == turns_.front()) {
      turns_.push_back(turns_.front());
      turns_.pop_front();
    }
    uid_t user = turns_.front();
    turns_.pop_front();
    lastServed_ = user;
    auto queue = queues_.find(user);
    Pending pending = std::move(queue->second.front());
    queue->second.pop_front();
    if (queue->second.empty()) {
      queues_.erase(queue);
    } else {
      turns_.push_back(user);
    }
    if (!pending.slices) {
      // Another user's turn has checked it already, or is checking it.
      if (cache_.count(pending.file) != 0 || begun_.count(pending.file) != 0) continue;
      begun_.insert(pending.file);
    }
    return std::make_pair(user, std::move(pending));
  }
  return std::nullopt;
}

void SignatureVerifier::work() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    queued_.wait(hold, [this] { return stopping_ || !turns_.empty(); });
    if (stopping_) return;
    auto next = nextSlice();
    if (!next) continue;
    auto& [user, pending] = *next;
    slicing_ = std::make_pair(user, pending.file);
    abandoned_ = false;
    hold.unlock();
    if (!pending.slices) pending.slices = check_(pending.fd.get());
    std::optional<Verdict> verdict = pending.slices();
    // A file that changed while it was read is judged again next time.
    std::optional<FileIdentity> after;
    if (verdict) after = identifyFile(pending.fd.get());
    hold.lock();
    slicing_.reset();
    if (verdict) {
      begun_.erase(pending.file);
      if (after && *after == pending.file) remember(pending.file, *verdict);
      finished_.emplace_back(pending.file, *verdict);
      hold.unlock();
      wake_();
      hold.lock();
    } else if (abandoned_) {
      begun_.erase(pending.file);
    } else {
      // Its next slice at the front of its user's queue; the user's turn at the back.
      auto& queue = queues_[user];
      if (queue.empty()) turns_.push_back(user);
      queue.push_front(std::move(pending));
    }
  }
}

void SignatureVerifier::remember(const FileIdentity& file, const Verdict& verdict) {
  if (auto cached = cache_.find(file); cached != cache_.end()) {
    cached->second->second = verdict;
    recent_.splice(recent_.begin(), recent_, cached->second);
    return;
  }
  if (cache_.size() >= capacity_) {
    cache_.erase(recent_.back().first);
    recent_.pop_back();
  }
  recent_.emplace_front(file, verdict);
  cache_.emplace(file, recent_.begin());
}

}  // namespace veltrane::helper
