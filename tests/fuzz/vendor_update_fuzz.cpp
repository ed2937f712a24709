// A whole "vendor-update" against scripted downloads. The input is pieces
// cut at kSeparator: the first byte of the first piece sets the machine
// (bit 0: a shipped registry is installed, bit 1: no data folder, bit 2: the
// data folder cannot be made); every further piece is one download, its
// first byte its fate (bit 0: transport error, bit 1: status 404, bit 2:
// another final address, bit 3: the first line is a Last-Modified header).
// "@SHA256@" in a body stands for the digest of the next download's body.
// After the run, the registry in force is the one the result reports, and
// nothing was written unless the result says so.
#include <cstdint>
#include <filesystem>

#include "discovery/vendors/vendor_database.h"
#include "discovery/vendors/vendor_test_support.h"
#include "tests/fuzz/fake_download.h"
#include "tests/fuzz/fuzz_support.h"

using namespace veltrane;

namespace {

constexpr std::string_view kSeparator = "\n=====\n";
constexpr std::string_view kDigestMark = "@SHA256@";

struct Machine {
  testing::TemporaryFolder folder;
  std::filesystem::path shipped = folder.path() / "shipped" / std::string(VendorDatabase::filename());
  std::filesystem::path cache = folder.path() / "data" / "Local Devices" / std::string(VendorDatabase::filename());
  std::filesystem::path blocked = folder.path() / "blocker" / "Local Devices" / "registry.txt";

  Machine() {
    const std::string manuf = testing::manufFile(VendorDatabase::origin(), 3);
    testing::writeText(shipped, *VendorDatabase::compact(manuf, 1.7e9, 1.7e9));
    testing::writeText(folder.path() / "blocker", "a file where a folder should be");
  }
};

std::string replaced(std::string body, const std::string& digest) {
  for (std::size_t at; (at = body.find(kDigestMark)) != std::string::npos;) {
    body.replace(at, kDigestMark.size(), digest);
  }
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Machine machine;
  std::error_code ignored;
  std::filesystem::remove_all(machine.folder.path() / "data", ignored);

  const auto parts = fuzz::pieces(fuzz::textOf(data, size), kSeparator);
  const uint8_t setting = parts[0].empty() ? 0 : static_cast<uint8_t>(parts[0][0]);
  VendorLocations locations{machine.folder.path() / "none", machine.cache};
  if ((setting & 1) != 0) locations.bundled = machine.shipped;
  if ((setting & 2) != 0) locations.cache.reset();
  if ((setting & 4) != 0) locations.cache = machine.blocked;

  // Bodies first, from the last download back, so each digest mark can name
  // the body of the download after it.
  std::vector<fuzz::ScriptedDownload> downloads(parts.size() - 1);
  std::string nextDigest = std::string(64, '0');
  for (std::size_t i = parts.size() - 1; i >= 1; --i) {
    std::string_view piece = parts[i];
    const uint8_t fate = piece.empty() ? 0 : static_cast<uint8_t>(piece[0]);
    if (!piece.empty()) piece.remove_prefix(1);
    DownloadResponse response;
    response.status = (fate & 2) != 0 ? 404 : 200;
    if ((fate & 4) != 0) response.url = "https://elsewhere.invalid/manuf.txt";
    if ((fate & 8) != 0) {
      const std::size_t end = std::min(piece.find('\n'), piece.size());
      response.lastModified = std::string(piece.substr(0, end));
      piece.remove_prefix(std::min(end + 1, piece.size()));
    }
    response.body = replaced(std::string(piece), nextDigest);
    nextDigest = sha256Hex(response.body);
    if ((fate & 1) == 0) downloads[i - 1] = std::move(response);
  }
  fuzz::scriptDownloads(std::move(downloads));

  const VendorDatabase before = VendorDatabase::installed(locations);
  const auto result = VendorDatabase::update(VendorSource{"https://vendors.registry.invalid/downloads/", {}},
                                             locations);
  // What the run did not download is freed within the run: the fuzzer looks
  // for leaks only after runs that allocated more than they freed.
  fuzz::scriptDownloads({});
  const bool written = std::filesystem::exists(machine.cache) || std::filesystem::exists(machine.blocked);
  if (!result) {
    fuzz::check(!written, "a failed update writes nothing");
    fuzz::check(VendorDatabase::installed(locations) == before, "a failed update leaves the registry in force");
    return 0;
  }
  fuzz::check(written == (result->message == VendorUpdate::updated), "only an update writes");
  fuzz::check(VendorDatabase::installed(locations).info == result->info, "the result names the registry in force");
  return 0;
}
