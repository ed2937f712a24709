// The share of bytes read from each sender in a round.
#include "discovery/probe/sender_bytes.h"

namespace veltrane {

bool SenderBytes::read(std::string_view sender, std::size_t size) {
  const std::string key(sender);
  auto counted = bytes_.find(key);
  if (counted == bytes_.end()) {
    if (bytes_.size() >= counted_) return true;
    counted = bytes_.emplace(key, 0).first;
  }
  if (counted->second >= share_) return false;
  counted->second += size;
  if (counted->second >= share_) spent_.push_back(key);
  return true;
}

}  // namespace veltrane
