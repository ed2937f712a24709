// The DNS-SD queries answered by the machine's own multicast DNS responder,
// reached over the system bus through its documented D-Bus interface; the
// bus connection is handled on the client's serial loop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "discovery/probe/mdns_querier.h"
#include "discovery/probe/serial_loop_linux.h"

namespace veltrane {
namespace {

constexpr const char* responderName = "org.freedesktop.Avahi";
constexpr const char* serverInterface = "org.freedesktop.Avahi.Server";
constexpr int32_t unspecified = -1;  // any protocol
constexpr uint32_t noAddress = 8;    // a resolve that looks up no address
constexpr uint16_t classIN = 1;
constexpr uint16_t typeA = 1;
constexpr uint16_t typeAAAA = 28;
constexpr uint64_t callTimeout = 2'000'000;     // microseconds
constexpr uint64_t ownerTimeout = 500'000;      // microseconds, at the round's start
constexpr std::size_t maxEarlySignals = 1024;   // signals for objects not yet named to us
constexpr int messagesPerPass = 256;            // so a chatty bus cannot hold off `finish`

struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// A refusal by the bus policy or by the responder is the system keeping
// this process off the local network; everything else is a plain failure.
DnsSdStatus statusOfError(const char* name) {
  if (name == nullptr) return DnsSdStatus::failed;
  const std::string_view error(name);
  if (error == "org.freedesktop.DBus.Error.AccessDenied" ||
      error == "org.freedesktop.Avahi.AccessDeniedError" ||
      error == "org.freedesktop.Avahi.NotPermittedError") {
    return DnsSdStatus::policyDenied;
  }
  return DnsSdStatus::failed;
}

// The Failure signals carry the responder's message text, not an error name.
DnsSdStatus statusOfFailure(std::string_view text) {
  return text == "Access denied" || text == "Operation not permitted" ? DnsSdStatus::policyDenied
                                                                      : DnsSdStatus::failed;
}

std::optional<sockaddr_storage> socketAddress(uint16_t type, const void* data, std::size_t size,
                                              uint32_t interfaceIndex) {
  sockaddr_storage storage{};
  if (type == typeA && size == 4) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, data, 4);
    std::memcpy(&storage, &v4, sizeof v4);
    return storage;
  }
  if (type == typeAAAA && size == 16) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    std::memcpy(&v6.sin6_addr, data, 16);
    if (IN6_IS_ADDR_LINKLOCAL(&v6.sin6_addr)) v6.sin6_scope_id = interfaceIndex;
    std::memcpy(&storage, &v6, sizeof v6);
    return storage;
  }
  return std::nullopt;
}

std::string withFinalDot(std::string_view text) { return std::string(text) + "."; }
std::string withoutFinalDot(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  return std::string(text);
}

class ResponderQuerier final : public MdnsQuerier {
 public:
  ResponderQuerier(Bus bus, std::string owner) : bus_(std::move(bus)), owner_(std::move(owner)) {
    const std::string signals = "type='signal',sender='" + owner_ + "'";
    const std::string departure =
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='" + std::string(responderName) + "'";
    sd_bus_slot* slot = nullptr;
    // Both before any object exists, so no signal of ours can be missed.
    if (sd_bus_add_match(bus_.get(), &slot, signals.c_str(), &ResponderQuerier::onSignal, this) >= 0) {
      signalMatch_.reset(slot);
    }
    slot = nullptr;
    if (sd_bus_add_match(bus_.get(), &slot, departure.c_str(), &ResponderQuerier::onOwnerChanged, this) >= 0) {
      departureMatch_.reset(slot);
    }
    if (!signalMatch_ || !departureMatch_) gone_ = true;
    loop_.emplace([this] { return prepare(); }, [](std::span<const pollfd>) {});
  }

  ~ResponderQuerier() override {
    loop_->stop();
    // The responder frees whatever is left when our connection closes.
    signalMatch_.reset();
    departureMatch_.reset();
    bus_.reset();
  }

  void runSynchronously(const std::function<void()>& task) override { loop_->runSynchronously(task); }

  Expected<QueryRef, DnsSdStatus> browse(uint32_t interfaceIndex, std::string_view type,
                                         std::string_view domain, BrowseHandler handler) override {
    if (!handler) return unexpected(DnsSdStatus::failed);
    Query query;
    query.kind = Kind::browse;
    query.browseHandler = std::move(handler);
    const uint64_t id = add(std::move(query));
    const std::string typeText = withoutFinalDot(type);
    const std::string domainText = withoutFinalDot(domain);
    return started(id, create(id, "ServiceBrowserNew", "iissu", static_cast<int32_t>(interfaceIndex),
                              unspecified, typeText.c_str(), domainText.c_str(), uint32_t{0}));
  }

  Expected<QueryRef, DnsSdStatus> resolve(uint32_t interfaceIndex, std::string_view name,
                                          std::string_view type, std::string_view domain,
                                          ResolveHandler handler) override {
    if (!handler) return unexpected(DnsSdStatus::failed);
    Query query;
    query.kind = Kind::resolve;
    query.resolveHandler = std::move(handler);
    const uint64_t id = add(std::move(query));
    const std::string nameText(name);
    const std::string typeText = withoutFinalDot(type);
    const std::string domainText = withoutFinalDot(domain);
    return started(id, create(id, "ServiceResolverNew", "iisssiu", static_cast<int32_t>(interfaceIndex),
                              unspecified, nameText.c_str(), typeText.c_str(), domainText.c_str(),
                              unspecified, noAddress));
  }

  // Records rather than a host name resolver: that one reports a single
  // address per family, and a host may have several.
  Expected<QueryRef, DnsSdStatus> addressInfo(uint32_t interfaceIndex, std::string_view hostName,
                                              AddressHandler handler) override {
    if (!handler) return unexpected(DnsSdStatus::failed);
    Query query;
    query.kind = Kind::address;
    query.interfaceIndex = interfaceIndex;
    query.addressHandler = std::move(handler);
    const uint64_t id = add(std::move(query));
    const std::string host = withoutFinalDot(hostName);
    int failure = 0;
    for (uint16_t type : {typeA, typeAAAA}) {
      const int result = create(id, "RecordBrowserNew", "iisqqu", static_cast<int32_t>(interfaceIndex),
                                unspecified, host.c_str(), classIN, type, uint32_t{0});
      if (result < 0) failure = result;
    }
    return started(id, failure);
  }

 protected:
  void cancel(uint64_t id) override {
    auto found = queries_.find(id);
    if (found == queries_.end()) return;
    for (const std::string& path : found->second.objects) freeObject(path);
    queries_.erase(found);
  }

 private:
  enum class Kind { browse, resolve, address };
  struct Query {
    Kind kind = Kind::browse;
    uint32_t interfaceIndex = 0;
    std::vector<std::string> objects;
    BrowseHandler browseHandler;
    ResolveHandler resolveHandler;
    AddressHandler addressHandler;
    /// Address lookups: how many of the responder's records carry each
    /// address (it browses over IPv4 and IPv6 transports alike).
    std::map<std::string, int> addresses;
  };
  /// One object creation in flight; lives until the querier goes.
  struct Call {
    ResponderQuerier* querier = nullptr;
    uint64_t query = 0;
  };
  uint64_t add(Query query) {
    const uint64_t id = nextId_++;
    queries_.emplace(id, std::move(query));
    return id;
  }

  Expected<QueryRef, DnsSdStatus> started(uint64_t id, int result) {
    if (result >= 0) return QueryRef(this, id);
    queries_.erase(id);
    return unexpected(result == -EACCES || result == -EPERM ? DnsSdStatus::policyDenied : DnsSdStatus::failed);
  }

  // Asks the responder for a new object; its path comes in the reply.
  template <class... Arguments>
  int create(uint64_t id, const char* method, const char* signature,
             Arguments... arguments) {
    if (gone_) return -ENOTCONN;
    sd_bus_message* raw = nullptr;
    int result = sd_bus_message_new_method_call(bus_.get(), &raw, responderName, "/", serverInterface, method);
    if (result < 0) return result;
    Message call(raw);
    result = sd_bus_message_append(call.get(), signature, arguments...);
    if (result < 0) return result;
    calls_.push_back(Call{this, id});
    return sd_bus_call_async(bus_.get(), nullptr, call.get(), &ResponderQuerier::onCreated, &calls_.back(),
                             callTimeout);
  }

  void freeObject(const std::string& path) {
    sd_bus_message* raw = nullptr;
    if (gone_ || sd_bus_message_new_method_call(bus_.get(), &raw, responderName, path.c_str(), nullptr,
                                                "Free") < 0) {
      return;
    }
    Message call(raw);
    sd_bus_message_set_expect_reply(call.get(), 0);
    sd_bus_send(bus_.get(), call.get(), nullptr);
    // What it still sends before the responder reads this is dropped.
    byPath_[path] = freed;
  }

  static int onCreated(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    const Call& call = *static_cast<Call*>(userdata);
    call.querier->created(call.query, reply);
    return 0;
  }

  void created(uint64_t id, sd_bus_message* reply) {
    auto found = queries_.find(id);
    if (sd_bus_message_is_method_error(reply, nullptr)) {
      if (found != queries_.end()) report(id, statusOfError(sd_bus_message_get_error(reply)->name));
      return;
    }
    const char* path = nullptr;
    if (sd_bus_message_read(reply, "o", &path) < 0 || path == nullptr) return;
    const std::string object(path);
    if (found == queries_.end()) {
      freeObject(object);  // cancelled while its object was being made
      return;
    }
    found->second.objects.push_back(object);
    byPath_[object] = id;
    auto early = early_.extract(object);
    if (early.empty()) return;
    earlyCount_ -= early.mapped().size();
    for (const Message& signal : early.mapped()) {
      if (!queries_.contains(id)) break;
      dispatch(id, signal.get());
    }
  }

  static int onSignal(sd_bus_message* signal, void* userdata, sd_bus_error*) {
    static_cast<ResponderQuerier*>(userdata)->received(signal);
    return 0;
  }

  void received(sd_bus_message* signal) {
    if (gone_) return;
    const char* path = sd_bus_message_get_path(signal);
    if (path == nullptr) return;
    auto owner = byPath_.find(path);
    if (owner != byPath_.end()) {
      if (owner->second != freed) dispatch(owner->second, signal);
      return;
    }
    // A signal may overtake the reply that names its object.
    if (earlyCount_ >= maxEarlySignals) return;
    early_[path].emplace_back(sd_bus_message_ref(signal));
    ++earlyCount_;
  }

  static int onOwnerChanged(sd_bus_message* signal, void* userdata, sd_bus_error*) {
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &before, &after) < 0) return 0;
    auto* querier = static_cast<ResponderQuerier*>(userdata);
    if (after == nullptr || querier->owner_ != after) querier->vanished();
    return 0;
  }

  // The responder went away mid-round: browsing ends with what was found.
  void vanished() {
    gone_ = true;
    byPath_.clear();
    early_.clear();
    earlyCount_ = 0;
  }

  void dispatch(uint64_t id, sd_bus_message* signal) {
    auto found = queries_.find(id);
    if (found == queries_.end()) return;
    Query& query = found->second;
    const char* member = sd_bus_message_get_member(signal);
    if (member == nullptr) return;
    const std::string_view what(member);
    if (what == "Failure") {
      const char* text = nullptr;
      if (sd_bus_message_read(signal, "s", &text) >= 0 && text != nullptr) report(id, statusOfFailure(text));
      return;
    }
    switch (query.kind) {
      case Kind::browse:
        if (what == "ItemNew" || what == "ItemRemove") browsed(query, signal, what == "ItemNew");
        break;
      case Kind::resolve:
        if (what == "Found") resolved(query, signal);
        break;
      case Kind::address:
        if (what == "ItemNew" || what == "ItemRemove") addressed(query, signal, what == "ItemNew");
        break;
    }
  }

  void browsed(Query& query, sd_bus_message* signal, bool add) {
    int32_t interface = 0;
    int32_t protocol = 0;
    const char* name = nullptr;
    const char* type = nullptr;
    const char* domain = nullptr;
    uint32_t flags = 0;
    if (sd_bus_message_read(signal, "iisssu", &interface, &protocol, &name, &type, &domain, &flags) < 0) return;
    BrowseReply reply;
    reply.add = add;
    reply.interfaceIndex = static_cast<uint32_t>(interface);
    reply.instanceName = name;
    reply.serviceType = withFinalDot(type);
    reply.replyDomain = withFinalDot(domain);
    query.browseHandler(reply);
  }

  void resolved(Query& query, sd_bus_message* signal) {
    int32_t interface = 0;
    int32_t protocol = 0;
    const char* name = nullptr;
    const char* type = nullptr;
    const char* domain = nullptr;
    const char* host = nullptr;
    int32_t addressProtocol = 0;
    const char* address = nullptr;
    uint16_t port = 0;
    if (sd_bus_message_read(signal, "iissssisq", &interface, &protocol, &name, &type, &domain, &host,
                            &addressProtocol, &address, &port) < 0 ||
        sd_bus_message_enter_container(signal, 'a', "ay") < 0) {
      return;
    }
    // The TXT record's data: each string behind its length byte.
    std::string txt;
    const void* item = nullptr;
    std::size_t size = 0;
    while (sd_bus_message_read_array(signal, 'y', &item, &size) > 0) {
      if (size > 255) return;
      txt.push_back(static_cast<char>(size));
      txt.append(static_cast<const char*>(item), size);
    }
    sd_bus_message_exit_container(signal);
    ResolveReply reply;
    reply.interfaceIndex = static_cast<uint32_t>(interface);
    reply.hostTarget = withFinalDot(host);
    reply.txtRecord = std::move(txt);
    // Only the first answer is used; the responder's object can go now,
    // which keeps us well within its objects per client.
    for (const std::string& path : std::exchange(query.objects, {})) freeObject(path);
    query.resolveHandler(reply);
  }

  void addressed(Query& query, sd_bus_message* signal, bool add) {
    int32_t interface = 0;
    int32_t protocol = 0;
    const char* name = nullptr;
    uint16_t recordClass = 0;
    uint16_t type = 0;
    const void* data = nullptr;
    std::size_t size = 0;
    if (sd_bus_message_read(signal, "iisqq", &interface, &protocol, &name, &recordClass, &type) < 0 ||
        sd_bus_message_read_array(signal, 'y', &data, &size) < 0 || recordClass != classIN) {
      return;
    }
    auto address = socketAddress(type, data, size, query.interfaceIndex);
    if (!address) return;
    const std::string key(static_cast<const char*>(data), size);
    int& count = query.addresses[key];
    if (add ? count++ != 0 : (count == 0 || --count != 0)) return;
    if (count == 0) query.addresses.erase(key);
    AddressReply reply;
    reply.add = add;
    reply.address = address;
    query.addressHandler(reply);
  }

  void report(uint64_t id, DnsSdStatus status) {
    auto found = queries_.find(id);
    if (found == queries_.end()) return;
    Query& query = found->second;
    switch (query.kind) {
      case Kind::browse: {
        BrowseReply reply;
        reply.status = status;
        query.browseHandler(reply);
        break;
      }
      case Kind::resolve: {
        ResolveReply reply;
        reply.status = status;
        query.resolveHandler(reply);
        break;
      }
      case Kind::address: {
        AddressReply reply;
        reply.status = status;
        query.addressHandler(reply);
        break;
      }
    }
  }

  // Handles what the bus has for us, a bounded amount per pass; a broken
  // connection ends browsing like a responder that went away.
  void processBus() {
    if (!connected_) return;
    for (int i = 0; i < messagesPerPass; ++i) {
      const int result = sd_bus_process(bus_.get(), nullptr);
      if (result < 0) {
        connected_ = false;
        vanished();
        return;
      }
      if (result == 0) return;
    }
  }

  // Before each poll: what the bus has for us, then what to wait for.
  SerialLoop::Wait prepare() {
    processBus();
    SerialLoop::Wait wait;
    if (!connected_) return wait;
    const int events = sd_bus_get_events(bus_.get());
    const int fd = sd_bus_get_fd(bus_.get());
    if (events >= 0 && fd >= 0) wait.fds.push_back(pollfd{fd, static_cast<short>(events), 0});
    uint64_t until = 0;
    if (sd_bus_get_timeout(bus_.get(), &until) >= 0 && until != UINT64_MAX) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const uint64_t current = static_cast<uint64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
      const uint64_t ms = until > current ? (until - current + 999) / 1000 : 0;
      wait.timeoutMs = static_cast<int>(std::min<uint64_t>(ms, static_cast<uint64_t>(wait.timeoutMs)));
    }
    return wait;
  }

  Bus bus_;
  std::string owner_;
  Slot signalMatch_;
  Slot departureMatch_;
  bool gone_ = false;
  bool connected_ = true;

  /// Query numbers start at 1; `freed` marks a path whose object we freed.
  static constexpr uint64_t freed = 0;
  uint64_t nextId_ = 1;
  std::map<uint64_t, Query> queries_;
  std::unordered_map<std::string, uint64_t> byPath_;
  std::unordered_map<std::string, std::vector<Message>> early_;
  std::size_t earlyCount_ = 0;
  std::deque<Call> calls_;
  /// Last: it runs on the members above.
  std::optional<SerialLoop> loop_;
};

}  // namespace

namespace {

// One call at the round's start, bounded by `ownerTimeout`.
Message callNow(sd_bus* bus, const char* destination, const char* path, const char* interface,
                const char* method, const sd_bus_error** error, sd_bus_error* storage, const char* signature,
                const char* text) {
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  int result = sd_bus_message_new_method_call(bus, &call, destination, path, interface, method);
  if (result >= 0) result = sd_bus_message_append(call, signature, text);
  if (result >= 0) result = sd_bus_call(bus, call, ownerTimeout, storage, &reply);
  sd_bus_message_unref(call);
  *error = result < 0 ? storage : nullptr;
  return Message(result < 0 ? nullptr : reply);
}

}  // namespace

std::unique_ptr<MdnsQuerier> makeResponderQuerier(const LocalInterface& link) {
  sd_bus* raw = nullptr;
  if (sd_bus_open_system(&raw) < 0) return nullptr;
  Bus bus(raw);
  sd_bus_error storage = SD_BUS_ERROR_NULL;
  const sd_bus_error* error = nullptr;
  Message named = callNow(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "GetNameOwner", &error, &storage, "s", responderName);
  const char* owner = nullptr;
  if (!named || sd_bus_message_read(named.get(), "s", &owner) < 0 || owner == nullptr) {
    sd_bus_error_free(&storage);
    return nullptr;
  }
  const std::string unique(owner);
  // The responder must see the link as we do: a responder in another network
  // namespace (a bus shared with the host) would browse some other interface
  // of the same number. One that refuses us is chosen, to report the refusal.
  Message index = callNow(bus.get(), unique.c_str(), "/", serverInterface, "GetNetworkInterfaceIndexByName", &error,
                          &storage, "s", link.id.c_str());
  int32_t number = -1;
  const bool refused = error != nullptr && statusOfError(error->name) == DnsSdStatus::policyDenied;
  const bool same = index && sd_bus_message_read(index.get(), "i", &number) >= 0 &&
                    number == static_cast<int32_t>(link.index);
  sd_bus_error_free(&storage);
  if (!same && !refused) return nullptr;
  return std::make_unique<ResponderQuerier>(std::move(bus), unique);
}

}  // namespace veltrane
