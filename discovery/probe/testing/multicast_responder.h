// Test support: a peer that listens on the SSDP and WS-Discovery ports of the
// group on one interface and answers the first search and the first Probe it
// hears, from the addresses its replies name. Runs only inside a test's own
// network namespace.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "discovery/probe/probe_round.h"

namespace veltrane {

struct Reply {
  uint32_t from;
  std::string bytes;  // "{ID}" becomes the Probe's MessageID
  /// Sent from `from` although no device of the link holds it (a forged
  /// source address: IP_TRANSPARENT, which needs CAP_NET_ADMIN).
  bool forged = false;
};

class Responder {
 public:
  std::vector<Reply> ssdp;
  std::vector<Reply> ws;
  /// The interface whose group membership it listens on.
  std::string interfaceName = "lo";
  /// Replies sent at once before a pause of 20 ms, so that the round's
  /// receive buffer never overflows (fewer for long replies).
  std::size_t burst = 25;

  void start() {
    std::promise<void> ready;
    auto bound = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    bound.wait();
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~Responder() { stop(); }

 private:
  static double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  }

  int listener(uint16_t port) const {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ip_mreqn group{};
    group.imr_multiaddr.s_addr = htonl(kMulticastGroup);
    group.imr_ifindex = static_cast<int>(if_nametoindex(interfaceName.c_str()));
    setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group);
    return s;
  }

  void answer(const std::vector<Reply>& replies, const sockaddr_in& to, const std::string& id) const {
    std::size_t sent = 0;
    for (const Reply& reply : replies) {
      std::string bytes = reply.bytes;
      if (const auto at = bytes.find("{ID}"); at != std::string::npos) bytes.replace(at, 4, id);
      const int s = socket(AF_INET, SOCK_DGRAM, 0);
      const int on = 1;
      if (reply.forged) setsockopt(s, SOL_IP, IP_TRANSPARENT, &on, sizeof on);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(reply.from);
      bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from);
      sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      close(s);
      if (++sent % burst == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void run(std::promise<void>& ready) {
    pollfd fds[2] = {{listener(kSSDPPort), POLLIN, 0}, {listener(kWSDiscoveryPort), POLLIN, 0}};
    ready.set_value();
    bool answered[2] = {false, false};
    const double until = now() + 6;
    while (!stopping_ && now() < until) {
      if (poll(fds, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        char buffer[2048];
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        const ssize_t n =
            recvfrom(fds[i].fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length);
        if (n <= 0 || answered[i]) continue;
        answered[i] = true;
        const std::string request(buffer, static_cast<std::size_t>(n));
        std::string id;
        const auto open = request.find("<a:MessageID>");
        const auto close = request.find("</a:MessageID>");
        if (open != std::string::npos && close != std::string::npos) {
          id = request.substr(open + 13, close - open - 13);
        }
        answer(i == 0 ? ssdp : ws, sender, id);
      }
    }
    close(fds[0].fd);
    close(fds[1].fd);
  }

  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

}  // namespace veltrane
