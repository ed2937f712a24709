// The update of the cached registry: download, verify against the published
// checksum, compact, refuse older data, replace the cached copy atomically.
#include <chrono>

#include "discovery/net/text.h"
#include "discovery/vendors/vendor_database.h"
#include "discovery/vendors/vendor_download.h"
#include "discovery/vendors/vendor_files.h"
#include "discovery/vendors/vendor_origin.h"

namespace veltrane {
namespace {

constexpr std::size_t kChecksumListLimit = 4'096;
constexpr std::size_t kManufLimit = 8'000'000;

Unexpected<VendorError> fail(VendorError::Case value) { return unexpected(VendorError{value}); }

/// Downloads `path` below the origin; anything but a complete 200 response
/// from exactly that address, within the limit, is the download error.
Expected<DownloadResponse, VendorError> fetch(const VendorSource& source, std::string_view path,
                                              DownloadSession& session, std::size_t limit) {
  const std::string address = appendingPathComponent(source.origin, path);
  auto response = session.get(address, limit);
  if (!response) return fail(VendorError::download);
  if (response->status != 200 || response->url != address || response->body.size() > limit) {
    return fail(VendorError::download);
  }
  return std::move(*response);
}

bool isLowerHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

/// The published checksum of "manuf.txt" in a checksum list.
Expected<std::string, VendorError> expectedChecksum(std::string_view list) {
  for (const std::string& line : splitLines(decodeUTF8(list))) {
    const auto fields = splitWhitespace(line);
    if (fields.size() != 2 || fields[1] != "manuf.txt") continue;
    if (!isLowerHexDigest(fields[0])) return fail(VendorError::format);
    return fields[0];
  }
  return fail(VendorError::format);
}

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Expected<VendorUpdate, VendorError> VendorDatabase::update() {
  return update(VendorSource::build(), VendorLocations::current());
}

Expected<VendorUpdate, VendorError> VendorDatabase::update(const VendorSource& source,
                                                           const VendorLocations& locations) {
  if (!locations.cache) return fail(VendorError::storage);
  // Nothing could ever be downloaded from exactly such an address.
  if (!isUsableOrigin(source.origin)) return fail(VendorError::download);
  // Destroying the session on every way out cancels whatever it still holds.
  DownloadSession session(source.certificateAuthorities);

  auto list = fetch(source, "SHA256SUMS", session, kChecksumListLimit);
  if (!list) return fail(list.error().value);

  // A mirror may be caught between publishing the list and the data: one
  // fresh list and a second download are allowed.
  std::optional<DownloadResponse> manuf;
  for (int round = 1; !manuf; ++round) {
    const auto expected = expectedChecksum(list->body);
    if (!expected) return fail(expected.error().value);
    auto data = fetch(source, "manuf.txt", session, kManufLimit);
    if (!data) return fail(data.error().value);
    if (sha256Hex(data->body) == *expected) {
      manuf = std::move(*data);
    } else if (round == 2) {
      return fail(VendorError::checksum);
    } else {
      list = fetch(source, "SHA256SUMS", session, kChecksumListLimit);
      if (!list) return fail(list.error().value);
    }
  }

  // A date that is there but cannot be read is no date to be trusted, and
  // without one the check for older data would be skipped.
  std::optional<double> published;
  if (manuf->lastModified) {
    published = parseHTTPDate(*manuf->lastModified);
    if (!published) return fail(VendorError::format);
  }
  const double downloaded = now();
  const auto compacted = compact(manuf->body, published, downloaded);
  if (!compacted) return fail(compacted.error().value);
  const auto fresh = load(*compacted);
  if (!fresh) return fail(fresh.error().value);

  const VendorDatabase inForce = installed(locations);
  if (fresh->info.sourceDate && inForce.info.sourceDate && *inForce.info.sourceDate > *fresh->info.sourceDate) {
    return fail(VendorError::older);
  }
  if (fresh->owners == inForce.owners && fresh->info.sourceDate == inForce.info.sourceDate) {
    return VendorUpdate{std::string(VendorUpdate::current), inForce.info};
  }

  if (!createDirectories(locations.cache->parent_path())) return fail(VendorError::storage);
  if (!writeFileAtomically(*locations.cache, *compacted)) return fail(VendorError::storage);
  return VendorUpdate{std::string(VendorUpdate::updated), fresh->info};
}

}  // namespace veltrane
