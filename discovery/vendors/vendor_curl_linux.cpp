// Opens libcurl and resolves the entry points the vendor update uses.
#include "discovery/vendors/vendor_curl_linux.h"

#include <dlfcn.h>

namespace veltrane {
namespace {

template <class F>
bool resolve(void* handle, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(handle, name));
  return function != nullptr;
}

Curl load() {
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
                resolve(handle, "curl_getdate", curl.getdate) &&
                // libcurl's process-wide setup, once before the first handle.
                curl.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return curl;
}

}  // namespace

const Curl& Curl::library() {
  static const Curl curl = load();
  return curl;
}

}  // namespace veltrane
