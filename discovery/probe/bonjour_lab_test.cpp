// The browser in the lab, against the hosts' own multicast DNS responders.
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "discovery/net/interfaces.h"
#include "discovery/probe/bonjour.h"
#include "discovery/probe/mdns_querier.h"
#include "tests/lab/lab_guard.h"

namespace veltrane {
namespace {

// One round for every test, as long as a probing round lasts.
const BonjourDiscovery::Found& labRound() {
  static const BonjourDiscovery::Found found = [] {
    const lab::Lab& lab = lab::current();
    std::optional<LocalInterface> link;
    for (const LocalInterface& candidate : localInterfaces()) {
      if (candidate.id == lab.interfaceName) link = candidate;
    }
    if (!link) throw std::runtime_error("the lab's interface is not in the inventory");
    // Our own querier, whatever the machine runs; the responder back end
    // has bonjour_responder_lab_test.
    BonjourDiscovery browser(*link, makeMdnsQuerier(*link));
    browser.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return browser.finish();
  }();
  return found;
}

std::vector<Advertisement> named(const std::string& name, const std::string& service) {
  std::vector<Advertisement> found;
  for (const Advertisement& ad : labRound().advertisements) {
    if (ad.name == name && ad.service == service) found.push_back(ad);
  }
  return found;
}

std::set<std::string> addresses(const std::vector<Advertisement>& ads) {
  std::set<std::string> out;
  for (const Advertisement& ad : ads) out.insert(ad.address);
  return out;
}

TEST(BonjourLab, ThePrintersLongTxtRecordGivesItsModel) {
  VELTRANE_LAB_GUARD();
  const lab::Host& printer = lab::current().host("printer");
  EXPECT_FALSE(labRound().denied);
  const Advertisement ipp{printer.ipv4,     "Office Printer", "office-printer.local",
                          "Laser Printer 2000", "Printer",     "IPP printing", "Bonjour", "", ""};
  EXPECT_TRUE(labRound().advertisements.contains(ipp));
  // Its LPD service carries a model entry, which wins over ty=.
  const auto lpd = named("Office Printer", "LPD printing");
  ASSERT_FALSE(lpd.empty());
  for (const Advertisement& ad : lpd) EXPECT_EQ(ad.model, "LP-2000 Series");
  // One advertisement per address on the link; the responder publishes its
  // IPv4 and its ULA address, not the link-local one.
  EXPECT_EQ(addresses(named("Office Printer", "IPP printing")),
            (std::set<std::string>{printer.ipv4, printer.ipv6}));
}

TEST(BonjourLab, TheRaopNameLosesItsHardwarePrefix) {
  VELTRANE_LAB_GUARD();
  const lab::Host& tv = lab::current().host("tv");
  const auto raop = named("Living Room", "AirPlay audio");
  ASSERT_FALSE(raop.empty());
  EXPECT_TRUE(addresses(raop).contains(tv.ipv4));
  for (const Advertisement& ad : raop) {
    EXPECT_EQ(ad.model, "AppleTV6,2");
    EXPECT_EQ(ad.host, tv.hostname + ".local");
    EXPECT_EQ(ad.kind, "Media device");
  }
}

TEST(BonjourLab, AnInstanceAnnouncedOverIPv6OnlyIsFound) {
  VELTRANE_LAB_GUARD();
  const lab::Host& nas = lab::current().host("nas");
  const auto smb = named("Family NAS", "SMB file sharing");
  ASSERT_FALSE(smb.empty());
  for (const std::string& address : addresses(smb)) {
    EXPECT_TRUE(address == nas.ipv6 || address == nas.linkLocal) << address;
  }
}

TEST(BonjourLab, AHostInAnotherSubnetIsIgnored) {
  VELTRANE_LAB_GUARD();
  const lab::Host& stray = lab::current().host("stray");
  for (const Advertisement& ad : labRound().advertisements) {
    EXPECT_NE(ad.name, "Visitor Laptop");
    EXPECT_NE(ad.address, stray.ipv4);
  }
}

TEST(BonjourLab, EveryAdvertisementIsOnTheLink) {
  VELTRANE_LAB_GUARD();
  const lab::Lab& lab = lab::current();
  std::set<std::string> known;
  for (const lab::Host& host : lab.hosts) {
    if (!host.onSubnet) continue;
    known.insert({host.ipv4, host.ipv6, host.linkLocal});
  }
  EXPECT_FALSE(labRound().advertisements.empty());
  for (const Advertisement& ad : labRound().advertisements) {
    EXPECT_TRUE(known.contains(ad.address)) << ad.address << " " << ad.name;
    EXPECT_EQ(ad.source, "Bonjour");
  }
}

}  // namespace
}  // namespace veltrane
