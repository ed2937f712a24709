// Our querier's core without sockets, for tests and fuzzing: the caller hands
// it datagrams and moves its clock.
#pragma once

#include <memory>
#include <utility>

#include "discovery/probe/mdns_engine.h"
#include "discovery/probe/mdns_querier.h"

namespace veltrane {

class EngineQuerier final : public MdnsQuerier {
 public:
  explicit EngineQuerier(const LocalInterface& link, mdns::Limits limits = {})
      : engine(link, false, [this] { return now; }, [] { return 0.5; }, limits) {}

  void runSynchronously(const std::function<void()>& task) override {
    task();
    engine.deliverPending();
  }
  Expected<QueryRef, DnsSdStatus> browse(uint32_t interfaceIndex, std::string_view type,
                                         std::string_view domain, BrowseHandler handler) override {
    return ref(engine.browse(interfaceIndex, type, domain, std::move(handler)));
  }
  Expected<QueryRef, DnsSdStatus> resolve(uint32_t interfaceIndex, std::string_view name,
                                          std::string_view type, std::string_view domain,
                                          ResolveHandler handler) override {
    return ref(engine.resolve(interfaceIndex, name, type, domain, std::move(handler)));
  }
  Expected<QueryRef, DnsSdStatus> addressInfo(uint32_t interfaceIndex, std::string_view hostName,
                                              AddressHandler handler) override {
    return ref(engine.addressInfo(interfaceIndex, hostName, std::move(handler)));
  }

  /// Monotonic seconds as the engine reads them.
  double now = 100.0;
  mdns::Engine engine;

 protected:
  void cancel(uint64_t id) override { engine.cancel(id); }

 private:
  Expected<QueryRef, DnsSdStatus> ref(Expected<uint64_t, DnsSdStatus> started) {
    if (!started) return unexpected(started.error());
    return QueryRef(this, *started);
  }
};

}  // namespace veltrane
