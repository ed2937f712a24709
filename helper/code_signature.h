// Code signatures of our own: an Ed25519 signature appended to an executable, over its
// bytes and its identifier; the team is derived from the signing key.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "helper/result.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace veltrane::helper {

struct SignatureError {
  std::string message;
  bool operator==(const SignatureError&) const = default;
};

/// Who signed a file, and as what.
struct CodeIdentity {
  std::string identifier;
  std::string team;
  bool operator==(const CodeIdentity&) const = default;
};

/// What a client's signature must show to be served.
struct CodeRequirement {
  std::string identifier;
  std::string team;
  bool operator==(const CodeRequirement&) const = default;
};

/// The requirement for code with exactly `identifier`, signed by `team`.
CodeRequirement requirement(const std::string& identifier, const std::string& team);

bool satisfies(const CodeIdentity& code, const CodeRequirement& requirement);

/// The team of a raw 32-byte Ed25519 public key: the first 16 bytes of its
/// SHA-256 digest in upper-case hexadecimal.
std::string teamIdentifierOfKey(const std::uint8_t (&publicKey)[32]);

/// An Ed25519 private key.
class SigningKey {
 public:
  static Result<SigningKey, SignatureError> generate();
  static Result<SigningKey, SignatureError> load(const std::string& path);
  /// Writes the key as PEM, readable by its owner only; never replaces a file.
  Result<void, SignatureError> save(const std::string& path) const;

  std::string teamIdentifier() const;
  EVP_PKEY* key() const { return key_.get(); }

 private:
  struct Free { void operator()(EVP_PKEY* key) const; };
  explicit SigningKey(EVP_PKEY* key) : key_(key) {}
  std::unique_ptr<EVP_PKEY, Free> key_;
};

/// Signs the file at `path` as `identifier`, replacing any signature it carries.
/// The file is rewritten atomically with its permissions kept.
Result<void, SignatureError> signFile(const std::string& path, const std::string& identifier,
                                      const SigningKey& key);

/// Reads and verifies the signature of the open file `fd`.
Result<CodeIdentity, SignatureError> readSignature(int fd);

/// Verified signatures by file identity (device, inode, size, modification and
/// change times), so a file that has not changed costs one `fstat`. Safe for
/// concurrent use.
class SignatureCache {
 public:
  std::optional<CodeIdentity> verify(int fd);

 private:
  using FileIdentity = std::tuple<dev_t, ino_t, off_t, long, long, long, long>;
  static constexpr std::size_t capacity = 256;
  std::mutex lock_;
  std::map<FileIdentity, std::optional<CodeIdentity>> verified_;
};

/// The signature of the running helper's own executable.
Result<CodeIdentity, SignatureError> ownCodeIdentity();

/// The verified signature of the executable that process `pid` runs.
std::optional<CodeIdentity> processCodeIdentity(pid_t pid, SignatureCache& cache);

}  // namespace veltrane::helper
