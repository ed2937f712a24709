// The entry point of the discovery tool: dispatch and the error path.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "discovery/cli/command_line.h"
#include "discovery/cli/output.h"
#include "discovery/cli/records.h"
#include "discovery/net/interfaces.h"
#include "discovery/probe/probe_round.h"

namespace veltrane {

class SessionEnvironment;

/// The document of "info" on one reading of the system: every interface's
/// choice, the primary interfaces with their routers, and what "auto" chooses
/// on this inventory, as a scan pass would.
DiscoveryInfo discoveryInfo(const std::vector<LocalInterface>& inventory, const PrimaryInterfaces& primary,
                            const VendorInfo& vendorInfo);

/// Passes of "scan" (one) or "watch" (until an error, or until `sleep`
/// returns false, which only tests do). Fails with the error's description.
Expected<void, std::string> scanLoop(const ScanCommand& command, SessionEnvironment& environment,
                                     Output& output, const std::function<bool(double)>& sleep);

/// Runs the command named by `arguments` (program path first) and returns
/// the exit status: 0 after its documents, 1 after an error document. The
/// probe rounds of "scan" and "watch" use what `kept` holds.
int runTool(const std::vector<std::string>& arguments, Output& output, KeptSockets& kept);
int runTool(const std::vector<std::string>& arguments, Output& output);

/// Prints the error document with `description`; answers exit status 1.
int refuse(Output& output, const std::string& description);

}  // namespace veltrane
