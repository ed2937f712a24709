// The browser on the machine's own responder, in the lab: a responder of the
// scanner's own on a private system bus, against the hosts' responders; and
// our own querier beside a responder that holds port 5353.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "discovery/net/file_descriptor.h"
#include "discovery/net/interfaces.h"
#include "discovery/probe/bonjour.h"
#include "discovery/probe/mdns_message.h"
#include "discovery/probe/mdns_querier.h"
#include "discovery/probe/packet_capture.h"
#include "tests/lab/lab_guard.h"

extern char** environ;

namespace veltrane {
namespace {

using namespace std::chrono_literals;

LocalInterface labLink() {
  for (const LocalInterface& candidate : localInterfaces()) {
    if (candidate.id == lab::current().interfaceName) return candidate;
  }
  throw std::runtime_error("the lab's interface is not in the inventory");
}

BonjourDiscovery::Found browseFor(BonjourDiscovery& browser, std::chrono::milliseconds window) {
  browser.start();
  std::this_thread::sleep_for(window);
  return browser.finish();
}

/// A started program, ended by its process ID when it goes.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
        const std::string& log) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const std::string& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), env.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, 0)) {}
  Child& operator=(Child&& other) noexcept {
    stop();
    pid_ = std::exchange(other.pid_, 0);
    return *this;
  }
  ~Child() { stop(); }

  bool running() const { return pid_ > 0; }
  /// SIGTERM, SIGKILL after two seconds; reaped.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

/// A private system bus in a temporary folder and a responder on it, seen by
/// this process as its system bus. The responder gets a mount namespace of
/// its own with an empty /run for its runtime folder, publishes nothing and
/// works on the lab's interface only.
class PrivateResponder {
 public:
  /// With `refuse`, the bus policy keeps every client from the responder's
  /// server interface.
  explicit PrivateResponder(bool refuse = false) {
    char pattern[] = "/tmp/veltrane-responder-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      failure_ = "no temporary folder";
      return;
    }
    folder_ = pattern;
    address_ = "unix:path=" + folder_ + "/bus";
    const std::string policy =
        refuse ? "    <deny send_destination=\"org.freedesktop.Avahi\" send_interface=\"org.freedesktop.Avahi.Server\"/>\n"
               : "";
    std::ofstream(folder_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>system</type>\n"
           "  <listen>" << address_ << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_type=\"method_call\"/>\n"
           "    <allow send_type=\"signal\"/>\n"
           "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
           "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
           "    <allow receive_type=\"method_call\"/>\n"
           "    <allow receive_type=\"method_return\"/>\n"
           "    <allow receive_type=\"error\"/>\n"
           "    <allow receive_type=\"signal\"/>\n"
        << policy
        << "  </policy>\n"
           "</busconfig>\n";
    std::ofstream(folder_ + "/responder.conf")
        << "[server]\nuse-ipv4=yes\nuse-ipv6=yes\nallow-interfaces=" << lab::current().interfaceName
        << "\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n[publish]\ndisable-publishing=yes\n";

    const std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                  "DBUS_SYSTEM_BUS_ADDRESS=" + address_};
    bus_ = Child({"/usr/bin/dbus-daemon", "--config-file=" + folder_ + "/bus.conf", "--nofork"}, environment,
                 folder_ + "/bus.log");
    if (!waitFor([&] { return std::filesystem::exists(folder_ + "/bus"); })) {
      failure_ = "the bus did not start";
      return;
    }
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    responder_ = Child({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                        "mount -t tmpfs veltrane-responder-run /run && mkdir /run/avahi-daemon && "
                        "exec avahi-daemon -f " + folder_ + "/responder.conf --no-drop-root --no-chroot --no-rlimits"},
                       environment, folder_ + "/responder.log");
    // Running: its host name is settled and it answers on its bus name
    // (which is all a refusing policy lets us see).
    if (!waitFor([&] { return refuse ? serverState() == -EACCES : serverState() == 2; })) {
      failure_ = "the responder did not start: " + log();
    }
  }

  ~PrivateResponder() {
    responder_.stop();
    bus_.stop();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  const std::string& failure() const { return failure_; }
  void stopResponder() { responder_.stop(); }
  void stopBus() { bus_.stop(); }

  std::string log() const {
    std::ifstream file(folder_ + "/responder.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  template <class Condition>
  static bool waitFor(Condition condition) {
    for (int i = 0; i < 100; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The responder's state (2: running), or the call's negative error.
  int serverState() const {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return -1;
    sd_bus_message* reply = nullptr;
    int state = -1;
    const int result = sd_bus_call_method(bus, "org.freedesktop.Avahi", "/", "org.freedesktop.Avahi.Server",
                                          "GetState", nullptr, &reply, "");
    if (result >= 0) {
      sd_bus_message_read(reply, "i", &state);
    } else {
      state = result;
    }
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return state;
  }

  std::string folder_;
  std::string address_;
  std::string failure_;
  Child bus_;
  Child responder_;
};

std::set<std::string> addressesOf(const AdvertisementSet& ads, const std::string& name, const std::string& service) {
  std::set<std::string> out;
  for (const Advertisement& ad : ads) {
    if (ad.name == name && ad.service == service) out.insert(ad.address);
  }
  return out;
}

TEST(BonjourResponderLab, FindsWhatOurOwnQuerierFinds) {
  VELTRANE_LAB_GUARD();
  const LocalInterface link = labLink();
  BonjourDiscovery ours(link, makeMdnsQuerier(link));
  const auto withoutResponder = browseFor(ours, 2500ms);
  ASSERT_FALSE(withoutResponder.advertisements.empty());

  PrivateResponder responder;
  ASSERT_EQ(responder.failure(), "");
  ASSERT_NE(makeResponderQuerier(link), nullptr);
  BonjourDiscovery chosen(link);
  const auto withResponder = browseFor(chosen, 2500ms);
  EXPECT_FALSE(withResponder.denied);
  EXPECT_EQ(withResponder.advertisements, withoutResponder.advertisements) << responder.log();

  // The host that publishes over IPv6 only.
  const lab::Host& nas = lab::current().host("nas");
  EXPECT_EQ(addressesOf(withResponder.advertisements, "Family NAS", "SMB file sharing"),
            std::set<std::string>{nas.ipv6});

  // What the responder holds now comes at once; the Speed figure is measured
  // by hand, this only checks that a short round still finds it all.
  BonjourDiscovery again(link);
  EXPECT_EQ(browseFor(again, 1500ms).advertisements, withResponder.advertisements);
}

// The responder or its bus going away mid-round ends that round's browsing;
// the next round uses our own querier.
TEST(BonjourResponderLab, AResponderThatGoesMidRoundEndsBrowsingCleanly) {
  VELTRANE_LAB_GUARD();
  const LocalInterface link = labLink();
  for (bool wholeBus : {false, true}) {
    PrivateResponder responder;
    ASSERT_EQ(responder.failure(), "");
    BonjourDiscovery browser(link);
    browser.start();
    std::this_thread::sleep_for(300ms);
    if (wholeBus) {
      responder.stopBus();
    } else {
      responder.stopResponder();
    }
    std::this_thread::sleep_for(1200ms);
    const auto found = browser.finish();
    EXPECT_FALSE(found.denied) << wholeBus;
    EXPECT_EQ(makeResponderQuerier(link), nullptr) << wholeBus;

    BonjourDiscovery next(link);
    const auto later = browseFor(next, 1500ms);
    EXPECT_FALSE(addressesOf(later.advertisements, "Office Printer", "IPP printing").empty()) << wholeBus;
  }
}

TEST(BonjourResponderLab, ARefusalByTheBusPolicyIsADenial) {
  VELTRANE_LAB_GUARD();
  const LocalInterface link = labLink();
  PrivateResponder responder(true);
  ASSERT_EQ(responder.failure(), "");
  BonjourDiscovery browser(link);
  const auto found = browseFor(browser, 1000ms);
  EXPECT_TRUE(found.denied);
  EXPECT_TRUE(found.advertisements.empty());
}

// A responder holding port 5353 during a round of our own querier keeps
// every unicast datagram sent to it: we ask from an ephemeral port.
TEST(MdnsQuerierLab, AResponderOnPort5353KeepsItsUnicastDatagrams) {
  VELTRANE_LAB_GUARD();
  const LocalInterface link = labLink();
  FileDescriptor standIn(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int on = 1;
  setsockopt(standIn.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(5353);
  ASSERT_EQ(bind(standIn.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);

  BonjourDiscovery browser(link, makeMdnsQuerier(link));
  browser.start();
  constexpr int sent = 28;
  const std::string script = "import socket, time\n"
                             "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                             "for i in range(" + std::to_string(sent) + "):\n"
                             "    s.sendto(b'unicast to the responder', ('" + lab::current().address + "', 5353))\n"
                             "    time.sleep(0.04)\n";
  EXPECT_EQ(lab::execInHost("printer", {"python3", "-c", script}), 0);
  const auto found = browser.finish();
  EXPECT_FALSE(addressesOf(found.advertisements, "Office Printer", "IPP printing").empty());

  int received = 0;
  std::array<char, 512> buffer{};
  for (ssize_t n; (n = recv(standIn.get(), buffer.data(), buffer.size(), 0)) >= 0;) {
    if (std::string_view(buffer.data(), static_cast<std::size_t>(n)) == "unicast to the responder") ++received;
  }
  EXPECT_EQ(received, sent);
}

// Our querier's repeated questions carry the answers it already holds.
TEST(MdnsQuerierLab, RepeatedQueriesCarryTheirKnownAnswers) {
  VELTRANE_LAB_GUARD();
  const LocalInterface link = labLink();
  PacketCapture capture(link.id);
  ASSERT_TRUE(capture.valid());
  BonjourDiscovery browser(link, makeMdnsQuerier(link));
  browseFor(browser, 2500ms);
  const SentPackets sent = capture.finish();
  ASSERT_GE(sent.mdns.size(), 2u);

  const auto first = mdns::parseMessage(std::span(reinterpret_cast<const uint8_t*>(sent.mdns[0].data()),
                                                  sent.mdns[0].size()));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->records.empty());  // nothing known yet
  bool printerKnown = false;
  for (const std::string& payload : sent.mdns) {
    const auto query = mdns::parseMessage(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    ASSERT_TRUE(query);
    EXPECT_FALSE(query->response);
    for (const mdns::ResourceRecord& known : query->records) {
      EXPECT_GT(known.ttl, 0u);
      if (known.type == mdns::RecordType::ptr &&
          mdns::presentationName(known.data) == R"(Office\032Printer._ipp._tcp.local)") {
        printerKnown = true;
      }
    }
  }
  EXPECT_TRUE(printerKnown);
}

}  // namespace
}  // namespace veltrane
