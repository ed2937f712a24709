// What the view needs of the system: the tool as a child process, the
// terminal and the signals that end the view.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veltrane::view {

/// A failure the view reports in words; exit status 1.
struct ViewError {
  std::string message;
};

/// How the tool ended.
struct ToolEnd {
  int status = 0;  // its exit status, when no signal ended it
  int signal = 0;  // the signal that ended it, or 0

  /// "ended with status 3", "was ended by signal 9 (Killed)".
  std::string description() const;
  bool operator==(const ToolEnd&) const = default;
};

/// What the tool did next.
struct OutputLine {
  std::string text;  // without its line feed
};
struct ErrorLine {
  std::string text;  // a line of its standard error, without its line feed
};
struct LineTooLong {};  // a line of standard output passed ToolProcess::kLineLimit
struct Ended {
  ToolEnd end;
  std::optional<std::string> cutLine;  // what followed the last line feed, if anything
};
struct TimedOut {};
struct Interrupted {
  int signal;  // that the view itself received
};
using ToolEvent = std::variant<OutputLine, ErrorLine, LineTooLong, Ended, TimedOut, Interrupted>;

using Deadline = std::chrono::steady_clock::time_point;

/// The tool running as a child process in a process group of its own, its
/// standard input /dev/null, its standard output and standard error read line
/// by line. When it ends, or is stopped, everything else in its group ends
/// too. Destroying it stops it (see `stop`).
class ToolProcess {
 public:
  /// The longest line of standard output the view reads.
  static constexpr std::size_t kLineLimit = std::size_t{16} << 20;
  /// How long the tool has between SIGTERM and SIGKILL.
  static constexpr std::chrono::milliseconds kGrace{2000};

  static std::variant<ToolProcess, ViewError> start(const std::string& program,
                                                    const std::vector<std::string>& arguments);
  ToolProcess(ToolProcess&& other) noexcept;
  ToolProcess& operator=(ToolProcess&&) = delete;
  ~ToolProcess();

  /// Waits until `deadline` for the next line, the end of the tool, or a
  /// signal to the view; memory stays within kLineLimit and a pipe's content.
  /// After `Ended` it answers `Ended` again.
  ToolEvent next(Deadline deadline);

  /// Ends the tool if it still runs: SIGTERM to its process group, SIGKILL
  /// after `grace` (or as soon as the tool has gone), then reaps it.
  void stop(std::chrono::milliseconds grace = kGrace);

 private:
  struct Stream {
    int fd = -1;
    std::string pending;
  };
  ToolProcess(int pid, int pidfd, int output, int error);
  void readSome(Stream& stream);
  void drainAfterExit(Stream& stream);
  /// Whether the tool has ended; it is not reaped yet.
  bool hasEnded() const;
  /// `signal` to the tool and to everything in its process group.
  void signalAll(int signal) const;
  /// Reaps the tool when it has ended (waits for that with `block`), after
  /// SIGKILL to what is left of its process group.
  bool reap(bool block);
  void closeStreams();

  int pid_;
  int pidfd_;
  Stream output_;
  Stream error_;
  std::optional<ToolEnd> end_;
};

/// The tool to run: $VELTRANE_LOCAL_DEVICES, else veltrane_local_devices in the
/// view's own folder, else that name looked up in PATH.
std::string toolProgram();

/// From now on SIGINT, SIGTERM and SIGHUP end what the view waits for with
/// `Interrupted` instead of ending the view at once, so that it can stop the tool.
void catchInterrupts();
/// Ends the view by `signal`, as if it had not been caught.
[[noreturn]] void endBySignal(int signal);

struct TerminalSize {
  std::size_t columns = 0;
  std::size_t rows = 0;
};

/// The size of the terminal that standard output is, or nothing when it is not one.
std::optional<TerminalSize> terminalSize();

/// Whether standard error goes to the terminal that standard output is.
bool errorsOnTheSameTerminal();

/// Writes all of `text` to standard output (standard error); false when it cannot.
bool writeOut(std::string_view text);
bool writeError(std::string_view text);

}  // namespace veltrane::view
