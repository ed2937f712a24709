// Tests of the registry made from ieee-data: the listings' assignments, the
// source and date lines, and the copy in data/ being exactly what the
// conversion makes of the ieee-data it names.
#include "discovery/vendors/vendor_ieee.h"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "discovery/vendors/vendor_test_support.h"

namespace veltrane {
namespace {

using testing::readText;
using testing::TemporaryFolder;
using testing::writeText;

// Excerpts of each listing as ieee-data ships it: CR LF line ends, tabs or
// runs of spaces between the columns, addresses below each assignment.
TEST(IEEEListing, ReadsTheAssignmentsOfEachListing) {
  const struct {
    const char* file;
    int digits;
    std::string manuf;
  } cases[] = {
      {"oui.txt", 6,
       "002272000000\t\tAmerican Micro-Fuel Device Corp.\n00D0EF000000\t\tIGT\n086195000000\t\tRockwell Automation\n"},
      {"mam.txt", 7,
       "741AE0900000/28\t\tPrivate\n208593B00000/28\t\tIOG Products LLC\nB0C5CAF00000/28\t\tPrivate\n"},
      {"oui36.txt", 9,
       "70B3D5F2F000/36\t\tTELEPLATFORMS\n70B3D5719000/36\t\t2M Technology\n"
       "70B3D59FC000/36\t\tTruecom Telesoft Private Limited\n"},
      {"iab.txt", 9,
       "0050C27D5000/36\t\tDEUTA-WERKE GmbH\n40D85511C000/36\t\tDEUTA-WERKE GmbH\n40D8551A1000/36\t\tKRONOTECH SRL\n"},
  };
  for (const auto& c : cases) {
    const std::string listing = readText(std::string(VELTRANE_IEEE_FIXTURES) + "/" + c.file);
    ASSERT_FALSE(listing.empty()) << c.file;
    EXPECT_EQ(manufLines(listing, c.digits), c.manuf) << c.file;
  }
}

TEST(IEEEListing, LeavesOutWhatIsNoOneAssignment) {
  const struct {
    const char* what;
    int digits;
    std::string listing;
    std::string manuf;
  } cases[] = {
      {"block and base-16 line agree", 6, "00-22-72   (hex)\t\tA\n002272     (base 16)\t\tA\n",
       "002272000000\t\tA\n"},
      {"block and base-16 line disagree", 6, "00-22-72   (hex)\t\tA\n002273     (base 16)\t\tA\n", ""},
      {"base-16 line without a block", 6, "002272     (base 16)\t\tA\n", ""},
      {"one block, two base-16 lines", 6, "00-22-72 (hex) A\n002272 (base 16) A\n002272 (base 16) B\n",
       "002272000000\t\tA\n"},
      {"lower-case block", 6, "00-22-7a   (hex)\t\tA\n00227a     (base 16)\t\tA\n", ""},
      {"block of two bytes", 6, "00-22   (hex)\t\tA\n0022     (base 16)\t\tA\n", ""},
      {"the name of the base-16 line", 6, "00-22-72 (hex) Old\n002272 (base 16) New\n", "002272000000\t\tNew\n"},
      {"white space folded", 6, "00-22-72 (hex) x\n002272 (base 16) \t A \t B\xC2\xA0\xC2\xA0" "C  \r\n",
       "002272000000\t\tA B C\n"},
      {"no name", 6, "00-22-72 (hex) \n002272 (base 16) \t \r\n", ""},
      {"a byte that is not UTF-8", 6, "00-22-72 (hex) x\n002272 (base 16) Bad\xFFName\n",
       "002272000000\t\tBad\xEF\xBF\xBDName\n"},
      {"28-bit range", 7, "74-1A-E0 (hex) P\n900000-9FFFFF (base 16) P\n", "741AE0900000/28\t\tP\n"},
      {"28-bit range not ending in F", 7, "74-1A-E0 (hex) P\n900000-9FFFFE (base 16) P\n", ""},
      {"28-bit range of two assignments", 7, "74-1A-E0 (hex) P\n900000-AFFFFF (base 16) P\n", ""},
      {"28-bit range not starting at 0", 7, "74-1A-E0 (hex) P\n900001-9FFFFF (base 16) P\n", ""},
      {"24-bit value in the 28-bit listing", 7, "74-1A-E0 (hex) P\n741AE0 (base 16) P\n", ""},
      {"36-bit range", 9, "70-B3-D5 (hex) T\nF2F000-F2FFFF (base 16) T\n", "70B3D5F2F000/36\t\tT\n"},
      {"28-bit range in the 36-bit listing", 9, "70-B3-D5 (hex) T\nF00000-FFFFFF (base 16) T\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(manufLines(c.listing, c.digits), c.manuf) << c.what;
}

/// A folder like ieee-data's: an MA-L listing of `count` assignments, an
/// MA-S listing of one, and `lastUpdate` as its ".lastupdate" unless empty.
void writeIEEEData(const std::filesystem::path& folder, int count, const std::string& lastUpdate) {
  std::string oui = "OUI/MA-L\t\tOrganization\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    char block[16];
    char value[16];
    std::snprintf(block, sizeof block, "AC-%02X-%02X", (i >> 8) & 0xFF, i & 0xFF);
    std::snprintf(value, sizeof value, "AC%04X", i);
    oui += std::string(block) + "   (hex)\t\tMaker " + std::to_string(i) + "\r\n" + value +
           "     (base 16)\t\tMaker " + std::to_string(i) + "\r\n\t\t\t\tStreet\r\n\r\n";
  }
  writeText(folder / "oui.txt", oui);
  writeText(folder / "oui36.txt", "70-B3-D5   (hex)\t\tT\r\nF2F000-F2FFFF     (base 16)\t\tTeleplatforms\r\n");
  if (!lastUpdate.empty()) writeText(folder / ".lastupdate", lastUpdate);
}

TEST(IEEEData, NamesIeeeDataItsVersionAndItsDate) {
  const TemporaryFolder folder;
  writeIEEEData(folder.path(), 10'000, "1700000000\n");
  const auto data = readIEEEData(folder.path());
  ASSERT_TRUE(data);
  EXPECT_EQ(data->missing, (std::vector<std::string>{"mam.txt", "iab.txt"}));
  EXPECT_EQ(data->published, 1700000000);
  const auto registry = registryFromIEEE(*data, "20240101.1\n# Published: 1");
  ASSERT_TRUE(registry) << registry.error().description();
  const std::string expectedStart =
      "# Veltrane vendor registrations v1\n"
      "# Source: Debian's ieee-data 20240101.1Published:1 (the IEEE Registration Authority's MA-L, MA-M, MA-S and "
      "IAB assignments; IEEE asserts no copyright in them)\n"
      "# Published: 1700000000\n"
      "70B3D5F2F\tTeleplatforms\n"
      "AC0000\tMaker 0\n";
  EXPECT_EQ(registry->substr(0, expectedStart.size()), expectedStart);
  const auto loaded = VendorDatabase::load(*registry);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->info, (VendorInfo{1700000000, std::nullopt, 10'001}));
  EXPECT_EQ(loaded->vendorFor("AC:27:0F:00:00:01"), "Maker 9999");
}

TEST(IEEEData, DatedByTheNewestListingWithoutItsOwnRecord) {
  const TemporaryFolder folder;
  for (const std::string lastUpdate : {"", "soon\n", "-5\n"}) {
    writeIEEEData(folder.path(), 10'000, lastUpdate);
    if (lastUpdate.empty()) std::filesystem::remove(folder.path() / ".lastupdate");
    utimbuf older{1600000000, 1600000000};
    utimbuf newer{1650000000, 1650000000};
    ASSERT_EQ(::utime((folder.path() / "oui.txt").c_str(), &older), 0);
    ASSERT_EQ(::utime((folder.path() / "oui36.txt").c_str(), &newer), 0);
    const auto data = readIEEEData(folder.path());
    ASSERT_TRUE(data);
    EXPECT_EQ(data->published, 1650000000) << lastUpdate;
  }
  std::filesystem::remove(folder.path() / "oui.txt");
  EXPECT_FALSE(readIEEEData(folder.path()));
}

TEST(IEEEData, TooFewAssignmentsMakeNoRegistry) {
  const TemporaryFolder folder;
  writeIEEEData(folder.path(), 9'998, "1700000000\n");
  const auto data = readIEEEData(folder.path());
  ASSERT_TRUE(data);
  const auto registry = registryFromIEEE(*data, "1");
  ASSERT_FALSE(registry);
  EXPECT_EQ(registry.error(), VendorError{VendorError::format});
}

/// The installed ieee-data's version, or empty.
std::string installedIEEEDataVersion() {
  std::unique_ptr<FILE, int (*)(FILE*)> query(::popen("dpkg-query -W -f '${Version}' ieee-data 2>/dev/null", "r"),
                                              ::pclose);
  if (!query) return {};
  char text[128] = {};
  const std::size_t got = std::fread(text, 1, sizeof text - 1, query.get());
  return std::string(text, got);
}

// The copy in data/ is the package's own conversion of the ieee-data it names,
// byte for byte; checked where that ieee-data is the one installed.
TEST(ShippedRegistry, IsTheConversionOfTheIeeeDataItNames) {
  const std::string shipped = readText(VELTRANE_SHIPPED_REGISTRY);
  const std::string version = installedIEEEDataVersion();
  if (version.empty() || shipped.find("# Source: Debian's ieee-data " + version + " (") == std::string::npos) {
    GTEST_SKIP() << "the installed ieee-data (" << version << ") is not the one data/ was made from";
  }
  const auto data = readIEEEData("/usr/share/ieee-data");
  ASSERT_TRUE(data);
  const auto registry = registryFromIEEE(*data, version);
  ASSERT_TRUE(registry) << registry.error().description();
  EXPECT_TRUE(*registry == shipped) << "data/VeltraneMACVendors.txt differs: cmake --build <dir> --target vendor_registry";
}

}  // namespace
}  // namespace veltrane
