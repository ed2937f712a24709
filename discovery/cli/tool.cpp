// Dispatch of the command word to its operation; every failure becomes the
// error document and exit status 1, here and nowhere else.
#include "discovery/cli/tool.h"

#include <type_traits>

#include "discovery/cli/command_line.h"
#include "discovery/cli/records.h"
#include "discovery/cli/session.h"
#include "discovery/identify/service_check.h"
#include "discovery/net/clock.h"
#include "discovery/net/interfaces.h"
#include "discovery/vendors/vendor_database.h"

namespace veltrane {
namespace {

using Outcome = Expected<void, std::string>;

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

Outcome run(const InfoCommand&, Output& output) {
  const std::vector<LocalInterface> inventory = localInterfaces();
  const DiscoveryInfo info = discoveryInfo(inventory, primaryInterfaces(), VendorDatabase::installedInfo());
  if (auto printed = emit(output, info); !printed) return failed(printed.error());
  return {};
}
Outcome run(const VendorInfoCommand&, Output& output) {
  if (auto printed = emit(output, VendorDatabase::installedInfo()); !printed) return failed(printed.error());
  return {};
}
Outcome run(const VendorUpdateCommand&, Output& output) { return emitResult(output, VendorDatabase::update()); }
Outcome run(const CheckServicesCommand& command, Output& output) {
  return emitResult(output, checkServices(command.interface, command.address, command.hardware));
}

Outcome run(const ScanCommand& command, Output& output, KeptSockets& kept) {
  SystemEnvironment environment(kept);
  return scanLoop(command, environment, output, [](double seconds) {
    sleepForTimeInterval(seconds);
    return true;
  });
}

Outcome dispatch(const std::vector<std::string>& arguments, Output& output, KeptSockets& kept) {
  auto command = parseCommandLine(arguments);
  if (!command) return failed(command.error());
  return std::visit(
      [&](const auto& c) {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, ScanCommand>) {
          return run(c, output, kept);
        } else {
          return run(c, output);
        }
      },
      *command);
}

}  // namespace

DiscoveryInfo discoveryInfo(const std::vector<LocalInterface>& inventory, const PrimaryInterfaces& primary,
                            const VendorInfo& vendorInfo) {
  DiscoveryInfo info;
  for (const LocalInterface& interface : inventory) info.interfaces.push_back(interface.choice());
  info.vendorInfo = vendorInfo;
  info.primary = primary.ids;
  info.gateways = primary.gateways;
  if (const LocalInterface* chosen = chooseInterface("auto", inventory, primary.ids)) info.automatic = chosen->id;
  return info;
}

Expected<void, std::string> scanLoop(const ScanCommand& command, SessionEnvironment& environment,
                                     Output& output, const std::function<bool(double)>& sleep) {
  DiscoverySession session = DiscoverySession::create(environment);
  while (true) {
    const double start = environment.uptime();
    auto snapshot = session.scan(command.selector, environment, output);
    if (!snapshot) return failed(snapshot.error());
    if (auto printed = emit(output, *snapshot); !printed) return failed(printed.error());
    if (!command.watch) return {};
    if (!sleep(watchSleep(environment.uptime() - start))) return {};
  }
}

int runTool(const std::vector<std::string>& arguments, Output& output, KeptSockets& kept) {
  const Outcome outcome = dispatch(arguments, output, kept);
  if (outcome) return 0;
  return refuse(output, outcome.error());
}

int runTool(const std::vector<std::string>& arguments, Output& output) {
  KeptSockets nothing;
  return runTool(arguments, output, nothing);
}

int refuse(Output& output, const std::string& description) {
  (void)emit(output, ToolError{description});
  return 1;
}

}  // namespace veltrane
