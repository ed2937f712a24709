// The tool's other documents for people: its interfaces, its vendor registry,
// and the service check of one device.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrane::view {

/// `seconds` since 1970 as a local date and time, "2022-08-27 14:03:09 CEST".
std::string dateText(double seconds);

/// The lines of a "vendor-info" document (or the "vendorInfo" of another),
/// or nothing when it is not one.
std::optional<std::vector<std::string>> vendorLines(const nlohmann::json& document,
                                                    std::optional<std::size_t> width = std::nullopt);

/// The lines of an "info" document: a table of the interfaces with their
/// networks, which of them the tool takes as primary and through which
/// routers, the one "auto" stands for, then the vendor registry. All of that
/// as the tool says it; a tool that does not say it gets no column for it.
/// Nothing when the document is not one.
std::optional<std::vector<std::string>> infoLines(const nlohmann::json& document, std::optional<std::size_t> width);

/// The lines of a "check-services" document: each of the six services with
/// whether it accepted a connection, and what the open ports suggest.
/// Nothing when the document is not one.
std::optional<std::vector<std::string>> serviceLines(const nlohmann::json& document, const std::string& interface,
                                                     const std::string& hardware, std::optional<std::size_t> width);

}  // namespace veltrane::view
