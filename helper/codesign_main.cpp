// veltrane_codesign: makes signing keys and signs and checks executables for the helper.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "helper/code_signature.h"
#include "helper/process.h"

namespace {

using namespace veltrane::helper;

int usage() {
  std::fprintf(stderr,
               "usage: veltrane_codesign generate-key KEY\n"
               "       veltrane_codesign team KEY\n"
               "       veltrane_codesign sign KEY IDENTIFIER FILE...\n"
               "       veltrane_codesign verify FILE...\n"
               "       veltrane_codesign --version\n");
  return 2;
}

int fail(const std::string& subject, const SignatureError& error) {
  std::fprintf(stderr, "veltrane_codesign: %s: %s\n", subject.c_str(), error.message.c_str());
  return 1;
}

int generateKey(const std::string& path) {
  auto key = SigningKey::generate();
  if (!key) return fail(path, key.error());
  if (auto saved = key.value().save(path); !saved) return fail(path, saved.error());
  std::printf("%s\n", key.value().teamIdentifier().c_str());
  return 0;
}

int team(const std::string& path) {
  auto key = SigningKey::load(path);
  if (!key) return fail(path, key.error());
  std::printf("%s\n", key.value().teamIdentifier().c_str());
  return 0;
}

int sign(const std::string& keyPath, const std::string& identifier, const std::vector<std::string>& files) {
  auto key = SigningKey::load(keyPath);
  if (!key) return fail(keyPath, key.error());
  int status = 0;
  for (const auto& file : files) {
    if (auto signedFile = signFile(file, identifier, key.value()); !signedFile) {
      status = fail(file, signedFile.error());
      continue;
    }
    std::printf("%s: %s %s\n", file.c_str(), identifier.c_str(), key.value().teamIdentifier().c_str());
  }
  return status;
}

int verify(const std::vector<std::string>& files) {
  int status = 0;
  for (const auto& file : files) {
    FileDescriptor fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      status = fail(file, SignatureError{"The file could not be read."});
      continue;
    }
    auto code = readSignature(fd.get());
    if (!code) {
      status = fail(file, code.error());
      continue;
    }
    std::printf("%s: %s %s\n", file.c_str(), code.value().identifier.c_str(), code.value().team.c_str());
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 1 && arguments[0] == "--version") {
    std::printf("veltrane_codesign %s\n", VELTRANE_VERSION);
    return 0;
  }
  if (arguments.size() == 2 && arguments[0] == "generate-key") return generateKey(arguments[1]);
  if (arguments.size() == 2 && arguments[0] == "team") return team(arguments[1]);
  if (arguments.size() >= 4 && arguments[0] == "sign") {
    return sign(arguments[1], arguments[2], {arguments.begin() + 3, arguments.end()});
  }
  if (arguments.size() >= 2 && arguments[0] == "verify") return verify({arguments.begin() + 1, arguments.end()});
  return usage();
}
