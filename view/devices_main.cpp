// veltrane_devices: what the discovery tool finds, as tables for people.
// It runs the tool and reads only the JSON lines the tool prints.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "view/device_table.h"
#include "view/document_tables.h"
#include "view/terminal_text.h"
#include "view/view_platform.h"

namespace {

using namespace veltrane::view;

constexpr const char* kUsage =
    "usage: veltrane_devices [scan [INTERFACE]]\n"
    "       veltrane_devices watch [INTERFACE]\n"
    "       veltrane_devices info | vendor-info\n"
    "       veltrane_devices check-services INTERFACE ADDRESS HARDWARE\n"
    "       veltrane_devices --help | --version\n"
    "  scan            the devices on the network once (the default), with a summary\n"
    "  watch           again about every six seconds, redrawn in place on a terminal\n"
    "  info            the interfaces that can be scanned, and the vendor registry\n"
    "  vendor-info     the vendor registry in use\n"
    "  check-services  which of six common TCP services one device accepts\n"
    "INTERFACE is a name that info lists, or auto (the default). The tables come\n"
    "from veltrane_local_devices: $VELTRANE_LOCAL_DEVICES, the one beside this\n"
    "program, or the one in PATH. See veltrane_devices(1).\n";

constexpr const char* kCommands[] = {"scan", "watch", "info", "vendor-info", "check-services", "--help", "--version"};

// How long the tool has for a scan or another single command, and how long a
// watch may print nothing, before the view gives up on it.
constexpr double kTimeLimit = 60;

struct Options {
  std::string command = "scan";
  std::vector<std::string> arguments;  // for the tool
  std::string selector = "auto";       // scan and watch
  std::string interface, hardware;     // check-services
};

struct Refusal {
  std::string message;  // empty: the usage alone
};

/// Edits (insert, delete, change, swap two neighbours) from `a` to `b`.
std::size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::string quoted(const std::string& text) { return "\"" + printable(text) + "\""; }

/// The kernel's rule for a network interface's name.
bool canNameAnInterface(const std::string& name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == ':' || c == '\0' || c == ' ' || (c >= '\t' && c <= '\r') ||
           static_cast<unsigned char>(c) == 0xA0;
  });
}

std::optional<Refusal> badInterface(const std::string& name) {
  if (canNameAnInterface(name)) return std::nullopt;
  return Refusal{quoted(name) + " cannot name an interface: a name has 1 to 15 bytes, none of them \"/\", \":\" "
                                "or white space (veltrane_devices info lists the interfaces)"};
}

std::variant<Options, Refusal> parseOptions(const std::vector<std::string>& words) {
  Options options;
  if (words.empty()) {
    options.arguments = {"scan"};
    return options;
  }
  const std::string& word = words[0];
  options.command = word;
  options.arguments = words;
  if (word == "scan" || word == "watch") {
    if (words.size() > 2) return Refusal{word + " takes at most one interface"};
    if (words.size() == 2) {
      options.selector = words[1];
      if (options.selector != "auto") {
        if (auto refused = badInterface(options.selector)) return *refused;
      }
    }
    return options;
  }
  if (word == "info" || word == "vendor-info") {
    if (words.size() > 1) return Refusal{word + " takes no arguments"};
    return options;
  }
  if (word == "check-services") {
    if (words.size() != 4) return Refusal{"check-services takes an interface, an address and a hardware address"};
    if (auto refused = badInterface(words[1])) return *refused;
    options.interface = words[1];
    options.hardware = words[3];
    return options;
  }
  std::string message = "no command " + quoted(word);
  for (const char* command : kCommands) {
    if (editDistance(word, command) <= 2) {
      message += "; did you mean " + std::string(command) + "?";
      break;
    }
  }
  return Refusal{message};
}

double timeLimit() {
  // Tests need not wait a minute.
  if (const char* set = std::getenv("VELTRANE_DEVICES_TIME_LIMIT")) {
    char* end = nullptr;
    const double seconds = std::strtod(set, &end);
    if (end != set && *end == '\0' && seconds > 0 && seconds <= kTimeLimit) return seconds;
  }
  return kTimeLimit;
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

/// Columns to fit: the terminal's, else $COLUMNS, else no limit.
std::optional<std::size_t> lineLimit(const std::optional<TerminalSize>& terminal) {
  if (terminal) return terminal->columns;
  if (const char* columns = std::getenv("COLUMNS")) {
    char* end = nullptr;
    const long value = std::strtol(columns, &end, 10);
    if (end != columns && *end == '\0' && value > 0) return static_cast<std::size_t>(value);
  }
  return std::nullopt;
}

std::string joinedLines(const std::vector<std::string>& lines, std::string_view ending) {
  std::string text;
  for (const std::string& line : lines) text.append(line).append(ending).append("\n");
  return text;
}

/// Draws tables over each other on a terminal, one below the other elsewhere,
/// and keeps the tool's standard error out of the redrawn lines.
class Screen {
 public:
  Screen() : terminal_(terminalSize()), sharedErrors_(errorsOnTheSameTerminal()) {}

  bool onTerminal() const { return terminal_.has_value(); }
  /// The width to fit, the terminal's as it is now.
  std::optional<std::size_t> width() {
    if (terminal_) terminal_ = terminalSize().value_or(*terminal_);
    return lineLimit(terminal_);
  }

  /// `lines` over the last drawing on a terminal, after it (and an empty line) elsewhere.
  bool draw(const std::vector<std::string>& lines) {
    last_ = lines;
    if (!terminal_) {
      const bool separate = drawn_ > 0;
      drawn_ = lines.size();
      return (!separate || writeOut("\n")) && writeOut(joinedLines(lines, ""));
    }
    width();
    const std::string text = backToTheDrawing() + drawing();
    drawn_ = lines.size();
    drawnColumns_ = terminal_->columns;
    return writeOut(text);
  }

  /// Lines after the drawing that the next drawing leaves alone.
  bool close(const std::vector<std::string>& lines) {
    drawn_ = 0;
    return writeOut(joinedLines(lines, terminal_ ? "\x1b[K" : ""));
  }

  /// A line of the tool's standard error: on a shared terminal above the
  /// drawing, which is drawn again below it; elsewhere on standard error.
  void note(const std::string& line) {
    if (!sharedErrors_ || drawn_ == 0) {
      writeError(line + "\n");
      return;
    }
    writeOut(backToTheDrawing());
    writeError(line + "\x1b[K\n");
    writeOut(drawing());
  }

 private:
  std::string backToTheDrawing() const {
    if (drawn_ == 0) return {};
    // A drawing that no longer fits, or that a narrower terminal has wrapped:
    // start again from the top.
    if (drawn_ >= terminal_->rows || terminal_->columns != drawnColumns_) return "\x1b[H\x1b[2J";
    return "\x1b[" + std::to_string(drawn_) + "A\r";
  }
  std::string drawing() const { return joinedLines(last_, "\x1b[K") + "\x1b[J"; }

  std::optional<TerminalSize> terminal_;
  bool sharedErrors_;
  std::size_t drawn_ = 0;
  std::size_t drawnColumns_ = 0;
  std::vector<std::string> last_;
};

int fail(const std::string& message) {
  writeError("veltrane_devices: " + message + "\n");
  return 1;
}

/// What one run of the tool has shown so far.
struct Progress {
  std::optional<SnapshotView> snapshot;
  std::optional<nlohmann::json> document;  // of the other commands
  std::optional<std::string> error;        // the tool's error document
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  double scanSeconds = 0;
};

std::string toolName(const std::string& program) {
  const std::size_t slash = program.rfind('/');
  return slash == std::string::npos ? program : program.substr(slash + 1);
}

/// Shows one document of the tool; a message when the view must stop.
std::optional<std::string> take(const Options& options, const std::string& program, const nlohmann::json& document,
                                Screen& screen, Progress& progress) {
  if (document.is_object() && document.contains("error") && document["error"].is_string()) {
    progress.error = printable(document["error"].get<std::string>());
    return std::nullopt;
  }
  const bool scanning = options.command == "scan" || options.command == "watch";
  if (!scanning) {
    if (progress.document) return program + " printed more than one document";
    progress.document = document;
    return std::nullopt;
  }
  auto view = snapshotView(document);
  if (!view) return program + " printed a document that is not a snapshot";
  if (!progress.snapshot && view->interface.empty()) {
    if (options.selector != "auto") {
      return "no interface named " + printable(options.selector) + " (veltrane_devices info lists them)";
    }
    return "no interface can be scanned";
  }
  progress.scanSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - progress.started).count();
  // Off a terminal a scan shows its final table only, a watch every table.
  if ((screen.onTerminal() || options.command == "watch") && !screen.draw(tableLines(*view, screen.width()))) {
    return "cannot write the table";
  }
  progress.snapshot = std::move(view);
  return std::nullopt;
}

/// The tool has ended well: what is left to show.
int finish(const Options& options, const std::string& program, Screen& screen, const Progress& progress) {
  if (options.command == "scan" || options.command == "watch") {
    if (!progress.snapshot) return fail(program + " printed no snapshot");
    if (!screen.onTerminal() && options.command == "scan" && !screen.draw(tableLines(*progress.snapshot, screen.width()))) {
      return fail("cannot write the table");
    }
    // On a narrow terminal the time goes on a line of its own rather than out of sight.
    std::vector<std::string> lines = {summary(*progress.snapshot, progress.scanSeconds)};
    if (const auto width = screen.width(); width && displayWidth(lines[0]) > *width) {
      const std::size_t at = lines[0].rfind(" scanned in ");
      lines = {truncated(lines[0].substr(0, at), *width), truncated(lines[0].substr(at + 1), *width)};
    }
    if (options.command == "scan" && !screen.close(lines)) return fail("cannot write the table");
    return 0;
  }
  if (!progress.document) return fail(program + " printed nothing");
  std::optional<std::vector<std::string>> lines;
  if (options.command == "info") lines = infoLines(*progress.document, screen.width());
  if (options.command == "vendor-info") lines = vendorLines(*progress.document, screen.width());
  if (options.command == "check-services") {
    lines = serviceLines(*progress.document, options.interface, options.hardware, screen.width());
  }
  if (!lines) return fail(program + " printed a document that is not the answer to " + options.command);
  if (!screen.draw(*lines)) return fail("cannot write the table");
  return 0;
}

int run(const Options& options) {
  catchInterrupts();
  const std::string path = toolProgram();
  auto started = ToolProcess::start(path, options.arguments);
  if (auto* error = std::get_if<ViewError>(&started)) return fail(printable(error->message));
  auto& tool = std::get<ToolProcess>(started);
  const std::string program = printable(path);  // as messages name it
  const std::string name = printable(toolName(path));

  const double limit = timeLimit();
  const auto limitFromNow = [&] {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(limit));
  };
  Screen screen;
  Progress progress;
  Deadline deadline = limitFromNow();
  for (;;) {
    const ToolEvent event = tool.next(deadline);
    if (const auto* line = std::get_if<OutputLine>(&event)) {
      if (line->text.empty() || progress.error) continue;
      const auto document = nlohmann::json::parse(line->text, nullptr, false);
      if (document.is_discarded()) {
        return fail(program + " printed a line that is not JSON: " + truncated(printable(line->text), 80));
      }
      if (auto stop = take(options, program, document, screen, progress)) return fail(*stop);
      if (options.command == "watch") deadline = limitFromNow();
    } else if (const auto* error = std::get_if<ErrorLine>(&event)) {
      // Whole: a line that the terminal wraps above the table leaves the table's own lines as they were.
      screen.note(name + ": " + printable(error->text));
    } else if (std::holds_alternative<LineTooLong>(event)) {
      return fail(program + " printed a line longer than 16 MiB");
    } else if (const auto* ended = std::get_if<Ended>(&event)) {
      if (ended->cutLine) return fail(program + " " + ended->end.description() + " in the middle of a line");
      if (progress.error) return fail(*progress.error);
      if (ended->end.status != 0) return fail(program + " " + ended->end.description());
      return finish(options, program, screen, progress);
    } else if (std::holds_alternative<TimedOut>(event)) {
      if (progress.error) return fail(*progress.error);
      if (options.command == "watch") return fail(program + " printed nothing for " + secondsText(limit));
      return fail(program + " did not finish within " + secondsText(limit));
    } else if (const auto* interrupted = std::get_if<Interrupted>(&event)) {
      tool.stop();
      endBySignal(interrupted->signal);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  if (words.size() == 1 && (words[0] == "-h" || words[0] == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (words.size() == 1 && words[0] == "--version") {
    std::puts("veltrane_devices " VELTRANE_VERSION);
    return 0;
  }
  const auto options = parseOptions(words);
  if (const auto* refusal = std::get_if<Refusal>(&options)) {
    if (!refusal->message.empty()) std::fprintf(stderr, "veltrane_devices: %s\n", refusal->message.c_str());
    std::fputs(kUsage, stderr);
    return 2;
  }
  return run(std::get<Options>(options));
}
