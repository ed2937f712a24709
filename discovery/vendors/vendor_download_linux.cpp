// Linux glue of the vendor update: downloads through libcurl.
#include "discovery/vendors/vendor_download.h"

#include "discovery/vendors/vendor_curl_linux.h"

namespace veltrane {
namespace {

/// Collects the body and stops the transfer once it outgrows the limit, so a
/// response without a length (chunked) cannot slip past it. libcurl hands on
/// the body decoded, so the limit is on what the response decodes to.
struct Receiver {
  std::string body;
  std::size_t limit = 0;
  curl_off_t transferLimit = 0;

  static size_t write(char* data, size_t size, size_t count, void* self) {
    auto* receiver = static_cast<Receiver*>(self);
    const size_t bytes = size * count;
    if (bytes > receiver->limit - receiver->body.size()) return 0;  // aborts with CURLE_WRITE_ERROR
    receiver->body.append(data, bytes);
    return bytes;
  }

  /// Bytes as they come over the wire, before decoding: compressed data of a
  /// complete file is hardly ever larger than the file, so far more of it than
  /// the limit is refused too, even while it decodes to nothing.
  static int progress(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    return received > static_cast<Receiver*>(self)->transferLimit ? 1 : 0;  // non-zero aborts
  }
};

/// What a compressed response of a file of `limit` bytes may take on the
/// wire: gzip, deflate, brotli and zstd add a few bytes per block at most.
curl_off_t transferLimit(std::size_t limit) { return static_cast<curl_off_t>(limit + limit / 8 + 4096); }

}  // namespace

struct DownloadSession::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl != nullptr) Curl::library().easy_cleanup(curl);
  }
};

DownloadSession::DownloadSession(std::optional<std::filesystem::path> certificateAuthorities,
                                 DownloadTimeouts timeouts)
    : handle_(std::make_unique<Handle>()),
      certificateAuthorities_(std::move(certificateAuthorities)),
      timeouts_(timeouts) {
  const Curl& library = Curl::library();
  if (library.loaded) handle_->curl = library.easy_init();
}

DownloadSession::~DownloadSession() = default;

std::optional<DownloadResponse> DownloadSession::get(const std::string& url, std::size_t limit) {
  CURL* curl = handle_->curl;
  if (curl == nullptr) return std::nullopt;
  const Curl& library = Curl::library();
  const auto curl_easy_setopt = library.easy_setopt;
  const auto curl_easy_getinfo = library.easy_getinfo;
  library.easy_reset(curl);

  Receiver receiver;
  receiver.limit = limit;
  receiver.transferLimit = transferLimit(limit);
  bool configured =
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeouts_.idle) == CURLE_OK &&
      // Idle: under one byte a second for `idle` seconds.
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, timeouts_.idle) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeouts_.total) == CURLE_OK &&
      // Any encoding libcurl can decode may come, asked for or not.
      curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "") == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, receiver.transferLimit) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Receiver::progress) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &receiver) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_USERAGENT, "veltrane_local_devices") == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Receiver::write) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &receiver) == CURLE_OK;
  if (configured && certificateAuthorities_) {
    configured = curl_easy_setopt(curl, CURLOPT_CAINFO, certificateAuthorities_->c_str()) == CURLE_OK;
  }
  if (!configured || library.easy_perform(curl) != CURLE_OK) return std::nullopt;

  DownloadResponse response;
  char* effective = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status) != CURLE_OK ||
      curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || effective == nullptr) {
    return std::nullopt;
  }
  response.url = effective;
  response.body = std::move(receiver.body);
  curl_header* header = nullptr;
  if (library.easy_header(curl, "Last-Modified", 0, CURLH_HEADER, -1, &header) == CURLHE_OK &&
      header != nullptr) {
    response.lastModified = header->value;
  }
  return response;
}

}  // namespace veltrane
