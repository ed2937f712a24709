// The loopback HTTPS registry of the update tests: a certificate made with
// openssl at test time and vendor_test_server.py, started and ended by pid.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "discovery/vendors/vendor_test_support.h"

extern char** environ;

namespace veltrane::testing {

/// One child process; ended and reaped by its pid when this goes away.
class ChildProcess {
 public:
  /// Starts `arguments` (searched in PATH). With `pipes`, the child's
  /// standard input and output are pipes held by this object.
  ChildProcess(const std::vector<std::string>& arguments, bool pipes) {
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    if (pipes && (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipes) {
      posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
      posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pipes) {
      ::close(input[0]);
      ::close(output[1]);
      input_ = input[1];
      output_ = output[0];
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }

  /// Waits for the child to end; its exit status, or -1.
  int wait() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  /// One line of the child's standard output, waiting at most `seconds`.
  std::string readLine(int seconds) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (output_ >= 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{output_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char c;
      if (::read(output_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return {};
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int input_ = -1;
  int output_ = -1;
};

/// Where the registry server listens and what its certificate names.
struct ServerPlace {
  std::string address = "127.0.0.1";  // of the TLS port
  int port = 0;                       // 0: any free one
  std::string names = "IP:127.0.0.1";  // the certificate's subjectAltName
};

/// The registry server. Each test names its own folder below the root, so
/// request counts never mix.
class TestRegistryServer {
 public:
  explicit TestRegistryServer(const ServerPlace& place = {}) {
    const auto& dir = folder_.path();
    ChildProcess certificate({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-days", "2", "-subj", "/CN=veltrane-test", "-addext",
                              "subjectAltName=" + place.names, "-keyout", (dir / "key.pem").string(), "-out",
                              certificatePath().string()},
                             false);
    if (certificate.wait() != 0) return;
    writeRoutes(nlohmann::json::object());
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"python3", VELTRANE_VENDOR_TEST_SERVER, certificatePath().string(),
                                 (dir / "key.pem").string(), (dir / "routes.json").string(),
                                 std::to_string(place.port), place.address},
        true);
    const std::string ports = server_->readLine(20);
    if (std::sscanf(ports.c_str(), "%d %d", &port_, &plainPort_) != 2) port_ = 0;
  }

  bool ready() const { return port_ > 0; }
  std::filesystem::path certificatePath() const { return folder_.path() / "certificate.pem"; }
  int port() const { return port_; }
  int plainPort() const { return plainPort_; }

  /// Serves `responses` at "/<folder>/<name>"; a response's "body" text is
  /// stored as a file first.
  void route(const std::string& folder, const std::string& name, nlohmann::json responses) {
    routePath("/" + folder + "/" + name, std::move(responses));
  }

  /// Serves `responses` at `path`, as `route` does.
  void routePath(const std::string& path, nlohmann::json responses) {
    for (auto& response : responses) {
      if (!response.contains("body")) continue;
      const std::string file = "body" + std::to_string(bodies_++);
      writeText(folder_.path() / file, response["body"].get<std::string>());
      response.erase("body");
      response["file"] = file;
    }
    routes_[path] = std::move(responses);
    writeRoutes(routes_);
  }

  std::string origin(const std::string& folder, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_) + "/" + folder + "/";
  }
  std::string plainOrigin(const std::string& folder) const {
    return "http://127.0.0.1:" + std::to_string(plainPort_) + "/" + folder + "/";
  }

 private:
  void writeRoutes(const nlohmann::json& routes) {
    // Renamed into place: the server re-reads the file on every request.
    writeText(folder_.path() / "routes.json.new", routes.dump());
    std::filesystem::rename(folder_.path() / "routes.json.new", folder_.path() / "routes.json");
  }

  TemporaryFolder folder_;
  std::unique_ptr<ChildProcess> server_;
  nlohmann::json routes_ = nlohmann::json::object();
  int bodies_ = 0;
  int port_ = 0;
  int plainPort_ = 0;
};

}  // namespace veltrane::testing
