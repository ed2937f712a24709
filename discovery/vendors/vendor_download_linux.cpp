// Linux glue of the vendor update: downloads through libcurl.
//
// libcurl and the TLS, Kerberos and LDAP libraries it pulls in cost every
// start of the tool several megabytes of memory and milliseconds of loading,
// yet only "vendor-update" downloads; so it is loaded when a download starts.
#include "discovery/vendors/vendor_download.h"

#include <dlfcn.h>

#include <curl/curl.h>

namespace veltrane {
namespace {

/// The few libcurl entry points the download uses, resolved from the library
/// loaded on first use; `loaded` is false when it could not be loaded.
struct Curl {
  bool loaded = false;
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_header) easy_header = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;

  static const Curl& library() {
    static const Curl curl = load();
    return curl;
  }

 private:
  template <class F>
  static bool resolve(void* handle, const char* name, F& function) {
    function = reinterpret_cast<F>(dlsym(handle, name));
    return function != nullptr;
  }

  static Curl load() {
    Curl curl;
    // The soname of libcurl's stable ABI; the handle stays open for the process.
    void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return curl;
    curl.loaded = resolve(handle, "curl_global_init", curl.global_init) &&
                  resolve(handle, "curl_easy_init", curl.easy_init) &&
                  resolve(handle, "curl_easy_reset", curl.easy_reset) &&
                  resolve(handle, "curl_easy_setopt", curl.easy_setopt) &&
                  resolve(handle, "curl_easy_perform", curl.easy_perform) &&
                  resolve(handle, "curl_easy_getinfo", curl.easy_getinfo) &&
                  resolve(handle, "curl_easy_header", curl.easy_header) &&
                  resolve(handle, "curl_easy_cleanup", curl.easy_cleanup) &&
                  // libcurl's process-wide setup, once before the first handle.
                  curl.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return curl;
  }
};

/// Collects the body and stops the transfer once it outgrows the limit, so a
/// response without a length (chunked) cannot slip past it.
struct Receiver {
  std::string body;
  std::size_t limit = 0;

  static size_t write(char* data, size_t size, size_t count, void* self) {
    auto* receiver = static_cast<Receiver*>(self);
    const size_t bytes = size * count;
    if (bytes > receiver->limit - receiver->body.size()) return 0;  // aborts with CURLE_WRITE_ERROR
    receiver->body.append(data, bytes);
    return bytes;
  }
};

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
      curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit)) == CURLE_OK &&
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
