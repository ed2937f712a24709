// Multicast DNS messages: bounded parsing of answers and building of queries,
// on the resolver library's wire-format routines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::mdns {

namespace RecordType {
constexpr uint16_t a = 1;
constexpr uint16_t ptr = 12;
constexpr uint16_t txt = 16;
constexpr uint16_t aaaa = 28;
constexpr uint16_t srv = 33;
}  // namespace RecordType

/// Largest message multicast DNS allows; longer datagrams are not read.
constexpr std::size_t maxMessageSize = 9000;
/// Records kept from one message; the rest of a hostile message is ignored.
constexpr std::size_t maxRecordsPerMessage = 256;

/// A domain name in uncompressed wire form: length-prefixed labels ending in
/// the zero-length root label; at most 255 bytes.
using WireName = std::string;

/// One answer or additional record of class IN and of a type the browser
/// uses (PTR, SRV, TXT, A, AAAA).
struct ResourceRecord {
  WireName name;
  uint16_t type = 0;
  bool cacheFlush = false;
  uint32_t ttl = 0;
  /// The record data with every embedded name expanded: PTR holds the target
  /// name; SRV priority, weight and port (6 bytes) and then the target; TXT,
  /// A and AAAA hold the bytes as sent.
  std::string data;

  bool operator==(const ResourceRecord&) const = default;
};

struct Message {
  uint16_t id = 0;
  bool response = false;
  int opcode = 0;
  int rcode = 0;
  /// Answers, then additional records; questions and authority records are
  /// skipped, and so is every record of another class or type.
  std::vector<ResourceRecord> records;

  bool operator==(const Message&) const = default;
};

/// Absent when the message is malformed: truncated, counts larger than its
/// records, names longer than 255 bytes or with a compression loop, record
/// data inconsistent with its type, or trailing bytes.
std::optional<Message> parseMessage(std::span<const uint8_t> bytes);

struct Question {
  WireName name;
  uint16_t type = 0;
  /// Answers the asker already holds (RFC 6762 7.1), sent in the answer
  /// section with their remaining time to live in `ttl`.
  std::vector<ResourceRecord> knownAnswers = {};

  bool operator==(const Question&) const = default;
};

struct QueryMessage {
  std::vector<uint8_t> bytes;
  /// Positions in the question list of the questions this message carries.
  std::vector<std::size_t> questions;

  bool operator==(const QueryMessage&) const = default;
};

/// Query messages (class IN, multicast response wanted) holding the questions
/// in order, names compressed, each message at most `maxSize` bytes and
/// `maxQuestions` questions. A question that cannot fit alone is left out.
/// The known answers of a message's questions follow in its answer section;
/// those that do not fit go on in further messages without questions, each
/// but the last with the truncated bit set (RFC 6762 7.2).
std::vector<QueryMessage> buildQueries(uint16_t id, const std::vector<Question>& questions,
                                       std::size_t maxSize, std::size_t maxQuestions);

/// Wire form of a name in presentation form ("_ipp._tcp.local", escapes as
/// in zone files); absent when it is malformed or too long.
std::optional<WireName> wireName(std::string_view presentation);
/// Presentation form without the final dot; the root name is empty text.
std::string presentationName(const WireName& name);
/// The labels of a well-formed wire name, root label excluded.
std::vector<std::string_view> labels(const WireName& name);
/// The wire name made of the given labels and the root label.
WireName joinLabels(std::span<const std::string_view> labels);
/// ASCII letters lowered, as DNS compares names.
WireName canonicalName(WireName name);
/// The same in place.
void canonicalize(WireName& name);

/// The target of a PTR record, the target and port of an SRV record.
std::optional<WireName> ptrTarget(const ResourceRecord& record);
std::optional<WireName> srvTarget(const ResourceRecord& record);

/// The value of the first TXT item whose key matches `key` ignoring ASCII
/// letter case; absent when no item has the key or the item has no "=".
std::optional<std::string_view> txtRecordValue(std::string_view txt, std::string_view key);

}  // namespace veltrane::mdns
