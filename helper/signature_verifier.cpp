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

SignatureVerifier::SignatureVerifier(Check check, std::function<void()> wake)
    : check_(std::move(check)), wake_(std::move(wake)), worker_([this] { work(); }) {}

SignatureVerifier::~SignatureVerifier() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  queued_.notify_all();
  worker_.join();
}

void SignatureVerifier::verify(FileDescriptor fd, Clock::time_point deadline, Done done) {
  auto file = identifyFile(fd.get());
  if (!file) {
    done(failed(SignatureError{"The file could not be read."}));
    return;
  }
  std::optional<Verdict> known;
  bool queued = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (auto cached = cache_.find(*file); cached != cache_.end()) {
      known = cached->second;
    } else if (inFlight_.insert(*file).second) {
      queue_.push_back({*file, std::move(fd)});
      queued = true;
    }
  }
  if (known) {
    done(*known);
    return;
  }
  if (queued) queued_.notify_one();
  waiters_.push_back({*file, deadline, std::move(done)});
}

std::optional<SignatureVerifier::Clock::time_point> SignatureVerifier::deliver(Clock::time_point now) {
  std::vector<std::pair<FileIdentity, Verdict>> finished;
  {
    std::lock_guard<std::mutex> hold(lock_);
    finished.swap(finished_);
  }
  std::vector<std::pair<Done, Verdict>> ready;
  std::optional<Clock::time_point> next;
  for (auto waiter = waiters_.begin(); waiter != waiters_.end();) {
    auto verdict = std::find_if(finished.begin(), finished.end(),
                                [&](const auto& entry) { return entry.first == waiter->file; });
    if (verdict != finished.end()) {
      ready.emplace_back(std::move(waiter->done), verdict->second);
    } else if (waiter->deadline <= now) {
      ready.emplace_back(std::move(waiter->done), failed(checkTimedOut));
    } else {
      next = next ? std::min(*next, waiter->deadline) : waiter->deadline;
      ++waiter;
      continue;
    }
    waiter = waiters_.erase(waiter);
  }
  // Callbacks may ask for more verdicts; the list is settled before they run.
  for (auto& [done, verdict] : ready) done(verdict);
  return next;
}

void SignatureVerifier::work() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    queued_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Pending pending = std::move(queue_.front());
    queue_.pop_front();
    hold.unlock();
    Verdict verdict = check_(pending.fd.get());
    // A file that changed while it was read is judged again next time.
    auto after = identifyFile(pending.fd.get());
    hold.lock();
    if (after && *after == pending.file) remember(pending.file, verdict);
    inFlight_.erase(pending.file);
    finished_.emplace_back(pending.file, verdict);
    hold.unlock();
    wake_();
    hold.lock();
  }
}

void SignatureVerifier::remember(const FileIdentity& file, const Verdict& verdict) {
  if (cache_.size() >= cacheCapacity) cache_.clear();
  cache_.insert_or_assign(file, verdict);
}

}  // namespace veltrane::helper
