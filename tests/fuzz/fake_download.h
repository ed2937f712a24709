// Downloads without a network: each DownloadSession::get takes the next
// scripted response, for the harness of the whole update.
#pragma once

#include <optional>
#include <vector>

#include "discovery/vendors/vendor_download.h"

namespace veltrane::fuzz {

/// One scripted download: absent fails like a transport error. An empty
/// `url` stands for the address that was asked for.
using ScriptedDownload = std::optional<DownloadResponse>;

/// The responses of the next downloads, in order; once they are used up,
/// every download fails. An empty script frees what an earlier one left.
void scriptDownloads(std::vector<ScriptedDownload> responses);

}  // namespace veltrane::fuzz
