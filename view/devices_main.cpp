// veltrane_devices: the devices the discovery tool finds, as a table for people.
// It runs the tool and reads only the JSON lines the tool prints.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "view/device_table.h"
#include "view/view_platform.h"

namespace {

using veltrane::view::SnapshotView;
using veltrane::view::ViewError;

constexpr const char* kUsage =
    "usage: veltrane_devices [scan|watch [interface]]\n"
    "  scan   the devices on the network once (the default)\n"
    "  watch  again about every six seconds, redrawn in place on a terminal\n"
    "The table comes from veltrane_local_devices: $VELTRANE_LOCAL_DEVICES, the one\n"
    "beside this program, or the one in PATH.\n";

struct Options {
  std::string command = "scan";
  std::vector<std::string> arguments;  // for the tool
};

std::optional<Options> parseOptions(const std::vector<std::string>& words) {
  Options options;
  if (words.empty()) {
    options.arguments = {options.command};
    return options;
  }
  if (words.size() > 2 || (words[0] != "scan" && words[0] != "watch")) return std::nullopt;
  options.command = words[0];
  options.arguments = words;
  return options;
}

/// Columns to fit: the terminal's, else $COLUMNS, else no limit.
std::optional<std::size_t> lineLimit(const std::optional<veltrane::view::TerminalSize>& terminal) {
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

/// Draws tables over each other on a terminal, one below the other elsewhere.
class Screen {
 public:
  bool show(const SnapshotView& view) {
    const auto terminal = veltrane::view::terminalSize();
    const auto lines = veltrane::view::tableLines(view, lineLimit(terminal));
    if (!terminal) return veltrane::view::writeOut(joinedLines(lines, ""));
    std::string text;
    if (drawn_ > 0 && drawn_ < terminal->rows) {
      text = "\x1b[" + std::to_string(drawn_) + "A\r";  // back to the first line of the last table
    } else if (drawn_ > 0) {
      text = "\x1b[H\x1b[2J";  // it no longer fits: start from the top
    }
    text += joinedLines(lines, "\x1b[K");
    text += "\x1b[J";
    drawn_ = lines.size();
    return veltrane::view::writeOut(text);
  }

 private:
  std::size_t drawn_ = 0;
};

int fail(const std::string& message) {
  std::fprintf(stderr, "veltrane_devices: %s\n", message.c_str());
  return 1;
}

int run(const Options& options) {
  const std::string program = veltrane::view::toolProgram();
  auto started = veltrane::view::ToolProcess::start(program, options.arguments);
  if (auto* error = std::get_if<ViewError>(&started)) return fail(error->message);
  auto& tool = std::get<veltrane::view::ToolProcess>(started);

  const bool onTerminal = veltrane::view::terminalSize().has_value();
  const bool watching = options.command == "watch";
  Screen screen;
  std::optional<SnapshotView> last;
  while (auto line = tool.nextLine()) {
    if (line->empty()) continue;
    const auto document = nlohmann::json::parse(*line, nullptr, false);
    if (document.is_discarded()) return fail(program + " printed a line that is not JSON: " + line->substr(0, 80));
    if (document.is_object() && document.contains("error") && document["error"].is_string()) {
      return fail(document["error"].get<std::string>());
    }
    auto view = veltrane::view::snapshotView(document);
    if (!view) return fail(program + " printed a document that is not a snapshot");
    // Off a terminal a scan shows its final table only, a watch every table.
    if (onTerminal || watching) {
      if (!onTerminal && watching && last && !veltrane::view::writeOut("\n")) return fail("cannot write the table");
      if (!screen.show(*view)) return fail("cannot write the table");
    }
    last = std::move(view);
  }
  const int status = tool.wait();
  if (status != 0) return fail(program + " ended with status " + std::to_string(status));
  if (!last) return fail(program + " printed no snapshot");
  if (!onTerminal && !watching && !screen.show(*last)) return fail("cannot write the table");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  if (words.size() == 1 && (words[0] == "-h" || words[0] == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const auto options = parseOptions(words);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return run(*options);
}
