// Tests of the compact file's reader and writer, the choice of the installed
// copy and the lookup.
#include "discovery/vendors/vendor_database.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "discovery/cli/json.h"
#include "discovery/net/file_descriptor.h"
#include "discovery/net/text.h"
#include "discovery/vendors/vendor_test_support.h"

namespace veltrane {
namespace {

using testing::compactFile;
using testing::fillerPrefix;
using testing::manufFile;
using testing::TemporaryFolder;
using testing::writeText;

std::string encoded(const nlohmann::json& document) { return *encodeDocument(document); }

TEST(VendorError, MessagesAreFixedAndTypographic) {
  const struct {
    VendorError::Case value;
    std::string message;
  } cases[] = {
      {VendorError::download, "The public vendor database could not be downloaded. Check your connection and try again."},
      {VendorError::checksum, "The download didn\xE2\x80\x99t match the source checksum. Try again in a moment."},
      {VendorError::format,
       "The download wasn\xE2\x80\x99t a complete vendor database. The existing database is still available."},
      {VendorError::older, "The source returned an older database. The existing database is still available."},
      {VendorError::storage, "Veltrane couldn\xE2\x80\x99t save the vendor database in Application Support."},
  };
  for (const auto& c : cases) EXPECT_EQ(VendorError{c.value}.description(), c.message);
}

TEST(VendorDatabaseLoad, RefusesStructuralFaults) {
  const std::string valid = compactFile(10'000);
  std::string oversized = valid + "#" + std::string(VendorDatabase::maximumFileSize - valid.size(), 'x');
  std::string crlfHeader = valid;
  crlfHeader.replace(crlfHeader.find('\n'), 1, "\r\n");
  const struct {
    const char* fault;
    std::string bytes;
  } cases[] = {
      {"9,999 records", compactFile(9'999)},
      {"header ended by CR LF", crlfHeader},
      {"no header", valid.substr(valid.find('\n') + 1)},
      {"header not at the start", "\n" + valid},
      {"header without its line feed", "# Veltrane vendor registrations v1"},
      {"one byte over the size limit", oversized},
      {"invalid UTF-8", compactFile(10'000, "", "001B63\tBad \xFF name\n")},
      {"duplicate prefix", compactFile(10'000, "", "001B63\tOne\n001B63\tTwo\n")},
      {"duplicate prefix in another case", compactFile(10'000, "", "001b63\tOne\n001B63\tTwo\n")},
      {"eight-digit prefix", compactFile(10'000, "", "001B6300\tName\n")},
      {"five-digit prefix", compactFile(10'000, "", "001B6\tName\n")},
      {"non-hexadecimal prefix", compactFile(10'000, "", "001G63\tName\n")},
      {"locally administered prefix", compactFile(10'000, "", "021B63\tName\n")},
      {"group prefix", compactFile(10'000, "", "011B63\tName\n")},
      {"group and local prefix", compactFile(10'000, "", "031B63\tName\n")},
      {"record without a tab", compactFile(10'000, "", "001B63 Name\n")},
      {"record ending in its tab", compactFile(10'000, "", "001B63\t\n")},
      {"name of control characters only", compactFile(10'000, "", "001B63\t\x01\x02 \n")},
  };
  for (const auto& c : cases) {
    const auto loaded = VendorDatabase::load(c.bytes);
    ASSERT_FALSE(loaded) << c.fault;
    EXPECT_EQ(loaded.error(), VendorError{VendorError::format}) << c.fault;
  }
  // The size limit itself is allowed.
  oversized.pop_back();
  EXPECT_TRUE(VendorDatabase::load(oversized));
}

TEST(VendorDatabaseLoad, ReadsRecords) {
  const std::string extra =
      "\t\t001b63\tApple,\tInc.\n"   // leading tabs skipped, lower case, further tabs in the name
      "001B630\t  Seven  \r\n"        // CR LF between records is one separator
      "0050C2000\tNine\n"
      "# any other comment\n"
      "00000D\tLast\xE2\x80\x8B" "Co\n";  // format character removed
  const auto loaded = VendorDatabase::load(compactFile(10'000, "", extra));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->info.count, 10'004);
  EXPECT_EQ(loaded->owners.size(), 10'004u);
  EXPECT_EQ(loaded->owners.find("001B63"), "Apple,Inc.");
  EXPECT_EQ(loaded->owners.find("001B630"), "Seven");
  EXPECT_EQ(loaded->owners.find("0050C2000"), "Nine");
  EXPECT_EQ(loaded->owners.find("00000D"), "LastCo");
  EXPECT_EQ(loaded->owners.find(fillerPrefix(9'999)), "Maker 9999");
  EXPECT_EQ(loaded->owners.find("001b63"), std::nullopt);
}

// Plain ASCII takes a shortcut past the shared text helpers; anything else
// must come out exactly as the helpers make it.
TEST(VendorDatabaseLoad, CleansNamesAndSplitsLinesLikeTheTextHelpers) {
  const std::string names[] = {
      "Plain Name, Inc.", " Leading space", "Trailing space ", "Inner\ttab", "Delete\x7F" "char",
      std::string(140, 'a'), std::string(141, 'b'), std::string(1, ' ').append(140, 'c'), "Caf\xC3\xA9 Zero\xE2\x80\x8BWidth",
      "\xC2\xA0No-break\xE3\x80\x80", "Soft\xC2\xAD" "hyphen",
  };
  std::string records;
  for (std::size_t i = 0; i < std::size(names); ++i) records += "00100" + std::to_string(i) + "\t" + names[i] + "\n";
  // Every newline character of the shared line splitting ends a record.
  records += "002001\tOne\r002002\tTwo\v002003\tThree\f002004\tFour\xC2\x85" "002005\tFive"
             "\xE2\x80\xA8" "002006\tSix\xE2\x80\xA9" "002007\tSeven\r\n\n\n002008\tEight";
  const auto loaded = VendorDatabase::load(compactFile(10'000, "", records));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->info.count, static_cast<int64_t>(10'000 + std::size(names) + 8));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(loaded->owners.find("00100" + std::to_string(i)), displayText(names[i])) << names[i];
  }
  const char* const split[] = {"One", "Two", "Three", "Four", "Five", "Six", "Seven", "Eight"};
  for (std::size_t i = 0; i < std::size(split); ++i) {
    EXPECT_EQ(loaded->owners.find("00200" + std::to_string(i + 1)), split[i]);
  }
}

TEST(VendorDatabaseLoad, ReadsDates) {
  const struct {
    std::string dates;
    std::optional<double> published;
    std::optional<double> downloaded;
    std::string json;
  } cases[] = {
      {"", std::nullopt, std::nullopt, R"({"count":10000})"},
      {"# Published: 1700000000\n# Downloaded: 1700000100\n", 1700000000, 1700000100,
       R"({"count":10000,"downloadedAt":1700000100.0,"sourceDate":1700000000.0})"},
      {"# Published: soon\n# Downloaded: 5\n", std::nullopt, 5, R"({"count":10000,"downloadedAt":5.0})"},
      {"# Published: 1\n# Published: 2\n", 2, std::nullopt, R"({"count":10000,"sourceDate":2.0})"},
      {"# Published: 2\n# Published: x\n", std::nullopt, std::nullopt, R"({"count":10000})"},
      {"# Published: 12.5\n", 12.5, std::nullopt, R"({"count":10000,"sourceDate":12.5})"},
      {"# Published: nan\n# Downloaded: inf\n", std::nullopt, std::nullopt, R"({"count":10000})"},
      {"# Published: 17 \n", std::nullopt, std::nullopt, R"({"count":10000})"},
      {"# Published:\n", std::nullopt, std::nullopt, R"({"count":10000})"},
  };
  for (const auto& c : cases) {
    // Dates may stand anywhere, even after the records.
    for (const bool atEnd : {false, true}) {
      const auto loaded = atEnd ? VendorDatabase::load(compactFile(10'000, "", c.dates))
                                : VendorDatabase::load(compactFile(10'000, c.dates));
      ASSERT_TRUE(loaded) << c.dates;
      EXPECT_EQ(loaded->info.sourceDate, c.published) << c.dates;
      EXPECT_EQ(loaded->info.downloadedAt, c.downloaded) << c.dates;
      EXPECT_EQ(encoded(loaded->info), c.json) << c.dates;
    }
  }
}

class VendorDatabaseCompact : public ::testing::Test {
 protected:
  static Expected<VendorDatabase, VendorError> compactThenLoad(const std::string& manuf) {
    const auto compacted = VendorDatabase::compact(manuf, std::nullopt, std::nullopt);
    if (!compacted) return unexpected(compacted.error());
    return VendorDatabase::load(*compacted);
  }
  const std::string origin{VendorDatabase::origin()};
};

TEST_F(VendorDatabaseCompact, ReadsOrSkipsEachRecord) {
  const struct {
    std::string line;
    std::string key;  // empty: the record is skipped
    std::string name;
  } cases[] = {
      {"00000C000000\tCisco\tCisco Systems, Inc", "00000C", "Cisco Systems, Inc"},
      {"0050C2000000/36\tT\tThirty-six", "0050C2000", "Thirty-six"},
      {"001B63000000/28\tT\tTwenty-eight", "001B630", "Twenty-eight"},
      {"001b64000000/24\tT\tLower case", "001B64", "Lower case"},
      {"001B65000000/028\tT\tLeading zero", "001B650", "Leading zero"},
      {"001B66000000\tT\tThird\tfourth", "001B66", "Thirdfourth"},
      {"001B67000000\t\t  Empty short name ", "001B67", "Empty short name"},
      {"001B68000000/32\tT\tThirty-two", "", ""},
      {"001B69000000/\tT\tEmpty length", "", ""},
      {"001B6A000000/24/24\tT\tTwo slashes", "", ""},
      {"001B6B000000/x\tT\tNot a number", "", ""},
      {"00:1B:63\tT\tColons", "", ""},
      {"001B6C00000\tT\tEleven digits", "", ""},
      {"001B6D00000G\tT\tNot hexadecimal", "", ""},
      {"001B6E000000\tTwo fields", "", ""},
      {"001B6F000000 T Spaces", "", ""},
      {"021B63000000\tT\tLocal", "", ""},
      {"011B63000000\tT\tGroup", "", ""},
      {"031B63000000\tT\tBoth", "", ""},
      {"001B70000000\tT\t \x01 ", "", ""},
      {"#001B71000000\tT\tComment", "", ""},
      {"001B72000000//36\tT\tEmpty piece between slashes", "", ""},
      {"001B73000000/36" + std::string(100'000, '/') + "\tT\tA field of slashes", "", ""},
      {std::string(100'000, '/') + "\tT\tOnly slashes", "", ""},
      {"001B74000000\tT\tEnds at a vertical tab\v", "001B74", "Ends at a vertical tab"},
  };
  std::string extra;
  int read = 0;
  for (const auto& c : cases) {
    extra += c.line + "\n";
    if (!c.key.empty()) ++read;
  }
  const auto loaded = compactThenLoad(manufFile(origin, 10'000, extra));
  ASSERT_TRUE(loaded);
  // Every skipped line would have added an entry of its own.
  EXPECT_EQ(loaded->info.count, 10'000 + read);
  for (const auto& c : cases) {
    if (!c.key.empty()) {
      EXPECT_EQ(loaded->owners.find(c.key), c.name) << c.line;
    }
  }
}

TEST_F(VendorDatabaseCompact, LastRecordForAPrefixWins) {
  const auto loaded = compactThenLoad(
      manufFile(origin, 10'000, "001B63000000\tA\tFirst\n001B63FFFFFF\tB\tSecond\n001b63000000\tC\tThird\n"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->info.count, 10'001);
  EXPECT_EQ(loaded->owners.find("001B63"), "Third");
  // A filler prefix repeated by the extra lines is replaced, not added.
  const auto replaced = compactThenLoad(manufFile(origin, 10'000, fillerPrefix(5) + "000000\tX\tReplaced\n"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->info.count, 10'000);
  EXPECT_EQ(replaced->owners.find(fillerPrefix(5)), "Replaced");
}

TEST_F(VendorDatabaseCompact, RefusesUnusableInput) {
  const std::string banner = generatorBanner(origin);
  const std::string body = manufFile(origin, 10'000).substr(banner.size() + 1);
  std::string oversized = banner + "\n" + body;
  oversized += '#';
  oversized.append(VendorDatabase::maximumFileSize + 1 - oversized.size(), 'x');
  const struct {
    const char* fault;
    std::string manuf;
  } cases[] = {
      {"9,999 usable records", manufFile(origin, 9'999, "021B63000000\tT\tLocal\n")},
      {"no banner", body},
      {"banner of another host", "# Generated by elsewhere.invalid.\n" + body},
      {"banner without its full stop", banner.substr(0, banner.size() - 1) + "\n" + body},
      {"banner not at the start", " " + banner + "\n" + body},
      {"one byte over the size limit", oversized},
      {"invalid UTF-8", banner + "\n" + body + "001B63000000\tT\tBad \xC3\n"},
  };
  for (const auto& c : cases) {
    const auto compacted = VendorDatabase::compact(c.manuf, std::nullopt, std::nullopt);
    ASSERT_FALSE(compacted) << c.fault;
    EXPECT_EQ(compacted.error(), VendorError{VendorError::format}) << c.fault;
  }
}

TEST_F(VendorDatabaseCompact, WritesTheCompactFormat) {
  const std::string extra =
      "00000D000000\tD\tDee\n"
      "00000C100000/28\tC\tSee one\n"
      "00000C000000\tC\tSee\n";
  const auto compacted = VendorDatabase::compact(manufFile(origin, 10'000, extra), 1700000000.9, -1.5);
  ASSERT_TRUE(compacted);
  std::string expected = "# Veltrane vendor registrations v1\n# Source: " + appendingPathComponent(origin, "manuf.txt") +
                         " (CC0 1.0)\n# Published: 1700000000\n# Downloaded: -1\n"
                         "00000C\tSee\n00000C1\tSee one\n00000D\tDee\n";
  for (int i = 0; i < 10'000; ++i) expected += fillerPrefix(i) + "\tMaker " + std::to_string(i) + "\n";
  EXPECT_EQ(*compacted, expected);

  const auto withoutDates = VendorDatabase::compact(manufFile(origin, 10'000), std::nullopt, std::nullopt);
  ASSERT_TRUE(withoutDates);
  EXPECT_EQ(withoutDates->find("# Published"), std::string::npos);
  EXPECT_EQ(withoutDates->find("# Downloaded"), std::string::npos);
}

TEST(VendorDatabaseLookup, LongestRegisteredPrefixWins) {
  VendorDatabase database;
  database.owners = {{"001B63", "Six"}, {"001B630", "Seven"}, {"0050C2000", "Nine"}, {"0050C2", "Six of 0050C2"},
                     {"AC0000", "Upper"}};
  const struct {
    std::string hardware;
    std::string vendor;
  } cases[] = {
      {"00:1B:63:0A:BB:CC", "Seven"},
      {"00:1B:63:1A:BB:CC", "Six"},
      {"00:50:C2:00:0F:FF", "Nine"},
      {"00:50:C2:00:1F:FF", "Six of 0050C2"},
      {"001B630ABBCC", "Seven"},
      {"AC:00:00:00:00:01", "Upper"},
      {"ac:00:00:00:00:01", ""},  // keys are upper case; no folding
      {"02:1B:63:0A:BB:CC", ""},  // locally administered
      {"00:1B:63", ""},
      {"00:1B:63:0A:BB:CC:DD", ""},
      {"", ""},
      {"ZZ:1B:63:0A:BB:CC", ""},
      {"00:1B:64:0A:BB:CC", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(database.vendorFor(c.hardware), c.vendor) << c.hardware;
  const VendorDatabase empty;
  EXPECT_EQ(empty.vendorFor("00:1B:63:0A:BB:CC"), "");
}

// The entries are kept packed (prefixes as differences, common words of
// names in a byte or two); whatever goes in comes out as it went in, in
// whatever order it was added.
TEST(VendorOwners, KeepsEachNameAsItWasGiven) {
  const std::string names[] = {
      "Apple, Inc.",
      "Shenzhen Technology Co.,Ltd",  // words of one and of two bytes
      " Technology",                   // a word alone, with its space
      "Technology",                    // ... and without
      "Technologyx Ltd.x Inc",         // words that only begin like one
      "  Two  spaces  ",
      "Tele Communications International",
      "A seventeen-byte-word of 16 bytes-",
      "Pr\xC3\xBC" "ftechnik \xE2\x80\x99 Caf\xC3\xA9",
      std::string("Nul\0Inside", 10),
      std::string(" Inc.\0", 6),  // a word followed by a NUL is no word
      "\x01\x1E\x1F\x7F\xC0\xC1\xF5\xF6\xFF Escapes \x01 Inc.\x02",
      std::string(600, 'n'),
      "x",
  };
  std::vector<std::pair<std::string, std::string>> expected;
  for (std::size_t i = 0; i < std::size(names); ++i) {
    expected.emplace_back(fillerPrefix(static_cast<int>(i)), names[i]);
  }
  const auto build = [&](bool reversed, bool keepingLast) {
    VendorOwners::Builder builder;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto& [prefix, name] = expected[reversed ? expected.size() - 1 - i : i];
      EXPECT_TRUE(builder.add(prefix, name));
    }
    if (keepingLast) return std::move(builder).keepingLast();
    auto unique = std::move(builder).refusingDuplicates();
    EXPECT_TRUE(unique);
    return unique ? std::move(*unique) : VendorOwners{};
  };
  const VendorOwners inOrder = build(false, false);
  for (const bool reversed : {false, true}) {
    for (const bool keepingLast : {false, true}) {
      const VendorOwners owners = build(reversed, keepingLast);
      ASSERT_EQ(owners.size(), expected.size());
      const auto entries = owners.entries();
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i].prefix, expected[i].first);
        EXPECT_EQ(entries[i].name, expected[i].second) << i;
        EXPECT_EQ(owners.find(expected[i].first), expected[i].second) << i;
      }
      EXPECT_EQ(owners, inOrder) << reversed << keepingLast;
    }
  }
  // Equal as a whole only when every prefix and name is.
  VendorOwners::Builder other;
  for (std::size_t i = 0; i < expected.size(); ++i) other.add(expected[i].first, i == 3 ? "Technology " : expected[i].second);
  EXPECT_NE(std::move(other).keepingLast(), inOrder);
}

// Prefixes of all three lengths, one the beginning of the next, across many
// blocks; each is found, and none of its neighbours that was never added.
TEST(VendorOwners, FindsEachPrefixAndNoOther) {
  std::vector<std::string> prefixes = {"000000", "0000000", "000000000", "000001", "FFFFFF", "FFFFFFF", "FFFFFFFFF"};
  for (int i = 0; i < 3000; ++i) {
    char text[24];
    std::snprintf(text, sizeof text, "%06X", static_cast<unsigned>(0x100000 + i * 4099));
    prefixes.emplace_back(text);
    if (i % 3 == 0) prefixes.push_back(std::string(text) + "0");
    if (i % 5 == 0) prefixes.push_back(std::string(text) + "F");
    if (i % 7 == 0) prefixes.push_back(std::string(text) + "ABC");
    if (i % 11 == 0) prefixes.push_back(std::string(text) + "000");
  }
  std::sort(prefixes.begin(), prefixes.end());
  const auto nameOf = [](const std::string& prefix) { return "Maker of " + prefix; };
  VendorOwners::Builder ascending;
  VendorOwners::Builder shuffled;
  for (const auto& prefix : prefixes) ascending.add(prefix, nameOf(prefix));
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    const auto& prefix = prefixes[(i * 7919) % prefixes.size()];
    shuffled.add(prefix, nameOf(prefix));
  }
  const auto owners = std::move(ascending).refusingDuplicates();
  ASSERT_TRUE(owners);
  EXPECT_EQ(std::move(shuffled).keepingLast(), *owners);
  ASSERT_EQ(owners->size(), prefixes.size());
  const auto entries = owners->entries();
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    EXPECT_EQ(entries[i].prefix, prefixes[i]);
    EXPECT_EQ(owners->find(prefixes[i]), nameOf(prefixes[i])) << prefixes[i];
  }
  const char* const absent[] = {"000002", "00000001", "0000001", "000000001", "100001", "1000001", "FFFFFE", "FFFFFFFFE",
                                "ffffff", "FFFFF", "FFFFFFFF", "FFFFFFFFFF", "00000G", ""};
  for (const char* prefix : absent) EXPECT_EQ(owners->find(prefix), std::nullopt) << prefix;
}

TEST(VendorOwners, LastAddedWinsOrDuplicatesAreRefused) {
  for (const bool inOrder : {true, false}) {
    const auto build = [&] {
      VendorOwners::Builder builder;
      if (!inOrder) builder.add("FFFFFF", "Last");
      builder.add("000001", "First");
      builder.add("000002", "Second");
      builder.add("000002", "Second again");
      builder.add("000003", "Third");
      return builder;
    };
    EXPECT_EQ(build().refusingDuplicates(), std::nullopt) << inOrder;
    const VendorOwners kept = build().keepingLast();
    EXPECT_EQ(kept.size(), inOrder ? 3u : 4u);
    EXPECT_EQ(kept.find("000002"), "Second again") << inOrder;
    EXPECT_EQ(kept.find("000003"), "Third") << inOrder;
  }
  VendorOwners::Builder refused;
  EXPECT_FALSE(refused.add("00000c", "Lower case"));
  EXPECT_FALSE(refused.add("00000C00", "Eight digits"));
  EXPECT_EQ(std::move(refused).keepingLast(), VendorOwners{});
}

class VendorDatabaseInstalled : public ::testing::Test {
 protected:
  // Which copy was chosen shows in the count: the shipped copy has 10,000
  // records, the cached one 10,001.
  enum Copy { none, shipped, cached };
  struct Case {
    const char* situation;
    std::optional<std::string> shippedDates;  // absent: no shipped file
    std::optional<std::string> cachedDates;   // absent: no cached file
    Copy chosen;
  };

  Copy choose(const Case& c, bool cacheLocationKnown = true) {
    const TemporaryFolder folder;
    VendorLocations locations{folder.path() / "X" / "VeltraneMACVendors.txt",
                              folder.path() / "data" / "VeltraneMACVendors.txt"};
    if (c.shippedDates) writeText(locations.bundled, compactFile(10'000, *c.shippedDates));
    if (c.cachedDates) writeText(*locations.cache, compactFile(10'001, *c.cachedDates));
    if (!cacheLocationKnown) locations.cache.reset();
    const VendorDatabase database = VendorDatabase::installed(locations);
    EXPECT_EQ(database.info.count, static_cast<int64_t>(database.owners.size()));
    EXPECT_EQ(VendorDatabase::installedInfo(locations), database.info) << c.situation;
    if (database.info.count == 0) {
      EXPECT_EQ(database, VendorDatabase{});
      return none;
    }
    return database.info.count == 10'000 ? shipped : cached;
  }
};

TEST_F(VendorDatabaseInstalled, ChoosesBetweenShippedAndCachedCopy) {
  const std::string published100 = "# Published: 100\n";
  const std::string published200 = "# Published: 200\n";
  const Case cases[] = {
      {"neither copy", std::nullopt, std::nullopt, none},
      {"shipped only", published200, std::nullopt, shipped},
      {"cached only", std::nullopt, published100, cached},
      {"shipped newer", published200, published100, shipped},
      {"equal publication times", published100, published100, cached},
      {"cached newer", published100, published200, cached},
      {"cached undated", published100, "", shipped},
      {"cached with download time only", published200, "# Downloaded: 50\n", cached},
      {"shipped undated, cached published", "", published100, cached},
      {"both undated", "", "", shipped},
      {"shipped unusable", "# Published: 300\n001B63\tdup\n001B63\tdup\n", published100, cached},
  };
  for (const Case& c : cases) EXPECT_EQ(choose(c), c.chosen) << c.situation;
}

TEST_F(VendorDatabaseInstalled, UnusableOrMissingCopiesCountAsAbsent) {
  EXPECT_EQ(choose({"no cache location", "# Published: 100\n", "# Published: 200\n", none}, false), shipped);
  EXPECT_EQ(choose({"no cache location, no shipped copy", std::nullopt, "# Published: 200\n", none}, false), none);

  const TemporaryFolder folder;
  const VendorLocations locations{folder.path() / "shipped.txt", folder.path() / "cached.txt"};
  writeText(locations.bundled, compactFile(10'000));
  // Over the size limit though valid up to it: treated as missing.
  writeText(*locations.cache, compactFile(10'001, "# Published: 900\n") + "#" +
                                  std::string(VendorDatabase::maximumFileSize, 'x') + "\n");
  EXPECT_EQ(VendorDatabase::installed(locations).info.count, 10'000);
  std::filesystem::remove(*locations.cache);
  std::filesystem::create_directory(*locations.cache);
  EXPECT_EQ(VendorDatabase::installed(locations).info.count, 10'000);
}

TEST(VendorUpdate, EncodesMessageAndInfo) {
  const VendorUpdate update{std::string(VendorUpdate::updated), {1700000000, std::nullopt, 46'000}};
  EXPECT_EQ(encoded(update), R"({"info":{"count":46000,"sourceDate":1700000000.0},)"
                             R"("message":"The vendor database was updated."})");
}

TEST(ShippedRegistry, LoadsAndNamesKnownMakers) {
  const auto bytes = testing::readText(VELTRANE_SHIPPED_REGISTRY);
  const auto database = VendorDatabase::load(bytes);
  ASSERT_TRUE(database);
  EXPECT_GT(database->info.count, 40'000);
  EXPECT_TRUE(database->info.sourceDate);
  EXPECT_FALSE(database->info.downloadedAt);
  // One assignment of each registry: MA-L, MA-M, MA-S and IAB.
  const struct {
    std::string hardware;
    std::string vendor;
  } cases[] = {
      {"00:00:0C:12:34:56", "Cisco Systems, Inc"},
      {"74:1A:E0:9F:00:01", "Private"},
      {"70:B3:D5:F2:F0:01", "TELEPLATFORMS"},
      {"00:50:C2:7D:50:01", "DEUTA-WERKE GmbH"},
  };
  for (const auto& c : cases) EXPECT_EQ(database->vendorFor(c.hardware), c.vendor) << c.hardware;
  // Writing it again from its own entries changes nothing.
  std::string manuf = generatorBanner(VendorDatabase::origin()) + "\n";
  for (const auto& [prefix, name] : database->owners.entries()) {
    std::string address(prefix);
    address.resize(12, '0');
    if (prefix.size() != 6) address.append("/").append(std::to_string(prefix.size() * 4));
    manuf += address + "\tx\t" + std::string(name) + "\n";
  }
  const auto again = VendorDatabase::compact(manuf, database->info.sourceDate, std::nullopt);
  ASSERT_TRUE(again);
  // ... except the source line, which names where the shipped data comes from.
  const auto sourceLine = [](const std::string& text) {
    const std::size_t start = text.find('\n') + 1;
    return std::pair{start, text.find('\n', start)};
  };
  const auto [shippedStart, shippedEnd] = sourceLine(bytes);
  const auto [writtenStart, writtenEnd] = sourceLine(*again);
  EXPECT_EQ(bytes.substr(shippedStart, shippedEnd - shippedStart).rfind("# Source: Debian's ieee-data", 0), 0u);
  EXPECT_TRUE(again->substr(writtenEnd) == bytes.substr(shippedEnd));  // no diff of 1.4 MB on failure
  EXPECT_EQ(again->substr(0, writtenStart), bytes.substr(0, shippedStart));
}

}  // namespace
}  // namespace veltrane

namespace veltrane {
namespace {

using testing::rewriteInPlace;

// The installed copies are read piece by piece as they stand on disk; the
// result is what `load` makes of the same bytes, except that a copy whose
// last line has no line feed was cut short and is not used. Reading a copy
// only for its VendorInfo refuses and counts exactly as that.
TEST(VendorDatabaseReading, ReadsWhatLoadReads) {
  const struct {
    const char* what;
    std::string bytes;
    bool cutShort = false;
  } cases[] = {
      {"as compact writes it", compactFile(10'000, "# Published: 1700000000\n# Downloaded: 1700000100\n")},
      {"lower-case prefix", compactFile(10'000, "", "0050c2\tLower\n")},
      {"records out of order", compactFile(10'000, "", "00000C\tEarly\n")},
      {"records out of order, one twice", compactFile(10'000, "", "00000C\tEarly\nAC0005\tAgain\n")},
      {"records out of order, too few", compactFile(9'999, "", "00000C\tEarly\n")},
      {"name that cleaning changes", compactFile(10'000, "", "00000C1\t  Spaced  \n")},
      {"tab inside the name", compactFile(10'000, "", "00000C2\tA\tB\n")},
      {"CR LF line ends", compactFile(10'000, "", "FC0000\tA\r\nFC0001\tB\r\n")},
      {"comment lines between records", compactFile(10'000, "", "# note\nFC0002\tC\n")},
      {"name beyond ASCII", compactFile(10'000, "", "FC0004\tPr\u00FCftechnik\n")},
      {"line separator inside a name", compactFile(10'000, "", "FC0005\tA\u2028FC0006\tB\n")},
      {"next line inside a name", compactFile(10'000, "", "FC0007\tA\u0085B\n")},
      {"broken UTF-8", compactFile(10'000, "", "FC0008\tA\xC3\n")},
      {"duplicate prefix", compactFile(10'000, "", "FC0003\tC\nFC0003\tD\n")},
      {"too few records", compactFile(9'999)},
      {"empty file", ""},
      // One line of 100,000 bytes spans two of the reader's pieces.
      {"a long comment line", compactFile(10'000, "# " + std::string(100'000, 'x') + "\n")},
      {"a long name", compactFile(10'000, "", "FC0009\t" + std::string(70'000, 'n') + "\n")},
      {"last line without its line feed", compactFile(10'000, "", "FC000A\tLast"), true},
  };
  for (const auto& c : cases) {
    const TemporaryFolder folder;
    const VendorLocations locations{folder.path() / "VeltraneMACVendors.txt", std::nullopt};
    writeText(locations.bundled, c.bytes);
    const VendorDatabase installed = VendorDatabase::installed(locations);
    const auto loaded = VendorDatabase::load(c.bytes);
    EXPECT_EQ(installed, loaded && !c.cutShort ? *loaded : VendorDatabase{}) << c.what;
    EXPECT_EQ(VendorDatabase::installedInfo(locations), installed.info) << c.what;
    if (loaded && !c.cutShort) {
      EXPECT_EQ(installed.vendorFor("AC:00:2A:00:00:01"), "Maker 42") << c.what;
      EXPECT_EQ(installed.vendorFor("AC:FF:FF:00:00:01"), "") << c.what;
    }
  }
}

// A loaded registry owns what it answers from: whatever then happens to its
// file, it answers as the file stood when it was read, and the next reading
// finds the file as it is now.
TEST(VendorDatabaseReading, AnswersSurviveTheirFileChanging) {
  const std::string before = compactFile(10'000, "# Published: 100\n", "FC0000\tOld Maker\n");
  const std::string same = compactFile(10'000, "# Published: 200\n", "FC0000\tNew Maker\n");
  ASSERT_EQ(same.size(), before.size());
  const std::string longer = compactFile(10'500, "# Published: 300\n", "FC0000\tLonger Maker\n");
  const std::string shorter = compactFile(10'000, "", "FC0000\tM\n", "Mk");
  const TemporaryFolder folder;
  const VendorLocations locations{folder.path() / "VeltraneMACVendors.txt", std::nullopt};
  const std::filesystem::path& file = locations.bundled;
  const struct {
    const char* change;
    std::function<void()> apply;
    std::string nowThere;  // the FC0000 name of the file as it is afterwards
  } cases[] = {
      {"truncated to nothing", [&] { std::filesystem::resize_file(file, 0); }, ""},
      {"truncated in the middle of a record", [&] { std::filesystem::resize_file(file, before.size() / 2 + 3); }, ""},
      {"rewritten in place at the same size", [&] { rewriteInPlace(file, same); }, "New Maker"},
      {"rewritten in place, longer", [&] { rewriteInPlace(file, longer); }, "Longer Maker"},
      {"rewritten in place, shorter", [&] { rewriteInPlace(file, shorter); }, "M"},
      {"replaced by rename", [&] {
         writeText(folder.path() / "new", same);
         std::filesystem::rename(folder.path() / "new", file);
       }, "New Maker"},
      {"removed", [&] { std::filesystem::remove(file); }, ""},
  };
  for (const auto& c : cases) {
    writeText(file, before);
    const VendorDatabase database = VendorDatabase::installed(locations);
    ASSERT_EQ(database.vendorFor("FC:00:00:00:00:01"), "Old Maker") << c.change;
    const VendorInfo info = database.info;
    c.apply();
    EXPECT_EQ(database.vendorFor("FC:00:00:00:00:01"), "Old Maker") << c.change;
    EXPECT_EQ(database.vendorFor("AC:00:2A:00:00:01"), "Maker 42") << c.change;
    EXPECT_EQ(database.vendorFor("AC:27:0F:00:00:01"), "Maker 9999") << c.change;
    EXPECT_EQ(database.vendorFor("AC:27:10:00:00:01"), "") << c.change;
    EXPECT_EQ(database.info, info) << c.change;
    const VendorDatabase again = VendorDatabase::installed(locations);
    EXPECT_EQ(again.vendorFor("FC:00:00:00:00:01"), c.nowThere) << c.change;
    EXPECT_EQ(VendorDatabase::installedInfo(locations), again.info) << c.change;
  }
}

// Readings while another writer rewrites the file in place, at the same
// size, in bursts: each reading is the one version or the other, never a mix,
// and never lost. After each burst the writer pauses until a reading has
// ended, so that a reader, however slow, finds the file settled at last.
TEST(VendorDatabaseReading, ReadingsDuringRewritesAreWholeVersions) {
  const std::string first = compactFile(10'000, "# Published: 100\n", "FC0000\tFirst Maker\n", "Maker");
  const std::string second = compactFile(10'000, "# Published: 200\n", "FC0000\tOther Maker\n", "Other");
  ASSERT_EQ(first.size(), second.size());
  const TemporaryFolder folder;
  const VendorLocations locations{folder.path() / "VeltraneMACVendors.txt", std::nullopt};
  writeText(locations.bundled, first);
  const VendorDatabase versions[] = {*VendorDatabase::load(first), *VendorDatabase::load(second)};

  std::atomic<bool> done{false};
  std::atomic<int> readings{0};
  std::thread writer([&] {
    // One write each, at offset 0 over the old bytes; now and then the other
    // version is put in place by rename instead.
    FileDescriptor file(::open(locations.bundled.c_str(), O_WRONLY | O_CLOEXEC));
    for (int i = 0; i < 120 && file.valid(); ++i) {
      const std::string& next = i % 2 == 0 ? second : first;
      if (i % 7 == 6) {
        writeText(folder.path() / "renamed", next);
        std::filesystem::rename(folder.path() / "renamed", locations.bundled);
        file = FileDescriptor(::open(locations.bundled.c_str(), O_WRONLY | O_CLOEXEC));
      } else {
        ASSERT_EQ(::pwrite(file.get(), next.data(), next.size(), 0), static_cast<ssize_t>(next.size()));
      }
      if (i % 4 != 3) {
        std::this_thread::sleep_for(std::chrono::microseconds(200 + (i * 7919) % 3000));
        continue;
      }
      const int before = readings;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (readings == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    done = true;
  });
  while (!done) {
    // Every other reading is of the VendorInfo alone.
    if (readings % 2 == 0) {
      const VendorDatabase reading = VendorDatabase::installed(locations);
      EXPECT_TRUE(reading == versions[0] || reading == versions[1])
          << "reading " << readings << ": " << reading.info.count << " entries, FC0000 "
          << reading.vendorFor("FC:00:00:00:00:01");
    } else {
      const VendorInfo info = VendorDatabase::installedInfo(locations);
      EXPECT_TRUE(info == versions[0].info || info == versions[1].info)
          << "reading " << readings << ": " << info.count << " entries";
    }
    ++readings;
  }
  writer.join();
  EXPECT_GE(readings, 30);
}

}  // namespace
}  // namespace veltrane
