// veltrane_local_devices: finds the devices on the local network and prints
// JSON lines for the desktop application.
#include <string>
#include <vector>

#include "discovery/cli/tool.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  veltrane::StandardOutput output;
  return veltrane::runTool(arguments, output);
}
