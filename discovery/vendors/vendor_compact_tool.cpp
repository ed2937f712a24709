// veltrane_vendor_compact: turns a manuf file on standard input into the
// compact registry on standard output; used to make the shipped copy.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/vendors/vendor_database.h"

namespace {

std::optional<double> seconds(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int usage() {
  std::fputs("usage: veltrane_vendor_compact [--published SECONDS] [--downloaded SECONDS] < manuf > compact\n",
             stderr);
  return 2;
}

bool readAll(int fd, std::string& out, std::size_t limit) {
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) return false;
    if (got == 0) return true;
    out.append(buffer, static_cast<std::size_t>(got));
    if (out.size() > limit) return true;  // compact refuses it with its own message
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<double> published;
  std::optional<double> downloaded;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc) return usage();
    const auto value = seconds(argv[++i]);
    if (!value) return usage();
    if (option == "--published") {
      published = value;
    } else if (option == "--downloaded") {
      downloaded = value;
    } else {
      return usage();
    }
  }

  std::string manuf;
  if (!readAll(STDIN_FILENO, manuf, veltrane::VendorDatabase::maximumFileSize)) {
    std::perror("veltrane_vendor_compact: standard input");
    return 1;
  }
  const auto compacted = veltrane::VendorDatabase::compact(manuf, published, downloaded);
  if (!compacted) {
    std::fprintf(stderr, "veltrane_vendor_compact: %s\n", compacted.error().description().c_str());
    return 1;
  }
  // The shipped copy must be one the tool itself accepts.
  const auto loaded = veltrane::VendorDatabase::load(*compacted);
  if (!loaded) {
    std::fprintf(stderr, "veltrane_vendor_compact: %s\n", loaded.error().description().c_str());
    return 1;
  }
  if (std::fwrite(compacted->data(), 1, compacted->size(), stdout) != compacted->size() || std::fflush(stdout) != 0) {
    std::perror("veltrane_vendor_compact: standard output");
    return 1;
  }
  std::fprintf(stderr, "veltrane_vendor_compact: %lld prefixes\n", static_cast<long long>(loaded->info.count));
  return 0;
}
