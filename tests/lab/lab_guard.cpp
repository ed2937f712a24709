// The lab guard's checks (the same as lab_guard.sh) and the lab description reader.
#include "tests/lab/lab_guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

extern char** environ;

namespace veltrane::lab {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::optional<ino_t> netnsInode(const char* path) {
  struct stat st{};
  if (stat(path, &st) != 0) return std::nullopt;
  return st.st_ino;
}

std::optional<uint32_t> ipv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

bool isPrivate(uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168);
}

struct IfAddrs {
  ifaddrs* list = nullptr;
  IfAddrs() {
    if (getifaddrs(&list) != 0) list = nullptr;
  }
  ~IfAddrs() {
    if (list) freeifaddrs(list);
  }
  IfAddrs(const IfAddrs&) = delete;
  IfAddrs& operator=(const IfAddrs&) = delete;
};

}  // namespace

std::string guardFailure() {
  const std::string runId = env("VELTRANE_LAB");
  if (runId.empty()) return "not inside the lab (VELTRANE_LAB is not set; run through tests/lab/lab.py run)";
  auto own = netnsInode("/proc/self/ns/net");
  if (!own) return "cannot read this process's network namespace";
  if (std::to_string(*own) != env("VELTRANE_LAB_NETNS"))
    return "network namespace " + std::to_string(*own) + " is not the lab's scanner namespace";
  if (std::to_string(*own) == env("VELTRANE_LAB_OUTER_NETNS"))
    return "the lab's namespace is the one it was started from";
  if (auto init = netnsInode("/proc/1/ns/net"); init && *init == *own)
    return "this is the machine's own network namespace";

  const std::string interfaceName = env("VELTRANE_LAB_INTERFACE");
  if (interfaceName != "lab" + runId) return "the lab interface is not named after the run";
  const std::string subnet = env("VELTRANE_LAB_SUBNET");
  const auto slash = subnet.find('/');
  const auto network = ipv4(subnet.substr(0, slash));
  if (!network || slash == std::string::npos || subnet.substr(slash) != "/24" || !isPrivate(*network) ||
      (*network & 0xFF) != 0)
    return "lab subnet " + subnet + " is not a private /24";
  const auto address = ipv4(env("VELTRANE_LAB_ADDRESS"));
  if (!address || (*address & 0xFFFFFF00u) != *network) return "the scanner address is not in the lab subnet";

  IfAddrs addrs;
  if (!addrs.list) return "cannot list this namespace's addresses";
  bool found = false;
  for (ifaddrs* i = addrs.list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    if ((a >> 24) == 127) continue;
    // Any address outside the lab subnet would mean another network is reachable.
    if ((a & 0xFFFFFF00u) != *network) return std::string("address outside the lab subnet on ") + i->ifa_name;
    if (interfaceName == i->ifa_name && a == *address) found = true;
  }
  if (!found) return "interface " + interfaceName + " with " + env("VELTRANE_LAB_ADDRESS") + " is missing";
  return "";
}

namespace {

Service readService(const nlohmann::json& j) {
  return Service{j.at("type"), j.at("name"), j.at("port"), j.at("txt").get<std::vector<std::string>>()};
}

Host readHost(const nlohmann::json& j) {
  Host h;
  h.name = j.at("name");
  h.role = j.at("role");
  h.hostname = j.at("hostname");
  h.ipv4 = j.at("ipv4");
  h.ipv6 = j.at("ipv6");
  h.linkLocal = j.at("linkLocal");
  h.hardware = j.at("hardware");
  h.vendor = j.at("vendor");
  h.locallyAdministered = j.at("locallyAdministered");
  h.answersPing = j.at("answersPing");
  h.onSubnet = j.at("onSubnet");
  h.tcp = j.at("tcp").get<std::vector<uint16_t>>();
  for (const auto& s : j.at("services")) h.services.push_back(readService(s));
  h.mdnsFamilies = j.at("mdnsFamilies").get<std::vector<std::string>>();
  h.ssdp = j.at("ssdp");
  h.wsd = j.at("wsd");
  h.peers = j.at("peers").get<std::vector<std::string>>();
  return h;
}

Lab readLab() {
  const std::string path = env("VELTRANE_LAB_FILE");
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read the lab description " + path);
  const auto j = nlohmann::json::parse(in);
  Lab lab;
  lab.runId = j.at("runId");
  lab.interfaceName = j.at("interface");
  lab.subnet = j.at("subnet");
  lab.otherSubnet = j.at("otherSubnet");
  lab.prefix6 = j.at("prefix6");
  lab.address = j.at("address");
  lab.address6 = j.at("address6");
  lab.linkLocal = j.at("linkLocal");
  lab.hardware = j.at("hardware");
  lab.router = j.at("router");
  lab.router6 = j.at("router6");
  for (const auto& h : j.at("hosts")) lab.hosts.push_back(readHost(h));
  if (j.contains("forged")) {
    for (const auto& address : j.at("forged")) lab.forged.insert(address.get<std::string>());
  }
  if (lab.runId != env("VELTRANE_LAB")) throw std::runtime_error("the lab description belongs to another run");
  return lab;
}

}  // namespace

const Host& Lab::host(std::string_view name) const {
  for (const auto& h : hosts)
    if (h.name == name) return h;
  throw std::out_of_range("no lab host named " + std::string(name));
}

const Lab& current() {
  static const Lab lab = readLab();
  return lab;
}

int execInHost(std::string_view host, const std::vector<std::string>& command) {
  const std::string ctl = env("VELTRANE_LAB_CTL");
  if (ctl.empty()) return -1;
  std::vector<std::string> args{ctl, "exec", std::string(host), "--"};
  args.insert(args.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace veltrane::lab
