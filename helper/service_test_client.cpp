// A client of the helper for the service tests: one JSON request per input line, one JSON answer per output line.
// With --hand-off PROGRAM the process connects to the bus and hands the connection to a child,
// which serves the orders; on the order "release" the connecting process ends or becomes PROGRAM.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <iostream>
#include <memory>
#include <string>

#include "helper/base64.h"
#include "helper/identity.h"

namespace {

using veltrane::helper::HelperIdentity;
using Json = nlohmann::json;

struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

constexpr std::uint64_t callTimeout = 60ull * 1000 * 1000;

// Sends one call and describes its answer: the snapshot it carried, or the bus error.
Json callHelper(sd_bus* bus, const Json& order) {
  const std::string op = order.value("op", "");
  sd_bus_message* built = nullptr;
  const char* member = op == "submit" ? "Submit" : op == "poll" ? "Poll" : "Cancel";
  int r = sd_bus_message_new_method_call(bus, &built, HelperIdentity::service, HelperIdentity::objectPath,
                                         HelperIdentity::service, member);
  Message message(built);
  if (r >= 0 && op == "submit") {
    std::string request = order.value("request", "");
    std::string authorization(order.value("authorization", 32), '\x5a');
    r = sd_bus_message_append_array(message.get(), 'y', request.data(), request.size());
    if (r >= 0) r = sd_bus_message_append_array(message.get(), 'y', authorization.data(), authorization.size());
  } else if (r >= 0) {
    r = sd_bus_message_append(message.get(), "s", order.value("identifier", "").c_str());
  }
  if (r < 0) return {{"ok", false}, {"error", "client: cannot build the call"}};

  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* answered = nullptr;
  auto began = std::chrono::steady_clock::now();
  r = sd_bus_call(bus, message.get(), callTimeout, &error, &answered);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  Message reply(answered);
  if (r < 0) {
    Json failure = {{"ok", false}, {"error", error.name ? error.name : "client: no answer"}, {"seconds", seconds}};
    sd_bus_error_free(&error);
    return failure;
  }
  Json answer = {{"ok", true}, {"seconds", seconds}};
  if (op == "cancel") return answer;
  const void* data = nullptr;
  std::size_t size = 0;
  if (sd_bus_message_read_array(reply.get(), 'y', &data, &size) < 0) return {{"ok", false}, {"error", "client: bad reply"}};
  std::string text(static_cast<const char*>(data), size);
  answer["bytes"] = size;
  answer["escapedSolidus"] = text.find("\\/") != std::string::npos;
  Json snapshot = Json::parse(text, nullptr, false);
  answer["snapshot"] = snapshot.is_discarded() ? Json() : snapshot;
  if (snapshot.is_object() && snapshot["output"].is_string()) {
    // The test reads lengths and texts; the decoded output replaces the Base64.
    auto output = veltrane::helper::base64Decode(snapshot["output"].get<std::string>());
    answer["snapshot"]["outputLength"] = output ? output->size() : 0;
    answer["snapshot"]["output"] = !output ? "<not Base64>"
                                   : output->size() > 65536 ? "<long>"
                                                            : std::string(output->begin(), output->end());
  }
  return answer;
}

// The process that connected, when this one serves a connection handed to it.
pid_t connector = 0;
int release = -1;  // tells the connector to go: 'x' to end, 'e' to start its program

// Waits up to ten seconds for `done`.
template <class Condition>
bool eventually(Condition done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string executableOf(pid_t pid) {
  char target[PATH_MAX] = {};
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
}

// The connector waits for its release; it never reads the orders.
[[noreturn]] void awaitRelease(int orders, const char* program) {
  char how = 0;
  while (read(orders, &how, 1) < 0 && errno == EINTR) {
  }
  if (how != 'e') _exit(0);
  // The program stays, reading an input that never ends, and writes nowhere the test reads.
  int idle[2];
  if (pipe(idle) != 0) _exit(1);
  dup2(idle[0], 0);
  int nowhere = open("/dev/null", O_WRONLY);
  dup2(nowhere, 1);
  execl(program, program, static_cast<char*>(nullptr));
  _exit(127);
}

// Connects to the system bus, then serves the connection from a child: the bus
// records the connecting process, not the one that speaks.
sd_bus* handOff(const char* program) {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const char* prefix = "unix:path=";
  if (address == nullptr || std::strncmp(address, prefix, std::strlen(prefix)) != 0) return nullptr;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::strncpy(to.sun_path, address + std::strlen(prefix), sizeof to.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return nullptr;
  int orders[2];
  if (pipe(orders) != 0) return nullptr;
  pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) return nullptr;
  if (child > 0) {
    close(orders[1]);
    close(fd);
    awaitRelease(orders[0], program);
  }
  close(orders[0]);
  connector = parent;
  release = orders[1];
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_fd(bus, fd, fd) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

Json releaseConnector(const std::string& how) {
  if (connector == 0) return {{"ok", false}, {"error", "client: no connector"}};
  std::string before = executableOf(connector);
  int handle = static_cast<int>(syscall(SYS_pidfd_open, connector, 0));
  char order = how == "exec" ? 'e' : 'x';
  if (handle < 0 || write(release, &order, 1) != 1) return {{"ok", false}, {"error", "client: cannot release"}};
  bool done = how == "exec" ? eventually([&] { return executableOf(connector) != before; })
                            : eventually([&] {
                                pollfd ended{handle, POLLIN, 0};
                                return poll(&ended, 1, 0) > 0;
                              });
  close(handle);
  return {{"ok", done}, {"connector", connector}};
}

// A NameOwnerChanged of our own making, sent straight to the helper.
Json forgeDeparture(sd_bus* bus, const std::string& name) {
  sd_bus_message* built = nullptr;
  int r = sd_bus_message_new_signal(bus, &built, "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged");
  Message signal(built);
  if (r >= 0) r = sd_bus_message_set_destination(built, HelperIdentity::service);
  if (r >= 0) r = sd_bus_message_append(built, "sss", name.c_str(), name.c_str(), "");
  if (r >= 0) r = sd_bus_send(bus, built, nullptr);
  if (r >= 0) r = sd_bus_flush(bus);
  return {{"ok", r >= 0}};
}

Json call(sd_bus* bus, const Json& order) {
  const std::string op = order.value("op", "");
  if (op == "hello") {
    const char* name = nullptr;
    sd_bus_get_unique_name(bus, &name);
    return {{"ok", name != nullptr}, {"name", name ? name : ""}, {"pid", getpid()}};
  }
  if (op == "release") return releaseConnector(order.value("how", ""));
  if (op == "forge") return forgeDeparture(bus, order.value("name", ""));
  return callHelper(bus, order);
}

}  // namespace

int main(int argc, char** argv) {
  sd_bus* opened = nullptr;
  if (argc == 3 && std::strcmp(argv[1], "--hand-off") == 0) {
    opened = handOff(argv[2]);
  } else if (sd_bus_open_system(&opened) < 0) {
    opened = nullptr;
  }
  if (opened == nullptr) {
    std::printf("%s\n", Json{{"ok", false}, {"error", "client: cannot connect"}}.dump().c_str());
    return 1;
  }
  std::unique_ptr<sd_bus, BusClose> bus(opened);
  std::string line;
  while (std::getline(std::cin, line)) {
    Json order = Json::parse(line, nullptr, false);
    Json answer = order.is_object() ? call(bus.get(), order) : Json{{"ok", false}, {"error", "client: bad order"}};
    std::printf("%s\n", answer.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    std::fflush(stdout);
  }
  return 0;
}
