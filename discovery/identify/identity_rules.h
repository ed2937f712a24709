// The ordered, first-match rules that turn evidence into a device identity.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/cli/records.h"
#include "discovery/probe/advertisement.h"

namespace veltrane {

struct ProductKind {
  std::string category;
  std::string label;
  bool operator==(const ProductKind&) const = default;
};

/// Advertisements held elsewhere, in the caller's order.
using AdvertisementRefs = std::vector<std::reference_wrapper<const Advertisement>>;

/// Derives the identity of one device. `models` and `ads` are in the
/// caller's order; within a rule the first match in that order decides.
DeviceIdentity identify(bool own, bool gateway, const std::vector<std::string>& models,
                        const AdvertisementRefs& ads);
DeviceIdentity identify(bool own, bool gateway, const std::vector<std::string>& models,
                        const std::vector<Advertisement>& ads);

/// Recognises an Apple hardware model identifier such as MacBookPro18,3.
std::optional<ProductKind> appleProduct(std::string_view model);

/// Recognises an Apple product from the words of an announced name and host.
std::optional<ProductKind> namedAppleProduct(std::string_view name, std::string_view host);

}  // namespace veltrane
