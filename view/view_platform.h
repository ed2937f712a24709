// What the view needs of the system: the tool as a child process and the terminal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace veltrane::view {

/// A failure the view reports in words; exit status 1.
struct ViewError {
  std::string message;
};

/// The tool running as a child process, its standard output read line by line.
/// Destroying it before `wait` ends the child (SIGTERM) and reaps it.
class ToolProcess {
 public:
  static std::variant<ToolProcess, ViewError> start(const std::string& program,
                                                    const std::vector<std::string>& arguments);
  ToolProcess(ToolProcess&& other) noexcept;
  ToolProcess& operator=(ToolProcess&&) = delete;
  ~ToolProcess();

  /// The next line without its line feed; nothing at the end of the output.
  std::optional<std::string> nextLine();
  /// Waits for the child: its exit status, or 128 + the signal that ended it.
  int wait();

 private:
  ToolProcess(int pid, int output) : pid_(pid), output_(output) {}
  int pid_;
  int output_;
  std::string pending_;
  bool ended_ = false;
};

/// The tool to run: $VELTRANE_LOCAL_DEVICES, else veltrane_local_devices in the
/// view's own folder, else that name looked up in PATH.
std::string toolProgram();

struct TerminalSize {
  std::size_t columns = 0;
  std::size_t rows = 0;
};

/// The size of the terminal that standard output is, or nothing when it is not one.
std::optional<TerminalSize> terminalSize();

/// Writes all of `text` to standard output; false when it cannot.
bool writeOut(const std::string& text);

}  // namespace veltrane::view
