// Multicast DNS messages on the resolver library's parser (ns_initparse) and
// name routines (ns_name_unpack, ns_name_skip, ns_name_pack).
#include "discovery/probe/mdns_message.h"

#include <arpa/nameser.h>
#include <resolv.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace veltrane::mdns {
namespace {

constexpr uint16_t classIN = 1;
constexpr uint16_t cacheFlushBit = 0x8000;

bool usedType(uint16_t type) {
  return type == RecordType::a || type == RecordType::ptr || type == RecordType::txt ||
         type == RecordType::aaaa || type == RecordType::srv;
}

uint16_t get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }
uint32_t get32(const uint8_t* at) { return static_cast<uint32_t>(get16(at)) << 16 | get16(at + 2); }

// Expands the name at `at`, compression pointers followed within the message,
// in wire form; absent when it is malformed, loops or passes 255 bytes.
// `consumed` is the length of its compressed form at `at`.
std::optional<WireName> expandedName(const ns_msg& handle, const uint8_t* at, std::size_t* consumed) {
  std::array<uint8_t, NS_MAXCDNAME> buffer;
  const int used = ns_name_unpack(ns_msg_base(handle), ns_msg_end(handle), at, buffer.data(), buffer.size());
  if (used < 0) return std::nullopt;
  *consumed = static_cast<std::size_t>(used);
  std::size_t size = 0;
  while (size < buffer.size() && buffer[size] != 0) size += buffer[size] + 1;
  return WireName(reinterpret_cast<const char*>(buffer.data()), size + 1);
}

// Expands the name at `at` inside the record data; it must end within the data.
std::optional<WireName> rdataName(const ns_msg& handle, const uint8_t* at, const uint8_t* dataEnd,
                                  std::size_t* consumed) {
  auto name = expandedName(handle, at, consumed);
  if (!name || at + *consumed > dataEnd) return std::nullopt;
  return name;
}

// One resource record as it stands in the message: owner name, fixed fields
// and data, all within the message (ns_initparse has checked the layout).
struct RawRecord {
  const uint8_t* owner;
  uint16_t type;
  uint16_t rrclass;
  uint32_t ttl;
  const uint8_t* data;
  std::size_t length;
};

// The record at `*at`, which is moved past it.
std::optional<RawRecord> nextRecord(const ns_msg& handle, const uint8_t** at) {
  const uint8_t* end = ns_msg_end(handle);
  RawRecord record{};
  record.owner = *at;
  const uint8_t* cursor = *at;
  if (ns_name_skip(&cursor, end) != 0 || end - cursor < NS_RRFIXEDSZ) return std::nullopt;
  record.type = get16(cursor);
  record.rrclass = get16(cursor + 2);
  record.ttl = get32(cursor + 4);
  record.length = get16(cursor + 8);
  record.data = cursor + NS_RRFIXEDSZ;
  if (static_cast<std::size_t>(end - record.data) < record.length) return std::nullopt;
  *at = record.data + record.length;
  return record;
}

// The record data in expanded form, or absent when it does not fit its type.
std::optional<std::string> expandedData(const ns_msg& handle, const RawRecord& rr) {
  const uint8_t* data = rr.data;
  const std::size_t length = rr.length;
  const uint8_t* end = data + length;
  std::size_t consumed = 0;
  switch (rr.type) {
    case RecordType::a:
      if (length != 4) return std::nullopt;
      break;
    case RecordType::aaaa:
      if (length != 16) return std::nullopt;
      break;
    case RecordType::ptr: {
      auto target = rdataName(handle, data, end, &consumed);
      if (!target || consumed != length) return std::nullopt;
      return target;
    }
    case RecordType::srv: {
      if (length < 7) return std::nullopt;
      auto target = rdataName(handle, data + 6, end, &consumed);
      if (!target || 6 + consumed != length) return std::nullopt;
      return std::string(reinterpret_cast<const char*>(data), 6) + *target;
    }
    default:
      break;
  }
  return std::string(reinterpret_cast<const char*>(data), length);
}

}  // namespace

std::optional<Message> parseMessage(std::span<const uint8_t> bytes) {
  if (bytes.size() > maxMessageSize) return std::nullopt;
  ns_msg handle;
  if (ns_initparse(bytes.data(), static_cast<int>(bytes.size()), &handle) != 0) return std::nullopt;

  Message message;
  message.id = ns_msg_id(handle);
  message.response = ns_msg_getflag(handle, ns_f_qr) != 0;
  message.opcode = ns_msg_getflag(handle, ns_f_opcode);
  message.rcode = ns_msg_getflag(handle, ns_f_rcode);

  // Questions are skipped, and so are authority records; owner names are
  // expanded straight into wire form.
  const uint8_t* at = ns_msg_base(handle) + NS_HFIXEDSZ;
  const uint8_t* end = ns_msg_end(handle);
  for (int i = 0; i < ns_msg_count(handle, ns_s_qd); ++i) {
    if (ns_name_skip(&at, end) != 0 || end - at < NS_QFIXEDSZ) return std::nullopt;
    at += NS_QFIXEDSZ;
  }
  const int answers = ns_msg_count(handle, ns_s_an);
  const int authority = ns_msg_count(handle, ns_s_ns);
  const int additional = ns_msg_count(handle, ns_s_ar);
  message.records.reserve(std::min<std::size_t>(answers + additional, maxRecordsPerMessage));
  std::size_t examined = 0;
  for (int i = 0; i < answers + authority + additional && examined < maxRecordsPerMessage; ++i) {
    auto rr = nextRecord(handle, &at);
    if (!rr) return std::nullopt;
    if (i >= answers && i < answers + authority) continue;
    ++examined;
    std::size_t consumed = 0;
    auto name = expandedName(handle, rr->owner, &consumed);
    if (!name) return std::nullopt;
    if ((rr->rrclass & ~cacheFlushBit) != classIN || !usedType(rr->type)) continue;
    auto data = expandedData(handle, *rr);
    if (!data) continue;
    message.records.push_back(ResourceRecord{.name = std::move(*name),
                                             .type = rr->type,
                                             .cacheFlush = (rr->rrclass & cacheFlushBit) != 0,
                                             .ttl = rr->ttl,
                                             .data = std::move(*data)});
  }
  return message;
}

std::vector<QueryMessage> buildQueries(uint16_t id, const std::vector<Question>& questions,
                                       std::size_t maxSize, std::size_t maxQuestions) {
  std::vector<QueryMessage> messages;
  std::vector<uint8_t> message;
  std::vector<std::size_t> carried;
  std::array<const uint8_t*, 64> pointers{};
  uint16_t count = 0;
  uint16_t answers = 0;
  std::size_t offset = NS_HFIXEDSZ;

  auto begin = [&] {
    message.assign(std::max<std::size_t>(maxSize, NS_HFIXEDSZ), 0);
    message[0] = static_cast<uint8_t>(id >> 8);
    message[1] = static_cast<uint8_t>(id);
    pointers.fill(nullptr);
    pointers[0] = message.data();
    count = 0;
    answers = 0;
    offset = NS_HFIXEDSZ;
    carried.clear();
  };
  auto end = [&](bool truncated) {
    if (count == 0 && answers == 0) return;
    if (truncated) message[2] |= 0x02;
    message[4] = static_cast<uint8_t>(count >> 8);
    message[5] = static_cast<uint8_t>(count);
    message[6] = static_cast<uint8_t>(answers >> 8);
    message[7] = static_cast<uint8_t>(answers);
    message.resize(offset);
    messages.push_back(QueryMessage{std::move(message), std::move(carried)});
  };
  // Packs a name at `at`, compressed when `compress`; its length or -1.
  auto packName = [&](const WireName& name, std::size_t at, std::size_t reserve, bool compress) {
    if (at + reserve >= message.size()) return -1;
    const int room = static_cast<int>(message.size() - at - reserve);
    return ns_name_pack(reinterpret_cast<const uint8_t*>(name.data()), message.data() + at, room,
                        compress ? pointers.data() : nullptr,
                        compress ? pointers.data() + pointers.size() : nullptr);
  };
  auto put16 = [](uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
  };
  // Appends one question; false when it does not fit what is left.
  auto append = [&](const Question& question) {
    if (count >= maxQuestions || answers > 0) return false;
    const int packed = packName(question.name, offset, NS_QFIXEDSZ, true);
    if (packed < 0) return false;
    uint8_t* fixed = message.data() + offset + packed;
    put16(fixed, question.type);
    put16(fixed + 2, classIN);
    offset += packed + NS_QFIXEDSZ;
    ++count;
    return true;
  };
  // Appends one known answer; false when it does not fit what is left.
  auto appendAnswer = [&](const ResourceRecord& record) {
    const int packed = packName(record.name, offset, NS_RRFIXEDSZ, true);
    if (packed < 0) return false;
    std::size_t at = offset + packed + NS_RRFIXEDSZ;
    std::size_t length = 0;
    if (record.type == RecordType::ptr || record.type == RecordType::srv) {
      const std::size_t fixed = record.type == RecordType::srv ? 6 : 0;
      if (record.data.size() <= fixed || at + fixed >= message.size()) return false;
      std::memcpy(message.data() + at, record.data.data(), fixed);
      // Only a PTR target is compressed; older responders expect SRV targets whole.
      const int target = packName(record.data.substr(fixed), at + fixed, 0, record.type == RecordType::ptr);
      if (target < 0) return false;
      length = fixed + static_cast<std::size_t>(target);
    } else {
      if (at + record.data.size() > message.size()) return false;
      std::memcpy(message.data() + at, record.data.data(), record.data.size());
      length = record.data.size();
    }
    uint8_t* fixed = message.data() + offset + packed;
    put16(fixed, record.type);
    put16(fixed + 2, classIN);
    put16(fixed + 4, static_cast<uint16_t>(record.ttl >> 16));
    put16(fixed + 6, static_cast<uint16_t>(record.ttl));
    put16(fixed + 8, static_cast<uint16_t>(length));
    offset = at + length;
    ++answers;
    return true;
  };
  // Closes the message after the known answers of its questions.
  auto close = [&] {
    std::vector<const ResourceRecord*> known;
    for (std::size_t position : carried) {
      for (const ResourceRecord& record : questions[position].knownAnswers) known.push_back(&record);
    }
    for (const ResourceRecord* record : known) {
      if (appendAnswer(*record)) continue;
      end(true);
      begin();
      if (!appendAnswer(*record)) begin();
    }
    end(false);
  };

  begin();
  for (std::size_t i = 0; i < questions.size(); ++i) {
    if (!append(questions[i])) {
      close();
      begin();
      if (!append(questions[i])) {
        begin();
        continue;
      }
    }
    carried.push_back(i);
  }
  close();
  return messages;
}

std::optional<WireName> wireName(std::string_view presentation) {
  // The resolver reads a C string: a NUL would end the name early.
  if (presentation.find('\0') != std::string_view::npos) return std::nullopt;
  std::string text(presentation);
  std::array<uint8_t, NS_MAXCDNAME> buffer{};
  if (ns_name_pton(text.c_str(), buffer.data(), buffer.size()) < 0) return std::nullopt;
  std::size_t size = 0;
  while (size < buffer.size() && buffer[size] != 0) size += buffer[size] + 1;
  if (size >= buffer.size()) return std::nullopt;
  return WireName(reinterpret_cast<const char*>(buffer.data()), size + 1);
}

std::string presentationName(const WireName& name) {
  std::array<char, NS_MAXDNAME> buffer{};
  if (ns_name_ntop(reinterpret_cast<const uint8_t*>(name.data()), buffer.data(), buffer.size()) < 0) {
    return {};
  }
  std::string text(buffer.data());
  return text == "." ? std::string() : text;
}

std::vector<std::string_view> labels(const WireName& name) {
  std::vector<std::string_view> result;
  std::size_t at = 0;
  while (at < name.size()) {
    const std::size_t length = static_cast<uint8_t>(name[at]);
    if (length == 0 || length > 63 || at + 1 + length > name.size()) break;
    result.push_back(std::string_view(name).substr(at + 1, length));
    at += 1 + length;
  }
  return result;
}

WireName joinLabels(std::span<const std::string_view> parts) {
  WireName name;
  for (std::string_view label : parts) {
    name.push_back(static_cast<char>(label.size()));
    name.append(label);
  }
  name.push_back('\0');
  return name;
}

WireName canonicalName(WireName name) {
  canonicalize(name);
  return name;
}

void canonicalize(WireName& name) {
  std::size_t at = 0;
  while (at < name.size()) {
    const std::size_t length = static_cast<uint8_t>(name[at]);
    if (length == 0) break;
    for (std::size_t i = at + 1; i <= at + length && i < name.size(); ++i) {
      if (name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] - 'A' + 'a');
    }
    at += 1 + length;
  }
}

std::optional<WireName> ptrTarget(const ResourceRecord& record) {
  if (record.type != RecordType::ptr) return std::nullopt;
  return record.data;
}

std::optional<WireName> srvTarget(const ResourceRecord& record) {
  if (record.type != RecordType::srv || record.data.size() < 7) return std::nullopt;
  return record.data.substr(6);
}

std::optional<std::string_view> txtRecordValue(std::string_view txt, std::string_view key) {
  auto sameKey = [](std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      return lower(x) == lower(y);
    });
  };
  std::size_t at = 0;
  while (at < txt.size()) {
    const std::size_t length = static_cast<uint8_t>(txt[at]);
    if (length > txt.size() - at - 1) break;
    const std::string_view item = txt.substr(at + 1, length);
    at += 1 + length;
    const std::size_t equals = item.find('=');
    if (!sameKey(item.substr(0, equals), key)) continue;
    if (equals == std::string_view::npos) return std::nullopt;
    return item.substr(equals + 1);
  }
  return std::nullopt;
}

}  // namespace veltrane::mdns
