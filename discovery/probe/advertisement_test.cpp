// Advertisements collapse only when all nine fields agree; the empty round result.
#include "discovery/probe/advertisement.h"

#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

#include "discovery/probe/test_printers.h"

namespace veltrane {
namespace {

const Advertisement kGateway{"192.168.1.1", "", "", "", "Router", "Internet Gateway", "SSDP",
                             "Linux/4.4 UPnP/1.0 Gateway/2.1"};

TEST(Advertisement, PlatformDefaultsToEmptyText) {
  EXPECT_EQ(kGateway.platform, "");
  EXPECT_EQ(kGateway, (Advertisement{"192.168.1.1", "", "", "", "Router", "Internet Gateway",
                                     "SSDP", "Linux/4.4 UPnP/1.0 Gateway/2.1", ""}));
}

// Each row changes one field; the record must then be a different set member
// and, for a usable hash, hash differently.
TEST(Advertisement, EveryFieldTakesPartInEqualityOrderAndHash) {
  const std::vector<std::pair<const char*, std::function<void(Advertisement&)>>> changes = {
      {"address", [](Advertisement& a) { a.address = "fe80::1"; }},
      {"name", [](Advertisement& a) { a.name = "Gateway"; }},
      {"host", [](Advertisement& a) { a.host = "gateway.local"; }},
      {"model", [](Advertisement& a) { a.model = "GW-1"; }},
      {"kind", [](Advertisement& a) { a.kind = ""; }},
      {"service", [](Advertisement& a) { a.service = "UPnP"; }},
      {"source", [](Advertisement& a) { a.source = "WS-Discovery"; }},
      {"software", [](Advertisement& a) { a.software = "Linux/5.10"; }},
      {"platform", [](Advertisement& a) { a.platform = "Windows"; }},
  };
  const AdvertisementHash hash;
  for (const auto& [field, change] : changes) {
    SCOPED_TRACE(field);
    Advertisement other = kGateway;
    change(other);
    EXPECT_NE(other, kGateway);
    EXPECT_TRUE(other < kGateway || kGateway < other);
    EXPECT_NE(hash(other), hash(kGateway));
    EXPECT_EQ((AdvertisementSet{kGateway, other}).size(), 2u);
    EXPECT_EQ((std::unordered_set<Advertisement, AdvertisementHash>{kGateway, other}).size(), 2u);
  }
}

TEST(Advertisement, HashFollowsDeclarationOrder) {
  // The same texts in swapped fields are a different record.
  const Advertisement a{"10.0.0.2", "alpha", "beta", "", "", "UPnP", "SSDP", ""};
  const Advertisement b{"10.0.0.2", "beta", "alpha", "", "", "UPnP", "SSDP", ""};
  EXPECT_NE(a, b);
  EXPECT_NE(AdvertisementHash{}(a), AdvertisementHash{}(b));
  EXPECT_EQ(AdvertisementHash{}(a), AdvertisementHash{}(Advertisement(a)));
}

TEST(Advertisement, SetsCollapseOnlyIdenticalAnnouncements) {
  Advertisement differentServer = kGateway;
  differentServer.software = "Linux/4.4 UPnP/1.0 Gateway/2.2";
  const Advertisement overWSDiscovery{"192.168.1.1", "", "", "", "Router", "Internet Gateway",
                                      "WS-Discovery", ""};
  const Advertisement atIPv6{"fe80::1", "", "", "", "Router", "Internet Gateway", "SSDP",
                             "Linux/4.4 UPnP/1.0 Gateway/2.1"};
  const struct {
    const char* what;
    std::vector<Advertisement> announced;
    std::size_t records;
  } cases[] = {
      {"the same reply twice", {kGateway, kGateway}, 1},
      {"only the SERVER header differs", {kGateway, differentServer}, 2},
      {"SSDP and WS-Discovery", {kGateway, overWSDiscovery}, 2},
      {"IPv4 and IPv6", {kGateway, atIPv6}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const AdvertisementSet ordered(c.announced.begin(), c.announced.end());
    const std::unordered_set<Advertisement, AdvertisementHash> hashed(c.announced.begin(),
                                                                      c.announced.end());
    EXPECT_EQ(ordered.size(), c.records);
    EXPECT_EQ(hashed.size(), c.records);
  }
}

TEST(DiscoveryResult, DefaultIsTheEmptyResult) {
  const DiscoveryResult empty;
  EXPECT_TRUE(empty.advertisements.empty());
  EXPECT_TRUE(empty.echoReplies.empty());
  EXPECT_FALSE(empty.accessDenied);
}

}  // namespace
}  // namespace veltrane
