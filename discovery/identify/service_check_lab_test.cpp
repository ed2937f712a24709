// The service check against the lab's hosts and their TCP listeners.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <net/if.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "discovery/identify/service_check.h"
#include "discovery/net/addresses.h"
#include "tests/lab/lab_guard.h"

namespace veltrane {
namespace {

using Texts = std::vector<std::string>;

bool inTable(const lab::Lab& lab, const std::string& ip, const std::string& mac) {
  for (const LocalInterface& link : localInterfaces()) {
    if (link.id != lab.interfaceName) continue;
    for (const Neighbor& n : neighbors(link)) {
      if (n.ip == ip && n.hardware == mac) return true;
    }
  }
  return false;
}

// One datagram to the discard port makes the kernel resolve the neighbour;
// waits (at most a second) until the table lists it.
void reach(const lab::Lab& lab, const std::string& ip, const std::string& mac) {
  // A stale entry would wait for the kernel's delay before it asks the host
  // again; without an entry it asks at once, and the answer confirms it.
  (void)std::system(("ip neigh del " + ip + " dev " + lab.interfaceName + " 2>/dev/null").c_str());
  const bool v4 = ipv4Value(ip).has_value();
  const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, lab.interfaceName.c_str(),
             static_cast<socklen_t>(lab.interfaceName.size()));
  if (v4) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } else {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(9);
    inet_pton(AF_INET6, ip.c_str(), &to.sin6_addr);
    to.sin6_scope_id = if_nametoindex(lab.interfaceName.c_str());
    sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
  for (int i = 0; i < 100 && !inTable(lab, ip, mac); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(inTable(lab, ip, mac)) << ip << " never reached the neighbour table";
}

struct Checked {
  ServiceCheckResult result;
  double seconds;
};

// The lab's interface as the inventory had it, but under a name the kernel
// no longer knows (renamed since), or with an index it does not know.
class ChangedInterface final : public CheckEnvironment {
 public:
  static constexpr const char* kName = "renamed0";
  enum Change { renamed, unknownIndex };
  ChangedInterface(std::string real, Change change) : real_(std::move(real)), change_(change) {}

  std::vector<LocalInterface> localInterfaces() override {
    auto links = veltrane::localInterfaces();
    for (LocalInterface& link : links) {
      if (link.id != real_) continue;
      link.id = kName;
      if (change_ == unknownIndex) link.index = 0x7FFFFFF0;
    }
    return links;
  }
  // The neighbour tables as the kernel has them for the real interface.
  std::vector<Neighbor> neighbors(const LocalInterface&) override {
    for (const LocalInterface& link : veltrane::localInterfaces()) {
      if (link.id == real_) return veltrane::neighbors(link);
    }
    return {};
  }

 private:
  std::string real_;
  Change change_;
};

Checked check(const std::string& interface, const std::string& address, const std::string& hardware,
              CheckEnvironment& environment) {
  const auto start = std::chrono::steady_clock::now();
  auto result = checkServices(interface, address, hardware, environment);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(result.has_value()) << address;
  return {result ? *result : ServiceCheckResult{}, seconds};
}

Checked check(const lab::Lab& lab, const std::string& address, const std::string& hardware) {
  CheckEnvironment system;
  return check(lab.interfaceName, address, hardware, system);
}

TEST(ServiceCheckLab, IdentifiesHostsByTheirOpenPorts) {
  VELTRANE_LAB_GUARD();
  const lab::Lab& lab = lab::current();
  struct Case {
    const char* host;
    Texts services;
    std::optional<std::string> identity;  // "label/confidence"
    std::optional<ChangedInterface::Change> change = std::nullopt;
  } cases[] = {
      {"printer", {"IPP printing (TCP 631)", "Direct printing (TCP 9100)"}, "Printer/Likely"},
      {"labeler", {"Direct printing (TCP 9100)"}, "Printer/Possible"},
      {"windows",
       {"SMB file sharing (TCP 445)", "Remote Desktop (TCP 3389)", "Screen Sharing or VNC (TCP 5900)"},
       "Windows PC/Possible"},
      {"camera", {"RTSP video streaming (TCP 554)"}, "Streaming device/Possible"},
      {"pi", {"Screen Sharing or VNC (TCP 5900)"}, std::nullopt},
      // The sockets are tied to the interface by its index: a rename since the
      // inventory leaves them on the same interface ...
      {"printer", {"IPP printing (TCP 631)", "Direct printing (TCP 9100)"}, "Printer/Likely",
       ChangedInterface::renamed},
      // ... and no connection leaves unless it is tied to the interface.
      {"printer", {}, std::nullopt, ChangedInterface::unknownIndex},
  };
  for (const Case& c : cases) {
    const lab::Host& host = lab.host(c.host);
    reach(lab, host.ipv4, host.hardware);
    // The hardware address as a user might type it: lower case, with a scope suffix.
    std::string typed = host.hardware;
    for (char& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ChangedInterface changed(lab.interfaceName, c.change.value_or(ChangedInterface::renamed));
    CheckEnvironment system;
    const std::string interface = c.change ? ChangedInterface::kName : lab.interfaceName;
    const Checked checked = check(interface, host.ipv4 + "%" + interface, typed,
                                  c.change ? static_cast<CheckEnvironment&>(changed) : system);
    EXPECT_EQ(checked.result.address, host.ipv4);
    EXPECT_EQ(checked.result.services, c.services) << c.host;
    const auto& identity = checked.result.identity;
    EXPECT_EQ(identity ? std::optional(identity->label + "/" + identity->confidence) : std::nullopt,
              c.identity)
        << c.host;
    EXPECT_GT(checked.result.checkedAt, 1.6e9);
  }
}

TEST(ServiceCheckLab, RefusedPortsEndTheWaitEarly) {
  VELTRANE_LAB_GUARD();
  const lab::Lab& lab = lab::current();
  const lab::Host& phone = lab.host("phone");
  reach(lab, phone.ipv4, phone.hardware);
  const Checked checked = check(lab, phone.ipv4, phone.hardware);
  EXPECT_TRUE(checked.result.services.empty());
  EXPECT_FALSE(checked.result.identity.has_value());
  // Every connection was refused at once, so the 0.65 s budget was not used up.
  EXPECT_LT(checked.seconds, 0.5);
}

TEST(ServiceCheckLab, ReachesLinkLocalIPv6ThroughTheNamedInterface) {
  VELTRANE_LAB_GUARD();
  const lab::Lab& lab = lab::current();
  const lab::Host& printer = lab.host("printer");
  reach(lab, printer.linkLocal, printer.hardware);
  const Checked checked = check(lab, printer.linkLocal + "%" + lab.interfaceName, printer.hardware);
  EXPECT_EQ(checked.result.address, printer.linkLocal);
  EXPECT_EQ(checked.result.services, (Texts{"IPP printing (TCP 631)", "Direct printing (TCP 9100)"}));
}

TEST(ServiceCheckLab, DeviceLeavingTheNeighbourTableDuringTheCheckIsRefused) {
  VELTRANE_LAB_GUARD();
  const lab::Lab& lab = lab::current();
  // This host drops TCP, so the check waits its whole budget; the entry goes meanwhile.
  const lab::Host& quiet = lab.host("quiet");
  reach(lab, quiet.ipv4, quiet.hardware);
  std::thread remover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string command = "ip neigh del " + quiet.ipv4 + " dev " + lab.interfaceName;
    EXPECT_EQ(std::system(command.c_str()), 0);
  });
  auto result = checkServices(lab.interfaceName, quiet.ipv4, quiet.hardware);
  remover.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().description(),
            "The device is no longer in this Mac\u2019s neighbor table. Wait for discovery and try again.");
}

}  // namespace
}  // namespace veltrane
