// Runs a table-printing command and collects its standard output.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace veltrane {

/// Long enough for any table-printing command on a loaded machine.
inline constexpr std::chrono::milliseconds kCommandTimeLimit{5000};

/// Runs the executable at `path` with `arguments` (standard output to a
/// pipe, standard error to the null device, standard input inherited) and
/// answers what it printed, decoded as UTF-8 with replacement. The exit
/// status is not examined. Empty text when the command cannot be started or
/// has not finished within `limit`; it is then killed. Never leaves a child.
std::string commandOutput(const std::string& path, const std::vector<std::string>& arguments,
                          std::chrono::milliseconds limit = kCommandTimeLimit);

}  // namespace veltrane
