// Tests of the file system glue: the user's data folder, bounded reads, reads
// of files that change under them, and atomic replacement.
#include "discovery/vendors/vendor_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "discovery/vendors/vendor_database.h"
#include "discovery/vendors/vendor_test_support.h"

namespace veltrane {
namespace {

using testing::readText;
using testing::rewriteInPlace;
using testing::TemporaryFolder;
using testing::writeText;

TEST(UserDataDirectory, FollowsTheXDGRule) {
  using Text = std::optional<std::string_view>;
  const struct {
    Text xdg, home, password;
    std::optional<std::string> expected;
  } cases[] = {
      {"/data", "/home/u", "/home/p", "/data"},
      {"relative", "/home/u", "/home/p", "/home/u/.local/share"},
      {"", "/home/u", "/home/p", "/home/u/.local/share"},
      {std::nullopt, "/home/u", "/home/p", "/home/u/.local/share"},
      {std::nullopt, "", "/home/p", "/home/p/.local/share"},
      {std::nullopt, "home", "/home/p", "/home/p/.local/share"},
      {std::nullopt, std::nullopt, "/home/p", "/home/p/.local/share"},
      {std::nullopt, std::nullopt, "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"x", "y", "z", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = userDataDirectory(c.xdg, c.home, c.password);
    if (c.expected) {
      ASSERT_TRUE(found) << *c.expected;
      EXPECT_EQ(found->string(), *c.expected);
    } else {
      EXPECT_FALSE(found) << found->string();
    }
  }
}

TEST(VendorLocations, CacheLivesInTheDataFolderAndShippedCopyBesideBin) {
  const std::string saved = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  const bool hadValue = std::getenv("XDG_DATA_HOME") != nullptr;
  ::setenv("XDG_DATA_HOME", "/tmp/veltrane-data", 1);
  EXPECT_EQ(VendorDatabase::cache(),
            std::filesystem::path("/tmp/veltrane-data/Orvell Software/Veltrane/Local Devices/VeltraneMACVendors.txt"));
  hadValue ? ::setenv("XDG_DATA_HOME", saved.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");

  // This test runs as …/discovery/vendors/vendors_test.
  const auto executable = executablePath();
  ASSERT_TRUE(executable);
  EXPECT_EQ(executable->filename(), "vendors_test");
  EXPECT_EQ(VendorDatabase::bundled(), executable->parent_path().parent_path() / "VeltraneMACVendors.txt");
}

TEST(ReadFile, ReadsRegularFilesUpToTheLimit) {
  const TemporaryFolder folder;
  const auto file = folder.path() / "file";
  writeText(file, "0123456789");
  EXPECT_EQ(readFile(file, 10), "0123456789");
  EXPECT_EQ(readFile(file, 9), std::nullopt);
  writeText(file, "");
  EXPECT_EQ(readFile(file, 10), "");
  EXPECT_EQ(readFile(folder.path() / "missing", 10), std::nullopt);
  EXPECT_EQ(readFile(folder.path(), 10), std::nullopt);
  EXPECT_EQ(readFile("", 10), std::nullopt);
  // A FIFO would block a plain open for ever; it is refused at once.
  const auto fifo = folder.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(readFile(fifo, 10), std::nullopt);
}

// The reader of the installed copies: the bytes it hands on are one version
// of the file, or it says that the file changed under it.
TEST(ReadWholeFile, HandsOnOneVersionOrReportsAChange) {
  const TemporaryFolder folder;
  const auto file = folder.path() / "file";
  std::string content;
  for (int i = 0; content.size() < 200'000; ++i) content += "line " + std::to_string(i) + "\n";
  const std::string other(content.size(), 'o');
  const struct {
    const char* situation;
    std::function<void()> duringTheRead;  // after the first piece
    WholeRead outcome;
    std::string read;  // all that was handed on, when complete
  } cases[] = {
      {"left alone", [] {}, WholeRead::complete, content},
      {"rewritten in place at the same size", [&] { rewriteInPlace(file, other); }, WholeRead::changed, ""},
      {"rewritten in place, shorter", [&] { rewriteInPlace(file, "short\n"); }, WholeRead::changed, ""},
      {"truncated", [&] { std::filesystem::resize_file(file, 1000); }, WholeRead::changed, ""},
      {"grown past the limit", [&] { std::ofstream(file, std::ios::app) << std::string(300'000, 'g'); },
       WholeRead::changed, ""},
      // The bytes read are still whole, but the file read is no longer the
      // one at the path (unlinking it moved its change time on): the next
      // reading is for the new one.
      {"replaced by rename", [&] {
         writeText(folder.path() / "new", other);
         std::filesystem::rename(folder.path() / "new", file);
       }, WholeRead::changed, ""},
      {"removed", [&] { std::filesystem::remove(file); }, WholeRead::changed, ""},
      {"read by someone else", [&] { (void)readText(file); }, WholeRead::complete, content},
  };
  for (const auto& c : cases) {
    writeText(file, content);
    std::string read;
    int pieces = 0;
    const WholeRead outcome = readWholeFile(file, 400'000, [&](std::string_view piece) {
      if (pieces++ == 0) c.duringTheRead();
      read += piece;
    });
    EXPECT_EQ(outcome, c.outcome) << c.situation;
    if (c.outcome == WholeRead::complete) {
      EXPECT_GT(pieces, 1) << c.situation;
      EXPECT_TRUE(read == c.read) << c.situation << ": " << read.size() << " bytes";
    }
  }
}

TEST(ReadWholeFile, RefusesWhatIsNoRegularFileWithinTheLimit) {
  const TemporaryFolder folder;
  const auto file = folder.path() / "file";
  writeText(file, "0123456789");
  const auto ignore = [](std::string_view) {};
  EXPECT_EQ(readWholeFile(file, 10, ignore), WholeRead::complete);
  EXPECT_EQ(readWholeFile(file, 9, ignore), WholeRead::unusable);
  EXPECT_EQ(readWholeFile(folder.path() / "missing", 10, ignore), WholeRead::unusable);
  EXPECT_EQ(readWholeFile(folder.path(), 10, ignore), WholeRead::unusable);
  const auto fifo = folder.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(readWholeFile(fifo, 10, ignore), WholeRead::unusable);
  writeText(file, "");
  std::string read = "untouched";
  EXPECT_EQ(readWholeFile(file, 10, [&](std::string_view piece) { read = piece; }), WholeRead::complete);
  EXPECT_EQ(read, "untouched");
}

TEST(WriteFileAtomically, ReplacesWholeAndLeavesNoTemporaryFile) {
  const TemporaryFolder folder;
  const auto target = folder.path() / "a" / "b" / "c" / "VeltraneMACVendors.txt";
  ASSERT_TRUE(createDirectories(target.parent_path()));
  ASSERT_TRUE(createDirectories(target.parent_path()));  // already there
  ASSERT_TRUE(writeFileAtomically(target, "old"));
  ASSERT_TRUE(writeFileAtomically(target, "new content"));
  EXPECT_EQ(readText(target), "new content");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"VeltraneMACVendors.txt"});
  struct stat status {};
  ASSERT_EQ(::stat(target.c_str(), &status), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
}

TEST(WriteFileAtomically, FailsWithoutTouchingWhatIsThere) {
  const TemporaryFolder folder;
  // A folder where the file should go cannot be replaced by it.
  const auto occupied = folder.path() / "occupied";
  writeText(occupied / "inside", "keep");
  EXPECT_FALSE(writeFileAtomically(occupied, "new"));
  EXPECT_EQ(readText(occupied / "inside"), "keep");
  // A missing folder is not created by the write itself.
  EXPECT_FALSE(writeFileAtomically(folder.path() / "missing" / "file", "new"));
  // A file in the way of a folder.
  writeText(folder.path() / "plain", "keep");
  EXPECT_FALSE(createDirectories(folder.path() / "plain" / "below"));
  EXPECT_EQ(readText(folder.path() / "plain"), "keep");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace veltrane
