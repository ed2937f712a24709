// The entry point of the discovery tool: dispatch and the error path.
#pragma once

#include <string>
#include <vector>

#include "discovery/cli/output.h"

namespace veltrane {

/// Runs the command named by `arguments` (program path first) and returns
/// the exit status: 0 after its documents, 1 after an error document.
int runTool(const std::vector<std::string>& arguments, Output& output);

}  // namespace veltrane
