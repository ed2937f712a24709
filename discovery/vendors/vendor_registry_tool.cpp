// veltrane_vendor_registry: makes the vendor registry from the listings of
// Debian's ieee-data package and puts it in place atomically. The package
// runs it at installation and whenever ieee-data changes; the build target
// vendor_registry runs it for the copy in data/.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/vendors/vendor_database.h"
#include "discovery/vendors/vendor_files.h"
#include "discovery/vendors/vendor_ieee.h"

namespace {

int usage() {
  std::fputs("usage: veltrane_vendor_registry --ieee-data FOLDER --output FILE [--version VERSION]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> folder;
  std::optional<std::filesystem::path> output;
  std::string version;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (option == "--ieee-data") {
      folder = value;
    } else if (option == "--output") {
      output = value;
    } else if (option == "--version") {
      version = value;
    } else {
      return usage();
    }
  }
  if (!folder || !output) return usage();

  const auto data = veltrane::readIEEEData(*folder);
  if (!data) {
    std::fprintf(stderr, "veltrane_vendor_registry: cannot read %s\n", (*folder / "oui.txt").c_str());
    return 1;
  }
  // A listing ieee-data no longer ships adds nothing; the others still count.
  for (const std::string& missing : data->missing) {
    std::fprintf(stderr, "veltrane_vendor_registry: no %s, going on without it\n", (*folder / missing).c_str());
  }
  const auto registry = veltrane::registryFromIEEE(*data, version);
  if (!registry) {
    std::fprintf(stderr, "veltrane_vendor_registry: %s\n", registry.error().description().c_str());
    return 1;
  }
  // What is put in place must be a registry the tool itself reads.
  const auto loaded = veltrane::VendorDatabase::load(*registry);
  if (!loaded) {
    std::fprintf(stderr, "veltrane_vendor_registry: %s\n", loaded.error().description().c_str());
    return 1;
  }
  // Readable by every user, whatever the caller's umask.
  ::umask(022);
  if (!veltrane::writeFileAtomically(*output, *registry)) {
    std::fprintf(stderr, "veltrane_vendor_registry: cannot write %s\n", output->c_str());
    return 1;
  }
  std::fprintf(stderr, "veltrane_vendor_registry: %lld prefixes in %s\n", static_cast<long long>(loaded->info.count),
               output->c_str());
  return 0;
}
