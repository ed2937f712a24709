// veltrane_local_devices: finds the devices on the local network and prints
// JSON lines for the desktop application.
#include <cstdio>
#include <string>
#include <vector>

#include "discovery/cli/command_line.h"
#include "discovery/cli/privileges.h"
#include "discovery/cli/tool.h"

namespace {

// Standard output carries JSON alone, for the application; a person who typed
// a wrong command line learns on standard error where to look.
constexpr const char* kInvalidCommandHint =
    "veltrane_local_devices: see veltrane_local_devices(1), or run veltrane_devices\n";

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  // Only the sweep of "scan" and "watch" needs the raw ICMP socket that the
  // file capability allows; it is opened first, and every capability goes
  // before anything is read from the network.
  veltrane::KeptSockets kept;
  if (arguments.size() >= 2 && (arguments[1] == "scan" || arguments[1] == "watch")) {
    kept.rawIcmp = veltrane::rawIcmpSocket();
  }
  veltrane::StandardOutput output;
  if (!veltrane::dropCapabilities()) {
    return veltrane::refuse(output, "The tool could not give up its privileges.");
  }
  const int status = veltrane::runTool(arguments, output, kept);
  if (!veltrane::parseCommandLine(arguments)) std::fputs(kInvalidCommandHint, stderr);
  return status;
}
