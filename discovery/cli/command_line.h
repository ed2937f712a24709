// The command-line grammar of the discovery tool.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "discovery/cli/expected.h"

namespace veltrane {

/// Any command line the grammar rejects.
struct InvalidCommand {
  std::string description() const { return "The local discovery command is invalid."; }
};

struct InfoCommand {
  bool operator==(const InfoCommand&) const = default;
};
struct VendorInfoCommand {
  bool operator==(const VendorInfoCommand&) const = default;
};
struct VendorUpdateCommand {
  bool operator==(const VendorUpdateCommand&) const = default;
};
struct CheckServicesCommand {
  std::string interface;
  std::string address;
  std::string hardware;
  bool operator==(const CheckServicesCommand&) const = default;
};
struct ScanCommand {
  std::string selector;
  bool watch = false;
  bool operator==(const ScanCommand&) const = default;
};

using Command = std::variant<InfoCommand, VendorInfoCommand, VendorUpdateCommand,
                             CheckServicesCommand, ScanCommand>;

/// `arguments` is the whole argument list, the program path first.
Expected<Command, InvalidCommand> parseCommandLine(const std::vector<std::string>& arguments);

/// "auto", the empty text, or any text that can name an interface.
bool isValidSelector(const std::string& selector);

}  // namespace veltrane
