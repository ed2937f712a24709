// A client of the helper for the service tests: one JSON request per input line, one JSON answer per output line.
// The first arguments are --address ADDRESS: a set-group-ID process does not read the bus address from
// its environment. With --hand-off PROGRAM the process connects to the bus and hands the connection to a
// child, which serves the orders; on the order "release" the connecting process ends or becomes PROGRAM.
// With --exec-before-hello PROGRAM it becomes PROGRAM at once, before the child says Hello on the
// connection. With --traced-start PROGRAM it starts PROGRAM under ptrace, writes to its code through
// /proc/PID/mem and lets it go; PROGRAM then serves the orders.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

std::string busAddress;  // from --address

sd_bus* openBus() {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, busAddress.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

std::string newIdentifier() {
  static std::mt19937_64 random{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) text += '-';
    text += hex[random() % 16];
  }
  return text;
}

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

// The program stays, reading an input that never ends, and writes nowhere the test reads.
[[noreturn]] void becomeIdle(const char* program) {
  int idle[2];
  if (pipe(idle) != 0) _exit(1);
  dup2(idle[0], 0);
  int nowhere = open("/dev/null", O_WRONLY);
  dup2(nowhere, 1);
  execl(program, program, "--address", busAddress.c_str(), static_cast<char*>(nullptr));
  _exit(127);
}

// The connector waits for its release; it never reads the orders.
[[noreturn]] void awaitRelease(int orders, const char* program) {
  char how = 0;
  while (read(orders, &how, 1) < 0 && errno == EINTR) {
  }
  if (how != 'e') _exit(0);
  becomeIdle(program);
}

// Connects to the system bus, then serves the connection from a child: the bus
// records the connecting process, not the one that speaks. With `execAtOnce`
// the connecting process starts `program` at once, and the child says Hello
// only once it has.
sd_bus* handOff(const char* program, bool execAtOnce) {
  const char* address = busAddress.c_str();
  const char* prefix = "unix:path=";
  if (std::strncmp(address, prefix, std::strlen(prefix)) != 0) return nullptr;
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
    if (execAtOnce) becomeIdle(program);
    awaitRelease(orders[0], program);
  }
  close(orders[0]);
  connector = parent;
  release = orders[1];
  if (execAtOnce) {
    std::string before = "/proc/self/exe";
    char own[PATH_MAX] = {};
    if (readlink(before.c_str(), own, sizeof own - 1) <= 0 ||
        !eventually([&] { return executableOf(parent) != own; })) {
      return nullptr;
    }
  }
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

// Sends `count` Submits of a `size`-byte request at once and waits for every
// answer; the answers in the order they came.
Json flood(sd_bus* bus, int count, std::size_t size) {
  struct Waiting {
    int call;
    std::vector<Json>* answers;
  };
  std::vector<Json> answers;
  std::vector<std::unique_ptr<Waiting>> waiting;
  std::vector<sd_bus_slot*> slots;
  std::string request(size, ' ');
  std::string authorization(32, '\x5a');
  for (int i = 0; i < count; ++i) {
    sd_bus_message* built = nullptr;
    int r = sd_bus_message_new_method_call(bus, &built, HelperIdentity::service, HelperIdentity::objectPath,
                                           HelperIdentity::service, "Submit");
    Message message(built);
    if (r >= 0) r = sd_bus_message_append_array(built, 'y', request.data(), request.size());
    if (r >= 0) r = sd_bus_message_append_array(built, 'y', authorization.data(), authorization.size());
    waiting.push_back(std::make_unique<Waiting>(Waiting{i, &answers}));
    sd_bus_slot* slot = nullptr;
    if (r >= 0) {
      r = sd_bus_call_async(bus, &slot, built,
                            [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
                              auto* waiter = static_cast<Waiting*>(userdata);
                              const sd_bus_error* error = sd_bus_message_get_error(reply);
                              waiter->answers->push_back({{"call", waiter->call},
                                                          {"error", error && error->name ? error->name : ""}});
                              return 0;
                            },
                            waiting.back().get(), callTimeout);
    }
    if (r < 0) return {{"ok", false}, {"error", "client: cannot send"}};
    slots.push_back(slot);
  }
  auto began = std::chrono::steady_clock::now();
  auto deadline = began + std::chrono::seconds(60);
  while (answers.size() < static_cast<std::size_t>(count) && std::chrono::steady_clock::now() < deadline) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r == 0) sd_bus_wait(bus, 100000);
  }
  for (auto* slot : slots) sd_bus_slot_unref(slot);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return {{"ok", answers.size() == static_cast<std::size_t>(count)}, {"answers", answers}, {"seconds", seconds}};
}

// `count` connections one after another, each making one Poll after the client
// touched its own executable: to the helper, a new version of the file each time.
Json reconnect(int count) {
  char own[PATH_MAX] = {};
  if (readlink("/proc/self/exe", own, sizeof own - 1) <= 0) return {{"ok", false}, {"error", "client: no exe"}};
  std::map<std::string, int> errors;
  for (int i = 0; i < count; ++i) {
    if (utimensat(AT_FDCWD, own, nullptr, 0) != 0) return {{"ok", false}, {"error", "client: cannot touch"}};
    std::unique_ptr<sd_bus, BusClose> bus(openBus());
    if (!bus) return {{"ok", false}, {"error", "client: cannot connect"}};
    Json answer = callHelper(bus.get(), {{"op", "poll"}, {"identifier", newIdentifier()}});
    ++errors[answer.value("ok", false) ? "" : answer.value("error", "")];
  }
  return {{"ok", true}, {"errors", errors}};
}

// One call of `kind` and how long it took, or absent when it failed: "poll" asks
// the helper for `identifier`; "ping" asks the helper's bus library alone
// (org.freedesktop.DBus.Peer, answered on the helper's bus thread by no code of
// ours); "bus" asks the bus itself. The same round trip with less behind it.
std::optional<double> timedCall(sd_bus* bus, const std::string& kind, const std::string& identifier) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* answered = nullptr;
  auto began = std::chrono::steady_clock::now();
  int r = kind == "poll"   ? sd_bus_call_method(bus, HelperIdentity::service, HelperIdentity::objectPath,
                                                HelperIdentity::service, "Poll", &error, &answered, "s",
                                                identifier.c_str())
          : kind == "ping" ? sd_bus_call_method(bus, HelperIdentity::service, HelperIdentity::objectPath,
                                                "org.freedesktop.DBus.Peer", "Ping", &error, &answered, "")
                           : sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetId", &error, &answered, "");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  sd_bus_message_unref(answered);
  sd_bus_error_free(&error);
  if (r < 0) return std::nullopt;
  return seconds;
}

// `count` rounds of one call of each kind in `kinds`, back to back, with
// `pause` microseconds after each round; the times of each kind in order.
Json timings(sd_bus* bus, const Json& order) {
  std::vector<std::string> kinds = order.value("kinds", std::vector<std::string>{"poll"});
  std::string identifier = order.value("identifier", "");
  auto pause = std::chrono::microseconds(order.value("pause", 0));
  Json times = Json::object();
  for (const auto& kind : kinds) times[kind] = Json::array();
  for (int round = 0; round < order.value("count", 0); ++round) {
    for (const auto& kind : kinds) {
      auto seconds = timedCall(bus, kind, identifier);
      if (!seconds) return {{"ok", false}, {"error", "client: a " + kind + " call failed"}};
      times[kind].push_back(*seconds);
    }
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return {{"ok", true}, {"times", times}};
}

Json call(sd_bus* bus, const Json& order) {
  const std::string op = order.value("op", "");
  if (op == "timings") return timings(bus, order);
  if (op == "dumpable") return {{"ok", prctl(PR_SET_DUMPABLE, 1) == 0}};
  if (op == "drop-group") {
    gid_t own = getgid();
    return {{"ok", setresgid(own, own, own) == 0}};
  }
  if (op == "flood") return flood(bus, order.value("count", 0), order.value("size", std::size_t{0}));
  if (op == "reconnect") return reconnect(order.value("count", 0));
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

// Starts `program` under ptrace, writes 64 bytes of its code (the same bytes,
// so that it still runs) through /proc/PID/mem before it has run, and lets it go;
// then waits for it and ends as it did. A tracer that may write the memory could
// have written anything.
[[noreturn]] void tracedStart(const char* program) {
  pid_t child = fork();
  if (child < 0) _exit(1);
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    execl(program, program, "--address", busAddress.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  auto fail = [&](const char* what) {
    kill(child, SIGKILL);
    std::printf("%s\n", Json{{"ok", false}, {"error", std::string("client: ") + what}}.dump().c_str());
    std::fflush(stdout);
    _exit(1);
  };
  if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) fail("the program did not stop at its start");
  std::ifstream maps("/proc/" + std::to_string(child) + "/maps");
  std::uint64_t code = 0;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, permissions;
    fields >> range >> permissions;
    if (permissions.size() >= 3 && permissions[2] == 'x') {
      code = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
      break;
    }
  }
  int memory = open(("/proc/" + std::to_string(child) + "/mem").c_str(), O_RDWR | O_CLOEXEC);
  char bytes[64];
  if (code == 0 || memory < 0 || pread(memory, bytes, sizeof bytes, static_cast<off_t>(code)) != 64 ||
      pwrite(memory, bytes, sizeof bytes, static_cast<off_t>(code)) != 64) {
    fail("cannot write the program's code");
  }
  close(memory);
  if (ptrace(PTRACE_DETACH, child, nullptr, nullptr) != 0) fail("cannot let the program go");
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "--address") != 0) {
    std::printf("%s\n", Json{{"ok", false}, {"error", "client: no --address"}}.dump().c_str());
    return 2;
  }
  busAddress = argv[2];
  sd_bus* opened = nullptr;
  if (argc == 5 && std::strcmp(argv[3], "--hand-off") == 0) {
    opened = handOff(argv[4], false);
  } else if (argc == 5 && std::strcmp(argv[3], "--exec-before-hello") == 0) {
    opened = handOff(argv[4], true);
  } else if (argc == 5 && std::strcmp(argv[3], "--traced-start") == 0) {
    tracedStart(argv[4]);
  } else {
    opened = openBus();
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
