// Identity rules: Verified, Advertised, Likely; the first rule that applies wins.
#include "discovery/identify/identity_rules.h"

#include <algorithm>
#include <set>

#include "discovery/net/text.h"

namespace veltrane {
namespace {

struct AppleModel {
  std::string_view prefix;
  std::string_view category;
  std::string_view label;
};

// Longer prefixes come before the shorter ones they begin with.
constexpr AppleModel kAppleModels[] = {
    {"macbookair", "Computer", "MacBook Air"},
    {"macbookpro", "Computer", "MacBook Pro"},
    {"macbook", "Computer", "MacBook"},
    {"macmini", "Computer", "Mac mini"},
    {"macstudio", "Computer", "Mac Studio"},
    {"macpro", "Computer", "Mac Pro"},
    {"imacpro", "Computer", "iMac Pro"},
    {"imac", "Computer", "iMac"},
    {"mac", "Computer", "Mac"},
    {"ipad", "Tablet", "iPad"},
    {"iphone", "Phone", "iPhone"},
    {"ipod", "Media device", "iPod"},
    {"appletv", "Media device", "Apple TV"},
    {"audioaccessory", "Speaker", "HomePod"},
    {"homepod", "Speaker", "HomePod"},
};

bool isDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "18,3": exactly two non-empty pieces of ASCII digits.
bool isModelNumber(std::string_view rest) {
  const auto pieces = splitKeepingEmpty(rest, ',');
  return pieces.size() == 2 && isDigits(pieces[0]) && isDigits(pieces[1]);
}

DeviceIdentity likely(const std::string& category, const std::string& label, std::string evidence) {
  return {category, label, "Likely", {std::move(evidence)}};
}

const Advertisement* firstOfKind(const AdvertisementRefs& ads, std::string_view kind) {
  for (const Advertisement& ad : ads) {
    if (ad.kind == kind) return &ad;
  }
  return nullptr;
}

// Rules 6 and 8: every advertisement is searched for one kind before the next.
std::optional<DeviceIdentity> announcedKind(const AdvertisementRefs& ads,
                                            std::initializer_list<std::string_view> kinds) {
  for (std::string_view kind : kinds) {
    if (const Advertisement* ad = firstOfKind(ads, kind)) {
      return likely(ad->kind, ad->kind, "Announced " + ad->service + ".");
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProductKind> appleProduct(std::string_view model) {
  const std::string lower = lowercased(model);
  for (const AppleModel& row : kAppleModels) {
    if (!startsWith(lower, row.prefix)) continue;
    if (isModelNumber(std::string_view(lower).substr(row.prefix.size()))) {
      return ProductKind{std::string(row.category), std::string(row.label)};
    }
  }
  return std::nullopt;
}

std::optional<ProductKind> namedAppleProduct(std::string_view name, std::string_view host) {
  const std::string joined = lowercased(std::string(name) + " " + std::string(host));
  const auto list = alphabeticWords(joined);
  const std::set<std::string> words(list.begin(), list.end());
  auto has = [&](std::string_view word) { return words.count(std::string(word)) > 0; };

  struct Test {
    bool passes;
    std::string_view category;
    std::string_view label;
  };
  const Test tests[] = {
      {has("macbook") && has("air"), "Computer", "MacBook Air"},
      {has("macbook") && has("pro"), "Computer", "MacBook Pro"},
      {has("macbook"), "Computer", "MacBook"},
      {has("imac"), "Computer", "iMac"},
      {has("macmini") || (has("mac") && has("mini")), "Computer", "Mac mini"},
      {has("macstudio") || (has("mac") && has("studio")), "Computer", "Mac Studio"},
      {has("macpro") || (has("mac") && has("pro")), "Computer", "Mac Pro"},
      {has("ipad"), "Tablet", "iPad"},
      {has("iphone"), "Phone", "iPhone"},
      {has("homepod"), "Speaker", "HomePod"},
      {has("appletv") || (has("apple") && has("tv")), "Media device", "Apple TV"},
  };
  for (const Test& test : tests) {
    if (test.passes) return ProductKind{std::string(test.category), std::string(test.label)};
  }
  return std::nullopt;
}

DeviceIdentity identify(bool own, bool gateway, const std::vector<std::string>& models,
                        const std::vector<Advertisement>& ads) {
  return identify(own, gateway, models, AdvertisementRefs(ads.begin(), ads.end()));
}

DeviceIdentity identify(bool own, bool gateway, const std::vector<std::string>& models,
                        const AdvertisementRefs& ads) {
  // 1. The machine itself is always a computer, whatever its model says.
  if (own) {
    std::string label = "Mac";
    for (const std::string& model : models) {
      if (auto product = appleProduct(model)) {
        label = product->label;
        break;
      }
    }
    return {"Computer", label, "Verified", {"This Mac is running Veltrane."}};
  }
  // 2.
  if (gateway) {
    return {"Router", "Router", "Verified",
            {"This is the Mac\u2019s default gateway on the selected network."}};
  }
  // 3.
  if (firstOfKind(ads, "Router") != nullptr) {
    return likely("Router", "Router", "Announced itself as an internet gateway.");
  }
  // 4.
  for (const Advertisement& ad : ads) {
    if (ad.source != "Bonjour") continue;
    if (auto product = appleProduct(ad.model)) {
      return {product->category, product->label, "Advertised",
              {ad.service + " announced the Apple model " + ad.model + "."}};
    }
  }
  // 5.
  for (const Advertisement& ad : ads) {
    if (ad.platform == "Windows") {
      return likely("Computer", "Windows PC",
                    "WS-Discovery announced the Microsoft Windows Computer type.");
    }
  }
  // 6.
  if (auto identity = announcedKind(ads, {"Network camera", "Printer", "Scanner"})) return *identity;
  // 7.
  for (const Advertisement& ad : ads) {
    if (ad.service != "Apple Continuity" && ad.service != "AirPlay" &&
        ad.service != "Device information") {
      continue;
    }
    if (auto product = namedAppleProduct(ad.name, ad.host)) {
      return likely(product->category, product->label,
                    "The name announced by " + ad.service + " includes " + product->label + ".");
    }
  }
  // 8.
  if (auto identity =
          announcedKind(ads, {"Computer", "Media device", "Smart home device", "Apple device"})) {
    return *identity;
  }
  // 9.
  return {};
}

}  // namespace veltrane
