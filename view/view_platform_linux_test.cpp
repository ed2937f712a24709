// Tests of the view's Linux glue that need no child process: the kernel's
// routing tables and how the tool's end is told.
#include <gtest/gtest.h>

#include <csignal>

#include "view/view_platform.h"

namespace veltrane::view {
namespace {

// /proc/net/route and /proc/net/ipv6_route of the manual pages' example
// network (doc/testing/example_network.sh), with a few routes added by hand.
constexpr std::string_view kIPv4 =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "WAN\t00000000\t017100CB\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
    "br-lan\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "br-lan\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
    "WAN\t007100CB\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
    // Added: a default through a link that is down, one without a router, an unreachable one.
    "eth1\t00000000\t0100000A\t0002\t0\t0\t5\t00000000\t0\t0\t0\n"
    "ppp0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0\n"
    "*\t00000000\t00000000\t0201\t0\t0\t900\t00000000\t0\t0\t0\n";
constexpr std::string_view kIPv6 =
    "20010db8000700000000000000000000 40 00000000000000000000000000000000 00 00000000000000000000000000000000 "
    "00000100 00000002 00000000 00000001      WAN\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
    "00000400 00000001 00000000 00000003      WAN\n"
    "00000000000000000000000000000001 80 00000000000000000000000000000000 00 00000000000000000000000000000000 "
    "00000000 00000003 00000000 80200001       lo\n"
    // Added: a default for one source prefix only, which the tool ignores too.
    "00000000000000000000000000000000 00 20010db8000900000000000000000000 40 fe800000000000000000000000000009 "
    "00000001 00000001 00000000 00000003 eth0.100\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 "
    "ffffffff 00000001 00000000 00200200       lo\n";

TEST(DefaultRoutes, ReadsTheKernelsTables) {
  EXPECT_EQ(defaultRoutesFrom(kIPv4, kIPv6), (std::vector<DefaultRoute>{
                                                 {"WAN", "203.0.113.1", false, 0},
                                                 {"br-lan", "192.168.1.1", false, 100},
                                                 {"ppp0", "", false, 50},
                                                 {"", "", false, 900},
                                                 {"WAN", "fe80::1", true, 1024},
                                                 {"", "", true, 0xffffffff},
                                             }));
  EXPECT_EQ(defaultRoutesFrom("", ""), std::vector<DefaultRoute>{});
  EXPECT_EQ(defaultRoutesFrom("Iface\nWAN 00000000 zz 0003 0 0 0 00000000\n", "short line\n"),
            std::vector<DefaultRoute>{});
}

TEST(ToolEnd, SaysHowTheToolEnded) {
  EXPECT_EQ((ToolEnd{3, 0}).description(), "ended with status 3");
  EXPECT_EQ((ToolEnd{128 + SIGKILL, SIGKILL}).description(), "was ended by signal 9 (Killed)");
}

}  // namespace
}  // namespace veltrane::view
