// DNS-SD browsing of the supported service types on one interface.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/net/interfaces.h"
#include "discovery/probe/advertisement.h"

namespace veltrane {

class MdnsQuerier;
class PresenceBoard;
struct BonjourResolution;

/// One row of the table of service types the browser looks for.
struct BonjourService {
  /// Without the trailing dot, e.g. "_ipp._tcp".
  std::string type;
  /// Becomes the advertisement's `service`.
  std::string title;
  /// Becomes the advertisement's `kind`; empty when the type implies none.
  std::string kind;

  /// The 21 rows, in the order browsing starts.
  static const std::vector<BonjourService>& supported();

  bool operator==(const BonjourService&) const = default;
};

/// The TXT keys that may carry the model for a service type, in order.
const std::vector<std::string>& modelKeys(std::string_view type);

/// The browser of one probe round. `start` and `finish` run synchronously on
/// the browser's own serial context; every answer is handled there too.
class BonjourDiscovery {
 public:
  using Client = std::function<std::unique_ptr<MdnsQuerier>()>;

  /// Browses through the machine's responder when one serves the link, else
  /// through our own querier (makeDnsSdClient); our own querier takes over
  /// from a responder that falls behind.
  explicit BonjourDiscovery(const LocalInterface& link);
  /// Browses through `querier`; `fallback`, when given, makes the client
  /// that takes over should `querier` fall behind.
  BonjourDiscovery(const LocalInterface& link, std::unique_ptr<MdnsQuerier> querier, Client fallback = {});
  ~BonjourDiscovery();
  BonjourDiscovery(const BonjourDiscovery&) = delete;
  BonjourDiscovery& operator=(const BonjourDiscovery&) = delete;

  /// Lets the round's view of who is present decide, when the instances
  /// looked up are at their limit, whose instances are looked up; the
  /// addresses the browser hears of go to the board. Before `start`.
  void watchPresence(std::shared_ptr<PresenceBoard> board);

  /// Begins browsing every supported service type.
  void start();

  /// Tells the browser that the board marked more addresses present: the
  /// instances of those responders that wait for room are let in.
  void presenceChanged();

  /// When the client has fallen behind (a responder that a flood keeps from
  /// answering), browses on through the fallback for the rest of the round:
  /// what was found stays, and the instances not yet found at an address are
  /// looked up again. Once a round at most; the round calls it between passes.
  void fallBackIfBehind();

  struct Found {
    AdvertisementSet advertisements;
    bool denied = false;
  };
  /// Stops all DNS-SD activity at once and yields what was found.
  Found finish();

 private:
  friend struct BonjourResolution;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace veltrane
