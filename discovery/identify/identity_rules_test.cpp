#include "discovery/identify/identity_rules.h"

#include <gtest/gtest.h>

namespace veltrane {
namespace {

Advertisement ad(std::string kind, std::string service, std::string source = "Bonjour",
                 std::string name = "", std::string host = "", std::string model = "",
                 std::string platform = "") {
  return {"192.168.1.9", name, host, model, kind, service, source, "", platform};
}

TEST(AppleProduct, ParsesModelIdentifiers) {
  struct Case {
    const char* model;
    std::optional<ProductKind> expected;
  } cases[] = {
      {"MacBookPro18,3", ProductKind{"Computer", "MacBook Pro"}},
      {"MacBookAir10,1", ProductKind{"Computer", "MacBook Air"}},
      {"Mac14,2", ProductKind{"Computer", "Mac"}},
      {"iMacPro1,1", ProductKind{"Computer", "iMac Pro"}},
      {"AudioAccessory5,1", ProductKind{"Speaker", "HomePod"}},
      {"AppleTV11,1", ProductKind{"Media device", "Apple TV"}},
      {"iPad13,4", ProductKind{"Tablet", "iPad"}},
      {"MacBookPro18", std::nullopt},
      {"MacBookPro18,3,1", std::nullopt},
      {"MacBookPro,3", std::nullopt},
      {"MacBookPro18,3a", std::nullopt},
      {"MacBook Pro", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(appleProduct(c.model), c.expected) << c.model;
}

TEST(NamedAppleProduct, FindsProductWords) {
  struct Case {
    const char* name;
    const char* host;
    std::optional<std::string> label;
  } cases[] = {
      {"Office's MacBook Pro", "Office-MBP.local", "MacBook Pro"},
      {"Living Room", "Apple-TV.local", "Apple TV"},
      {"MacBookPro", "", std::nullopt},
      {"Studio Mac", "", "Mac Studio"},
      {"Kitchen", "homepod-2.local", "HomePod"},
      {"MacBook Air", "", "MacBook Air"},
      {"Anna's iPhone", "", "iPhone"},
      {"Printer", "printer.local", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto product = namedAppleProduct(c.name, c.host);
    EXPECT_EQ(product ? std::optional<std::string>(product->label) : std::nullopt, c.label)
        << c.name;
  }
}

TEST(Identify, RulesInOrder) {
  using Ads = std::vector<Advertisement>;
  struct Case {
    const char* what;
    bool own;
    bool gateway;
    std::vector<std::string> models;
    Ads ads;
    DeviceIdentity expected;
  } cases[] = {
      {"own beats gateway", true, true, {"MacBookPro18,3"}, {},
       {"Computer", "MacBook Pro", "Verified", {"This Mac is running Veltrane."}}},
      {"own keeps computer category", true, false, {"iPad13,4"}, {},
       {"Computer", "iPad", "Verified", {"This Mac is running Veltrane."}}},
      {"own without model", true, false, {"Standard PC (Q35 + ICH9, 2009)"}, {},
       {"Computer", "Mac", "Verified", {"This Mac is running Veltrane."}}},
      {"gateway", false, true, {}, {ad("Printer", "IPP printing")},
       {"Router", "Router", "Verified",
        {"This is the Mac\u2019s default gateway on the selected network."}}},
      {"router ad beats model", false, false, {},
       {ad("Media device", "AirPlay", "Bonjour", "", "", "AppleTV11,1"),
        ad("Router", "Internet Gateway", "SSDP")},
       {"Router", "Router", "Likely", {"Announced itself as an internet gateway."}}},
      {"advertised model", false, false, {},
       {ad("Media device", "AirPlay", "Bonjour", "Living Room", "", "AppleTV11,1")},
       {"Media device", "Apple TV", "Advertised",
        {"AirPlay announced the Apple model AppleTV11,1."}}},
      {"model only from Bonjour", false, false, {},
       {ad("", "WS-Discovery", "WS-Discovery", "", "", "AppleTV11,1")}, {}},
      {"windows", false, false, {},
       {ad("Computer", "WS-Discovery", "WS-Discovery", "", "", "", "Windows")},
       {"Computer", "Windows PC", "Likely",
        {"WS-Discovery announced the Microsoft Windows Computer type."}}},
      {"camera before printer", false, false, {},
       {ad("Printer", "IPP printing"), ad("Network camera", "ONVIF video", "WS-Discovery")},
       {"Network camera", "Network camera", "Likely", {"Announced ONVIF video."}}},
      {"named product", false, false, {},
       {ad("Apple device", "Apple Continuity", "Bonjour", "Office's MacBook Pro")},
       {"Computer", "MacBook Pro", "Likely",
        {"The name announced by Apple Continuity includes MacBook Pro."}}},
      {"name through another service ignored", false, false, {},
       {ad("", "Remote Login", "Bonjour", "Office's MacBook Pro")}, {}},
      {"announced kind", false, false, {},
       {ad("Smart home device", "HomeKit"), ad("Computer", "Workstation")},
       {"Computer", "Computer", "Likely", {"Announced Workstation."}}},
      {"nothing known", false, false, {}, {ad("", "UPnP", "SSDP")}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(identify(c.own, c.gateway, c.models, c.ads), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace veltrane
