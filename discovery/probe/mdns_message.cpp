// Multicast DNS messages on the resolver library's parser (ns_initparse,
// ns_parserr) and name routines (ns_name_unpack, ns_name_pack).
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

// Expands the name at `at` inside the record data; it must end within the data.
std::optional<WireName> rdataName(const ns_msg& handle, const uint8_t* at, const uint8_t* dataEnd,
                                  std::size_t* consumed) {
  std::array<uint8_t, NS_MAXCDNAME> buffer{};
  const int used = ns_name_unpack(ns_msg_base(handle), ns_msg_end(handle), at, buffer.data(),
                                  buffer.size());
  if (used < 0 || at + used > dataEnd) return std::nullopt;
  *consumed = static_cast<std::size_t>(used);
  std::size_t size = 0;
  while (size < buffer.size() && buffer[size] != 0) size += buffer[size] + 1;
  return WireName(reinterpret_cast<const char*>(buffer.data()), size + 1);
}

// The record data in expanded form, or absent when it does not fit its type.
std::optional<std::string> expandedData(const ns_msg& handle, const ns_rr& rr) {
  const uint8_t* data = ns_rr_rdata(rr);
  const std::size_t length = ns_rr_rdlen(rr);
  const uint8_t* end = data + length;
  std::size_t consumed = 0;
  switch (ns_rr_type(rr)) {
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

  std::size_t examined = 0;
  for (ns_sect section : {ns_s_an, ns_s_ar}) {
    const int count = ns_msg_count(handle, section);
    for (int i = 0; i < count && examined < maxRecordsPerMessage; ++i, ++examined) {
      ns_rr rr;
      if (ns_parserr(&handle, section, i, &rr) != 0) return std::nullopt;
      const uint16_t rrclass = ns_rr_class(rr);
      if ((rrclass & ~cacheFlushBit) != classIN || !usedType(ns_rr_type(rr))) continue;
      auto name = wireName(ns_rr_name(rr));
      auto data = expandedData(handle, rr);
      if (!name || !data) continue;
      message.records.push_back(ResourceRecord{.name = std::move(*name),
                                               .type = static_cast<uint16_t>(ns_rr_type(rr)),
                                               .cacheFlush = (rrclass & cacheFlushBit) != 0,
                                               .ttl = ns_rr_ttl(rr),
                                               .data = std::move(*data)});
    }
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
  std::size_t at = 0;
  while (at < name.size()) {
    const std::size_t length = static_cast<uint8_t>(name[at]);
    if (length == 0) break;
    for (std::size_t i = at + 1; i <= at + length && i < name.size(); ++i) {
      if (name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] - 'A' + 'a');
    }
    at += 1 + length;
  }
  return name;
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
