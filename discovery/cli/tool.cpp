// Dispatch of the command word to its operation; every failure becomes the
// error document and exit status 1, here and nowhere else.
#include "discovery/cli/tool.h"

#include "discovery/cli/command_line.h"
#include "discovery/cli/records.h"

namespace veltrane {
namespace {

using Outcome = Expected<void, std::string>;

// Placeholder for operations that this build does not have yet.
struct Unavailable {
  std::string description() const { return "This command is not available in this build."; }
};

template <class E>
Outcome failed(const E& error) {
  return unexpected(error.description());
}

template <class T, class E>
Outcome emitResult(Output& output, const Expected<T, E>& result) {
  if (!result) return failed(result.error());
  if (auto printed = emit(output, *result); !printed) return failed(printed.error());
  return {};
}

Outcome run(const InfoCommand&, Output&) { return failed(Unavailable{}); }
Outcome run(const VendorInfoCommand&, Output&) { return failed(Unavailable{}); }
Outcome run(const VendorUpdateCommand&, Output&) { return failed(Unavailable{}); }
Outcome run(const CheckServicesCommand&, Output&) { return failed(Unavailable{}); }
Outcome run(const ScanCommand&, Output&) { return failed(Unavailable{}); }

Outcome dispatch(const std::vector<std::string>& arguments, Output& output) {
  auto command = parseCommandLine(arguments);
  if (!command) return failed(command.error());
  return std::visit([&](const auto& c) { return run(c, output); }, *command);
}

}  // namespace

int runTool(const std::vector<std::string>& arguments, Output& output) {
  const Outcome outcome = dispatch(arguments, output);
  if (outcome) return 0;
  (void)emit(output, ToolError{outcome.error()});
  return 1;
}

}  // namespace veltrane
