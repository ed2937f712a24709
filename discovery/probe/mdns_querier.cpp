// Handles of outstanding DNS-SD queries, and the choice of DNS-SD client.
#include "discovery/probe/mdns_querier.h"

#include <utility>

namespace veltrane {

QueryRef::QueryRef(QueryRef&& other) noexcept
    : querier_(std::exchange(other.querier_, nullptr)), id_(other.id_) {}

QueryRef& QueryRef::operator=(QueryRef&& other) noexcept {
  if (this != &other) {
    release();
    querier_ = std::exchange(other.querier_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

QueryRef::~QueryRef() { release(); }

void QueryRef::release() {
  if (querier_ != nullptr) std::exchange(querier_, nullptr)->cancel(id_);
}

std::unique_ptr<MdnsQuerier> makeDnsSdClient(const LocalInterface& link) {
  if (auto responder = makeResponderQuerier(link, kDnsSdChoiceBudget)) return responder;
  return makeMdnsQuerier(link);
}

}  // namespace veltrane
