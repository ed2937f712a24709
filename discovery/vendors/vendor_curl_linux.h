// libcurl, loaded when the vendor update first needs it.
//
// libcurl and the TLS, Kerberos and LDAP libraries it pulls in cost every
// start of the tool several megabytes of memory and milliseconds of loading,
// yet only "vendor-update" downloads; so it is opened on first use.
#pragma once

#include <curl/curl.h>

namespace veltrane {

/// The few libcurl entry points the update uses, resolved from the library
/// opened on first use; `loaded` is false when it could not be opened or
/// lacks one of them.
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
  decltype(&::curl_getdate) getdate = nullptr;

  /// Opened and set up once for the process; the library stays open.
  static const Curl& library();
};

}  // namespace veltrane
