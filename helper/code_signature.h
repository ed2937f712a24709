// Code signatures of our own: an Ed25519 signature appended to an executable, over its
// bytes and its identifier; the team is derived from the signing key.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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

/// Files above this size are neither signed nor read when checked: the cap
/// bounds how long one check can take (256 MiB hash in about 0.2 s).
inline constexpr off_t maximumSignedFileSize = off_t{256} << 20;

/// Reads and verifies the signature of the open file `fd`.
Result<CodeIdentity, SignatureError> readSignature(int fd);

/// Whether the open file `fd` carries a valid signature meeting a requirement,
/// found a slice at a time, so that other files' checks can come between the
/// slices. The cheap refusals come in the first slice: the size, then the
/// trailer's identifier and the team of its key; only a file that claims to meet
/// the requirement is hashed, `bytes` of its content per slice.
/// REQUIRES: `fd` stays open while the check lasts.
class SignatureCheck {
 public:
  SignatureCheck(int fd, CodeRequirement requirement);
  ~SignatureCheck();
  SignatureCheck(const SignatureCheck&) = delete;
  SignatureCheck& operator=(const SignatureCheck&) = delete;

  /// Reads and hashes up to `bytes` more; the verdict once there is one.
  std::optional<Result<CodeIdentity, SignatureError>> step(std::size_t bytes);

 private:
  struct State;
  int fd_;
  CodeRequirement required_;
  std::unique_ptr<State> state_;
};

/// `SignatureCheck` of the open file `fd`, all at once.
Result<CodeIdentity, SignatureError> checkSignature(int fd, const CodeRequirement& requirement);

/// The signature of the running helper's own executable.
Result<CodeIdentity, SignatureError> ownCodeIdentity();

}  // namespace veltrane::helper
