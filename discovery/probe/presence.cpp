// The presence board, the nudge plan and the pool of multicast records.
#include "discovery/probe/presence.h"

#include <algorithm>

namespace veltrane {

void PresenceBoard::markPresent(const std::string& address) {
  std::lock_guard lock(mutex_);
  if (present_.insert(address).second) ++version_;
}

bool PresenceBoard::present(std::string_view address) const {
  std::lock_guard lock(mutex_);
  return present_.find(address) != present_.end();
}

void PresenceBoard::learn(const std::string& address) {
  std::lock_guard lock(mutex_);
  if (heard_.size() >= kLearntLimit || !heard_.insert(address).second) return;
  learnt_.push_back(address);
}

std::vector<std::string> PresenceBoard::takeLearnt() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> taken;
  taken.swap(learnt_);
  return taken;
}

bool NudgePlan::add(const std::string& address) {
  if (order_.size() >= limit_ || !known_.insert(address).second) return false;
  order_.push_back(address);
  return true;
}

std::vector<std::string> NudgePlan::next(std::size_t count) {
  const std::size_t end = std::min(order_.size(), sent_ + count);
  std::vector<std::string> due(order_.begin() + static_cast<std::ptrdiff_t>(sent_),
                               order_.begin() + static_cast<std::ptrdiff_t>(end));
  sent_ = end;
  return due;
}

bool MulticastPool::wants(const std::string& sender) const {
  if (auto found = bySender_.find(sender); found != bySender_.end() && found->second >= perSender_) return false;
  return order_.size() < limit_ || present_(sender);
}

bool MulticastPool::evictOneNotPresent() {
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    if (present_(it->address)) continue;
    --bySender_[it->address];
    held_.erase(*it);
    order_.erase(std::next(it).base());
    return true;
  }
  return false;
}

void MulticastPool::add(Advertisement record) {
  if (!wants(record.address) || held_.contains(record)) return;
  if (order_.size() >= limit_ && !evictOneNotPresent()) return;
  ++bySender_[record.address];
  held_.insert(record);
  order_.push_back(std::move(record));
}

}  // namespace veltrane
