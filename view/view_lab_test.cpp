// veltrane_devices info in private namespaces whose routes a second reading
// of the routing tables would take otherwise than the tool does: the
// interface it says "auto" stands for is the one the tool's scan scans.
// Building the namespaces sends nothing off them; the scan sends only there.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discovery/net/lab_namespace.h"

namespace veltrane {
namespace {

using nlohmann::json;
using lab::ip;
using lab::LabRun;

/// The JSON lines of what a command printed; its other lines (a notice on
/// standard error) are left out.
std::vector<json> documents(const std::string& printed) {
  std::vector<json> found;
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("{")) found.push_back(json::parse(line));
  }
  return found;
}

TEST(LabInfo, AutoStandsForTheInterfaceTheScanUses) {
  // en0 is the first interface with an IPv4 network; en2 carries the default
  // route with the lowest metric, or its first hop, but has lost its
  // carrier. The tool passes over such a hop and scans en1. A reader of
  // /proc/net/route sees en2's route as it was, finds en2 not offered and
  // falls back to en0.
  const struct {
    const char* what;
    std::vector<const char*> routes;
  } cases[] = {
      {"a multipath default whose first hop's link is down",
       {"route add default metric 5 nexthop via 10.8.0.1 dev en2 nexthop via 10.9.0.1 dev en1"}},
      {"a default through a link that is down in front of another",
       {"route add default via 10.8.0.1 dev en2 metric 5", "route add default via 10.9.0.1 dev en1 metric 100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const LabRun run = lab::inPrivateNamespace([&] {
      ip("link add en0 type veth peer name en0p");
      ip("link add en1 type veth peer name en1p");
      ip("link add en2 type veth peer name en2p");
      ip("addr add 192.168.1.20/24 dev en0");
      ip("addr add 10.9.0.2/24 dev en1");
      ip("addr add 10.8.0.2/24 dev en2");
      for (const char* name : {"en0", "en0p", "en1", "en1p", "en2", "en2p"}) ip(std::string("link set ") + name + " up");
      lab::waitUntilRunning({"en0", "en1", "en2"});
      for (const char* route : c.routes) ip(route);
      ip("link set en2p down");
      lab::waitForCarrierLoss("en2");
      return json{{"info", lab::run({VELTRANE_TOOL, "info"})},
                  {"view", lab::run({"/usr/bin/env", "-u", "COLUMNS", std::string("VELTRANE_LOCAL_DEVICES=") + VELTRANE_TOOL,
                                     VELTRANE_VIEW, "info"})},
                  {"scan", lab::run({VELTRANE_TOOL, "scan"})}}
          .dump();
    });
    if (run.outcome == LabRun::Outcome::skipped) GTEST_SKIP() << run.text;
    ASSERT_EQ(run.outcome, LabRun::Outcome::ran) << run.text;
    const json printed = json::parse(run.text);

    const std::vector<json> scan = documents(printed["scan"]);
    ASSERT_FALSE(scan.empty()) << printed["scan"];
    EXPECT_EQ(scan.back()["interface"], "en1");
    const std::vector<json> info = documents(printed["info"]);
    ASSERT_EQ(info.size(), 1u) << printed["info"];
    EXPECT_EQ(info[0]["auto"], scan.back()["interface"]);
    EXPECT_EQ(info[0]["primary"], json({"en1"}));
    EXPECT_EQ(info[0]["gateways"], json({{"en1", {"10.9.0.1"}}}));

    const std::string view = printed["view"];
    EXPECT_TRUE(view.starts_with("2 interfaces; auto stands for en1\n")) << view;
    EXPECT_NE(view.find("\nen1        Virtual Ethernet  10.9.0.0/24     yes      10.9.0.1\n"), std::string::npos) << view;
    EXPECT_NE(view.find("\nen0        Virtual Ethernet  192.168.1.0/24\n"), std::string::npos) << view;
  }
}

}  // namespace
}  // namespace veltrane
