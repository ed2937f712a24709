// The multicast DNS message reader on any datagram, and the name texts that
// the browser turns into wire names and back.
#include <cstdint>

#include "discovery/probe/mdns_message.h"
#include "tests/fuzz/fuzz_support.h"

using namespace veltrane;
using namespace veltrane::mdns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (const auto message = parseMessage({data, size})) {
    for (const ResourceRecord& record : message->records) {
      const auto parts = labels(record.name);
      fuzz::check(joinLabels(parts) == record.name, "a parsed name is made of its labels");
      const auto again = wireName(presentationName(record.name));
      fuzz::check(again && *again == record.name, "a parsed name survives its presentation form");
      (void)ptrTarget(record);
      (void)srvTarget(record);
      (void)txtRecordValue(record.data, "model");
    }
  }

  // The same bytes as the presentation form of a name.
  if (const auto name = wireName(fuzz::textOf(data, size))) {
    fuzz::check(fuzz::textOf(data, size).find('\0') == std::string_view::npos, "a name text has no NUL");
    fuzz::check(name->size() <= 255, "a wire name has at most 255 bytes");
    const auto again = wireName(presentationName(*name));
    fuzz::check(again && *again == *name, "a wire name survives its presentation form");
    for (const QueryMessage& query : buildQueries(7, {Question{*name, RecordType::ptr}}, 512, 16)) {
      const auto parsed = parseMessage(query.bytes);
      fuzz::check(parsed && parsed->id == 7 && !parsed->response, "a built query reads back");
    }
  }
  return 0;
}
