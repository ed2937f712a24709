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
  EXPECT_EQ(encode(DiscoveryInfo{{InterfaceChoice{"en0", "Wi-Fi", "192.168.1.0/24"}}, {}}),
            R"({"interfaces":[{"id":"en0","name":"Wi-Fi","network":"192.168.1.0\/24"}],)"
            R"("vendorInfo":{"count":0}})");
}

}  // namespace
}  // namespace veltrane
