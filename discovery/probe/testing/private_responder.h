// Test support: a private system bus with a multicast DNS responder on it,
// started inside a lab's scanner namespace and seen by this process as its
// system bus. Nothing of the machine's own configuration changes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace veltrane::lab {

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
  void signal(int number) const {
    if (pid_ > 0) kill(pid_, number);
  }
  /// SIGTERM, SIGKILL after two seconds; reaped. A stopped program goes on
  /// first, so that it can end.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    kill(pid_, SIGCONT);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
/// its own with an empty /run for its runtime folder, publishes its host's
/// addresses (as the host name "veltrane-scanner") and no services, and works
/// on the lab's interface only unless told otherwise.
class PrivateResponder {
 public:
  struct Options {
    /// The interfaces it may use; the lab's interface when empty.
    std::string allowInterfaces;
    bool ipv6 = true;
    /// The bus policy keeps every client from the responder's server interface.
    bool refuse = false;
  };

  /// On the lab interface `interfaceName`.
  explicit PrivateResponder(const std::string& interfaceName) : PrivateResponder(interfaceName, Options{}) {}
  PrivateResponder(const std::string& interfaceName, const Options& options) {
    const bool refuse = options.refuse;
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
        << "[server]\nhost-name=veltrane-scanner\nuse-ipv4=yes\nuse-ipv6=" << (options.ipv6 ? "yes" : "no")
        << "\nallow-interfaces=" << (options.allowInterfaces.empty() ? interfaceName : options.allowInterfaces)
        << "\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
           "[publish]\npublish-hinfo=no\npublish-workstation=no\n";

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
  /// Stops it as SIGSTOP does: it holds its sockets and its bus name, and
  /// answers nothing.
  void pauseResponder() { responder_.signal(SIGSTOP); }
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
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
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

}  // namespace veltrane::lab
