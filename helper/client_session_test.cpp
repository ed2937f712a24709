// Client sessions without a bus: the authority's part in submit, and a connection that leaves mid-way.
#include "helper/client_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "helper/testing/journal.h"

namespace veltrane::helper {
namespace {

/// Holds each question until the test answers it.
class DeferredAuthority : public Authority {
 public:
  void authorize(std::function<void(bool)> done) override {
    ++asked;
    pending = std::move(done);
  }
  void answer(bool granted) {
    auto done = std::move(pending);
    pending = nullptr;
    done(granted);
  }
  int asked = 0;
  std::function<void(bool)> pending;
};

nlohmann::json decoded(const Bytes& bytes) { return nlohmann::json::parse(bytes.begin(), bytes.end()); }

Bytes requestBytes(const std::string& identifier, const std::string& executable,
                   const std::vector<std::string>& arguments) {
  std::string text = nlohmann::json{{"identifier", identifier}, {"executable", executable},
                                    {"arguments", arguments}, {"timeout", 10}}.dump();
  return {text.begin(), text.end()};
}

const std::string identifier = "0b9ad9a3-3a60-4d8e-9d5c-2a3c1f1c0e11";

// A valid request of exactly `size` bytes, padded with white space.
Bytes paddedRequest(std::size_t size) {
  Bytes request = requestBytes(identifier, "/bin/true", {});
  request.insert(request.end() - 1, size - request.size(), ' ');
  return request;
}
const Bytes authorization(32, 0x5a);

struct Session {
  DeferredAuthority* authority;
  std::shared_ptr<ClientSession> session;
  std::shared_ptr<KeptJournal> journal;
};

const ClientRecord client{":1.42", 65534, 4711, "/opt/veltrane/Veltrane"};

Session makeSession() {
  auto authority = std::make_unique<DeferredAuthority>();
  auto* raw = authority.get();
  auto journal = std::make_shared<KeptJournal>();
  return {raw, std::make_shared<ClientSession>(std::move(authority), client, *journal), journal};
}

TEST(ClientSession, OnlyAWellFormedRequestWithA32ByteAuthorizationReachesTheAuthority) {
  struct Case { const char* name; Bytes request; Bytes authorization; std::string error; std::int64_t code; std::string id; };
  const Case cases[] = {
      {"undecodable", Bytes{'{'}, authorization, invalidRequestMessage, -1, ""},
      {"too large", paddedRequest(ClientSession::requestSizeLimit + 1), authorization, invalidRequestMessage, -1, ""},
      {"31-byte authorization", requestBytes(identifier, "/bin/true", {}), Bytes(31, 1),
       authorizationExpiredMessage, -60007, identifier},
      {"empty authorization", requestBytes(identifier, "/bin/true", {}), Bytes{}, authorizationExpiredMessage,
       -60007, identifier},
  };
  for (const auto& c : cases) {
    auto [authority, session, journal] = makeSession();
    int replies = 0;
    nlohmann::json answer;
    session->submit(c.request, c.authorization, [&](const Bytes& bytes) {
      ++replies;
      answer = decoded(bytes);
    });
    EXPECT_EQ(authority->asked, 0) << c.name;
    EXPECT_EQ(replies, 1) << c.name;
    EXPECT_EQ(answer["error"], c.error) << c.name;
    EXPECT_EQ(answer["exitCode"], c.code) << c.name;
    EXPECT_EQ(answer["identifier"], c.id) << c.name;
    EXPECT_EQ(answer["finished"], true) << c.name;
  }
}

TEST(ClientSession, ARequestJustUnderTheSizeLimitIsDecoded) {
  auto [authority, session, journal] = makeSession();
  session->submit(paddedRequest(ClientSession::requestSizeLimit), authorization, [](const Bytes&) {});
  EXPECT_EQ(authority->asked, 1);
  authority->answer(false);
}

TEST(ClientSession, ARefusedAuthorityStartsNothing) {
  auto [authority, session, journal] = makeSession();
  nlohmann::json answer;
  session->submit(requestBytes(identifier, "/bin/true", {}), authorization,
                  [&](const Bytes& bytes) { answer = decoded(bytes); });
  ASSERT_EQ(authority->asked, 1);
  EXPECT_TRUE(answer.is_null());  // no answer before the authority's
  authority->answer(false);
  EXPECT_EQ(answer["error"], authorizationExpiredMessage);
  EXPECT_EQ(answer["exitCode"], -60007);
  nlohmann::json polled;
  session->poll(identifier, [&](const Bytes& bytes) { polled = decoded(bytes); });
  EXPECT_EQ(polled["error"], unknownOperationMessage);
}

TEST(ClientSession, AConnectionThatLeavesWhileTheAuthorityDecidesStartsNothing) {
  char marker[] = "/tmp/veltrane-session-marker.XXXXXX";
  int fd = mkstemp(marker);
  ASSERT_GE(fd, 0);
  close(fd);
  unlink(marker);
  auto [authority, session, journal] = makeSession();
  nlohmann::json answer;
  session->submit(requestBytes(identifier, "/usr/bin/touch", {marker}), authorization,
                  [&](const Bytes& bytes) { answer = decoded(bytes); });
  session->invalidate();
  authority->answer(true);
  EXPECT_EQ(answer["error"], authorizationExpiredMessage);
  nlohmann::json polled;
  session->poll(identifier, [&](const Bytes& bytes) { polled = decoded(bytes); });
  EXPECT_EQ(polled["error"], unknownOperationMessage);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_NE(access(marker, F_OK), 0) << "the command ran after its connection had gone";
  unlink(marker);
}

// A record of what runs as root: who asked and what, and why a submit was refused.
TEST(ClientSession, TheJournalHearsOfEveryCommandStartedAndEverySubmitRefused) {
  auto [authority, session, journal] = makeSession();
  nlohmann::json answer;
  session->submit(requestBytes(identifier, "/bin/echo", {"two words", std::string(300, 'x')}), authorization,
                  [&](const Bytes& bytes) { answer = decoded(bytes); });
  authority->answer(true);
  ASSERT_EQ(answer["error"], "");
  session->submit(Bytes{'{'}, authorization, [](const Bytes&) {});
  auto entries = journal->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].kind, JournalEntry::Kind::ran);
  std::string command = "/bin/echo \"two words\" " + std::string(200 - 22, 'x');
  EXPECT_EQ(entries[0].message,
            "Running for user 65534, process 4711, client /opt/veltrane/Veltrane: " + command);
  EXPECT_EQ(entries[1].kind, JournalEntry::Kind::refused);
  EXPECT_EQ(entries[1].message,
            "Refused Submit from user 65534, process 4711, client /opt/veltrane/Veltrane: Invalid command request.");
  session->invalidate();
}

}  // namespace
}  // namespace veltrane::helper
