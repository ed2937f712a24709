// The service lab: a private bus, polkitd in a mount namespace of its own, the helper, clients.
#include "helper/service_lab.h"


#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <linux/sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "helper/control_group.h"
#include "helper/identity.h"

namespace veltrane::helper::lab {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* dbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* polkitDaemon = "/usr/lib/polkit-1/polkitd";
constexpr const char* unshare = "/usr/bin/unshare";
constexpr const char* setpriv = "/usr/bin/setpriv";
constexpr const char* polkitBusPolicy = "/usr/share/dbus-1/system.d/org.freedesktop.PolicyKit1.conf";


struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;

bool writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  {
    std::ofstream file(path, std::ios::trunc);
    file << text;
    if (!file) return false;
  }
  return chmod(path.c_str(), mode) == 0;
}

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool copyFile(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream source(from, std::ios::binary);
  std::ofstream target(to, std::ios::binary | std::ios::trunc);
  target << source.rdbuf();
  target.close();
  return source && target && chmod(to.c_str(), mode) == 0;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

Bus connect(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  Bus owned(bus);
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    return nullptr;
  }
  return owned;
}

std::vector<std::string> labEnvironment(const std::string& address) {
  std::vector<std::string> environment = {"DBUS_SYSTEM_BUS_ADDRESS=" + address,
                                          "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  return environment;
}

// Adds `added` to `variables`, replacing variables of the same name.
void addVariables(std::vector<std::string>& variables, const std::vector<std::string>& added) {
  for (const auto& variable : added) {
    std::string name = variable.substr(0, variable.find('=') + 1);
    std::erase_if(variables, [&](const std::string& existing) { return existing.starts_with(name); });
    variables.push_back(variable);
  }
}

// Where the lab's folder goes: a set-group-ID client runs with its group only
// from a file system mounted without nosuid.
std::string labParent() {
  for (const char* folder : {"/tmp", "/var/tmp"}) {
    struct statvfs system {};
    if (statvfs(folder, &system) == 0 && (system.f_flag & ST_NOSUID) == 0) return folder;
  }
  return "";
}

// A group ID that neither a group nor a user's primary group has here.
gid_t unusedGroup() {
  std::set<gid_t> used;
  setpwent();
  while (passwd* entry = getpwent()) used.insert(entry->pw_gid);
  endpwent();
  for (gid_t candidate = 4242;; ++candidate) {
    if (used.count(candidate) == 0 && getgrgid(candidate) == nullptr) return candidate;
  }
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* entry = readdir(proc)) {
    pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::string stat = readFile("/proc/" + std::string(entry->d_name) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) children.push_back(pid);
  }
  closedir(proc);
  return children;
}

}  // namespace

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

std::string unavailableReason() {
  if (geteuid() != 0) return "the service lab needs root";
  for (const char* program : {dbusDaemon, polkitDaemon, unshare, setpriv}) {
    if (access(program, X_OK) != 0) return std::string(program) + " is missing";
  }
  if (access(polkitBusPolicy, R_OK) != 0) return std::string(polkitBusPolicy) + " is missing";
  if (labParent().empty()) return "no temporary folder without nosuid, where a set-group-ID client could run";
  for (const char* user : {grantedUser, refusedUser, waitingUser}) {
    if (getpwnam(user) == nullptr) return std::string("no user ") + user;
  }
  auto probe = Process::start({unshare, "-m", "--propagation", "private", "/bin/true"}, {}, "/dev/null");
  auto status = probe ? probe->waitForExit(10s) : std::nullopt;
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return "no mount namespaces here";
  return "";
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), input_(std::move(other.input_)),
      output_(std::move(other.output_)), buffered_(std::move(other.buffered_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, 0);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    buffered_ = std::move(other.buffered_);
  }
  return *this;
}

namespace {

// clone3 with one entry in set_tid: a child at exactly `pid`, or none (EEXIST
// when the ID is taken). Until its exec the child makes only system calls.
pid_t startAt(pid_t pid, const std::vector<char*>& arguments, const std::vector<char*>& variables, int input,
              int output, const char* log) {
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uint64_t>(&pid);
  args.set_tid_size = 1;
  long child = syscall(SYS_clone3, &args, sizeof args);
  if (child != 0) return static_cast<pid_t>(child);
  if (dup2(input, 0) < 0 || dup2(output, 1) < 0) _exit(127);
  int error = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (error < 0 || dup2(error, 2) < 0) _exit(127);
  syscall(SYS_close_range, 3, ~0u, 0);
  execve(arguments.front(), arguments.data(), variables.data());
  _exit(127);
}

}  // namespace

std::optional<Process> Process::start(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& environment, const std::string& log,
                                      std::optional<pid_t> at) {
  int toChild[2];
  int fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0) return std::nullopt;
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return std::nullopt;
  }
  Process process;
  process.input_ = FileDescriptor(toChild[1]);
  process.output_ = FileDescriptor(fromChild[0]);
  FileDescriptor childInput(toChild[0]);
  FileDescriptor childOutput(fromChild[1]);

  std::vector<char*> arguments;
  for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  std::vector<char*> variables;
  for (const auto& variable : environment) variables.push_back(const_cast<char*>(variable.c_str()));
  variables.push_back(nullptr);
  if (at) {
    pid_t pid = startAt(*at, arguments, variables, childInput.get(), childOutput.get(), log.c_str());
    if (pid != *at) return std::nullopt;
    process.pid_ = pid;
    return process;
  }
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, childInput.get(), 0);
  posix_spawn_file_actions_adddup2(&files, childOutput.get(), 1);
  posix_spawn_file_actions_addopen(&files, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  pid_t pid = 0;
  int error = posix_spawn(&pid, argv.front().c_str(), &files, nullptr, arguments.data(), variables.data());
  posix_spawn_file_actions_destroy(&files);
  if (error != 0) return std::nullopt;
  process.pid_ = pid;
  return process;
}

// A program that has ended fails the write instead of ending the test (and with
// it the lab's clean-up) by SIGPIPE.
bool Process::write(const std::string& line) {
  sigset_t pipeSignal;
  sigset_t before;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
  std::string text = line + "\n";
  const char* at = text.data();
  std::size_t left = text.size();
  bool written = true;
  while (left > 0) {
    ssize_t n = ::write(input_.get(), at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  if (!written && errno == EPIPE) {
    timespec none{0, 0};
    sigtimedwait(&pipeSignal, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return written;
}

std::optional<std::string> Process::readLine(std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  for (;;) {
    if (auto end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms || !output_.valid()) return std::nullopt;
    pollfd ready{output_.get(), POLLIN, 0};
    int r = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = read(output_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool Process::lineReady() {
  pollfd ready{output_.get(), POLLIN, 0};
  while (buffered_.find('\n') == std::string::npos && ::poll(&ready, 1, 0) > 0) {
    char chunk[65536];
    ssize_t n = read(output_.get(), chunk, sizeof chunk);
    if (n <= 0) break;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
  return buffered_.find('\n') != std::string::npos;
}

std::optional<int> Process::waitForExit(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = Clock::now() + bound;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno == ECHILD)) {
      pid_ = 0;
      return status;
    }
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void Process::stop() {
  if (pid_ <= 0) return;
  input_.reset();
  kill(pid_, SIGTERM);
  if (waitForExit(5s)) return;
  kill(pid_, SIGKILL);
  waitForExit(5s);
}

bool Client::send(const nlohmann::json& order) { return process_.write(order.dump()); }

nlohmann::json Client::receive(std::chrono::milliseconds bound) {
  auto line = process_.readLine(bound);
  if (!line) return {{"ok", false}, {"error", "lab: the client gave no answer"}};
  auto answer = nlohmann::json::parse(*line, nullptr, false);
  if (answer.is_discarded()) return {{"ok", false}, {"error", "lab: unreadable answer"}};
  return answer;
}

nlohmann::json Client::call(const nlohmann::json& order) {
  if (!send(order)) return {{"ok", false}, {"error", "lab: the client is gone"}};
  return receive();
}

nlohmann::json Client::submit(const nlohmann::json& request, int authorizationSize) {
  return submitText(request.dump(), authorizationSize);
}

nlohmann::json Client::submitText(const std::string& request, int authorizationSize) {
  return call({{"op", "submit"}, {"request", request}, {"authorization", authorizationSize}});
}

nlohmann::json Client::poll(const std::string& identifier) {
  return call({{"op", "poll"}, {"identifier", identifier}});
}

nlohmann::json Client::cancel(const std::string& identifier) {
  return call({{"op", "cancel"}, {"identifier", identifier}});
}

nlohmann::json Client::waitUntilFinished(const std::string& identifier, std::chrono::seconds bound) {
  auto deadline = Clock::now() + bound;
  for (;;) {
    auto answer = poll(identifier);
    if (!answer.value("ok", false) || answer["snapshot"].value("finished", false) || Clock::now() > deadline) {
      return answer;
    }
    std::this_thread::sleep_for(20ms);
  }
}

void Client::disconnect() {
  process_.closeInput();
  if (!process_.waitForExit(10s)) process_.stop();
}

Lab::Lab(LabOptions options) : options_(options) {
  std::string pattern = labParent() + "/veltrane-helper-lab.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    fail("no temporary folder");
    return;
  }
  folder_ = pattern;
  address_ = "unix:path=" + folder_ + "/system_bus_socket";
  // Everything here is read by the bus's and polkit's users and by the clients.
  chmod(folder_.c_str(), 0755);
  for (const char* sub : {"services", "rules", "actions", "empty", "bin", "etc"}) {
    mkdir((folder_ + "/" + sub).c_str(), 0755);
  }
  mkdir((folder_ + "/work").c_str(), 0777);

  auto team = SigningKey::generate();
  auto other = SigningKey::generate();
  if (!team || !other) {
    fail("no signing keys");
    return;
  }
  teamKey_.emplace(std::move(team.value()));
  otherKey_.emplace(std::move(other.value()));
  clientGroup_ = unusedGroup();
  if (!writeClientGroup()) {
    fail("cannot write the lab's group and user files");
    return;
  }

  helperCopy_ = folder_ + "/bin/" + HelperIdentity::service;
  if (!copyFile(HELPER_EXECUTABLE, helperCopy_, 0755)) {
    fail("cannot copy the helper");
    return;
  }
  if (options_.signHelper && !signFile(helperCopy_, HelperIdentity::helperIdentifier, *teamKey_)) {
    fail("cannot sign the helper");
    return;
  }
  goodClient_ = clientCopy(&*teamKey_, "com.orvellum.Veltrane");

  std::string policy = readFile(HELPER_SOURCE_DIR "/polkit/com.orvellum.veltrane.policy");
  std::string rules =
      "polkit.addRule(function(action, subject) {\n"
      "  if (action.id != \"" + std::string(HelperIdentity::administratorAction) + "\") return polkit.Result.NOT_HANDLED;\n"
      "  if (subject.user == \"" + grantedUser + "\") return polkit.Result.YES;\n"
      "  if (subject.user == \"" + waitingUser + "\") {\n"
      "    polkit.spawn([\"/bin/sh\", \"-c\", \"i=0; while [ ! -e " + folder_ + "/release ] && [ $i -lt 80 ]; do sleep 0.1; i=$((i+1)); done\"]);\n"
      "    return polkit.Result.YES;\n"
      "  }\n"
      "  return polkit.Result.NOT_HANDLED;\n"
      "});\n";
  std::string configuration =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>system</type>\n"
      "  <listen>" + address_ + "</listen>\n"
      "  <auth>EXTERNAL</auth>\n"
      "  <servicedir>" + folder_ + "/services</servicedir>\n"
      "  <policy context=\"default\">\n"
      "    <allow user=\"*\"/>\n"
      "    <deny own=\"*\"/>\n"
      "    <deny send_type=\"method_call\"/>\n"
      "    <allow send_type=\"signal\"/>\n"
      "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
      "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
      "    <allow receive_type=\"method_call\"/>\n"
      "    <allow receive_type=\"method_return\"/>\n"
      "    <allow receive_type=\"error\"/>\n"
      "    <allow receive_type=\"signal\"/>\n"
      "    <allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\"/>\n"
      // The helper's bus library answers Peer calls itself: the benchmarks' bare round trip.
      "    <allow send_destination=\"" + std::string(HelperIdentity::service) + "\" send_interface=\"org.freedesktop.DBus.Peer\"/>\n"
      "  </policy>\n"
      "  <include>" + std::string(polkitBusPolicy) + "</include>\n"
      "  <include>" HELPER_SOURCE_DIR "/dbus/com.orvellum.Veltrane.PrivilegedHelper.conf</include>\n"
      "</busconfig>\n";
  if (policy.empty() || !writeFile(folder_ + "/actions/com.orvellum.veltrane.policy", policy) ||
      !writeFile(folder_ + "/rules/50-lab.rules", rules) || !writeFile(folder_ + "/bus.conf", configuration)) {
    fail("cannot write the lab's files");
    return;
  }
  if (options_.activated) {
    std::string activation = readFile(HELPER_SOURCE_DIR "/dbus/com.orvellum.Veltrane.PrivilegedHelper.service.in");
    auto at = activation.find("@HELPER_EXECUTABLE@");
    if (at == std::string::npos) {
      fail("the activation file has no Exec placeholder");
      return;
    }
    activation.replace(at, std::strlen("@HELPER_EXECUTABLE@"), helperCopy_);
    if (!writeFile(folder_ + "/services/" + HelperIdentity::activationFile, activation)) {
      fail("cannot write the activation file");
      return;
    }
  }
  if (!startBus() || !startPolkit()) return;
  if (!options_.activated) startHelper();
}

Lab::~Lab() {
  stopHelper();
  polkit_.stop();
  bus_.stop();
  if (!folder_.empty()) nftw(folder_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void Lab::fail(const std::string& what) {
  if (failure_.empty()) failure_ = what;
}

// The system's files with the lab's client group (or its lack) and, where the
// options want it, a user whose primary group it is.
bool Lab::writeClientGroup() {
  std::string groups = readFile("/etc/group");
  std::string users = readFile("/etc/passwd");
  if (groups.empty() || users.empty()) return false;
  std::string id = std::to_string(clientGroup_);
  switch (options_.clientGroup) {
    case ClientGroupState::vouching: groups += std::string(BuildIdentity::clientGroup) + ":x:" + id + ":\n"; break;
    case ClientGroupState::missing: break;
    case ClientGroupState::withMember:
      groups += std::string(BuildIdentity::clientGroup) + ":x:" + id + ":" + refusedUser + "\n";
      break;
    case ClientGroupState::primaryOfUser:
      groups += std::string(BuildIdentity::clientGroup) + ":x:" + id + ":\n";
      users += "veltrane-lab:x:" + id + ":" + id + "::/nonexistent:/usr/sbin/nologin\n";
      break;
  }
  return writeFile(folder_ + "/etc/group", groups) && writeFile(folder_ + "/etc/passwd", users);
}

std::vector<std::string> Lab::withLabGroups(const std::vector<std::string>& argv) const {
  std::vector<std::string> wrapped = {
      unshare, "-m", "--propagation", "private", "/bin/sh", "-c",
      "mount --bind \"$1/group\" /etc/group && mount --bind \"$1/passwd\" /etc/passwd && shift && exec \"$@\"",
      "sh", folder_ + "/etc"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

std::string Lab::helperLog() const { return readFile(folder_ + "/helper.log"); }

bool Lab::startBus() {
  std::vector<std::string> argv = {dbusDaemon, "--config-file=" + folder_ + "/bus.conf", "--nofork",
                                   "--print-address=1"};
  // The bus starts an activated helper, which must see the lab's groups.
  if (options_.activated) argv = withLabGroups(argv);
  std::vector<std::string> environment = labEnvironment(address_);
  if (options_.activated) addVariables(environment, options_.helperEnvironment);
  auto bus = Process::start(argv, environment, folder_ + "/bus.log");
  if (!bus) {
    fail("cannot start the bus");
    return false;
  }
  bus_ = std::move(*bus);
  if (!bus_.readLine(10s)) {
    fail("the bus did not start: " + readFile(folder_ + "/bus.log"));
    return false;
  }
  return true;
}

bool Lab::startPolkit() {
  std::string mounts = "mount --bind " + folder_ + "/rules /etc/polkit-1/rules.d && " +
                       "mount --bind " + folder_ + "/empty /usr/share/polkit-1/rules.d && " +
                       "mount --bind " + folder_ + "/actions /usr/share/polkit-1/actions && " +
                       "exec " + polkitDaemon + " --no-debug";
  auto polkit = Process::start({unshare, "-m", "--propagation", "private", "/bin/sh", "-c", mounts},
                               labEnvironment(address_), folder_ + "/polkit.log");
  if (!polkit) {
    fail("cannot start polkitd");
    return false;
  }
  polkit_ = std::move(*polkit);
  if (!waitForName("org.freedesktop.PolicyKit1")) {
    fail("polkitd did not start: " + readFile(folder_ + "/polkit.log"));
    return false;
  }
  return true;
}

bool Lab::startHelper() {
  std::vector<std::string> argv = {helperCopy_};
  if (options_.helperIgnoresQuit) argv = {"/bin/sh", "-c", "trap '' QUIT; exec \"$0\"", helperCopy_};
  std::vector<std::string> environment = labEnvironment(address_);
  addVariables(environment, options_.helperEnvironment);
  auto helper = Process::start(withLabGroups(argv), environment, folder_ + "/helper.log");
  if (!helper) {
    fail("cannot start the helper");
    return false;
  }
  helper_ = std::move(*helper);
  if (!waitForName(HelperIdentity::service)) {
    fail("the helper did not start: " + readFile(folder_ + "/helper.log"));
    return false;
  }
  return true;
}

bool Lab::waitForName(const std::string& name) {
  auto deadline = Clock::now() + 10s;
  Bus bus = connect(address_);
  while (bus && Clock::now() < deadline) {
    sd_bus_message* reply = nullptr;
    int owned = 0;
    if (sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", nullptr, &reply, "s", name.c_str()) >= 0) {
      sd_bus_message_read(reply, "b", &owned);
      sd_bus_message_unref(reply);
    }
    if (owned) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::optional<pid_t> Lab::helperProcess() {
  Bus bus = connect(address_);
  if (!bus) return std::nullopt;
  sd_bus_message* reply = nullptr;
  std::uint32_t pid = 0;
  int r = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", nullptr, &reply, "s", HelperIdentity::service);
  if (r < 0) return std::nullopt;
  sd_bus_message_read(reply, "u", &pid);
  sd_bus_message_unref(reply);
  return static_cast<pid_t>(pid);
}

std::size_t Lab::helperPeakMemory() {
  auto helper = helperProcess();
  if (!helper) return 0;
  std::string status = readFile("/proc/" + std::to_string(*helper) + "/status");
  auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

off_t Lab::largestForgedHole() {
  struct stat client {};
  if (stat(goodClient_.c_str(), &client) != 0) return 0;
  return maximumSignedFileSize - client.st_size - 65536;
}

std::vector<Client> startForgers(Lab& lab, const char* user, int count, std::vector<std::string>* files) {
  std::vector<Client> forgers;
  for (int i = 0; i < count; ++i) {
    std::string file = lab.forgedClient(lab.largestForgedHole());
    if (files != nullptr) files->push_back(file);
    auto forger = lab.startClient(user, file, {}, {});
    if (!forger || !forger->call({{"op", "hello"}}).value("ok", false)) break;
    forgers.push_back(std::move(*forger));
  }
  return forgers;
}

void callAtOnce(std::vector<Client>& clients) {
  for (auto& client : clients) client.send({{"op", "poll"}, {"identifier", newIdentifier()}});
}

bool Lab::running(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

void Lab::stopHelper() {
  std::optional<pid_t> helper = helper_.pid() > 0 ? std::optional<pid_t>(helper_.pid()) : std::nullopt;
  if (!helper && options_.activated && bus_.pid() > 0) helper = helperProcess();
  if (!helper) return;
  // Commands a failed test left running lead process groups of their own.
  for (pid_t job : childrenOf(*helper)) kill(-job, SIGKILL);
  if (helper_.pid() > 0) {
    helper_.stop();
  } else {
    kill(*helper, SIGTERM);  // started by the bus, which reaps it
    auto deadline = Clock::now() + 5s;
    while (running(*helper) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  }
  removeControlGroupsOf(*helper);
}

void removeControlGroupsOf(pid_t creator) {
  // The helper is this process's child or the bus's, in this process's group.
  auto parent = controlGroupParent();
  if (!parent) return;
  DIR* folder = opendir(parent->c_str());
  if (folder == nullptr) return;
  std::vector<std::string> groups;
  std::string prefix = controlGroupPrefix(creator);
  while (dirent* entry = readdir(folder)) {
    if (std::string(entry->d_name).rfind(prefix, 0) == 0) groups.push_back(*parent + "/" + entry->d_name);
  }
  closedir(folder);
  for (const auto& group : groups) {
    std::ofstream(group + "/cgroup.kill") << "1";
    auto deadline = Clock::now() + 5s;
    while (rmdir(group.c_str()) != 0 && errno == EBUSY && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  }
}

std::string Lab::clientCopy(const SigningKey* key, const std::string& identifier, Install install,
                            bool positionIndependent) {
  std::string path = folder_ + "/bin/client-" + std::to_string(++copies_);
  if (!copyFile(positionIndependent ? CLIENT_EXECUTABLE : CLIENT_EXECUTABLE_NO_PIE, path, 0755)) {
    fail("cannot copy the client");
  }
  if (key != nullptr && !signFile(path, identifier, *key)) fail("cannot sign the client");
  if (install == Install::setGroup && !installSetGroup(path)) fail("cannot install the client set-group-ID");
  return path;
}

// The group first: a change of group clears the set-group-ID bit.
bool Lab::installSetGroup(const std::string& path) {
  return chown(path.c_str(), 0, clientGroup_) == 0 && chmod(path.c_str(), 02755) == 0;
}

std::optional<Client> Lab::startClient(const std::string& user, const std::string& executable) {
  return startClient(user, executable, {}, {});
}

std::optional<Client> Lab::startClient(const std::string& user, const std::string& executable,
                                       const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment, std::optional<pid_t> pid) {
  std::vector<std::string> argv;
  if (user != "root") {
    const passwd* entry = getpwnam(user.c_str());
    if (entry == nullptr) return std::nullopt;
    argv = {setpriv, "--reuid=" + std::to_string(entry->pw_uid), "--regid=" + std::to_string(entry->pw_gid),
            "--clear-groups", "--"};
  }
  argv.push_back(executable);
  argv.push_back("--address");
  argv.push_back(address_);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> variables = labEnvironment(address_);
  addVariables(variables, environment);
  auto process = Process::start(argv, variables, folder_ + "/client.log", pid);
  if (!process) return std::nullopt;
  return Client(std::move(*process));
}

std::optional<Client> Lab::startClient(const std::string& user) { return startClient(user, goodClient_); }

std::string Lab::forgedClient(off_t size) {
  std::string path = clientCopy(nullptr, "", Install::plain);
  std::string original = readFile(CLIENT_EXECUTABLE);
  std::string trailer = readFile(goodClient_).substr(original.size());
  if (truncate(path.c_str(), static_cast<off_t>(original.size()) + size) != 0) fail("cannot extend a client");
  std::ofstream(path, std::ios::binary | std::ios::app) << trailer;
  if (!installSetGroup(path)) fail("cannot install a forged client set-group-ID");
  return path;
}

}  // namespace veltrane::helper::lab
