// A client of the helper for the service tests: one JSON request per input line, one JSON answer per output line.
#include <systemd/sd-bus.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "helper/base64.h"
#include "helper/identity.h"

namespace {

using veltrane::helper::HelperIdentity;
using Json = nlohmann::json;

struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

constexpr std::uint64_t callTimeout = 60ull * 1000 * 1000;

// Sends one call and describes its answer: the snapshot it carried, or the bus error.
Json call(sd_bus* bus, const Json& order) {
  const std::string op = order.value("op", "");
  sd_bus_message* built = nullptr;
  const char* member = op == "submit" ? "Submit" : op == "poll" ? "Poll" : "Cancel";
  int r = sd_bus_message_new_method_call(bus, &built, HelperIdentity::service, HelperIdentity::objectPath,
                                         HelperIdentity::service, member);
  Message message(built);
  if (r >= 0 && op == "submit") {
    std::string request = order.value("request", "");
    std::string authorization(order.value("authorization", 32), '\x5a');
    r = sd_bus_message_append_array(message.get(), 'y', request.data(), request.size());
    if (r >= 0) r = sd_bus_message_append_array(message.get(), 'y', authorization.data(), authorization.size());
  } else if (r >= 0) {
    r = sd_bus_message_append(message.get(), "s", order.value("identifier", "").c_str());
  }
  if (r < 0) return {{"ok", false}, {"error", "client: cannot build the call"}};

  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* answered = nullptr;
  auto began = std::chrono::steady_clock::now();
  r = sd_bus_call(bus, message.get(), callTimeout, &error, &answered);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  Message reply(answered);
  if (r < 0) {
    Json failure = {{"ok", false}, {"error", error.name ? error.name : "client: no answer"}, {"seconds", seconds}};
    sd_bus_error_free(&error);
    return failure;
  }
  Json answer = {{"ok", true}, {"seconds", seconds}};
  if (op == "cancel") return answer;
  const void* data = nullptr;
  std::size_t size = 0;
  if (sd_bus_message_read_array(reply.get(), 'y', &data, &size) < 0) return {{"ok", false}, {"error", "client: bad reply"}};
  std::string text(static_cast<const char*>(data), size);
  answer["bytes"] = size;
  answer["escapedSolidus"] = text.find("\\/") != std::string::npos;
  Json snapshot = Json::parse(text, nullptr, false);
  answer["snapshot"] = snapshot.is_discarded() ? Json() : snapshot;
  if (snapshot.is_object() && snapshot["output"].is_string()) {
    // The test reads lengths and texts; the decoded output replaces the Base64.
    auto output = veltrane::helper::base64Decode(snapshot["output"].get<std::string>());
    answer["snapshot"]["outputLength"] = output ? output->size() : 0;
    answer["snapshot"]["output"] = !output ? "<not Base64>"
                                   : output->size() > 65536 ? "<long>"
                                                            : std::string(output->begin(), output->end());
  }
  return answer;
}

}  // namespace

int main() {
  sd_bus* opened = nullptr;
  if (sd_bus_open_system(&opened) < 0) {
    std::printf("%s\n", Json{{"ok", false}, {"error", "client: cannot connect"}}.dump().c_str());
    return 1;
  }
  std::unique_ptr<sd_bus, BusClose> bus(opened);
  std::string line;
  while (std::getline(std::cin, line)) {
    Json order = Json::parse(line, nullptr, false);
    Json answer = order.is_object() ? call(bus.get(), order) : Json{{"ok", false}, {"error", "client: bad order"}};
    std::printf("%s\n", answer.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    std::fflush(stdout);
  }
  return 0;
}
