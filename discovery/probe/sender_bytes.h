// What one sender's datagrams may cost a round: a share of bytes read, past
// which the rest is refused unread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace veltrane {

/// Senders whose bytes a round counts, on each socket.
inline constexpr std::size_t kCountedSenders = 1024;

/// Bytes read from each sender in one round, against a share. A sender past
/// its share is not read any more: however fast it sends, it costs the round
/// a bounded amount of parsing, and it takes nothing from any other sender.
/// At most `counted` senders are counted; one beyond them is read with no
/// count, so that forged addresses by the thousand cannot lock a real device
/// out (they cost what they cost without a share). A sender that forges
/// another's address spends that one's share, as it could send in its name.
class SenderBytes {
 public:
  SenderBytes(std::size_t share, std::size_t counted) : share_(share), counted_(counted) {}

  /// Whether a datagram of `size` bytes from `sender` is to be read; it is
  /// counted if so. The datagram that reaches the share is still read.
  bool read(std::string_view sender, std::size_t size);
  /// The senders that have used their share, in the order they did.
  const std::vector<std::string>& spent() const { return spent_; }

 private:
  std::size_t share_;
  std::size_t counted_;
  std::unordered_map<std::string, std::size_t> bytes_;
  std::vector<std::string> spent_;
};

}  // namespace veltrane
