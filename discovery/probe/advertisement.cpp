// Hashing of advertisements over all nine fields in order.
#include "discovery/probe/advertisement.h"

#include <functional>

namespace veltrane {

std::size_t AdvertisementHash::operator()(const Advertisement& ad) const {
  std::size_t seed = 0;
  for (const std::string* field : {&ad.address, &ad.name, &ad.host, &ad.model, &ad.kind,
                                   &ad.service, &ad.source, &ad.software, &ad.platform}) {
    seed ^= std::hash<std::string>{}(*field) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
  }
  return seed;
}

}  // namespace veltrane
