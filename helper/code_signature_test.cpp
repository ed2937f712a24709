// Code signatures: signing, verifying, tampering, keys, the team, and the verdict cache.
#include "helper/code_signature.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "helper/process.h"

namespace veltrane::helper {
namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

class CodeSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/veltrane-signature.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    auto first = SigningKey::generate();
    auto second = SigningKey::generate();
    ASSERT_TRUE(first && second);
    key_.emplace(std::move(first.value()));
    otherKey_.emplace(std::move(second.value()));
  }
  void TearDown() override { nftw(folder_.c_str(), removeEntry, 8, FTW_DEPTH | FTW_PHYS); }

  std::string copyOf(const std::string& source, const std::string& name) {
    std::string path = folder_ + "/" + name;
    std::ifstream from(source, std::ios::binary);
    std::ofstream to(path, std::ios::binary);
    to << from.rdbuf();
    to.close();
    chmod(path.c_str(), 0755);
    return path;
  }

  static std::string contents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  static void overwrite(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
  }

  // A file that claims a signature: `content` followed by the trailer of `donor`,
  // a signed copy of /bin/true; the trailer's signature covers the donor's content only.
  static std::string withForeignTrailer(const std::string& content, const std::string& donor) {
    std::string donorBytes = contents(donor);
    std::string original = contents("/bin/true");
    return content + donorBytes.substr(original.size());
  }

  static Result<CodeIdentity, SignatureError> verify(const std::string& path) {
    FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return failed(SignatureError{"open failed"});
    return readSignature(fd.get());
  }

  std::string folder_;
  std::optional<SigningKey> key_;
  std::optional<SigningKey> otherKey_;
};

TEST_F(CodeSignature, ASignedExecutableNamesItsIdentifierAndTeamAndStillRuns) {
  std::string program = copyOf("/bin/true", "true");
  ASSERT_TRUE(signFile(program, "com.orvellum.Veltrane", *key_).ok());
  auto code = verify(program);
  ASSERT_TRUE(code.ok()) << code.error().message;
  EXPECT_EQ(code.value(), (CodeIdentity{"com.orvellum.Veltrane", key_->teamIdentifier()}));
  struct stat status {};
  ASSERT_EQ(stat(program.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  EXPECT_EQ(std::system(program.c_str()), 0);
}

// An application installed as README says (root, the client group, 2755) stays
// installed so when it is signed in place.
TEST_F(CodeSignature, SigningInPlaceKeepsOwnerGroupAndSetGroupId) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  std::string program = copyOf("/bin/true", "true");
  ASSERT_EQ(chown(program.c_str(), 0, 4242), 0);
  ASSERT_EQ(chmod(program.c_str(), 02755), 0);
  ASSERT_TRUE(signFile(program, "com.orvellum.Veltrane", *key_).ok());
  struct stat status {};
  ASSERT_EQ(stat(program.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 02755u);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(status.st_gid, 4242u);
}

TEST_F(CodeSignature, SigningAgainReplacesTheSignature) {
  std::string program = copyOf("/bin/true", "true");
  std::string original = contents(program);
  ASSERT_TRUE(signFile(program, "first.identifier", *key_).ok());
  std::size_t onceSigned = contents(program).size();
  ASSERT_TRUE(signFile(program, "second.identifier", *otherKey_).ok());
  auto code = verify(program);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(code.value(), (CodeIdentity{"second.identifier", otherKey_->teamIdentifier()}));
  std::string twiceSigned = contents(program);
  EXPECT_EQ(twiceSigned.size(), onceSigned - std::string("first.identifier").size() +
                                    std::string("second.identifier").size());
  EXPECT_EQ(twiceSigned.substr(0, original.size()), original);
}

TEST_F(CodeSignature, AnyChangeBreaksTheSignature) {
  std::string program = copyOf("/bin/true", "true");
  ASSERT_TRUE(signFile(program, "com.orvellum.Veltrane", *key_).ok());
  const std::string signedBytes = contents(program);
  const std::size_t size = signedBytes.size();
  // Offsets from the end: footer 12, signature 64, public key 32, identifier 21.
  struct Case { const char* name; std::string bytes; std::string message; };
  auto flipped = [&](std::size_t at) {
    std::string bytes = signedBytes;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  const Case cases[] = {
      {"a byte of the program", flipped(100), "The signature does not match the file."},
      {"a byte of the identifier", flipped(size - 12 - 64 - 32 - 21), "The signature does not match the file."},
      {"a byte of the public key", flipped(size - 12 - 64 - 10), "The signature does not match the file."},
      {"a byte of the signature", flipped(size - 12 - 5), "The signature does not match the file."},
      {"a byte more at the end", signedBytes + "x", "The file carries no signature."},
      {"the magic only", signedBytes.substr(size - 8), "The file carries no signature."},
      {"a length beyond the file", signedBytes.substr(size - 20), "The file's signature is malformed."},
      {"the original program", contents("/bin/true"), "The file carries no signature."},
      {"an empty file", "", "The file carries no signature."},
  };
  for (const auto& c : cases) {
    overwrite(program, c.bytes);
    auto code = verify(program);
    ASSERT_FALSE(code.ok()) << c.name;
    EXPECT_EQ(code.error().message, c.message) << c.name;
  }
}

TEST_F(CodeSignature, TheTeamComesFromTheKeyAndSurvivesSavingAndLoading) {
  std::string team = key_->teamIdentifier();
  EXPECT_EQ(team.size(), 32u);
  EXPECT_EQ(team.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(team, otherKey_->teamIdentifier());

  std::string path = folder_ + "/key.pem";
  ASSERT_TRUE(key_->save(path).ok());
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_FALSE(otherKey_->save(path).ok());  // never replaces a key
  auto loaded = SigningKey::load(path);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.value().teamIdentifier(), team);

  overwrite(folder_ + "/not-a-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  EXPECT_FALSE(SigningKey::load(folder_ + "/not-a-key.pem").ok());
  EXPECT_FALSE(SigningKey::load(folder_ + "/missing.pem").ok());
}

TEST_F(CodeSignature, RequirementsNeedTheIdentifierAndTheTeamExactly) {
  CodeRequirement required = requirement("com.orvellum.Veltrane", "TEAM");
  struct Case { CodeIdentity code; bool satisfied; };
  const Case cases[] = {
      {{"com.orvellum.Veltrane", "TEAM"}, true},
      {{"com.orvellum.Veltrane", "OTHER"}, false},
      {{"com.orvellum.veltrane", "TEAM"}, false},
      {{"com.orvellum.Veltrane.PrivilegedHelper", "TEAM"}, false},
      {{"", ""}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(satisfies(c.code, required), c.satisfied) << c.code.identifier << " " << c.code.team;
  }
}

TEST_F(CodeSignature, ACheckRefusesWhatTheTrailerGivesAwayBeforeReadingTheContent) {
  const std::string identifier = "com.orvellum.Veltrane";
  CodeRequirement required = requirement(identifier, key_->teamIdentifier());
  auto donorFor = [&](const SigningKey& key, const std::string& as) {
    std::string donor = copyOf("/bin/true", "donor-" + as + "-" + key.teamIdentifier());
    EXPECT_TRUE(signFile(donor, as, key).ok());
    return donor;
  };
  std::string teamDonor = donorFor(*key_, identifier);
  std::string program = copyOf("/bin/true", "program");
  const std::string original = contents("/bin/true");
  std::string altered = original;
  altered[100] = static_cast<char>(altered[100] ^ 1);

  struct Case { const char* name; std::string bytes; off_t hole; std::string message; };
  const Case cases[] = {
      {"signed by the team", contents(teamDonor), 0, ""},
      {"another team's key", withForeignTrailer(original, donorFor(*otherKey_, identifier)), 0,
       "The file is signed by another team."},
      {"another identifier", withForeignTrailer(original, donorFor(*key_, "com.orvellum.Other")), 0,
       "The file is signed as other code."},
      {"the team's trailer on other content", withForeignTrailer(altered, teamDonor), 0,
       "The signature does not match the file."},
      // Sparse: the size is the hole's, the trailer the team's; nothing is read.
      {"a file above the size cap", contents(teamDonor), maximumSignedFileSize,
       "The file is too large to be a signed executable."},
  };
  for (const auto& c : cases) {
    overwrite(program, "");
    ASSERT_EQ(truncate(program.c_str(), c.hole), 0);
    {
      std::ofstream file(program, std::ios::binary | std::ios::app);
      file << c.bytes;
    }
    FileDescriptor fd(open(program.c_str(), O_RDONLY | O_CLOEXEC));
    auto code = checkSignature(fd.get(), required);
    if (c.message.empty()) {
      EXPECT_TRUE(code.ok()) << c.name;
    } else {
      ASSERT_FALSE(code.ok()) << c.name;
      EXPECT_EQ(code.error().message, c.message) << c.name;
    }
  }
}

// Slice by slice, a check comes to the verdict that it comes to at once.
TEST_F(CodeSignature, ACheckInSlicesComesToTheSameVerdict) {
  std::string good = copyOf("/bin/true", "good");
  ASSERT_TRUE(signFile(good, "com.orvellum.Veltrane", *key_).ok());
  std::string changed = copyOf(good, "changed");
  {
    std::fstream file(changed, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(1000);
    file.put('\x42');
  }
  CodeRequirement required = requirement("com.orvellum.Veltrane", key_->teamIdentifier());
  struct Case { const char* name; std::string path; std::string error; };
  const Case cases[] = {{"signed", good, ""}, {"changed after signing", changed, "The signature does not match the file."}};
  for (const auto& c : cases) {
    FileDescriptor fd(open(c.path.c_str(), O_RDONLY | O_CLOEXEC));
    SignatureCheck check(fd.get(), required);
    int slices = 1;
    auto verdict = check.step(4096);
    for (; !verdict && slices < 10000; ++slices) verdict = check.step(4096);
    ASSERT_TRUE(verdict) << c.name;
    EXPECT_GT(slices, 2) << c.name << ": /bin/true is more than two slices of 4096 bytes";
    EXPECT_EQ(*verdict ? "" : verdict->error().message, c.error) << c.name;
    auto whole = checkSignature(fd.get(), required);
    EXPECT_EQ(whole ? "" : whole.error().message, c.error) << c.name;
  }
}

TEST_F(CodeSignature, AFileAboveTheSizeCapIsNotSigned) {
  std::string program = copyOf("/bin/true", "true");
  ASSERT_EQ(truncate(program.c_str(), maximumSignedFileSize + 1), 0);
  auto signedFile = signFile(program, "com.orvellum.Veltrane", *key_);
  ASSERT_FALSE(signedFile.ok());
  EXPECT_EQ(signedFile.error().message, "The file is too large to be a signed executable.");
}

}  // namespace
}  // namespace veltrane::helper
