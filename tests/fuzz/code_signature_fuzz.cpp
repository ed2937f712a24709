// The helper's code-signature reader on any file, and signing any file: a
// signed file reads back as signed by our key, and signing it again replaces
// the signature rather than adding one.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "helper/code_signature.h"
#include "helper/process.h"
#include "tests/fuzz/fuzz_support.h"

using namespace veltrane;
using namespace veltrane::helper;

namespace {

constexpr char kIdentifier[] = "com.orvellum.Veltrane.fuzz";

struct Signer {
  std::filesystem::path folder;
  SigningKey key = std::move(SigningKey::generate().value());
  std::string team = key.teamIdentifier();

  Signer() {
    std::string pattern = (std::filesystem::temp_directory_path() / "veltrane-signature-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) folder = pattern;
  }
  ~Signer() {
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }
};

Result<CodeIdentity, SignatureError> signatureOf(const std::filesystem::path& path) {
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return failed(SignatureError{"open failed"});
  return readSignature(fd.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  {
    FileDescriptor file(memfd_create("fuzz-input", MFD_CLOEXEC));
    fuzz::check(file.valid() && write(file.get(), data, size) == static_cast<ssize_t>(size), "memfd");
    const auto identity = readSignature(file.get());
    if (identity.ok()) {
      const CodeIdentity& code = identity.value();
      fuzz::check(!code.identifier.empty() && code.identifier.size() <= 1024 && code.team.size() == 32,
                  "a verified signature names an identifier and a team");
    }
  }

  // Signing writes and syncs a file, which costs a thousand readings: only
  // inputs of one length in 64 are signed.
  if (size % 64 != 0) return 0;
  static Signer signer;
  const std::filesystem::path path = signer.folder / "program";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                static_cast<std::streamsize>(size));
  if (!signFile(path.string(), kIdentifier, signer.key).ok()) return 0;  // a malformed signature of its own
  const auto signedOnce = signatureOf(path);
  fuzz::check(signedOnce.ok() && signedOnce.value() == CodeIdentity{kIdentifier, signer.team},
              "a signed file reads back as ours");
  const auto sizeOnce = std::filesystem::file_size(path);
  fuzz::check(signFile(path.string(), kIdentifier, signer.key).ok() && std::filesystem::file_size(path) == sizeOnce,
              "signing again replaces the signature");
  return 0;
}
