// The helper's request decoder on any bytes, and the snapshot encoder on
// whatever it decoded: a decoded request written back as JSON decodes to
// itself, and a snapshot's document reads back to the snapshot.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "helper/base64.h"
#include "helper/command_request.h"
#include "tests/fuzz/fuzz_support.h"

using namespace veltrane;
using namespace veltrane::helper;

namespace {

void checkSnapshotRoundTrip(const CommandSnapshot& snapshot) {
  const Bytes encoded = snapshot.encoded();
  if (encoded.empty()) return;  // texts that are not UTF-8
  const auto document = nlohmann::json::parse(encoded.begin(), encoded.end(), nullptr, false);
  fuzz::check(!document.is_discarded() && document.is_object(), "a snapshot is a JSON object");
  fuzz::check(document.at("identifier") == snapshot.identifier && document.at("error") == snapshot.error &&
                  document.at("finished") == snapshot.finished && document.at("exitCode") == snapshot.exitCode,
              "a snapshot's fields read back");
  fuzz::check(base64Decode(document.at("output").get<std::string>()) == snapshot.output,
              "a snapshot's output reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const Bytes bytes(data, data + size);
  if (const auto request = decodeCommandRequest(bytes)) {
    (void)request->validate();
    const nlohmann::json written = {{"identifier", request->identifier},
                                    {"executable", request->executable},
                                    {"arguments", request->arguments},
                                    {"timeout", request->timeout}};
    const std::string text = written.dump();
    fuzz::check(decodeCommandRequest(Bytes(text.begin(), text.end())) == request,
                "a decoded request written back decodes to itself");
    checkSnapshotRoundTrip({request->identifier, true, 3, bytes, request->executable});
  }
  checkSnapshotRoundTrip({"2F1E0C7A-1B2C-4D5E-8F90-A1B2C3D4E5F6", false, -1, bytes, ""});

  if (const auto decoded = base64Decode(fuzz::textOf(data, size))) {
    fuzz::check(base64Decode(base64Encode(*decoded)) == decoded, "Base64 round trip");
  }
  return 0;
}
