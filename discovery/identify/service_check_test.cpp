#include "discovery/identify/service_check.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discovery/cli/json.h"

namespace veltrane {
namespace {

class Fixture final : public CheckEnvironment {
 public:
  std::vector<LocalInterface> localInterfaces() override { return {link}; }
  std::vector<Neighbor> neighbors(const LocalInterface&) override {
    ++reads;
    return table;
  }

  LocalInterface link = [] {
    LocalInterface l;
    l.id = "en0";
    l.index = 3;
    l.addresses = {"192.168.1.20", "fe80::20", "fd00::20"};
    l.ipv4 = {IPv4Network{*ipv4Value("192.168.1.20"), *ipv4Value("255.255.255.0")}};
    l.ipv6 = {IPv6Network{*ipv6Bytes("fd00::20"), *ipv6Bytes("ffff:ffff:ffff:ffff::")}};
    return l;
  }();
  std::vector<Neighbor> table = {{"192.168.1.50", "00:1B:63:0A:BB:CC", "ARP cache"}};
  int reads = 0;
};

TEST(ServiceCheck, RefusesBeforeAnyConnection) {
  struct Case {
    const char* interface;
    const char* address;
    const char* hardware;
  } cases[] = {
      {"en1", "192.168.1.50", "00:1b:63:0a:bb:cc"},      // unknown interface
      {"en0", "192.168.1.500", "00:1b:63:0a:bb:cc"},     // unparsable
      {"en0", "192.168.1.50%en1", "00:1b:63:0a:bb:cc"},  // another interface's scope
      {"en0", "8.8.8.8", "00:1b:63:0a:bb:cc"},           // public
      {"en0", "100.64.0.1", "00:1b:63:0a:bb:cc"},        // CGNAT
      {"en0", "2001:db8::5", "00:1b:63:0a:bb:cc"},       // global IPv6
      {"en0", "10.0.0.9", "00:1b:63:0a:bb:cc"},          // private but off the link
      {"en0", "192.168.1.20", "00:1b:63:0a:bb:cc"},      // this machine
      {"en0", "192.168.1.50", "00:1b:63:0a:bb"},         // invalid hardware
      {"en0", "192.168.1.50", "01:00:5e:00:00:fb"},      // group address
      {"en0", "192.168.1.50", "00:1b:63:0a:bb:cd"},      // not in the neighbour table
      {"en0", "192.168.1.51", "00:1b:63:0a:bb:cc"},      // not in the neighbour table
  };
  for (const Case& c : cases) {
    Fixture fixture;
    auto result = checkServices(c.interface, c.address, c.hardware, fixture);
    ASSERT_FALSE(result.has_value()) << c.address;
    EXPECT_EQ(result.error().description(),
              "The device is no longer in this Mac\u2019s neighbor table. Wait for discovery and try again.");
    EXPECT_LE(fixture.reads, 1) << c.address;
  }
}

TEST(ServiceCheck, IdentityFromOpenPorts) {
  struct Case {
    std::set<uint16_t> ports;
    std::optional<std::string> confidence;
    std::string label;
  } cases[] = {
      {{631, 9100}, "Likely", "Printer"},
      {{9100}, "Possible", "Printer"},
      {{631}, "Possible", "Printer"},
      {{445, 3389, 5900}, "Possible", "Windows PC"},
      {{445, 3389, 631}, "Possible", "Windows PC"},
      {{554}, "Possible", "Streaming device"},
      {{445}, std::nullopt, ""},
      {{5900}, std::nullopt, ""},
      {{}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const auto identity = serviceIdentity(c.ports);
    ASSERT_EQ(identity.has_value(), c.confidence.has_value());
    if (identity) {
      EXPECT_EQ(identity->confidence, *c.confidence);
      EXPECT_EQ(identity->label, c.label);
      EXPECT_EQ(identity->evidence.size(), 1u);
    }
  }
}

TEST(ServiceCheck, ResultDocumentOmitsAbsentIdentity) {
  ServiceCheckResult result{"192.168.1.50", {"Screen Sharing or VNC (TCP 5900)"}, std::nullopt, 1.5};
  EXPECT_EQ(*encodeDocument(result),
            R"x({"address":"192.168.1.50","checkedAt":1.5,"services":["Screen Sharing or VNC (TCP 5900)"]})x");
}

}  // namespace
}  // namespace veltrane
