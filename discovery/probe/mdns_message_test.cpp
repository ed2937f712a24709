// Parsing of hand-made multicast DNS messages, building of queries, names
// and TXT items.
#include "discovery/probe/mdns_message.h"

#include <arpa/nameser.h>
#include <resolv.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace veltrane::mdns {
namespace {

std::vector<uint8_t> fixture(const std::string& name) {
  std::ifstream file(std::string(VELTRANE_FIXTURES) + "/mdns/" + name, std::ios::binary);
  EXPECT_TRUE(file) << name;
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

WireName named(std::string_view text) { return wireName(text).value(); }

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out.push_back(static_cast<char>(value));
  return out;
}

std::string txtItems(std::initializer_list<std::string_view> items) {
  std::string out;
  for (std::string_view item : items) {
    out.push_back(static_cast<char>(item.size()));
    out.append(item);
  }
  return out;
}

TEST(MdnsMessage, PrinterResponseExpandsEveryCompressedName) {
  auto message = parseMessage(fixture("printer.bin"));
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->response);
  EXPECT_EQ(message->opcode, 0);
  EXPECT_EQ(message->rcode, 0);
  const std::vector<ResourceRecord> expected = {
      {named("_ipp._tcp.local"), RecordType::ptr, false, 4500, named("Office Laser._ipp._tcp.local")},
      {named("Office Laser._ipp._tcp.local"), RecordType::srv, true, 120,
       bytes({0, 0, 0, 0, 2, 119}) + named("printer.local")},
      {named("Office Laser._ipp._tcp.local"), RecordType::txt, true, 4500,
       txtItems({"txtvers=1", "ty=Laser Printer 2000", "pdl=application/pdf"})},
      {named("printer.local"), RecordType::a, true, 120, bytes({192, 168, 1, 40})},
      {named("printer.local"), RecordType::aaaa, true, 120,
       bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x40})},
  };
  EXPECT_EQ(message->records, expected);
  EXPECT_EQ(srvTarget(message->records[1]), named("printer.local"));
  EXPECT_EQ(ptrTarget(message->records[0]), named("Office Laser._ipp._tcp.local"));
}

TEST(MdnsMessage, MalformedMessagesYieldNothing) {
  for (const char* name : {"truncated.bin", "pointer-loop.bin", "pointer-cycle.bin",
                           "pointer-out-of-range.bin", "oversized-counts.bin", "long-name.bin",
                           "trailing-bytes.bin"}) {
    EXPECT_FALSE(parseMessage(fixture(name))) << name;
  }
  EXPECT_FALSE(parseMessage({}));
  std::vector<uint8_t> huge(maxMessageSize + 1, 0);
  EXPECT_FALSE(parseMessage(huge));
}

TEST(MdnsMessage, KeepsOnlyWhatTheBrowserCanUse) {
  struct Case {
    const char* fixture;
    std::vector<ResourceRecord> records;
  };
  const std::vector<Case> cases = {
      // The class CH record is skipped, the cache-flush bit is not a class.
      {"other-class.bin", {{named("printer.local"), RecordType::a, true, 120, bytes({192, 168, 1, 40})}}},
      // A five-byte address and an SRV target running past its data are
      // dropped; the record after them is sound.
      {"bad-rdata.bin", {{named("local"), RecordType::a, false, 120, bytes({192, 168, 1, 41})}}},
      {"goodbye.bin",
       {{named("_ipp._tcp.local"), RecordType::ptr, false, 0, named("Office Laser._ipp._tcp.local")}}},
      {"query.bin", {}},
  };
  for (const Case& c : cases) {
    auto message = parseMessage(fixture(c.fixture));
    ASSERT_TRUE(message) << c.fixture;
    EXPECT_EQ(message->records, c.records) << c.fixture;
  }
  EXPECT_FALSE(parseMessage(fixture("query.bin"))->response);
}

TEST(MdnsMessage, LooksAtNoMoreThanItsRecordLimit) {
  auto message = parseMessage(fixture("many-records.bin"));
  ASSERT_TRUE(message);
  ASSERT_EQ(message->records.size(), maxRecordsPerMessage);
  EXPECT_EQ(message->records.back().data, bytes({10, 0, 0, 255}));
}

// The questions of a query as the resolver library reads them back.
std::vector<Question> questionsOf(const std::vector<uint8_t>& bytes, uint16_t* id) {
  ns_msg handle;
  EXPECT_EQ(ns_initparse(bytes.data(), static_cast<int>(bytes.size()), &handle), 0);
  *id = ns_msg_id(handle);
  EXPECT_EQ(ns_msg_getflag(handle, ns_f_qr), 0);
  std::vector<Question> questions;
  for (int i = 0; i < ns_msg_count(handle, ns_s_qd); ++i) {
    ns_rr rr;
    EXPECT_EQ(ns_parserr(&handle, ns_s_qd, i, &rr), 0);
    EXPECT_EQ(ns_rr_class(rr), 1);  // IN, multicast answer wanted
    questions.push_back(Question{named(ns_rr_name(rr)), static_cast<uint16_t>(ns_rr_type(rr))});
  }
  return questions;
}

std::vector<Question> browseQuestions() {
  std::vector<Question> questions;
  for (const char* type : {"_airplay._tcp", "_companion-link._tcp", "_device-info._tcp",
                           "_googlecast._tcp", "_hap._tcp", "_ipp._tcp", "_ipps._tcp",
                           "_matter._tcp", "_onvif._tcp", "_pdl-datastream._tcp", "_printer._tcp",
                           "_raop._tcp", "_rdp._tcp", "_rfb._tcp", "_rtsp._tcp", "_scanner._tcp",
                           "_smb._tcp", "_ssh._tcp", "_uscan._tcp", "_uscans._tcp",
                           "_workstation._tcp"}) {
    questions.push_back(Question{named(std::string(type) + ".local"), RecordType::ptr});
  }
  return questions;
}

TEST(MdnsMessage, QueriesCarryEveryQuestionCompressed) {
  const std::vector<Question> questions = browseQuestions();
  std::size_t uncompressed = NS_HFIXEDSZ;
  for (const Question& question : questions) uncompressed += question.name.size() + NS_QFIXEDSZ;

  auto messages = buildQueries(0, questions, 1440, questions.size());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_LT(messages[0].bytes.size(), uncompressed - 20 * 5);  // "local" written once
  uint16_t id = 1;
  EXPECT_EQ(questionsOf(messages[0].bytes, &id), questions);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(messages[0].questions.size(), questions.size());
}

TEST(MdnsMessage, QueriesSplitBySizeAndQuestionCount) {
  const std::vector<Question> questions = browseQuestions();
  struct Case {
    std::size_t maxSize;
    std::size_t maxQuestions;
  };
  for (const Case& c : {Case{120, 21}, Case{512, 2}, Case{1440, 1}}) {
    auto messages = buildQueries(0x1234, questions, c.maxSize, c.maxQuestions);
    ASSERT_GT(messages.size(), 1u);
    std::vector<Question> carried;
    std::vector<std::size_t> positions;
    for (const QueryMessage& message : messages) {
      EXPECT_LE(message.bytes.size(), c.maxSize);
      EXPECT_LE(message.questions.size(), c.maxQuestions);
      uint16_t id = 0;
      auto read = questionsOf(message.bytes, &id);
      EXPECT_EQ(id, 0x1234);
      ASSERT_EQ(read.size(), message.questions.size());
      carried.insert(carried.end(), read.begin(), read.end());
      positions.insert(positions.end(), message.questions.begin(), message.questions.end());
    }
    EXPECT_EQ(carried, questions) << c.maxSize << "/" << c.maxQuestions;
    for (std::size_t i = 0; i < positions.size(); ++i) EXPECT_EQ(positions[i], i);
  }
}

// Known answers follow their question; what does not fit goes on in
// messages without questions, all but the last marked truncated.
TEST(MdnsMessage, KnownAnswersFollowTheirQuestionAcrossMessages) {
  Question question{named("_ipp._tcp.local"), RecordType::ptr};
  for (int i = 0; i < 40; ++i) {
    question.knownAnswers.push_back(ResourceRecord{.name = question.name,
                                                   .type = RecordType::ptr,
                                                   .cacheFlush = false,
                                                   .ttl = static_cast<uint32_t>(4000 + i),
                                                   .data = named("Printer " + std::to_string(i) + "._ipp._tcp.local")});
  }
  const Question other{named("printer.local"), RecordType::a};
  for (std::size_t maxSize : {512u, 1440u, 9000u}) {
    auto messages = buildQueries(0, {question, other}, maxSize, 8);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].questions, (std::vector<std::size_t>{0, 1}));
    std::vector<ResourceRecord> answers;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const QueryMessage& message = messages[i];
      EXPECT_LE(message.bytes.size(), maxSize);
      EXPECT_EQ((message.bytes[2] & 0x02) != 0, i + 1 < messages.size()) << maxSize << " " << i;
      if (i > 0) {
        EXPECT_TRUE(message.questions.empty());
      }
      auto parsed = parseMessage(message.bytes);
      ASSERT_TRUE(parsed);
      EXPECT_FALSE(parsed->response);
      answers.insert(answers.end(), parsed->records.begin(), parsed->records.end());
    }
    EXPECT_EQ(answers, question.knownAnswers) << maxSize;
    EXPECT_EQ(messages.size() > 1, maxSize == 512u) << maxSize;
  }
}

TEST(MdnsMessage, QuestionTooLargeForAnyMessageIsLeftOut) {
  const std::vector<Question> questions = {
      {named("a.local"), RecordType::a},
      {named(std::string(60, 'x') + "." + std::string(60, 'y') + ".local"), RecordType::a},
      {named("b.local"), RecordType::a},
  };
  auto messages = buildQueries(0, questions, 64, 8);
  std::vector<std::size_t> positions;
  for (const QueryMessage& message : messages) {
    positions.insert(positions.end(), message.questions.begin(), message.questions.end());
  }
  EXPECT_EQ(positions, (std::vector<std::size_t>{0, 2}));
}

TEST(MdnsMessage, NamesConvertBetweenForms) {
  const WireName escaped = named(R"(Office\.Laser\032Two._ipp._tcp.local.)");
  const auto parts = labels(escaped);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], "Office.Laser Two");
  EXPECT_EQ(joinLabels(parts), escaped);
  EXPECT_EQ(presentationName(escaped), R"(Office\.Laser\032Two._ipp._tcp.local)");
  EXPECT_EQ(presentationName(named(".")), "");
  EXPECT_EQ(canonicalName(named("Printer.LOCAL")), named("printer.local"));
  EXPECT_FALSE(wireName(std::string(64, 'x') + ".local"));
  EXPECT_FALSE(wireName(std::string(4 * 63, 'x').insert(63, ".").insert(127, ".").insert(191, ".") +
                        ".local"));
  EXPECT_FALSE(wireName(std::string_view("printer\0.evil.local", 19)));
}

TEST(MdnsMessage, TxtValuesMatchKeysIgnoringCase) {
  const std::string txt = txtItems({"txtvers=1", "Flag", "empty=", "ty=Laser=2000", "TY=second", "bin=\x01\x02"});
  struct Case {
    const char* key;
    std::optional<std::string_view> value;
  };
  const std::vector<Case> cases = {
      {"ty", "Laser=2000"},  // the first item with the key, split at the first "="
      {"Ty", "Laser=2000"},  {"empty", ""}, {"flag", std::nullopt},  // present without a value
      {"model", std::nullopt}, {"t", std::nullopt}, {"bin", "\x01\x02"},
  };
  for (const Case& c : cases) EXPECT_EQ(txtRecordValue(txt, c.key), c.value) << c.key;
  // An item whose length runs past the record ends the search.
  EXPECT_EQ(txtRecordValue(txtItems({"a=1"}) + "\x09model=X", "model"), std::nullopt);
  EXPECT_EQ(txtRecordValue(std::string(1, '\0') + txtItems({"model=X"}), "model"), "X");
}

}  // namespace
}  // namespace veltrane::mdns
