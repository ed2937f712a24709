// Inside the lab: the guard lets tests run, and the description matches the namespace it describes.
#include "tests/lab/lab_guard.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace veltrane::lab {
namespace {

std::set<std::string> addressesOf(const std::string& interfaceName) {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || interfaceName != i->ifa_name) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    else if (i->ifa_addr->sa_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
    if (text[0]) out.insert(text);
  }
  freeifaddrs(list);
  return out;
}

std::string sysfs(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(LabInside, ScannerNamespaceIsAsDescribed) {
  VELTRANE_LAB_GUARD();
  const Lab& lab = current();
  EXPECT_EQ(lab.runId, std::getenv("VELTRANE_LAB"));
  EXPECT_EQ(addressesOf(lab.interfaceName),
            (std::set<std::string>{lab.address, lab.address6, lab.linkLocal}));
  // The runner mounts this namespace's own sysfs, so the interface's files are the lab's.
  std::string mac = sysfs("/sys/class/net/" + lab.interfaceName + "/address");
  for (char& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(mac, lab.hardware);
  EXPECT_EQ(if_nametoindex("eth0"), 0u) << "an interface of the machine is visible";
}

TEST(LabInside, HostsAreDistinctAndComplete) {
  VELTRANE_LAB_GUARD();
  const Lab& lab = current();
  std::set<std::string> names, ipv4, macs;
  for (const Host& h : lab.hosts) {
    names.insert(h.name);
    ipv4.insert(h.ipv4);
    macs.insert(h.hardware);
    EXPECT_EQ(h.locallyAdministered, h.vendor.empty()) << h.name;
  }
  EXPECT_EQ(names.size(), lab.hosts.size());
  EXPECT_EQ(ipv4.size(), lab.hosts.size());
  EXPECT_EQ(macs.size(), lab.hosts.size());
  EXPECT_EQ(lab.host("router").ipv4, lab.router);
  EXPECT_EQ(lab.host("router").linkLocal, lab.router6);
  EXPECT_THROW(lab.host("no-such-host"), std::out_of_range);
}

// Registry, assignment and organisation of one line of the IEEE registry's CSV form.
std::vector<std::string> csvFields(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"' && quoted && i + 1 < line.size() && line[i + 1] == '"') {
      fields.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

TEST(LabInside, VendorsAreThoseOfTheRegistry) {
  VELTRANE_LAB_GUARD();
  std::map<std::string, std::string> registry;
  std::ifstream in("/usr/share/ieee-data/oui.csv");
  ASSERT_TRUE(in) << "ieee-data is not installed";
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto f = csvFields(line);
    if (f.size() >= 3) registry[f[1]] = f[2];
  }
  std::vector<Host> all = current().hosts;
  Host scanner;
  scanner.name = "scanner";
  scanner.hardware = current().hardware;
  scanner.vendor = "Apple, Inc.";
  all.push_back(scanner);
  for (const Host& h : all) {
    std::string oui;
    for (char c : h.hardware.substr(0, 8))
      if (c != ':') oui += c;
    const auto it = registry.find(oui);
    if (h.locallyAdministered)
      EXPECT_EQ(it, registry.end()) << h.name;
    else
      EXPECT_TRUE(it != registry.end() && it->second == h.vendor) << h.name << " " << oui;
  }
}

TEST(LabInside, ExecReachesHostsAndTheGuardRefusesThere) {
  VELTRANE_LAB_GUARD();
  EXPECT_EQ(execInHost("printer", {"sh", "-c", "test \"$(hostname)\" = office-printer"}), 0);
  EXPECT_EQ(execInHost("switch", {"ip", "link", "show", "br0"}), 0);
  EXPECT_EQ(execInHost("printer", {"sh", "-c", "exit 3"}), 3);
  // Another lab namespace with the scanner's marker is still not the scanner.
  // The guard goes as text: the host's /tmp is private and may hide the checkout.
  std::ifstream script(std::getenv("VELTRANE_LAB_GUARD"));
  const std::string guard((std::istreambuf_iterator<char>(script)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(guard.empty());
  EXPECT_EQ(execInHost("printer", {"sh", "-c", guard + "\nlab_guard"}), 77);
}

}  // namespace
}  // namespace veltrane::lab
