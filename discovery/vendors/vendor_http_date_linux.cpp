// HTTP dates, read by the libcurl that the update has loaded for its downloads.
#include <string>

#include "discovery/vendors/vendor_curl_linux.h"
#include "discovery/vendors/vendor_download.h"

namespace veltrane {

std::optional<double> parseHTTPDate(std::string_view text) {
  const Curl& library = Curl::library();
  if (!library.loaded || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string terminated(text);
  const time_t seconds = library.getdate(terminated.c_str(), nullptr);
  if (seconds == -1) return std::nullopt;
  return static_cast<double>(seconds);
}

}  // namespace veltrane
