// "scan" and "watch" end to end: the tool itself, run in the lab's scanner namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discovery/probe/testing/private_responder.h"
#include "tests/lab/lab_guard.h"

extern char** environ;

namespace veltrane {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

/// The tool as a child process whose documents are read line by line.
class Tool {
 public:
  explicit Tool(std::vector<std::string> arguments)
      : Tool([&] {
          arguments.insert(arguments.begin(), VELTRANE_TOOL);
          return arguments;
        }(), {}, "/dev/null") {}

  /// `command` starts with the program; `environment` is added to this
  /// process's; standard error goes to the file `errors`.
  Tool(std::vector<std::string> command, const std::vector<std::string>& environment,
       const std::string& errors) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (errors != "/dev/null") {
      posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    std::vector<char*> argv;
    for (std::string& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = environment;
    for (char** e = environ; *e != nullptr; ++e) variables.push_back(*e);
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }

  pid_t pid() const { return pid_; }

  ~Tool() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  /// The next document, or absent at end of output or after `seconds`.
  std::optional<Json> next(double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
      if (auto at = buffer_.find('\n'); at != std::string::npos) {
        Json document = Json::parse(buffer_.substr(0, at));
        buffer_.erase(0, at + 1);
        return document;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd entry{out_, POLLIN, 0};
      if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  /// Waits for the tool to end by itself and returns its exit status.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

const Json* deviceWithAddress(const Json& snapshot, const std::string& address) {
  for (const Json& device : snapshot["devices"]) {
    for (const Json& a : device["addresses"]) {
      if (a == address) return &device;
    }
  }
  return nullptr;
}

/// Each device once: no two rows share a hardware address, and no router
/// row stands apart from its device.
void expectEachDeviceOnce(const Json& snapshot) {
  std::map<std::string, int> rows;
  for (const Json& device : snapshot["devices"]) {
    if (device.contains("mac")) ++rows[device["mac"]];
    EXPECT_FALSE(device["id"].get<std::string>().starts_with("ip:fe80")) << device.dump();
  }
  for (const auto& [mac, count] : rows) EXPECT_EQ(count, 1) << mac;
}

TEST(ScanLab, FindsAndIdentifiesEveryLabHost) {
  VELTRANE_LAB_GUARD();
  const lab::Lab& lab = lab::current();
  // From tables that know nobody: the router's link-local address and the
  // NAS's IPv6 address are learnt by the scan alone.
  ASSERT_EQ(std::system(("ip neigh flush dev " + lab.interfaceName).c_str()), 0);
  ASSERT_EQ(std::system(("ip -6 neigh flush dev " + lab.interfaceName).c_str()), 0);
  Tool tool({"scan"});
  const auto early = tool.next(20);
  const auto final = tool.next(20);
  ASSERT_TRUE(early && final);
  EXPECT_FALSE(tool.next(5).has_value());
  EXPECT_EQ(tool.wait(), 0);

  EXPECT_EQ((*early)["initial"], true);
  EXPECT_EQ((*final)["initial"], false);
  EXPECT_EQ((*early)["linkIdentity"], (*final)["linkIdentity"]);
  EXPECT_EQ((*final)["interface"], lab.interfaceName);
  EXPECT_EQ((*final)["network"], lab.subnet);
  EXPECT_EQ((*final)["activeIPv4"], true);
  EXPECT_EQ((*final)["accessDenied"], false);
  EXPECT_GT((*final)["vendorInfo"]["count"].get<int>(), 40000);

  const Json* self = deviceWithAddress(*final, lab.address);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ((*self)["id"], "local:" + lab.interfaceName);
  EXPECT_EQ((*self)["status"], "This Mac");
  EXPECT_EQ((*self)["identity"]["confidence"], "Verified");
  EXPECT_FALSE(self->contains("checkAddress"));

  struct Expected {
    const char* host;
    const char* status;
    const char* name;      // empty: the address
    const char* label;
    const char* confidence;
  } expected[] = {
      {"router", "Responded", "Router", "Router", "Verified"},
      {"printer", "Responded", "Office Printer", "Printer", "Likely"},
      {"tv", "Responded", "Living Room", "Apple TV", "Advertised"},
      {"mac", "Responded", "Office\u2019s MacBook Pro", "MacBook Pro", "Advertised"},
      {"smarthome", "Responded", "Hallway Thermostat", "Smart home device", "Likely"},
      {"windows", "Responded", "", "Windows PC", "Likely"},
      {"mediaserver", "Responded", "", "Media device", "Likely"},
      {"camera", "Responded", "Front Door", "Network camera", "Likely"},
      {"quiet", "Discovered", "", "", ""},
      {"phone", "Responded", "", "", ""},
      {"pi", "Responded", "", "", ""},
      {"labeler", "Responded", "", "", ""},
      {"fileserver", "Responded", "", "", ""},
  };
  for (const Expected& e : expected) {
    const lab::Host& host = lab.host(e.host);
    const Json* device = deviceWithAddress(*final, host.ipv4);
    ASSERT_NE(device, nullptr) << e.host;
    EXPECT_EQ((*device)["id"], "mac:" + host.hardware) << e.host;
    EXPECT_EQ((*device)["mac"], host.hardware) << e.host;
    EXPECT_EQ((*device)["status"], e.status) << e.host;
    EXPECT_EQ((*device)["name"], *e.name ? std::string(e.name) : host.ipv4) << e.host;
    EXPECT_EQ((*device)["vendor"], host.vendor) << e.host;
    EXPECT_EQ((*device)["localMAC"], host.locallyAdministered) << e.host;
    EXPECT_EQ((*device)["identity"]["label"], e.label) << e.host;
    EXPECT_EQ((*device)["identity"]["confidence"], e.confidence) << e.host;
    EXPECT_EQ((*device)["checkAddress"], host.ipv4) << e.host;
  }
  // The router once, its IPv6 link-local address among its addresses.
  const Json* router = deviceWithAddress(*final, lab.host("router").ipv4);
  ASSERT_NE(router, nullptr);
  EXPECT_NE(std::find((*router)["addresses"].begin(), (*router)["addresses"].end(), lab.router6),
            (*router)["addresses"].end())
      << router->dump();
  // Announced only over IPv6: once, with its hardware address and vendor,
  // its IPv4 address in the same row.
  const lab::Host& nas = lab.host("nas");
  const Json* announced = deviceWithAddress(*final, nas.ipv6);
  ASSERT_NE(announced, nullptr);
  EXPECT_EQ((*announced)["id"], "mac:" + nas.hardware) << announced->dump();
  EXPECT_EQ((*announced)["name"], "Family NAS");
  EXPECT_EQ((*announced)["vendor"], nas.vendor);
  EXPECT_EQ((*announced)["status"], "Responded");
  EXPECT_EQ(deviceWithAddress(*final, nas.ipv4), announced);
  expectEachDeviceOnce(*final);
  // Off the link: never listed.
  EXPECT_EQ(deviceWithAddress(*final, lab.host("stray").ipv4), nullptr);
}

// A scanner that runs a multicast DNS responder browses through it and finds
// the same Bonjour devices, under the same names, as one that runs none.
TEST(ScanLab, FindsTheSameBonjourDevicesThroughTheMachinesResponder) {
  VELTRANE_LAB_GUARD();
  const lab::Lab& lab = lab::current();
  auto finalSnapshot = [&] {
    // Both from the same tables: what an earlier scan taught the kernel would
    // otherwise show as addresses of one scan's rows only.
    EXPECT_EQ(std::system(("ip neigh flush dev " + lab.interfaceName).c_str()), 0);
    EXPECT_EQ(std::system(("ip -6 neigh flush dev " + lab.interfaceName).c_str()), 0);
    Tool tool({"scan"});
    tool.next(20);
    auto final = tool.next(20);
    EXPECT_EQ(tool.wait(), 0);
    return final.value_or(Json());
  };
  // The hosts that announce themselves over multicast DNS, by the address
  // their device is listed under.
  std::vector<std::string> announced;
  for (const char* name : {"printer", "tv", "mac", "smarthome"}) announced.push_back(lab.host(name).ipv4);
  announced.push_back(lab.host("nas").ipv6);
  auto bonjourDevices = [&](const Json& snapshot) {
    std::map<std::string, Json> found;
    for (const std::string& address : announced) {
      const Json* device = deviceWithAddress(snapshot, address);
      if (device == nullptr) continue;
      found[address] = Json{{"id", (*device)["id"]}, {"name", (*device)["name"]},
                            {"identity", (*device)["identity"]}, {"addresses", (*device)["addresses"]}};
    }
    return found;
  };

  const auto without = bonjourDevices(finalSnapshot());
  EXPECT_EQ(without.size(), announced.size());
  lab::PrivateResponder responder(lab.interfaceName);
  ASSERT_EQ(responder.failure(), "");
  const Json through = finalSnapshot();
  EXPECT_EQ(through["accessDenied"], false);
  EXPECT_EQ(bonjourDevices(through), without) << responder.log();
}

TEST(ScanLab, WatchKeepsASilentHostForItsGracePeriodAndNoticesANewRouter) {
  VELTRANE_LAB_GUARD();
  const lab::Lab& lab = lab::current();
  const lab::Host& phone = lab.host("phone");
  const lab::Host& pi = lab.host("pi");
  Tool tool({"watch"});
  auto early = tool.next(20);
  auto pass = tool.next(20);
  ASSERT_TRUE(early && pass);
  const std::string identity = (*pass)["linkIdentity"];
  ASSERT_NE(deviceWithAddress(*pass, phone.ipv4), nullptr);

  // The phone leaves: its switch port goes down and its cache entry goes.
  ASSERT_EQ(lab::execInHost("switch", {"ip", "link", "set", phone.name, "down"}), 0);
  ASSERT_EQ(std::system(("ip neigh flush to " + phone.ipv4).c_str()), 0);

  double lastScan = (*pass)["scannedAt"];
  double silentSince = lastScan;
  std::map<std::string, int> phoneStatuses;
  bool dropped = false;
  for (int i = 0; i < 12 && !dropped; ++i) {
    pass = tool.next(15);
    ASSERT_TRUE(pass);
    const double at = (*pass)["scannedAt"];
    // Passes start 6 s apart; the time stamp follows a 1.5 s or 2.5 s round.
    EXPECT_GT(at - lastScan, 4.5);
    EXPECT_LT(at - lastScan, 7.5);
    lastScan = at;
    expectEachDeviceOnce(*pass);
    const Json* device = deviceWithAddress(*pass, phone.ipv4);
    if (device == nullptr) {
      dropped = true;
      EXPECT_GE(at - silentSince, 42.0);
    } else {
      ++phoneStatuses[(*device)["status"]];
      EXPECT_FALSE(device->contains("checkAddress"));
    }
  }
  EXPECT_TRUE(dropped);
  EXPECT_GT(phoneStatuses["Not seen recently"], 4);
  EXPECT_EQ(phoneStatuses.size(), 1u);
  lab::execInHost("switch", {"ip", "link", "set", phone.name, "up"});

  // Another router for the same subnet: a new tracking period.
  ASSERT_EQ(std::system(("ip route replace default via " + pi.ipv4).c_str()), 0);
  auto moved = tool.next(15);
  std::system(("ip route replace default via " + lab.router).c_str());
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)["initial"], true);
  EXPECT_NE((*moved)["linkIdentity"], identity);
}

// ---------------------------------------------------------------------------
// An ordinary user on a stock system: the scanner's ping group range is the
// kernel default, and the tool runs as nobody, once with the file capability
// and once without.

/// A setting of the scanner's namespace, changed for as long as this lives.
class Setting {
 public:
  Setting(std::string path, const std::string& value) : path_(std::move(path)), old_(read()) {
    write(value);
  }
  ~Setting() { write(old_); }
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

 private:
  std::string read() const {
    std::ifstream file(path_);
    std::string line;
    std::getline(file, line);
    return line;
  }
  void write(const std::string& value) const { std::ofstream(path_) << value << "\n"; }
  std::string path_;
  std::string old_;
};

/// Copies of the tool, with the shipped registry beside them, that nobody
/// may run: one plain, one carrying cap_net_raw.
class ToolCopies {
 public:
  ToolCopies() {
    char name[] = "/tmp/veltrane-unprivileged-XXXXXX";
    if (mkdtemp(name) == nullptr) return;
    dir_ = name;
    namespace fs = std::filesystem;
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const fs::path tool(VELTRANE_TOOL);
    fs::copy_file(tool.parent_path().parent_path() / "VeltraneMACVendors.txt",
                  dir_ / "VeltraneMACVendors.txt");
    for (const char* copy : {"plain", "capable"}) {
      fs::create_directories(dir_ / copy);
      fs::copy_file(tool, dir_ / copy / "veltrane_local_devices");
    }
    fs::permissions(dir_ / "VeltraneMACVendors.txt", fs::perms::others_read, fs::perm_options::add);
    capable_ = std::system(("setcap cap_net_raw+ep " + capable() + " 2>/dev/null").c_str()) == 0;
  }
  ~ToolCopies() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  ToolCopies(const ToolCopies&) = delete;
  ToolCopies& operator=(const ToolCopies&) = delete;

  // The registry sits one level above each copy's folder, as above bin/.
  std::string plain() const { return (dir_ / "plain" / "veltrane_local_devices").string(); }
  std::string capable() const { return (dir_ / "capable" / "veltrane_local_devices").string(); }
  bool capabilitySet() const { return capable_; }
  std::string errors() const { return (dir_ / "errors").string(); }

 private:
  std::filesystem::path dir_;
  bool capable_ = false;
};

std::string fileText(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

/// The capability sets of a running process, as /proc shows them.
std::map<std::string, std::string> capabilitySets(pid_t pid) {
  std::map<std::string, std::string> sets;
  std::istringstream status(fileText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    for (const char* set : {"CapInh:", "CapPrm:", "CapEff:", "CapAmb:"}) {
      if (line.starts_with(set)) sets[set] = line.substr(line.find_first_not_of(" \t", 7));
    }
  }
  return sets;
}

struct Found {
  std::map<std::string, std::string> hardware;  // IPv4 address -> hardware address
  std::set<std::string> pinged;                 // IPv4 addresses with "Ping reply"
  std::map<std::string, std::string> capabilities;
  std::string errors;
};

// One scan from an empty neighbour table, so that every hardware address was
// learnt by the scan itself.
Found scanFromScratch(const lab::Lab& lab, std::vector<std::string> command,
                      const std::string& errors) {
  EXPECT_EQ(std::system(("ip neigh flush dev " + lab.interfaceName).c_str()), 0);
  command.push_back("scan");
  // Leak checking needs a traceable process, which one started with a file
  // capability is not.
  Tool tool(command, {"ASAN_OPTIONS=detect_leaks=0"}, errors);
  Found found;
  const auto early = tool.next(20);
  found.capabilities = capabilitySets(tool.pid());
  const auto final = tool.next(20);
  EXPECT_TRUE(early && final);
  EXPECT_EQ(tool.wait(), 0);
  if (!final) return found;
  for (const Json& device : (*final)["devices"]) {
    if (!device.contains("mac")) continue;
    for (const Json& address : device["addresses"]) {
      const std::string text = address;
      if (text.find(':') != std::string::npos || text == lab.address) continue;
      found.hardware[text] = device["mac"];
      for (const Json& source : device["sources"]) {
        if (source == "Ping reply") found.pinged.insert(text);
      }
    }
  }
  found.errors = fileText(errors);
  return found;
}

TEST(ScanLab, AnOrdinaryUserFindsWhatRootFinds) {
  VELTRANE_LAB_GUARD();
  const lab::Lab& lab = lab::current();
  const ToolCopies copies;
  if (!copies.capabilitySet()) GTEST_SKIP() << "this file system keeps no file capabilities";
  // No group may open an ICMP datagram socket, root's included.
  const Setting closed("/proc/sys/net/ipv4/ping_group_range", "1 0");
  const std::vector<std::string> asNobody = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                             "--clear-groups", "--"};
  auto nobody = [&](const std::string& program) {
    std::vector<std::string> command = asNobody;
    command.push_back(program);
    return command;
  };

  std::map<std::string, std::string> every;
  std::set<std::string> answeringEcho;
  for (const lab::Host& host : lab.hosts) {
    if (host.name == "stray") continue;
    every[host.ipv4] = host.hardware;
    if (host.name != "quiet") answeringEcho.insert(host.ipv4);
  }
  const std::map<std::string, std::string> none = {
      {"CapInh:", "0000000000000000"}, {"CapPrm:", "0000000000000000"},
      {"CapEff:", "0000000000000000"}, {"CapAmb:", "0000000000000000"}};

  const Found root = scanFromScratch(lab, {copies.plain()}, copies.errors());
  EXPECT_EQ(root.hardware, every);
  EXPECT_EQ(root.pinged, answeringEcho);
  EXPECT_EQ(root.capabilities, none) << "root keeps no capability either";

  const Found capable = scanFromScratch(lab, nobody(copies.capable()), copies.errors());
  EXPECT_EQ(capable.hardware, every);
  EXPECT_EQ(capable.pinged, answeringEcho);
  EXPECT_EQ(capable.capabilities, none);
  EXPECT_EQ(capable.errors, "");

  // No ICMP socket at all: the datagrams to the discard port still make the
  // kernel resolve every present host.
  const Found plain = scanFromScratch(lab, nobody(copies.plain()), copies.errors());
  EXPECT_EQ(plain.hardware, every);
  EXPECT_TRUE(plain.pinged.empty());
  EXPECT_EQ(plain.errors,
            "No ICMP socket is available: the sweep sends UDP datagrams to the discard port instead.\n");
}

// One datagram to the discard port, so that the kernel resolves the address.
void nudge(const lab::Lab& lab, const std::string& address) {
  const bool v6 = address.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, lab.interfaceName.c_str(),
             static_cast<socklen_t>(lab.interfaceName.size()));
  if (v6) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(9);
    ASSERT_EQ(inet_pton(AF_INET6, address.c_str(), &to.sin6_addr), 1);
    sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } else {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ASSERT_EQ(inet_pton(AF_INET, address.c_str(), &to.sin_addr), 1);
    sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
}

// Whether the scanner's table holds the address with a hardware address,
// nudging it once a tenth of a second for at most ten seconds.
bool resolves(const lab::Lab& lab, const std::string& address) {
  const std::string show = "ip neigh show " + address + " dev " + lab.interfaceName + " | grep -q lladdr";
  for (int i = 0; i < 100; ++i) {
    nudge(lab, address);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (std::system(show.c_str()) == 0) return true;
  }
  return false;
}

/// A host's switch port, down for as long as this lives; afterwards the host
/// answers again before the next test.
class Departure {
 public:
  Departure(const lab::Lab& lab, const lab::Host& host) : lab_(lab), host_(host) {
    left_ = lab::execInHost("switch", {"ip", "link", "set", host.name, "down"}) == 0;
  }
  ~Departure() {
    lab::execInHost("switch", {"ip", "link", "set", host_.name, "up"});
    EXPECT_TRUE(resolves(lab_, host_.ipv4)) << host_.name << " is not back";
  }
  Departure(const Departure&) = delete;
  Departure& operator=(const Departure&) = delete;

  bool left() const { return left_; }

 private:
  const lab::Lab& lab_;
  const lab::Host& host_;
  bool left_ = false;
};

TEST(ScanLab, AHostThatAnsweredOverIPv6LeavesWithinTheGracePeriod) {
  VELTRANE_LAB_GUARD();
  const lab::Lab& lab = lab::current();
  const lab::Host& phone = lab.host("phone");
  ASSERT_FALSE(phone.ipv6.empty());
  // Linux drops stale entries only from a busy table, and the kernel's table
  // is shared by every namespace of this machine; a long stale time on the
  // scanner's interface keeps them, as on a small network.
  const Setting kept("/proc/sys/net/ipv6/neigh/" + lab.interfaceName + "/gc_stale_time", "3600");
  // As every entry does some half a minute after the last exchange, the
  // phone's turns stale; nothing but traffic to it would change that.
  ASSERT_TRUE(resolves(lab, phone.ipv6)) << "the phone never answered over IPv6";
  const std::string entry = phone.ipv6 + " dev " + lab.interfaceName;
  const std::string stale = "ip -6 neigh replace " + entry + " lladdr " + phone.hardware + " nud stale";
  ASSERT_EQ(std::system(stale.c_str()), 0);
  Tool tool({"watch"});
  auto pass = tool.next(20);
  bool listed = false;
  for (int i = 0; i < 3 && pass && !listed; ++i) {
    pass = tool.next(20);
    const Json* device = pass ? deviceWithAddress(*pass, phone.ipv6) : nullptr;
    listed = device != nullptr && (*device)["mac"] == phone.hardware &&
             (*device)["status"] != "Not seen recently";
  }
  ASSERT_TRUE(listed) << "the phone's IPv6 address never showed";

  // The phone leaves. The sweep fails its IPv4 entry; nothing ever sends to
  // its IPv6 address again, and Linux keeps that entry, stale, for ever.
  const Departure departure(lab, phone);
  ASSERT_TRUE(departure.left());
  ASSERT_EQ(std::system(("ip neigh flush to " + phone.ipv4).c_str()), 0);
  std::optional<double> unseenSince;
  bool gone = false;
  // The stale limit, the grace period and some passes of slack.
  const int passes = static_cast<int>((60 + 42) / 6) + 8;
  for (int i = 0; i < passes && !gone; ++i) {
    pass = tool.next(15);
    ASSERT_TRUE(pass);
    const double at = (*pass)["scannedAt"];
    const Json* device = deviceWithAddress(*pass, phone.ipv6);
    if (device == nullptr) {
      gone = true;
      ASSERT_TRUE(unseenSince) << "gone without being shown as not seen";
      EXPECT_LE(at - *unseenSince, 42 + 7.5);
    } else if ((*device)["status"] == "Not seen recently") {
      if (!unseenSince) unseenSince = at;
    } else {
      EXPECT_FALSE(unseenSince) << "listed as present again: " << (*device)["status"];
    }
  }
  EXPECT_TRUE(unseenSince);
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace veltrane
