// The SHA-256 digest of a download, through OpenSSL.
//
// Only "vendor-update" takes a digest, so OpenSSL's library is loaded when
// the first digest is taken instead of costing every start of the tool its
// loading and more than a megabyte of memory.
#include "discovery/vendors/vendor_download.h"

#include <dlfcn.h>

#include <openssl/evp.h>

namespace veltrane {
namespace {

/// OpenSSL's one-shot digest, resolved from the library loaded on first use;
/// `loaded` is false when it could not be loaded.
struct Crypto {
  bool loaded = false;
  decltype(&::EVP_Digest) digest = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;

  static const Crypto& library() {
    static const Crypto crypto = load();
    return crypto;
  }

 private:
  static Crypto load() {
    Crypto crypto;
    // The soname of OpenSSL 3's stable ABI; the handle stays open for the process.
    void* handle = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return crypto;
    crypto.digest = reinterpret_cast<decltype(&::EVP_Digest)>(dlsym(handle, "EVP_Digest"));
    crypto.sha256 = reinterpret_cast<decltype(&::EVP_sha256)>(dlsym(handle, "EVP_sha256"));
    crypto.loaded = crypto.digest != nullptr && crypto.sha256 != nullptr;
    return crypto;
  }
};

}  // namespace

std::string sha256Hex(std::string_view bytes) {
  const Crypto& crypto = Crypto::library();
  if (!crypto.loaded) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (crypto.digest(bytes.data(), bytes.size(), digest, &length, crypto.sha256(), nullptr) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0x0F];
  }
  return text;
}

}  // namespace veltrane
