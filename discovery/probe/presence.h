// Who is present on the link during a probe round, and what that decides:
// which addresses the round nudges, and whose announcements it keeps when it
// cannot keep everyone's. A source address can be forged; a device that is
// really there answers for its address.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/probe/advertisement.h"

namespace veltrane {

/// Addresses nudged in one round at most.
inline constexpr std::size_t kNudgeLimit = 192;

/// What the round knows of who is present, and what the DNS-SD browser has
/// learnt of addresses on the link. The round marks addresses present (their
/// device confirmed them to the kernel, or answered the round); the browser
/// asks, and hands over the addresses it hears of, which the round nudges.
/// Safe for concurrent use: the round and the browser's serial context share it.
class PresenceBoard {
 public:
  /// At most this many learnt addresses are kept for the round to take.
  static constexpr std::size_t kLearntLimit = 4096;

  void markPresent(const std::string& address);
  bool present(std::string_view address) const;
  /// Grows with every address marked present for the first time.
  uint64_t version() const { return version_.load(); }

  /// An address on the link the browser heard of: a responder, or an address
  /// a host announced. Each address is handed over once.
  void learn(const std::string& address);
  /// The addresses learnt since the last call, in the order learnt.
  std::vector<std::string> takeLearnt();

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> present_;
  std::set<std::string, std::less<>> heard_;
  std::vector<std::string> learnt_;
  std::atomic<uint64_t> version_{0};
};

/// The addresses one round nudges: each once, in the order they came, at
/// most `limit` of them, a few each pass so that they go out paced like the sweep.
class NudgePlan {
 public:
  explicit NudgePlan(std::size_t limit = kNudgeLimit) : limit_(limit) {}
  /// False when the address came before or the plan is full.
  bool add(const std::string& address);
  /// Up to `count` addresses not sent yet, in order.
  std::vector<std::string> next(std::size_t count);
  std::size_t planned() const { return order_.size(); }

 private:
  std::size_t limit_;
  std::set<std::string, std::less<>> known_;
  std::vector<std::string> order_;
  std::size_t sent_ = 0;
};

/// The round's SSDP and WS-Discovery records while its window lasts: each
/// sender's records up to its share, in the order they came. When `limit`
/// are held, a record of a sender present now takes the place of the latest
/// record of one that is not, and one of a sender not present now is
/// dropped. `kept` then fills the round's ceiling with the records of the
/// senders present at the end of the round, in the order they came; a sender
/// that is not present then gives nothing, so it never makes a device of its
/// own nor takes a present device's place.
class MulticastPool {
 public:
  template <class Present>
  MulticastPool(std::size_t perSender, std::size_t limit, Present present)
      : perSender_(perSender), limit_(limit), present_(std::move(present)) {}

  /// Whether a record of `sender` could be taken now: its datagram is worth reading.
  bool wants(const std::string& sender) const;
  /// Takes the record when it is new and `wants` its sender.
  void add(Advertisement record);
  /// The first `ceiling` records of senders that `presentAtEnd` says are present.
  template <class Present>
  AdvertisementSet kept(std::size_t ceiling, const Present& presentAtEnd) const {
    AdvertisementSet kept;
    for (const Advertisement& record : order_) {
      if (kept.size() >= ceiling) break;
      if (presentAtEnd(record.address)) kept.insert(record);
    }
    return kept;
  }
  std::size_t size() const { return order_.size(); }

 private:
  bool evictOneNotPresent();

  std::size_t perSender_;
  std::size_t limit_;
  std::function<bool(std::string_view)> present_;
  std::vector<Advertisement> order_;
  AdvertisementSet held_;
  std::map<std::string, std::size_t, std::less<>> bySender_;
};

}  // namespace veltrane
