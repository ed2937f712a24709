// The discovery tool's command-line grammar on any argument list (the input
// cut at NUL bytes, after the program path): what it accepts has the shape
// the commands rely on.
#include <cstdint>
#include <string>
#include <vector>

#include "discovery/cli/command_line.h"
#include "tests/fuzz/fuzz_support.h"

using namespace veltrane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments{"/usr/lib/veltrane/bin/veltrane_local_devices"};
  if (size > 0) {
    for (std::string_view piece : fuzz::pieces(fuzz::textOf(data, size), std::string_view("\0", 1))) {
      arguments.emplace_back(piece);
    }
  }
  const auto command = parseCommandLine(arguments);
  if (!command) return 0;
  if (const auto* scan = std::get_if<ScanCommand>(&*command)) {
    fuzz::check(isValidSelector(scan->selector), "a scan's selector is valid");
    fuzz::check(scan->watch == (arguments[1] == "watch"), "watch is the word watch");
  } else if (const auto* check = std::get_if<CheckServicesCommand>(&*command)) {
    fuzz::check(arguments.size() == 5 && check->address == arguments[3], "check-services takes three words");
  } else {
    fuzz::check(arguments.size() >= 2, "a command has a word");
  }
  return 0;
}
