#include "discovery/cli/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "discovery/cli/records.h"
#include "discovery/cli/test_output.h"

namespace veltrane {
namespace {

std::string encode(const nlohmann::json& value) { return *encodeDocument(value); }

TEST(JSONEncoding, SortsKeysAtEveryLevelCompactly) {
  const nlohmann::json value = {{"zeta", 1}, {"alpha", {{"y", true}, {"b", {1, 2}}}}};
  EXPECT_EQ(encode(value), R"({"alpha":{"b":[1,2],"y":true},"zeta":1})");
}

TEST(JSONEncoding, EscapesSolidusAndKeepsUTF8) {
  EXPECT_EQ(encode({{"network", "192.168.1.0/24"}}), R"({"network":"192.168.1.0\/24"})");
  EXPECT_EQ(encode({{"name", "Caf\u00E9 \u2019"}}), "{\"name\":\"Caf\u00E9 \u2019\"}");
  EXPECT_EQ(encode({{"a", "quote\" back\\ tab\t"}}), R"({"a":"quote\" back\\ tab\t"})");
}

TEST(JSONEncoding, DoublesReadBack) {
  for (double value : {1734567890.123456, 0.1, 1.0 / 3.0, 1e-300, 1700000000.0}) {
    const auto text = encode({{"t", value}});
    EXPECT_EQ(nlohmann::json::parse(text)["t"].get<double>(), value) << text;
  }
}

TEST(JSONEncoding, RefusesNonFiniteNumbersAndNull) {
  EXPECT_FALSE(encodeDocument({{"t", std::nan("")}}).has_value());
  EXPECT_FALSE(encodeDocument({{"a", {{"t", std::numeric_limits<double>::infinity()}}}}).has_value());
  EXPECT_FALSE(encodeDocument({{"a", nullptr}}).has_value());
}

TEST(JSONEncoding, EmitWritesOneLineOrFails) {
  CapturedOutput out;
  ASSERT_TRUE(emit(out, ToolError{"x/y"}).has_value());
  EXPECT_EQ(out.text, "{\"error\":\"x\\/y\"}\n");

  CapturedOutput nan;
  Snapshot snapshot;
  snapshot.scannedAt = std::nan("");
  auto failed = emit(nan, snapshot);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(nan.text, "");

  CapturedOutput broken;
  broken.failWith = EPIPE;
  EXPECT_FALSE(emit(broken, ToolError{"x"}).has_value());
}

// The snapshot writer must give exactly the bytes of the general encoder.
TEST(JSONEncoding, SnapshotWriterMatchesTheGeneralEncoder) {
  Device bare;
  bare.id = "ip:fe80::1";
  bare.address = "fe80::1";
  bare.addresses = {"fe80::1"};
  Device full;
  full.id = "mac:00:1B:63:0A:BB:CC";
  full.name = "Caf\u00E9 \u2019/\x7F";
  full.address = "10.0.0.3";
  full.addressSort = 167772163u;
  full.addresses = {"10.0.0.3", "fe80::3"};
  full.mac = "00:1B:63:0A:BB:CC";
  full.localMAC = true;
  full.vendor = "Apple, Inc.";
  full.identity = {"Printer", "Office \"printer\"", "Advertised", {"back\\slash", "tab\there", "bell\x07", "nul"}};
  full.identity.evidence.push_back(std::string("with\0zero", 9));
  full.checkAddress = "10.0.0.3";
  full.names = {"bad\xFFtext", "cut\xE2\x82", "surrogate\xED\xA0\x80", "overlong\xC0\xAF", "\xF4\x90\x80\x80"};
  full.hosts = {"a.local", "\xF0\x9F\x98\x80.local"};
  full.models = {"Model/1"};
  full.software = {"Linux/6.1 UPnP/1.0"};
  full.services = {"IPP printing"};
  full.sources = {"ARP cache", "Bonjour"};
  full.lastSeen = 1734567890.123456;
  full.status = "Advertised";
  Snapshot snapshot;
  snapshot.interface = "en0";
  snapshot.interfaces = {{"en0", "Ethernet", "192.168.1.0/24"}, {"en1", "Wi-Fi", "IPv6"}};
  snapshot.network = "192.168.1.0/24";
  snapshot.linkIdentity = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  snapshot.devices = {std::make_shared<const Device>(full), std::make_shared<const Device>(bare)};
  snapshot.accessDenied = true;
  snapshot.activeIPv4 = true;
  for (const double at : {1700000000.0, 0.1, 1e-300, 1e21, 1734567890.5}) {
    snapshot.scannedAt = at;
    snapshot.vendorInfo = {at, 2 * at, 46504};
    EXPECT_EQ(*encodeSnapshot(snapshot), encode(snapshot)) << at;
  }
  snapshot.devices.clear();
  snapshot.vendorInfo = {};
  EXPECT_EQ(*encodeSnapshot(snapshot), encode(snapshot));
  EXPECT_EQ(*encodeSnapshot(Snapshot{}), encode(Snapshot{}));

  full.lastSeen = std::nan("");
  snapshot.devices = {std::make_shared<const Device>(full)};
  EXPECT_FALSE(encodeSnapshot(snapshot).has_value());
}

TEST(Records, DeviceWritesOptionalKeysOnlyWhenPresent) {
  Device device;
  device.id = "ip:fe80::1";
  device.address = "fe80::1";
  device.addresses = {"fe80::1"};
  device.status = "Cached";
  const auto bare = nlohmann::json::parse(encode(device));
  EXPECT_FALSE(bare.contains("addressSort"));
  EXPECT_FALSE(bare.contains("checkAddress"));
  EXPECT_FALSE(bare.contains("lastSeen"));
  EXPECT_EQ(bare.size(), 15u);
  EXPECT_EQ(bare["identity"], nlohmann::json::parse(
                                  R"({"category":"","confidence":"","evidence":[],"label":""})"));
  EXPECT_EQ(bare["localMAC"], false);

  device.address = "10.0.0.3";
  device.addressSort = 10u * (1u << 24) + 3u;
  device.checkAddress = "10.0.0.3";
  device.lastSeen = 1734567890.5;
  const auto full = nlohmann::json::parse(encode(device));
  EXPECT_EQ(full.size(), 18u);
  EXPECT_EQ(full["addressSort"], 167772163u);
  EXPECT_EQ(full["lastSeen"], 1734567890.5);
}

TEST(Records, SnapshotAndSmallRecords) {
  Snapshot empty;
  empty.linkIdentity = "UUID";
  const auto snapshot = nlohmann::json::parse(encode(empty));
  EXPECT_EQ(snapshot.size(), 10u);
  EXPECT_EQ(snapshot["interface"], "");
  EXPECT_EQ(snapshot["network"], "");
  EXPECT_EQ(snapshot["devices"], nlohmann::json::array());
  EXPECT_EQ(snapshot["initial"], false);
  EXPECT_EQ(snapshot["accessDenied"], false);
  EXPECT_EQ(snapshot["activeIPv4"], false);
  EXPECT_EQ(snapshot["vendorInfo"], nlohmann::json::parse(R"({"count":0})"));

  EXPECT_EQ(encode(VendorInfo{std::nullopt, std::nullopt, 0}), R"({"count":0})");
  EXPECT_EQ(encode(VendorInfo{1700000000.0, 1700000100.0, 12}),
            R"({"count":12,"downloadedAt":1700000100.0,"sourceDate":1700000000.0})");
  EXPECT_EQ(encode(InterfaceChoice{"en0", "Ethernet", "IPv6"}),
            R"({"id":"en0","name":"Ethernet","network":"IPv6"})");
  // No primary interface and no interface for "auto": the lists are empty, "auto" is left out.
  DiscoveryInfo bare;
  bare.interfaces = {InterfaceChoice{"en0", "Wi-Fi", "192.168.1.0/24"}};
  EXPECT_EQ(encode(bare),
            R"({"gateways":{},"interfaces":[{"id":"en0","name":"Wi-Fi","network":"192.168.1.0\/24"}],)"
            R"("primary":[],"vendorInfo":{"count":0}})");
  DiscoveryInfo info{{InterfaceChoice{"WAN", "Ethernet", "203.0.113.0/24"}, InterfaceChoice{"br-lan", "Bridge", "IPv6"}},
                     {1661631410.0, std::nullopt, 3},
                     {"WAN", "WAN"},
                     {{"br-lan", {}}, {"WAN", {"fe80::1", "203.0.113.1"}}},
                     "WAN"};
  EXPECT_EQ(encode(info),
            R"({"auto":"WAN","gateways":{"WAN":["203.0.113.1","fe80::1"],"br-lan":[]},)"
            R"("interfaces":[{"id":"WAN","name":"Ethernet","network":"203.0.113.0\/24"},)"
            R"({"id":"br-lan","name":"Bridge","network":"IPv6"}],"primary":["WAN","WAN"],)"
            R"("vendorInfo":{"count":3,"sourceDate":1661631410.0}})");
}

}  // namespace
}  // namespace veltrane
