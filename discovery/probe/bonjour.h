// DNS-SD browsing of the supported service types on one interface.
#pragma once

#include <memory>

#include "discovery/net/interfaces.h"
#include "discovery/probe/advertisement.h"

namespace veltrane {

/// The browser of one probe round. `start` and `finish` run synchronously on
/// the browser's own serial context; every answer is handled there too.
class BonjourDiscovery {
 public:
  explicit BonjourDiscovery(const LocalInterface& link);
  ~BonjourDiscovery();
  BonjourDiscovery(const BonjourDiscovery&) = delete;
  BonjourDiscovery& operator=(const BonjourDiscovery&) = delete;

  /// Begins browsing every supported service type.
  void start();

  struct Found {
    AdvertisementSet advertisements;
    bool denied = false;
  };
  /// Stops all DNS-SD activity at once and yields what was found.
  Found finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace veltrane
