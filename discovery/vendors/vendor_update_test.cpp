// Tests of the update against a loopback HTTPS registry, and of the
// platform pieces it rests on (downloads, digest, HTTP dates).
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>

#include "discovery/vendors/vendor_database.h"
#include "discovery/vendors/vendor_download.h"
#include "discovery/vendors/vendor_test_server.h"

namespace veltrane {
namespace {

using nlohmann::json;
using testing::compactFile;
using testing::manufFile;
using testing::readText;
using testing::TemporaryFolder;
using testing::TestRegistryServer;
using testing::writeText;

constexpr double kLastModified = 1445412480;  // Wed, 21 Oct 2015 07:28:00 GMT
const char* const kLastModifiedText = "Wed, 21 Oct 2015 07:28:00 GMT";

TEST(Sha256Hex, MatchesKnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// libcurl reads the dates; these are the forms a server may send, and texts
// that are no date at all.
TEST(ParseHTTPDate, ReadsTheThreeFormsOfHTTPDates) {
  const struct {
    std::string text;
    std::optional<double> seconds;
  } cases[] = {
      {kLastModifiedText, kLastModified},                  // IMF-fixdate
      {"Wednesday, 21-Oct-15 07:28:00 GMT", kLastModified},  // RFC 850
      {"Wed Oct 21 07:28:00 2015", kLastModified},           // asctime
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Mon, 29 Feb 2016 23:59:59 GMT", 1456790399},
      {"Tue, 01 Oct 2030 00:00:00 GMT", 1917043200},
      {"Mi, 21 Okt 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 25:28:00 GMT", std::nullopt},
      {"Wed, 32 Oct 2015 07:28:00 GMT", std::nullopt},
      {"yesterday", std::nullopt},
      {std::string("Wed, 21 Oct 2015 07:28:00 GMT\0", 30), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHTTPDate(c.text), c.seconds) << c.text;
}

/// One server for the whole test program; every test uses its own folder.
class VendorUpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new TestRegistryServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(server->ready()) << "the loopback registry server did not start";
    name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    locations.bundled = home.path() / "X" / "VeltraneMACVendors.txt";
    locations.cache = home.path() / "data" / "Orvell Software" / "Veltrane" / "Local Devices" /
                      "VeltraneMACVendors.txt";
  }

  static std::string sums(const std::string& manuf) { return sha256Hex(manuf) + "  manuf.txt\n"; }
  static json ok(const std::string& body) { return {{"status", 200}, {"body", body}}; }
  static json dated(const std::string& body, const std::string& lastModified = kLastModifiedText) {
    return {{"status", 200}, {"body", body}, {"headers", {{"Last-Modified", lastModified}}}};
  }

  /// Serves a checksum list and a manuf file below this test's folder.
  void serve(json list, json manuf, const std::string& folder = "") {
    const std::string at = folder.empty() ? name : folder;
    server->route(at, "SHA256SUMS", std::move(list));
    server->route(at, "manuf.txt", std::move(manuf));
  }

  Expected<VendorUpdate, VendorError> update(const std::string& folder = "") {
    return VendorDatabase::update({server->origin(folder.empty() ? name : folder), server->certificatePath()},
                                  locations);
  }

  /// How often the server was asked for "<name>" below this test's folder.
  int requests(const std::string& file) {
    DownloadSession session(server->certificatePath());
    const auto response = session.get(server->origin("_count/" + name) + file, 64);
    return response ? std::stoi(response->body) : -1;
  }

  static inline TestRegistryServer* server = nullptr;
  std::string name;
  TemporaryFolder home;
  VendorLocations locations;
  const std::string origin{VendorDatabase::origin()};
  const std::string manuf = manufFile(origin, 10'000);
};

TEST_F(VendorUpdateTest, UpdatesThenFindsItCurrent) {
  serve({ok(sums(manuf))}, {dated(manuf)});
  const double before = std::floor(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  const auto first = update();
  ASSERT_TRUE(first) << first.error().description();
  EXPECT_EQ(first->message, VendorUpdate::updated);
  EXPECT_EQ(first->info.sourceDate, kLastModified);
  EXPECT_EQ(first->info.count, 10'000);
  ASSERT_TRUE(first->info.downloadedAt);
  const double downloaded = *first->info.downloadedAt;
  EXPECT_EQ(downloaded, std::trunc(downloaded));
  EXPECT_GE(downloaded, before);
  EXPECT_LE(downloaded, before + 60);

  // The folders were created, and the file is what compact writes.
  const auto written = readText(*locations.cache);
  EXPECT_EQ(written, *VendorDatabase::compact(manuf, kLastModified, downloaded));
  EXPECT_EQ(VendorDatabase::installed(locations).info, first->info);
  struct stat statBefore {};
  ASSERT_EQ(::stat(locations.cache->c_str(), &statBefore), 0);

  // Unchanged data: nothing written, and the first run's download time stays.
  const auto second = update();
  ASSERT_TRUE(second) << second.error().description();
  EXPECT_EQ(*second, (VendorUpdate{std::string(VendorUpdate::current), first->info}));
  struct stat statAfter {};
  ASSERT_EQ(::stat(locations.cache->c_str(), &statAfter), 0);
  EXPECT_EQ(statAfter.st_ino, statBefore.st_ino);
  EXPECT_EQ(readText(*locations.cache), written);
}

TEST_F(VendorUpdateTest, RetriesOnceWithAFreshChecksumList) {
  const std::string stale = manufFile(origin, 10'000, "", "Stale");
  serve({ok(sums(stale)), ok(sums(manuf))}, {dated(manuf)});
  const auto result = update();
  ASSERT_TRUE(result) << result.error().description();
  EXPECT_EQ(result->message, VendorUpdate::updated);
  EXPECT_EQ(requests("SHA256SUMS"), 2);
  EXPECT_EQ(requests("manuf.txt"), 2);
}

TEST_F(VendorUpdateTest, WithoutLastModifiedWritesNoPublicationTime) {
  serve({ok(sums(manuf))}, {ok(manuf)});
  const auto first = update();
  ASSERT_TRUE(first) << first.error().description();
  EXPECT_EQ(first->message, VendorUpdate::updated);
  EXPECT_FALSE(first->info.sourceDate);
  EXPECT_EQ(readText(*locations.cache).find("# Published:"), std::string::npos);
  // The same entries, again without a publication time: current.
  const auto second = update();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->message, VendorUpdate::current);
  // Different entries: updated, though neither has a publication time.
  const std::string changed = manufFile(origin, 10'001);
  serve({ok(sums(changed))}, {ok(changed)});
  const auto third = update();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->message, VendorUpdate::updated);
  EXPECT_EQ(third->info.count, 10'001);
}

// The publication time comes from Last-Modified in any of its forms; one that
// is there but cannot be read refuses the download, which would otherwise
// pass the check for older data without a date.
TEST_F(VendorUpdateTest, ReadsLastModifiedInEachFormAndRefusesAnUnreadableOne) {
  const struct {
    const char* form;
    std::string lastModified;
    std::optional<VendorError::Case> error;
  } cases[] = {
      {"IMF-fixdate", kLastModifiedText, std::nullopt},
      {"RFC 850", "Wednesday, 21-Oct-15 07:28:00 GMT", std::nullopt},
      {"asctime", "Wed Oct 21 07:28:00 2015", std::nullopt},
      {"unreadable", "Mi, 21 Okt 2015 07:28:00 GMT", VendorError::format},
      {"empty", "", VendorError::format},
  };
  // Installed: published in 2030, so undated data would replace it.
  const std::string installed = compactFile(10'002, "# Published: 1917043200\n# Downloaded: 1917043300\n");
  for (const auto& c : cases) {
    writeText(*locations.cache, compactFile(10'002));
    const std::string folder = name + "-" + std::to_string(&c - cases);
    serve({ok(sums(manuf))}, {dated(manuf, c.lastModified)}, folder);
    const auto result = update(folder);
    if (c.error) {
      ASSERT_FALSE(result) << c.form;
      EXPECT_EQ(result.error(), VendorError{*c.error}) << c.form;
      writeText(*locations.cache, installed);
      const auto later = update(folder);
      ASSERT_FALSE(later) << c.form;
      EXPECT_EQ(later.error(), VendorError{*c.error}) << c.form;
      EXPECT_EQ(readText(*locations.cache), installed) << c.form;
    } else {
      ASSERT_TRUE(result) << c.form << ": " << result.error().description();
      EXPECT_EQ(result->info.sourceDate, kLastModified) << c.form;
    }
  }
}

// Compressed responses are asked for and decoded; the published checksum is
// that of the file itself.
TEST_F(VendorUpdateTest, DecodesACompressedDownload) {
  json list = ok(sums(manuf));
  list["gzip"] = true;
  json data = dated(manuf);
  data["gzip"] = true;
  serve({list}, {data});
  const auto result = update();
  ASSERT_TRUE(result) << result.error().description();
  EXPECT_EQ(result->message, VendorUpdate::updated);
  EXPECT_EQ(result->info.count, 10'000);
  DownloadSession session(server->certificatePath());
  const auto accepted = session.get(server->origin("_accept/" + name) + "manuf.txt", 256);
  ASSERT_TRUE(accepted);
  EXPECT_NE(accepted->body.find("gzip"), std::string::npos) << accepted->body;
}

TEST_F(VendorUpdateTest, SameEntriesNewerPublicationIsAnUpdate) {
  serve({ok(sums(manuf))}, {dated(manuf, "Sat, 01 Jan 2000 00:00:00 GMT")});
  ASSERT_TRUE(update());
  serve({ok(sums(manuf))}, {dated(manuf)});
  const auto result = update();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->message, VendorUpdate::updated);
  EXPECT_EQ(result->info.sourceDate, kLastModified);
}

// Every failure leaves the copy in force as it was, byte for byte.
TEST_F(VendorUpdateTest, RefusesAndKeepsTheInstalledCopy) {
  const std::string big(8'000'001, '#');
  const std::string bigList(4'097, ' ');
  const std::string goodList = sums(manuf);
  const std::string older = "Sat, 01 Jan 2000 00:00:00 GMT";
  const std::string small = manufFile(origin, 9'999);
  const std::string unbannered = manuf.substr(manuf.find('\n') + 1);
  const std::string badUTF8 = manuf + "001B63000000\tT\tBad \xFF\n";
  auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  const json redirectList = {{"status", 301}, {"headers", {{"Location", server->origin(name + "-good") + "SHA256SUMS"}}}};
  const json redirectManuf = {{"status", 302}, {"headers", {{"Location", server->origin(name + "-good") + "manuf.txt"}}}};
  serve({ok(goodList)}, {dated(manuf)}, name + "-good");

  const struct {
    const char* situation;
    json list;
    json data;
    VendorError::Case error;
  } cases[] = {
      {"checksum list missing", {{{"status", 404}}}, {dated(manuf)}, VendorError::download},
      {"checksum list redirected", {redirectList}, {dated(manuf)}, VendorError::download},
      {"manuf redirected", {ok(goodList)}, {redirectManuf}, VendorError::download},
      {"manuf failing", {ok(goodList)}, {{{"status", 500}, {"body", manuf}}}, VendorError::download},
      {"checksum list with 200 but partial content", {{{"status", 206}, {"body", goodList}}}, {dated(manuf)},
       VendorError::download},
      {"checksum list over 4,096 bytes", {ok(goodList + bigList)}, {dated(manuf)}, VendorError::download},
      {"chunked checksum list over 4,096 bytes", {{{"status", 200}, {"body", goodList + bigList}, {"chunked", true}}},
       {dated(manuf)}, VendorError::download},
      {"manuf over 8,000,000 bytes", {ok(sums(big))}, {dated(big)}, VendorError::download},
      {"chunked manuf over 8,000,000 bytes", {ok(sums(big))},
       {{{"status", 200}, {"body", big}, {"chunked", true}}}, VendorError::download},
      {"upper-case checksum", {ok(upper(sha256Hex(manuf)) + "  manuf.txt\n")}, {dated(manuf)}, VendorError::format},
      {"binary-mode marker", {ok(sha256Hex(manuf) + " *manuf.txt\n")}, {dated(manuf)}, VendorError::format},
      {"no line for manuf.txt", {ok(sha256Hex(manuf) + "  oui.txt\n")}, {dated(manuf)}, VendorError::format},
      {"short checksum", {ok(sha256Hex(manuf).substr(1) + "  manuf.txt\n")}, {dated(manuf)}, VendorError::format},
      {"three fields", {ok(sha256Hex(manuf) + "  manuf.txt  x\n")}, {dated(manuf)}, VendorError::format},
      {"two mismatches", {ok(sums(manuf + "#"))}, {dated(manuf)}, VendorError::checksum},
      {"manuf without banner", {ok(sums(unbannered))}, {dated(unbannered)}, VendorError::format},
      {"manuf with 9,999 records", {ok(sums(small))}, {dated(small)}, VendorError::format},
      {"manuf not UTF-8", {ok(sums(badUTF8))}, {dated(badUTF8)}, VendorError::format},
      {"older than the installed copy", {ok(goodList)}, {dated(manuf, older)}, VendorError::older},
  };
  const std::string installed = compactFile(10'002, "# Published: 1000000000\n# Downloaded: 1000000100\n");
  for (const auto& c : cases) {
    writeText(*locations.cache, installed);
    const std::string folder = name + "-" + std::to_string(&c - cases);
    serve(c.list, c.data, folder);
    const auto result = update(folder);
    ASSERT_FALSE(result) << c.situation << ": " << result->message;
    EXPECT_EQ(result.error(), VendorError{c.error}) << c.situation << ": " << result.error().description();
    EXPECT_EQ(readText(*locations.cache), installed) << c.situation;
  }
  // The redirect targets themselves were good: following them would have worked.
  std::filesystem::remove(*locations.cache);
  EXPECT_TRUE(update(name + "-good"));
}

TEST_F(VendorUpdateTest, OlderThanTheShippedCopyIsRefused) {
  writeText(locations.bundled, compactFile(10'000, "# Published: 1500000000\n"));
  serve({ok(sums(manuf))}, {dated(manuf)});
  const auto result = update();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), VendorError{VendorError::older});
  EXPECT_FALSE(std::filesystem::exists(*locations.cache));
}

TEST_F(VendorUpdateTest, TrustsOnlyCheckedHTTPS) {
  serve({ok(sums(manuf))}, {dated(manuf)});
  const struct {
    const char* situation;
    VendorSource source;
  } cases[] = {
      {"certificate from an unknown authority", {server->origin(name), std::nullopt}},
      {"certificate for another host", {server->origin(name, "localhost"), server->certificatePath()}},
      {"plain HTTP", {server->plainOrigin(name), server->certificatePath()}},
  };
  for (const auto& c : cases) {
    const auto result = VendorDatabase::update(c.source, locations);
    ASSERT_FALSE(result) << c.situation;
    EXPECT_EQ(result.error(), VendorError{VendorError::download}) << c.situation;
  }
  // None got as far as a request; plain HTTP would have been answered.
  EXPECT_EQ(requests("SHA256SUMS"), 0);
  EXPECT_FALSE(std::filesystem::exists(*locations.cache));
}

TEST_F(VendorUpdateTest, StorageFailuresKeepTheOldCopy) {
  serve({ok(sums(manuf))}, {dated(manuf)});

  // No data folder at all: refused before any download.
  const VendorLocations nowhere{locations.bundled, std::nullopt};
  const auto unplaced = VendorDatabase::update({server->origin(name), server->certificatePath()}, nowhere);
  ASSERT_FALSE(unplaced);
  EXPECT_EQ(unplaced.error(), VendorError{VendorError::storage});
  EXPECT_EQ(requests("SHA256SUMS"), 0);

  // A file where a folder has to be created.
  writeText(home.path() / "data" / "Orvell Software", "in the way");
  const auto blocked = update();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), VendorError{VendorError::storage});
  std::filesystem::remove(home.path() / "data" / "Orvell Software");

  // The write itself failing (a file size limit works even for root).
  const std::string old = compactFile(10'000, "# Published: 1000000000\n");
  writeText(*locations.cache, old);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = saved;
  tight.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  const auto unwritten = update();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error(), VendorError{VendorError::storage});
  EXPECT_EQ(readText(*locations.cache), old);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(locations.cache->parent_path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(VendorUpdateTest, DownloadsEndWhenTheServerStalls) {
  server->route(name, "stall", {{{"status", 200}, {"body", "late"}, {"stall", 30}}});
  server->route(name, "trickle", {{{"status", 200}, {"body", std::string(100, 'x')}, {"trickle", 0.2}}});
  DownloadSession session(server->certificatePath(), DownloadTimeouts{1, 2});
  EXPECT_FALSE(session.get(server->origin(name) + "stall", 100));    // idle limit
  EXPECT_FALSE(session.get(server->origin(name) + "trickle", 100));  // total limit
}

TEST_F(VendorUpdateTest, DownloadsReportWhatTheServerSent) {
  server->route(name, "file", {dated("content")});
  DownloadSession session(server->certificatePath());
  const auto response = session.get(server->origin(name) + "file", 7);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->url, server->origin(name) + "file");
  EXPECT_EQ(response->body, "content");
  EXPECT_EQ(response->lastModified, kLastModifiedText);
  // One byte over the limit, with or without a length.
  EXPECT_FALSE(session.get(server->origin(name) + "file", 6));
  server->route(name, "chunked", {{{"status", 200}, {"body", "content"}, {"chunked", true}}});
  EXPECT_FALSE(session.get(server->origin(name) + "chunked", 6));
  EXPECT_TRUE(session.get(server->origin(name) + "chunked", 7));
  // The limit is on the decoded body: 100,000 bytes that travel as a few
  // hundred.
  server->route(name, "packed", {{{"status", 200}, {"body", std::string(100'000, 'x')}, {"gzip", true}}});
  const auto packed = session.get(server->origin(name) + "packed", 100'000);
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->body, std::string(100'000, 'x'));
  EXPECT_FALSE(session.get(server->origin(name) + "packed", 99'999));
  server->route(name, "packed-chunks",
                {{{"status", 200}, {"body", std::string(100'000, 'x')}, {"gzip", true}, {"chunked", true}}});
  EXPECT_TRUE(session.get(server->origin(name) + "packed-chunks", 100'000));
  EXPECT_FALSE(session.get(server->origin(name) + "packed-chunks", 99'999));
  // A redirect comes back as it is, not followed.
  server->route(name, "moved", {{{"status", 301}, {"headers", {{"Location", server->origin(name) + "file"}}}}});
  const auto moved = session.get(server->origin(name) + "moved", 7);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301);
  EXPECT_EQ(moved->url, server->origin(name) + "moved");
}

}  // namespace
}  // namespace veltrane
