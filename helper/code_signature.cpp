// Signing and verifying executables with Ed25519 through OpenSSL, and the cache of verdicts.
#include "helper/code_signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "helper/process.h"

namespace veltrane::helper {

namespace {

// Layout at the end of a signed file:
//   identifier | public key (32) | signature (64) | identifier length (4, little-endian) | magic (8)
constexpr char magic[8] = {'V', 'L', 'T', 'N', 'S', 'I', 'G', '1'};
constexpr std::size_t publicKeySize = 32;
constexpr std::size_t signatureSize = 64;
constexpr std::size_t footerSize = 4 + sizeof magic;
constexpr std::size_t maximumIdentifierSize = 1024;
constexpr char domain[] = "Veltrane code signature 1";

const SignatureError noSignature{"The file carries no signature."};
const SignatureError malformed{"The file's signature is malformed."};
const SignatureError mismatch{"The signature does not match the file."};
const SignatureError unreadable{"The file could not be read."};

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

bool readAt(int fd, void* into, std::size_t size, off_t offset) {
  auto* bytes = static_cast<std::uint8_t*>(into);
  while (size > 0) {
    ssize_t n = pread(fd, bytes, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// Adds bytes [from, to) of the file to the digest.
bool hashContent(EVP_MD_CTX* context, int fd, off_t from, off_t to) {
  std::vector<std::uint8_t> chunk(1 << 16);
  for (off_t at = from; at < to;) {
    std::size_t n = static_cast<std::size_t>(std::min<off_t>(to - at, static_cast<off_t>(chunk.size())));
    if (!readAt(fd, chunk.data(), n, at)) return false;
    if (EVP_DigestUpdate(context, chunk.data(), n) != 1) return false;
    at += static_cast<off_t>(n);
  }
  return true;
}

// What is signed: a fixed domain text, the SHA-256 digest of the content and the identifier.
std::optional<std::vector<std::uint8_t>> messageOf(EVP_MD_CTX* context, const std::string& identifier) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  if (EVP_DigestFinal_ex(context, digest, &digestSize) != 1) return std::nullopt;
  std::vector<std::uint8_t> message(domain, domain + sizeof domain);  // with its NUL
  message.insert(message.end(), digest, digest + digestSize);
  message.insert(message.end(), identifier.begin(), identifier.end());
  return message;
}

DigestContext contentDigest() {
  DigestContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return nullptr;
  return context;
}

std::optional<std::vector<std::uint8_t>> signedMessage(int fd, off_t contentSize,
                                                       const std::string& identifier) {
  DigestContext context = contentDigest();
  if (!context || !hashContent(context.get(), fd, 0, contentSize)) return std::nullopt;
  return messageOf(context.get(), identifier);
}

struct Trailer {
  std::string identifier;
  std::uint8_t publicKey[publicKeySize];
  std::uint8_t signature[signatureSize];
  off_t contentSize = 0;
};

// Absent when the file ends without our magic; a malformed error when it has
// the magic but not a well-formed trailer.
Result<std::optional<Trailer>, SignatureError> readTrailer(int fd, off_t fileSize) {
  if (fileSize < static_cast<off_t>(footerSize)) return std::optional<Trailer>();
  std::uint8_t footer[footerSize];
  if (!readAt(fd, footer, footerSize, fileSize - static_cast<off_t>(footerSize))) return failed(unreadable);
  if (std::memcmp(footer + 4, magic, sizeof magic) != 0) return std::optional<Trailer>();
  std::size_t identifierSize = footer[0] | footer[1] << 8 | footer[2] << 16 |
                               static_cast<std::size_t>(footer[3]) << 24;
  std::size_t trailerSize = identifierSize + publicKeySize + signatureSize + footerSize;
  if (identifierSize == 0 || identifierSize > maximumIdentifierSize ||
      static_cast<off_t>(trailerSize) > fileSize) {
    return failed(malformed);
  }
  Trailer trailer;
  trailer.contentSize = fileSize - static_cast<off_t>(trailerSize);
  trailer.identifier.resize(identifierSize);
  off_t at = trailer.contentSize;
  if (!readAt(fd, trailer.identifier.data(), identifierSize, at) ||
      !readAt(fd, trailer.publicKey, publicKeySize, at + static_cast<off_t>(identifierSize)) ||
      !readAt(fd, trailer.signature, signatureSize,
              at + static_cast<off_t>(identifierSize + publicKeySize))) {
    return failed(unreadable);
  }
  return std::optional<Trailer>(std::move(trailer));
}

bool writeAll(int fd, const void* from, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(from);
  while (size > 0) {
    ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

CodeRequirement requirement(const std::string& identifier, const std::string& team) {
  return {identifier, team};
}

bool satisfies(const CodeIdentity& code, const CodeRequirement& required) {
  return code.identifier == required.identifier && code.team == required.team;
}

std::string teamIdentifierOfKey(const std::uint8_t (&publicKey)[32]) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(publicKey, sizeof publicKey, digest, &size, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string team;
  for (unsigned int i = 0; i < 16 && i < size; ++i) {
    team += hex[digest[i] >> 4];
    team += hex[digest[i] & 15];
  }
  return team;
}

void SigningKey::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

Result<SigningKey, SignatureError> SigningKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return failed(SignatureError{"No signing key could be made."});
  return SigningKey(key);
}

Result<SigningKey, SignatureError> SigningKey::load(const std::string& path) {
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "re"));
  if (!file) return failed(SignatureError{"The signing key could not be read."});
  EVP_PKEY* key = PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return failed(SignatureError{"The signing key could not be read."});
  SigningKey loaded(key);
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    return failed(SignatureError{"The signing key is not an Ed25519 key."});
  }
  return loaded;
}

Result<void, SignatureError> SigningKey::save(const std::string& path) const {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failed(SignatureError{"The signing key could not be written."});
  std::unique_ptr<std::FILE, FileClose> file(fdopen(fd, "w"));
  if (!file) {
    close(fd);
    return failed(SignatureError{"The signing key could not be written."});
  }
  if (PEM_write_PrivateKey(file.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      std::fflush(file.get()) != 0) {
    return failed(SignatureError{"The signing key could not be written."});
  }
  return {};
}

std::string SigningKey::teamIdentifier() const {
  std::uint8_t publicKey[publicKeySize];
  std::size_t size = sizeof publicKey;
  if (EVP_PKEY_get_raw_public_key(key_.get(), publicKey, &size) != 1 || size != publicKeySize) return "";
  return teamIdentifierOfKey(publicKey);
}

Result<void, SignatureError> signFile(const std::string& path, const std::string& identifier,
                                      const SigningKey& signer) {
  if (identifier.empty() || identifier.size() > maximumIdentifierSize) {
    return failed(SignatureError{"The identifier must have 1 to 1024 bytes."});
  }
  FileDescriptor source(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (!source.valid() || fstat(source.get(), &status) != 0) return failed(unreadable);
  if (status.st_size > maximumSignedFileSize) {
    return failed(SignatureError{"The file is too large to be a signed executable."});
  }
  auto existing = readTrailer(source.get(), status.st_size);
  if (!existing) return failed(existing.error());
  off_t contentSize = existing.value() ? existing.value()->contentSize : status.st_size;

  auto message = signedMessage(source.get(), contentSize, identifier);
  if (!message) return failed(unreadable);
  std::uint8_t signature[signatureSize];
  std::size_t signatureLength = sizeof signature;
  DigestContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, signer.key()) != 1 ||
      EVP_DigestSign(context.get(), signature, &signatureLength, message->data(), message->size()) != 1 ||
      signatureLength != signatureSize) {
    return failed(SignatureError{"The file could not be signed."});
  }
  std::uint8_t publicKey[publicKeySize];
  std::size_t publicKeyLength = sizeof publicKey;
  if (EVP_PKEY_get_raw_public_key(signer.key(), publicKey, &publicKeyLength) != 1) {
    return failed(SignatureError{"The file could not be signed."});
  }

  std::string temporary = path + ".signing-XXXXXX";
  FileDescriptor target(mkostemp(temporary.data(), O_CLOEXEC));
  if (!target.valid()) return failed(SignatureError{"The signed file could not be written."});
  // Owner first: a change of owner or group clears the set-group-ID bit, even for root.
  if (fchown(target.get(), status.st_uid, status.st_gid) != 0) {
    // Signing someone else's file as an ordinary user keeps our ownership.
  }
  bool written = fchmod(target.get(), status.st_mode & 07777) == 0;
  std::vector<std::uint8_t> chunk(1 << 16);
  for (off_t at = 0; written && at < contentSize;) {
    std::size_t n = static_cast<std::size_t>(std::min<off_t>(contentSize - at, static_cast<off_t>(chunk.size())));
    written = readAt(source.get(), chunk.data(), n, at) && writeAll(target.get(), chunk.data(), n);
    at += static_cast<off_t>(n);
  }
  std::uint8_t length[4] = {static_cast<std::uint8_t>(identifier.size()),
                            static_cast<std::uint8_t>(identifier.size() >> 8), 0, 0};
  written = written && writeAll(target.get(), identifier.data(), identifier.size()) &&
            writeAll(target.get(), publicKey, sizeof publicKey) &&
            writeAll(target.get(), signature, sizeof signature) &&
            writeAll(target.get(), length, sizeof length) && writeAll(target.get(), magic, sizeof magic) &&
            fsync(target.get()) == 0;
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return failed(SignatureError{"The signed file could not be written."});
  }
  return {};
}

namespace {

const SignatureError tooLarge{"The file is too large to be a signed executable."};
const SignatureError otherCode{"The file is signed as other code."};
const SignatureError otherTeam{"The file is signed by another team."};

// The file's trailer, or the error that refuses the file before its content is read.
Result<Trailer, SignatureError> signedTrailer(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return failed(unreadable);
  if (status.st_size > maximumSignedFileSize) return failed(tooLarge);
  auto trailer = readTrailer(fd, status.st_size);
  if (!trailer) return failed(trailer.error());
  if (!trailer.value()) return failed(noSignature);
  return std::move(*trailer.value());
}

Result<CodeIdentity, SignatureError> verifyMessage(const Trailer& found, const std::vector<std::uint8_t>& message) {
  Key publicKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, found.publicKey, publicKeySize));
  DigestContext context(EVP_MD_CTX_new());
  if (!publicKey || !context ||
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) != 1 ||
      EVP_DigestVerify(context.get(), found.signature, signatureSize, message.data(), message.size()) != 1) {
    return failed(mismatch);
  }
  return CodeIdentity{found.identifier, teamIdentifierOfKey(found.publicKey)};
}

Result<CodeIdentity, SignatureError> verifyTrailer(int fd, const Trailer& found) {
  auto message = signedMessage(fd, found.contentSize, found.identifier);
  if (!message) return failed(unreadable);
  return verifyMessage(found, *message);
}

}  // namespace

Result<CodeIdentity, SignatureError> readSignature(int fd) {
  auto trailer = signedTrailer(fd);
  if (!trailer) return failed(trailer.error());
  return verifyTrailer(fd, trailer.value());
}

struct SignatureCheck::State {
  std::optional<Trailer> trailer;
  DigestContext digest;
  off_t hashed = 0;
};

SignatureCheck::SignatureCheck(int fd, CodeRequirement required)
    : fd_(fd), required_(std::move(required)), state_(std::make_unique<State>()) {}

SignatureCheck::~SignatureCheck() = default;

std::optional<Result<CodeIdentity, SignatureError>> SignatureCheck::step(std::size_t bytes) {
  State& state = *state_;
  if (!state.trailer) {
    auto trailer = signedTrailer(fd_);
    if (!trailer) return failed(trailer.error());
    // A trailer is only the file's claim; comparing it first keeps a forged one
    // for another identity from costing a read of the whole file.
    if (trailer.value().identifier != required_.identifier) return failed(otherCode);
    if (teamIdentifierOfKey(trailer.value().publicKey) != required_.team) return failed(otherTeam);
    state.digest = contentDigest();
    if (!state.digest) return failed(unreadable);
    state.trailer = std::move(trailer.value());
  }
  off_t size = state.trailer->contentSize;
  off_t end = state.hashed + static_cast<off_t>(std::min<std::size_t>(bytes, static_cast<std::size_t>(size - state.hashed)));
  if (!hashContent(state.digest.get(), fd_, state.hashed, end)) return failed(unreadable);
  state.hashed = end;
  if (state.hashed < size) return std::nullopt;
  auto message = messageOf(state.digest.get(), state.trailer->identifier);
  if (!message) return failed(unreadable);
  return verifyMessage(*state.trailer, *message);
}

Result<CodeIdentity, SignatureError> checkSignature(int fd, const CodeRequirement& required) {
  SignatureCheck check(fd, required);
  for (;;) {
    if (auto verdict = check.step(std::numeric_limits<std::size_t>::max())) return *verdict;
  }
}

}  // namespace veltrane::helper
