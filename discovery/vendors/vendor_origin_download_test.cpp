// Every origin that the build's checks accept downloads: an update from each
// usable row of the table of origins, against a registry server that answers
// at that very host, port and path. Runs only in the private network and
// mount namespaces that vendor_origin_download_test.sh makes, where the
// table's host names lead to loopback.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "discovery/vendors/vendor_database.h"
#include "discovery/vendors/vendor_download.h"
#include "discovery/vendors/vendor_origin.h"
#include "discovery/vendors/vendor_test_server.h"

namespace veltrane {
namespace {

using testing::ServerPlace;
using testing::TemporaryFolder;
using testing::TestRegistryServer;

std::vector<std::string> usableOrigins() {
  std::vector<std::string> origins;
  std::ifstream table(VELTRANE_ORIGIN_CASES);
  for (std::string line; std::getline(table, line);) {
    if (line.starts_with("usable ")) origins.push_back(line.substr(7));
  }
  return origins;
}

/// Where a usable origin's server listens, and its path.
struct Place {
  ServerPlace server;
  std::string path;
};

Place placeOf(const std::string& origin) {
  const std::string rest = origin.substr(std::string_view("https://").size());
  const std::string authority = rest.substr(0, rest.find('/'));
  Place place;
  place.path = rest.substr(authority.size());
  const std::string host(hostOf(origin));
  const std::size_t colon = authority.rfind(':');
  const bool hasPort = colon != std::string::npos && authority.find(']', colon) == std::string::npos;
  place.server.port = hasPort ? std::stoi(authority.substr(colon + 1)) : 443;
  if (authority.starts_with('[')) {
    place.server.address = host;
    place.server.names = "IP:" + host;
  } else if (host.find_first_not_of("0123456789.") == std::string::npos) {
    place.server.address = host;
    place.server.names = "IP:" + host;
  } else {
    place.server.names = "DNS:" + host;  // the namespace's hosts file leads it to 127.0.0.1
  }
  return place;
}

TEST(VendorOriginDownload, EveryUsableOriginDownloads) {
  if (std::getenv("VELTRANE_ORIGIN_DOWNLOAD_ISOLATED") == nullptr) {
    GTEST_SKIP() << "runs only in the namespaces of vendor_origin_download_test.sh";
  }
  const std::string manuf = testing::manufFile(VendorDatabase::origin(), 10'000);
  const std::string sums = sha256Hex(manuf) + "  manuf.txt\n";
  const auto origins = usableOrigins();
  ASSERT_FALSE(origins.empty());
  for (const std::string& origin : origins) {
    ASSERT_TRUE(isUsableOrigin(origin)) << origin;
    const Place place = placeOf(origin);
    TestRegistryServer server(place.server);
    ASSERT_TRUE(server.ready()) << origin << ": no server at " << place.server.address << " port "
                                << place.server.port;
    server.routePath(place.path + "SHA256SUMS", {{{"status", 200}, {"body", sums}}});
    server.routePath(place.path + "manuf.txt", {{{"status", 200}, {"body", manuf}}});
    const TemporaryFolder home;
    const VendorLocations locations{home.path() / "shipped" / "VeltraneMACVendors.txt",
                                    home.path() / "cache" / "VeltraneMACVendors.txt"};
    const auto result = VendorDatabase::update({origin, server.certificatePath()}, locations);
    ASSERT_TRUE(result) << origin << ": " << result.error().description();
    EXPECT_EQ(result->message, VendorUpdate::updated) << origin;
    EXPECT_EQ(result->info.count, 10'000) << origin;
  }
}

}  // namespace
}  // namespace veltrane
