// Parsing the command word and its arguments, in the dispatch order.
#include "discovery/cli/command_line.h"

#include "discovery/net/interfaces.h"

namespace veltrane {

bool isValidSelector(const std::string& selector) {
  return selector == "auto" || selector.empty() || isInterfaceName(selector);
}

Expected<Command, InvalidCommand> parseCommandLine(const std::vector<std::string>& arguments) {
  const std::string word = arguments.size() >= 2 ? arguments[1] : std::string();
  if (word == "info") return Command{InfoCommand{}};
  if (word == "vendor-info") return Command{VendorInfoCommand{}};
  if (word == "vendor-update") return Command{VendorUpdateCommand{}};
  if (word == "check-services") {
    if (arguments.size() != 5) return unexpected(InvalidCommand{});
    return Command{CheckServicesCommand{arguments[2], arguments[3], arguments[4]}};
  }
  if (word == "watch" || word == "scan") {
    const std::string selector = arguments.size() >= 3 ? arguments[2] : "auto";
    if (!isValidSelector(selector)) return unexpected(InvalidCommand{});
    return Command{ScanCommand{selector, word == "watch"}};
  }
  return unexpected(InvalidCommand{});
}

}  // namespace veltrane
