// Latency of an admitted submit (polkit included) and of a poll, on the private bus lab; the cost
// of admission with a known verdict, and of a new large signed executable.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "helper/identity.h"
#include "helper/listener.h"
#include "helper/service_lab.h"
#include "helper/testing/journal.h"
#include "helper/testing/wakes.h"

namespace veltrane::helper::lab {
namespace {

nlohmann::json request(const std::string& identifier) {
  return {{"identifier", identifier}, {"executable", "/bin/true"}, {"arguments", nlohmann::json::array()},
          {"timeout", 30}};
}

// A client the lab's polkit rules grant, or absent after marking the benchmark skipped.
std::optional<Client> grantedClient(benchmark::State& state, Lab& lab) {
  if (std::string reason = unavailableReason(); !reason.empty()) {
    state.SkipWithError(reason.c_str());
    return std::nullopt;
  }
  auto client = lab.startClient(grantedUser);
  if (!lab.failure().empty() || !client) {
    state.SkipWithError("the lab did not start");
    return std::nullopt;
  }
  return client;
}

// Times as the client measured them around each call.
void BM_AdmittedSubmit(benchmark::State& state) {
  Lab lab;
  auto client = grantedClient(state, lab);
  if (!client) return;
  for (auto _ : state) {
    auto answer = client->submit(request(newIdentifier()));
    if (!answer.value("ok", false) || answer["snapshot"].value("error", "") != "") {
      state.SkipWithError("a submit was refused");
      return;
    }
    state.SetIterationTime(answer.value("seconds", 0.0));
  }
}
// A session refuses work after 4,095 retired operations; stay well below.
BENCHMARK(BM_AdmittedSubmit)->UseManualTime()->Iterations(400)->Unit(benchmark::kMillisecond);

void BM_Poll(benchmark::State& state) {
  Lab lab;
  auto client = grantedClient(state, lab);
  if (!client) return;
  std::string identifier = newIdentifier();
  client->submit({{"identifier", identifier}, {"executable", "/bin/echo"}, {"arguments", {"polled"}}, {"timeout", 30}});
  client->waitUntilFinished(identifier);
  double slowest = 0;
  for (auto _ : state) {
    auto answer = client->poll(identifier);
    if (!answer.value("ok", false)) {
      state.SkipWithError("a poll failed");
      return;
    }
    state.SetIterationTime(answer.value("seconds", 0.0));
    slowest = std::max(slowest, answer.value("seconds", 0.0));
  }
  // With nothing else going on: how slow the machine alone makes the slowest poll.
  state.counters["max_ms"] = slowest * 1000;
}
BENCHMARK(BM_Poll)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Percentiles of `times` (seconds) as counters in milliseconds, named after `kind`.
void addDistribution(benchmark::State& state, const std::string& kind, std::vector<double> times) {
  if (times.empty()) return;
  std::sort(times.begin(), times.end());
  auto at = [&](double share) { return times[static_cast<std::size_t>(share * static_cast<double>(times.size() - 1))]; };
  state.counters[kind + "_p50_ms"] = at(0.5) * 1000;
  state.counters[kind + "_p99_ms"] = at(0.99) * 1000;
  state.counters[kind + "_p999_ms"] = at(0.999) * 1000;
  state.counters[kind + "_max_ms"] = times.back() * 1000;
}

// A Poll beside the same round trip with less behind it, taken in turns on one
// connection so that all three meet the same machine: a Peer ping that the
// helper's bus library answers on the helper's bus thread before any code of
// ours, and a call that the bus itself answers. Where Poll's tail matches the
// ping's, the tail is not the helper's admission. Each round is three calls and
// a pause of `state.range(0)` microseconds, as a client that polls now and then.
void BM_PollBesideBareRoundTrips(benchmark::State& state) {
  Lab lab;
  auto client = grantedClient(state, lab);
  if (!client) return;
  std::string identifier = newIdentifier();
  client->submit({{"identifier", identifier}, {"executable", "/bin/echo"}, {"arguments", {"polled"}}, {"timeout", 30}});
  client->waitUntilFinished(identifier);
  std::map<std::string, std::vector<double>> times;
  for (auto _ : state) {
    auto answer = client->call({{"op", "timings"}, {"count", 2000}, {"identifier", identifier},
                                {"kinds", {"poll", "ping", "bus"}}, {"pause", state.range(0)}});
    if (!answer.value("ok", false)) {
      state.SkipWithError(answer.value("error", "the timings failed").c_str());
      return;
    }
    double total = 0;
    for (const auto& [kind, list] : answer["times"].items()) {
      for (double seconds : list) {
        times[kind].push_back(seconds);
        if (kind == "poll") total += seconds;
      }
    }
    state.SetIterationTime(total / 2000);
  }
  for (const auto& [kind, list] : times) addDistribution(state, kind, list);
}
BENCHMARK(BM_PollBesideBareRoundTrips)->Arg(0)->Arg(1000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

// A poll that carries the full 16 MiB of output (about 22 MB of Base64).
void BM_PollFullOutput(benchmark::State& state) {
  Lab lab;
  auto client = grantedClient(state, lab);
  if (!client) return;
  std::string identifier = newIdentifier();
  client->submit({{"identifier", identifier}, {"executable", "/usr/bin/head"},
                  {"arguments", {"-c", "16777216", "/dev/zero"}}, {"timeout", 30}});
  client->waitUntilFinished(identifier);
  for (auto _ : state) {
    auto answer = client->poll(identifier);
    if (!answer.value("ok", false) || answer["snapshot"].value("outputLength", 0) != 16777216) {
      state.SkipWithError("a poll failed");
      return;
    }
    state.SetIterationTime(answer.value("seconds", 0.0));
  }
}
BENCHMARK(BM_PollFullOutput)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Appends `size` random bytes to the file at `path` (hashing reads them for real, unlike a hole).
bool appendRandom(const std::string& path, std::size_t size) {
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> chunk(1 << 17);
  std::ofstream file(path, std::ios::binary | std::ios::app);
  for (std::size_t written = 0; written < size; written += chunk.size() * sizeof chunk[0]) {
    for (auto& word : chunk) word = random();
    file.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * sizeof chunk[0]));
  }
  return static_cast<bool>(file);
}

constexpr std::size_t applicationPadding = 100u << 20;


class NoAuthority : public Authority {
 public:
  void authorize(std::function<void(bool)> done) override { done(false); }
};

// The group the benchmark's signed program is set-group-ID to; only the listener
// of the benchmark knows it as the client group.
constexpr gid_t benchGroup = 4242;

/// A connection from a process of our own that runs a signed program.
class OwnConnection : public Connection {
 public:
  explicit OwnConnection(pid_t pid) : pid_(pid) {}
  std::string name() const override { return ":1.1"; }
  std::optional<ConnectionCredentials> credentials() const override {
    return ConnectionCredentials{pid_, 65534, {65534, benchGroup}};
  }
  std::unique_ptr<Authority> authority() const override { return std::make_unique<NoAuthority>(); }

 private:
  pid_t pid_;
};

// A signed copy of sleep, set-group-ID to the benchmark's group and running as
// nobody: what admission pins and examines.
struct SignedSleeper {
  std::string folder;
  std::string program;
  std::optional<SigningKey> key;
  std::optional<Process> process;

  explicit SignedSleeper(std::size_t padding) {
    char pattern[] = "/tmp/veltrane-admission-bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    folder = pattern;
    program = folder + "/sleep";
    {
      std::ifstream from("/bin/sleep", std::ios::binary);
      std::ofstream(program, std::ios::binary) << from.rdbuf();
    }
    chmod(program.c_str(), 0755);
    auto generated = SigningKey::generate();
    if (!generated || !appendRandom(program, padding) ||
        !signFile(program, BuildIdentity::application, generated.value())) {
      return;
    }
    key.emplace(std::move(generated.value()));
    if (chown(program.c_str(), 0, benchGroup) != 0 || chmod(program.c_str(), 02755) != 0) return;
    process = Process::start(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", program, "600"}, {},
        "/dev/null");
  }
  ~SignedSleeper() {
    process.reset();
    unlink(program.c_str());
    rmdir(folder.c_str());
  }
  bool ready() const { return key && process; }
  // Whether the program runs, set-group-ID (setpriv has started it).
  bool started() const {
    for (int attempt = 0; attempt < 400; ++attempt) {
      std::ifstream status("/proc/" + std::to_string(process->pid()) + "/status");
      for (std::string line; std::getline(status, line);) {
        unsigned real = 0, effective = 0;
        if (std::sscanf(line.c_str(), "Gid: %u %u", &real, &effective) == 2 && effective == benchGroup) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

// Everything admission does for a call whose executable's verdict is known: the
// pinned process's liveness, start time, tracer, executable and mappings, and
// the cache lookup by file identity.
void BM_AdmissionWithAKnownVerdict(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("map_files needs root");
    return;
  }
  SignedSleeper sleeper(0);
  if (!sleeper.ready()) {
    state.SkipWithError("no signed program");
    return;
  }
  Wakes wakes;
  KeptJournal journal;
  CodeRequirement required = requirement(BuildIdentity::application, sleeper.key->teamIdentifier());
  SignatureVerifier verifier([required](int fd) { return checkSignature(fd, required); }, [&] { wakes.wake(); });
  ListenerDelegate delegate(sleeper.key->teamIdentifier(), verifier, [] { return Result<gid_t, ClientGroupProblem>(benchGroup); },
                            journal);
  OwnConnection connection(sleeper.process->pid());
  bool admitted = false;
  // Until the program has started as nobody, with the group, its pin fails.
  if (!sleeper.started()) {
    state.SkipWithError("the signed program did not start");
    return;
  }
  delegate.shouldAcceptNewConnection(connection, "Poll", [&](const Admission& admission) { admitted = admission.ok(); });
  wakes.waitFor(1);
  verifier.deliver(SignatureVerifier::Clock::now());
  if (!admitted) {
    state.SkipWithError("the signed program was not admitted");
    return;
  }
  for (auto _ : state) {
    admitted = false;
    delegate.shouldAcceptNewConnection(connection, "Poll", [&](const Admission& admission) { admitted = admission.ok(); });
    if (!admitted) {
      state.SkipWithError("a call waited for a verdict");
      return;
    }
  }
}
BENCHMARK(BM_AdmissionWithAKnownVerdict)->Unit(benchmark::kMicrosecond);

// The check of a signed executable of 100 MB that the verifier has not seen:
// each round changes its modification time, so the cached verdict no longer applies.
void BM_VerifyANew100MBExecutable(benchmark::State& state) {
  SignedSleeper sleeper(applicationPadding);
  if (!sleeper.ready()) {
    state.SkipWithError("no signed program");
    return;
  }
  Wakes wakes;
  CodeRequirement required = requirement(BuildIdentity::application, sleeper.key->teamIdentifier());
  SignatureVerifier verifier([required](int fd) { return checkSignature(fd, required); }, [&] { wakes.wake(); });
  for (auto _ : state) {
    utimensat(AT_FDCWD, sleeper.program.c_str(), nullptr, 0);
    bool verified = false;
    int before = wakes.count();
    FileDescriptor file(open(sleeper.program.c_str(), O_RDONLY | O_CLOEXEC));
    auto identity = identifyFile(file.get());
    if (!identity) {
      state.SkipWithError("cannot read the program");
      return;
    }
    verifier.verify(std::move(file), *identity, 65534, SignatureVerifier::Clock::now() + std::chrono::seconds(30),
                    [&](const SignatureVerifier::Verdict& verdict) { verified = verdict.ok(); });
    wakes.waitFor(before + 1);
    verifier.deliver(SignatureVerifier::Clock::now());
    if (!verified) {
      state.SkipWithError("the signature did not verify");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * applicationPadding));
}
BENCHMARK(BM_VerifyANew100MBExecutable)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// On the bus: the first call of a client whose 100 MB executable nobody has
// checked yet, while another client polls without pause. The time is the new
// client's call; "other_*_ms" are percentiles of the other client's polls meanwhile.
void BM_FirstCallOfANew100MBClient(benchmark::State& state) {
  Lab lab;
  auto other = grantedClient(state, lab);
  if (!other) return;
  other->poll(newIdentifier());  // its own executable's verdict is known from here on
  std::vector<double> others;
  for (auto _ : state) {
    std::string program = lab.clientCopy(nullptr, "");
    if (!appendRandom(program, applicationPadding) ||
        !signFile(program, BuildIdentity::application, lab.teamKey())) {
      state.SkipWithError("cannot make the large client");
      return;
    }
    auto client = lab.startClient(grantedUser, program, {}, {});
    if (!client || !client->call({{"op", "hello"}}).value("ok", false)) {
      state.SkipWithError("the large client did not start");
      return;
    }
    std::string identifier = newIdentifier();
    client->send({{"op", "poll"}, {"identifier", identifier}});
    while (!client->answerReady()) {
      others.push_back(other->poll(identifier).value("seconds", 0.0));
    }
    auto answer = client->receive();
    if (!answer.value("ok", false)) {
      state.SkipWithError("the large client was refused");
      return;
    }
    state.SetIterationTime(answer.value("seconds", 0.0));
    unlink(program.c_str());
  }
  addDistribution(state, "other", others);
}
BENCHMARK(BM_FirstCallOfANew100MBClient)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The helper's peak memory (VmHWM) after twelve Submits of 24 MiB on one
// connection whose verdict waits behind the same user's forged executables:
// four wait for admission and the others are refused at once.
void BM_PeakMemoryWithTwelveLargeCallsWaiting(benchmark::State& state) {
  double peak = 0;
  double refused = 0;
  for (auto _ : state) {
    Lab lab;
    auto flooder = grantedClient(state, lab);
    if (!flooder) return;
    auto forgers = startForgers(lab, grantedUser, 20);
    if (!flooder->call({{"op", "hello"}}).value("ok", false) || forgers.size() != 20) {
      state.SkipWithError("the clients did not start");
      return;
    }
    callAtOnce(forgers);
    auto began = std::chrono::steady_clock::now();
    auto flood = flooder->call({{"op", "flood"}, {"count", 12}, {"size", 24u << 20}});
    if (!flood.value("ok", false)) {
      state.SkipWithError("the flood went unanswered");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    peak = std::max(peak, lab.helperPeakMemory() / 1048576.0);
    refused = 0;
    for (const auto& answer : flood["answers"]) {
      if (answer.value("error", "") == "org.freedesktop.DBus.Error.LimitsExceeded") ++refused;
    }
    for (auto& forger : forgers) forger.receive();
  }
  state.counters["helper_peak_MiB"] = peak;
  state.counters["refused_at_once"] = refused;
}
BENCHMARK(BM_PeakMemoryWithTwelveLargeCallsWaiting)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltrane::helper::lab
