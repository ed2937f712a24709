#include "discovery/net/addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace veltrane {
namespace {

using namespace std::string_view_literals;

uint32_t v4(const char* text) { return *ipv4Value(text); }

TEST(IPv4Network, ArithmeticAndDescription) {
  const IPv4Network net{v4("192.168.1.20"), v4("255.255.255.0")};
  EXPECT_EQ(ipv4String(net.network()), "192.168.1.0");
  EXPECT_EQ(ipv4String(net.broadcast()), "192.168.1.255");
  EXPECT_EQ(net.description(), "192.168.1.0/24");
  EXPECT_FALSE(net.contains(v4("192.168.1.0")));
  EXPECT_FALSE(net.contains(v4("192.168.1.255")));
  EXPECT_TRUE(net.contains(v4("192.168.1.7")));
  EXPECT_FALSE(net.contains(v4("192.168.2.7")));

  const IPv4Network pair{v4("10.0.0.0"), v4("255.255.255.254")};
  EXPECT_TRUE(pair.contains(v4("10.0.0.0")));
  EXPECT_TRUE(pair.contains(v4("10.0.0.1")));
}

TEST(IPv4Network, ProbeTargets) {
  const auto targets = IPv4Network{v4("192.168.1.20"), v4("255.255.255.0")}.probeTargets();
  ASSERT_EQ(targets.size(), 253u);
  EXPECT_EQ(targets.front(), v4("192.168.1.1"));
  EXPECT_EQ(targets.back(), v4("192.168.1.254"));
  EXPECT_TRUE(std::is_sorted(targets.begin(), targets.end()));
  EXPECT_EQ(std::find(targets.begin(), targets.end(), v4("192.168.1.20")), targets.end());

  const IPv4Network slash30{v4("10.0.0.5"), v4("255.255.255.252")};
  EXPECT_EQ(slash30.probeTargets(), std::vector<uint32_t>{v4("10.0.0.6")});

  struct Case {
    const char* address;
    const char* mask;
    bool empty;
  } cases[] = {
      {"192.168.1.20", "255.255.254.0", true},   {"192.168.1.20", "255.255.255.254", true},
      {"192.168.1.20", "255.255.255.255", true}, {"100.64.0.5", "255.255.255.0", true},
      {"8.8.8.8", "255.255.255.0", true},        {"172.31.255.1", "255.255.255.0", false},
      {"172.32.0.1", "255.255.255.0", true},     {"169.254.3.4", "255.255.255.0", false},
      {"10.1.2.3", "255.255.255.0", false},
  };
  for (const Case& c : cases) {
    const IPv4Network net{v4(c.address), v4(c.mask)};
    EXPECT_EQ(net.probeTargets().empty(), c.empty)
        << c.address << " " << c.mask;
  }
}

TEST(IPv6Network, Contains) {
  const auto address = *ipv6Bytes("2001:db8:1:2::5");
  const auto mask = *ipv6Bytes("ffff:ffff:ffff:ffff::");
  const IPv6Network net{address, mask};
  EXPECT_TRUE(net.contains(*ipv6Bytes("2001:db8:1:2::99")));
  EXPECT_FALSE(net.contains(*ipv6Bytes("2001:db8:9::1")));
  EXPECT_TRUE((IPv6Network{{}, {}}.contains(*ipv6Bytes("2001:db8:9::1"))));
  // Only the shortest of the three lists is compared.
  EXPECT_TRUE((IPv6Network{{0x20, 0x01}, {0xff, 0xff}}.contains({0x20, 0x01, 0x99})));
}

TEST(Addresses, IPv4String) {
  for (const char* text : {"0.0.0.0", "255.255.255.255", "10.0.0.3", "100.64.9.200", "1.20.255.7"}) {
    EXPECT_EQ(ipv4String(*ipv4Value(text)), text);
  }
}

TEST(Addresses, IPv4Value) {
  EXPECT_EQ(ipv4Value("10.0.0.3"), 10u * (1u << 24) + 3u);
  for (std::string_view bad : {" 10.0.0.3"sv, "10.0.0.3 "sv, "10.0.0.3%en0"sv, "10.0.0.3."sv, "10.0.3"sv,
                               "256.0.0.1"sv, ""sv, "host"sv, "10.0.0.3\0"sv, "10.0.0.3\0.9"sv}) {
    EXPECT_EQ(ipv4Value(bad), std::nullopt) << bad;
  }
}

TEST(Addresses, CanonicalIP) {
  struct Case {
    std::string_view text;
    const char* on;
    std::optional<std::string> expected;
  } cases[] = {
      {"fe80::1%en0", "en0", "fe80::1"},
      {"fe80::1%en0", "en1", std::nullopt},
      {"FE80:0:0:0:0:0:0:1", "en0", "fe80::1"},
      {"192.168.1.1", "en0", "192.168.1.1"},
      {"192.168.1.50%en0", "en0", "192.168.1.50"},
      {"2001:0DB8:0000:0000:0001:0000:0000:0001", "en0", "2001:db8::1:0:0:1"},
      {"2001:db8:0:0:1:1:1:1", "en0", "2001:db8::1:1:1:1"},
      {"::ffff:192.0.2.1", "en0", "::ffff:192.0.2.1"},
      {"fe80::1%", "en0", std::nullopt},
      {"a%b%c", "b", std::nullopt},
      {"fe80::1%en0%", "en0", std::nullopt},
      {"fe80::1%en0%en0", "en0", std::nullopt},
      {"%en0", "en0", std::nullopt},
      {"", "en0", std::nullopt},
      {"printer.local", "en0", std::nullopt},
      // Text after a NUL byte is not ignored.
      {"fe80::1\0junk"sv, "en0", std::nullopt},
      {"feB0::1\0\0\0\0\0\0\0%en0"sv, "en0", std::nullopt},
      {"192.168.1.1\0"sv, "en0", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonicalIP(c.text, c.on), c.expected) << testing::PrintToString(std::string(c.text)) << " on " << c.on;
  }
}

TEST(Addresses, HardwareAddress) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  } cases[] = {
      {"0:1b:63:a:bb:cc", "00:1B:63:0A:BB:CC"},
      {"3c:22:fb:0:11:22", "3C:22:FB:00:11:22"},
      {"02:00:00:00:00:01", "02:00:00:00:00:01"},
      {"(incomplete)", std::nullopt},
      {"01:00:5e:00:00:fb", std::nullopt},
      {"ff:ff:ff:ff:ff:ff", std::nullopt},
      {"0:0:0:0:0:0", std::nullopt},
      {"00:1b:63:aa:bb", std::nullopt},
      {"00:1b:63:aa:bb:cc:dd", std::nullopt},
      {"00-1b-63-aa-bb-cc", std::nullopt},
      {"00::63:aa:bb:cc", std::nullopt},
      {"000:1b:63:aa:bb:cc", std::nullopt},
      {"0g:1b:63:aa:bb:cc", std::nullopt},
      {"00:1b:63:aa:bb:cc:", std::nullopt},
      {":00:1b:63:aa:bb:cc", std::nullopt},
      {"a:b:c:d:e:f", "0A:0B:0C:0D:0E:0F"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hardwareAddress(c.text), c.expected) << c.text;
  }
}

TEST(Addresses, IsLocalServiceCheckAddress) {
  for (const char* yes : {"192.168.1.50", "172.31.0.1", "169.254.3.4", "10.9.8.7", "fe80::1",
                          "fd00::1", "fc00::1"}) {
    EXPECT_TRUE(isLocalServiceCheckAddress(yes)) << yes;
  }
  for (const char* no : {"172.32.0.1", "100.64.0.1", "8.8.8.8", "2001:db8::5", "FE80::1",
                         "fdprinter.local", ""}) {
    EXPECT_FALSE(isLocalServiceCheckAddress(no)) << no;
  }
}

TEST(Addresses, NumericAddress) {
  sockaddr_in v4address{};
  v4address.sin_family = AF_INET;
  inet_pton(AF_INET, "192.168.1.20", &v4address.sin_addr);
  EXPECT_EQ(numericAddress(reinterpret_cast<sockaddr*>(&v4address)), "192.168.1.20");

  sockaddr_in6 v6address{};
  v6address.sin6_family = AF_INET6;
  v6address.sin6_scope_id = 4;
  inet_pton(AF_INET6, "fe80::1c2a:3bff:fe4d:5e6f", &v6address.sin6_addr);
  EXPECT_EQ(numericAddress(reinterpret_cast<sockaddr*>(&v6address)), "fe80::1c2a:3bff:fe4d:5e6f");

  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_EQ(numericAddress(&other), std::nullopt);
  EXPECT_EQ(numericAddress(nullptr), std::nullopt);
}

}  // namespace
}  // namespace veltrane
