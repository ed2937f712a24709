// The DNS-SD queries answered by the machine's own multicast DNS responder,
// reached over the system bus through its documented D-Bus interface; the
// bus connection is handled on the client's serial loop. Also the test of
// whether that responder serves the scanned link.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <atomic>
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
constexpr const char* recordBrowserInterface = "org.freedesktop.Avahi.RecordBrowser";
constexpr int32_t unspecified = -1;  // any protocol
constexpr int32_t protocolIPv4 = 0;
constexpr int32_t protocolIPv6 = 1;
constexpr uint32_t noAddress = 8;    // a resolve that looks up no address
constexpr uint16_t classIN = 1;
constexpr uint16_t typeA = 1;
constexpr uint16_t typeAAAA = 28;
constexpr uint64_t callTimeout = 2'000'000;     // microseconds
constexpr std::size_t maxEarlySignals = 1024;   // signals for objects not yet named to us
constexpr int messagesPerPass = 256;            // so a chatty bus cannot hold off `finish`
constexpr uint64_t beatInterval = 100'000;      // microseconds between heartbeats
constexpr uint64_t patience = static_cast<uint64_t>(kResponderPatience * 1e6);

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

uint64_t monotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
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

/// One record a record browser reports (ItemNew, ItemRemove): its data
/// points into the signal, which must outlive it.
struct RecordItem {
  int32_t interface = 0;
  int32_t protocol = 0;
  uint16_t type = 0;
  const void* data = nullptr;
  std::size_t size = 0;
};

/// The record of a record browser's signal, if it is one of class IN.
std::optional<RecordItem> readRecordItem(sd_bus_message* signal) {
  RecordItem item;
  const char* name = nullptr;
  uint16_t recordClass = 0;
  if (sd_bus_message_read(signal, "iisqq", &item.interface, &item.protocol, &name, &recordClass, &item.type) < 0 ||
      sd_bus_message_read_array(signal, 'y', &item.data, &item.size) < 0 || recordClass != classIN) {
    return std::nullopt;
  }
  return item;
}

// Host names compare without regard to ASCII case, as DNS compares them.
std::string hostKey(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::string withFinalDot(std::string_view text) { return std::string(text) + "."; }
std::string withoutFinalDot(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  return std::string(text);
}

class ResponderQuerier final : public MdnsQuerier {
 public:
  /// `freedObjects`: objects of ours the responder may still send signals for.
  ResponderQuerier(Bus bus, std::string owner, const std::vector<std::string>& freedObjects)
      : bus_(std::move(bus)), owner_(std::move(owner)) {
    for (const std::string& path : freedObjects) byPath_[path] = freed;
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

  bool fallingBehind() const override { return behind_; }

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
  // address per family, and a host may have several. The lookups of one host
  // share its record browsers, which go once the host has handed out its
  // share of addresses: a host with a thousand addresses and fifty instances
  // then costs the bus a thousand signals at most, not fifty thousand.
  Expected<QueryRef, DnsSdStatus> addressInfo(uint32_t interfaceIndex, std::string_view hostName,
                                              AddressHandler handler) override {
    if (!handler) return unexpected(DnsSdStatus::failed);
    const std::string host = withoutFinalDot(hostName);
    const std::string key = hostKey(host);
    auto known = hosts_.find(key);
    if (known == hosts_.end()) {
      Query lookup;
      lookup.kind = Kind::host;
      lookup.interfaceIndex = interfaceIndex;
      const uint64_t id = add(std::move(lookup));
      int failure = 0;
      for (uint16_t type : {typeA, typeAAAA}) {
        const int result = create(id, "RecordBrowserNew", "iisqqu", static_cast<int32_t>(interfaceIndex),
                                  unspecified, host.c_str(), classIN, type, uint32_t{0});
        if (result < 0) failure = result;
      }
      if (failure < 0) {
        cancel(id);
        return unexpected(DnsSdStatus::failed);
      }
      known = hosts_.emplace(key, id).first;
    }
    Query query;
    query.kind = Kind::address;
    query.interfaceIndex = interfaceIndex;
    query.host = key;
    query.addressHandler = std::move(handler);
    const uint64_t id = add(std::move(query));
    // One that joins after addresses came gets them from the loop, never
    // inside this call.
    Query& lookup = queries_.at(known->second);
    (lookup.given.empty() ? lookup.followers : lookup.joining).push_back(id);
    return QueryRef(this, id);
  }

 protected:
  void cancel(uint64_t id) override {
    auto found = queries_.find(id);
    if (found == queries_.end()) return;
    if (found->second.kind == Kind::address) {
      const std::string host = found->second.host;
      queries_.erase(found);
      leaveHostLookup(host, id);
      return;
    }
    for (const std::string& path : found->second.objects) freeObject(path);
    queries_.erase(found);
  }

 private:
  /// An address lookup follows the host lookup of its host, which owns the
  /// responder's record browsers.
  enum class Kind { browse, resolve, address, host };
  struct Query {
    Kind kind = Kind::browse;
    uint32_t interfaceIndex = 0;
    std::vector<std::string> objects;
    BrowseHandler browseHandler;
    ResolveHandler resolveHandler;
    AddressHandler addressHandler;
    /// Address lookups: the host they look up.
    std::string host;
    /// Host lookups: how many of the responder's records carry each address
    /// (it browses over IPv4 and IPv6 transports alike), the addresses given
    /// so far in order, the lookups that hear every change, and those that
    /// joined late and are still to hear what was given.
    std::map<std::string, int> addresses;
    std::vector<std::string> given;
    std::vector<uint64_t> followers;
    std::vector<uint64_t> joining;
    /// It has given its share and asks no more.
    bool complete = false;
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

  // The responder was chosen because it served us; whatever it refuses
  // later is a plain failure, never a denial of the network to this process.
  Expected<QueryRef, DnsSdStatus> started(uint64_t id, int result) {
    if (result >= 0) return QueryRef(this, id);
    queries_.erase(id);
    return unexpected(DnsSdStatus::failed);
  }

  void leaveHostLookup(const std::string& host, uint64_t follower) {
    auto known = hosts_.find(host);
    if (known == hosts_.end()) return;
    Query& lookup = queries_.at(known->second);
    std::erase(lookup.followers, follower);
    std::erase(lookup.joining, follower);
    if (!lookup.followers.empty() || !lookup.joining.empty()) return;
    const uint64_t id = known->second;
    hosts_.erase(known);
    cancel(id);
  }

  // Stops a host lookup's record browsers; it keeps what it gave.
  void completeHostLookup(Query& lookup) {
    lookup.complete = true;
    for (const std::string& path : std::exchange(lookup.objects, {})) freeObject(path);
  }

  // Tells the lookups that joined late what their host lookup gave before.
  void deliverJoined() {
    std::vector<uint64_t> lookups;
    for (const auto& [host, id] : hosts_) {
      if (!queries_.at(id).joining.empty()) lookups.push_back(id);
    }
    for (uint64_t id : lookups) {
      auto lookup = queries_.find(id);
      if (lookup == queries_.end()) continue;
      const std::vector<uint64_t> joining = std::exchange(lookup->second.joining, {});
      const std::vector<std::string> given = lookup->second.given;
      const uint32_t interfaceIndex = lookup->second.interfaceIndex;
      for (uint64_t follower : joining) {
        for (const std::string& data : given) {
          auto query = queries_.find(follower);
          if (query == queries_.end()) break;
          const uint16_t type = data.size() == 4 ? typeA : typeAAAA;
          AddressReply reply;
          reply.add = true;
          reply.address = socketAddress(type, data.data(), data.size(), interfaceIndex);
          query->second.addressHandler(reply);
        }
        lookup = queries_.find(id);
        if (lookup == queries_.end()) break;
        if (queries_.contains(follower)) lookup->second.followers.push_back(follower);
      }
    }
  }

  // Asks the responder for a new object; its path comes in the reply. The
  // call waits its turn when as many as maxCallsInFlight await their replies.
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
    if (inFlight_ >= maxCallsInFlight) {
      waiting_.emplace_back(std::move(call), &calls_.back());
      return 0;
    }
    return send(call.get(), &calls_.back());
  }

  int send(sd_bus_message* call, Call* context) {
    const int result = sd_bus_call_async(bus_.get(), nullptr, call, &ResponderQuerier::onCreated, context,
                                         callTimeout);
    if (result >= 0) ++inFlight_;
    return result;
  }

  // The calls that waited, as far as there is room; those of queries
  // cancelled meanwhile are not made at all.
  void sendWaiting() {
    while (inFlight_ < maxCallsInFlight && !waiting_.empty()) {
      auto [call, context] = std::move(waiting_.front());
      waiting_.pop_front();
      if (gone_ || !queries_.contains(context->query)) continue;
      if (send(call.get(), context) < 0) report(context->query, DnsSdStatus::failed);
    }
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
    --call.querier->inFlight_;
    call.querier->created(call.query, reply);
    call.querier->sendWaiting();
    return 0;
  }

  void created(uint64_t id, sd_bus_message* reply) {
    auto found = queries_.find(id);
    if (sd_bus_message_is_method_error(reply, nullptr)) {
      if (found != queries_.end()) report(id, DnsSdStatus::failed);
      return;
    }
    const char* path = nullptr;
    if (sd_bus_message_read(reply, "o", &path) < 0 || path == nullptr) return;
    const std::string object(path);
    // Cancelled, or a host lookup that is complete, while its object was being made.
    if (found == queries_.end() || found->second.complete) {
      freeObject(object);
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
      report(id, DnsSdStatus::failed);
      return;
    }
    switch (query.kind) {
      case Kind::browse:
        if (what == "ItemNew" || what == "ItemRemove") browsed(query, signal, what == "ItemNew");
        break;
      case Kind::resolve:
        if (what == "Found") resolved(query, signal);
        break;
      case Kind::host:
        if (what == "ItemNew" || what == "ItemRemove") addressed(id, signal, what == "ItemNew");
        break;
      case Kind::address:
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
    // The TXT record's data: each string behind its length byte, in the
    // order they came on the wire. The responder hands them over last first,
    // and with a key given twice the first one counts.
    std::vector<std::string_view> strings;
    std::size_t length = 0;
    const void* item = nullptr;
    std::size_t size = 0;
    while (sd_bus_message_read_array(signal, 'y', &item, &size) > 0) {
      if (size > 255) return;
      strings.emplace_back(static_cast<const char*>(item), size);
      length += 1 + size;
    }
    sd_bus_message_exit_container(signal);
    std::string txt;
    txt.reserve(length);
    for (auto string = strings.rbegin(); string != strings.rend(); ++string) {
      txt.push_back(static_cast<char>(string->size()));
      txt.append(*string);
    }
    ResolveReply reply;
    reply.interfaceIndex = static_cast<uint32_t>(interface);
    reply.hostTarget = withFinalDot(host);
    reply.txtRecord = std::move(txt);
    // Only the first answer is used; the responder's object can go now,
    // which keeps us well within its objects per client.
    for (const std::string& path : std::exchange(query.objects, {})) freeObject(path);
    query.resolveHandler(reply);
  }

  void addressed(uint64_t id, sd_bus_message* signal, bool add) {
    Query& lookup = queries_.at(id);
    if (lookup.complete) return;
    const std::optional<RecordItem> item = readRecordItem(signal);
    if (!item) return;
    auto address = socketAddress(item->type, item->data, item->size, lookup.interfaceIndex);
    if (!address) return;
    const std::string key(static_cast<const char*>(item->data), item->size);
    int& count = lookup.addresses[key];
    if (add ? count++ != 0 : (count == 0 || --count != 0)) return;
    if (count == 0) lookup.addresses.erase(key);
    if (add) {
      lookup.given.push_back(key);
    } else {
      std::erase(lookup.given, key);
    }
    AddressReply reply;
    reply.add = add;
    reply.address = address;
    // A handler may cancel lookups, this one's last follower among them.
    for (uint64_t follower : std::vector<uint64_t>(lookup.followers)) {
      auto query = queries_.find(follower);
      if (query != queries_.end()) query->second.addressHandler(reply);
    }
    auto still = queries_.find(id);
    if (still != queries_.end() && still->second.given.size() >= dnsSdLimits::addressesPerHost) {
      completeHostLookup(still->second);
    }
  }

  void report(uint64_t id, DnsSdStatus status) {
    auto found = queries_.find(id);
    if (found == queries_.end()) return;
    Query& query = found->second;
    switch (query.kind) {
      case Kind::host:
        for (uint64_t follower : std::vector<uint64_t>(query.followers)) report(follower, status);
        break;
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

  // A trivial call every beatInterval while the responder answers; one it
  // leaves unanswered for `patience` means it is falling behind, for good.
  // Returns when to look again.
  uint64_t heartbeat() {
    const uint64_t now = monotonicMicroseconds();
    if (gone_ || behind_) return UINT64_MAX;
    if (beatSent_ != 0) {
      if (now - beatSent_ < patience) return beatSent_ + patience;
      behind_ = true;
      return UINT64_MAX;
    }
    if (now < nextBeat_) return nextBeat_;
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus_.get(), &raw, responderName, "/", serverInterface, "GetAPIVersion") < 0) {
      return UINT64_MAX;
    }
    Message call(raw);
    if (sd_bus_call_async(bus_.get(), nullptr, call.get(), &ResponderQuerier::onBeat, this, callTimeout) < 0) {
      return UINT64_MAX;
    }
    beatSent_ = now;
    return now + patience;
  }

  static int onBeat(sd_bus_message*, void* userdata, sd_bus_error*) {
    auto* querier = static_cast<ResponderQuerier*>(userdata);
    querier->beatSent_ = 0;
    querier->nextBeat_ = monotonicMicroseconds() + beatInterval;
    return 0;
  }

  // Before each poll: what the bus has for us, then what to wait for.
  SerialLoop::Wait prepare() {
    processBus();
    deliverJoined();
    SerialLoop::Wait wait;
    if (!connected_) return wait;
    const uint64_t beat = heartbeat();
    if (beat != UINT64_MAX) {
      const uint64_t current = monotonicMicroseconds();
      const uint64_t ms = beat > current ? (beat - current + 999) / 1000 : 0;
      wait.timeoutMs = static_cast<int>(std::min<uint64_t>(ms, static_cast<uint64_t>(wait.timeoutMs)));
    }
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
  /// When the heartbeat awaiting its answer went out (0: none), and when the next one is due.
  uint64_t beatSent_ = 0;
  uint64_t nextBeat_ = 0;
  std::atomic<bool> behind_{false};

  /// Query numbers start at 1; `freed` marks a path whose object we freed.
  static constexpr uint64_t freed = 0;
  uint64_t nextId_ = 1;
  std::map<uint64_t, Query> queries_;
  /// Host names (hostKey) to their host lookups.
  std::map<std::string, uint64_t> hosts_;
  std::unordered_map<std::string, uint64_t> byPath_;
  std::unordered_map<std::string, std::vector<Message>> early_;
  std::size_t earlyCount_ = 0;
  std::deque<Call> calls_;
  /// The system bus lets one connection await at most 128 replies (its
  /// max_replies_per_connection) and refuses further calls outright: a host
  /// announcing hundreds of instances would make every later resolve fail.
  static constexpr std::size_t maxCallsInFlight = 64;
  std::size_t inFlight_ = 0;
  std::deque<std::pair<Message, Call*>> waiting_;
  /// Last: it runs on the members above.
  std::optional<SerialLoop> loop_;
};

}  // namespace

namespace {

/// The test of a responder, made once per round before browsing starts,
/// all of it within one deadline on the monotonic clock.
class ServingTest {
 public:
  ServingTest(sd_bus* bus, const LocalInterface& link, uint64_t deadline)
      : bus_(bus), link_(link), deadline_(deadline) {}

  /// The responder's unique bus name when one owns the responder's name.
  std::optional<std::string> owner() {
    Message reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                         "s", responderName);
    const char* name = nullptr;
    if (!reply || sd_bus_message_read(reply.get(), "s", &name) < 0 || name == nullptr) return std::nullopt;
    return std::string(name);
  }

  /// Whether the responder serves the link for each family it has. A
  /// responder in another network namespace, reached over a shared bus, may
  /// know an interface of the same name and number: our own addresses tell
  /// ours apart. One limited to other interfaces or families, or refusing
  /// us, never reports them.
  bool serves(const std::string& owner) {
    Message index = call(owner.c_str(), "/", serverInterface, "GetNetworkInterfaceIndexByName", "s", link_.id.c_str());
    int32_t number = -1;
    if (!index || sd_bus_message_read(index.get(), "i", &number) < 0 || number != static_cast<int32_t>(link_.index)) {
      return false;
    }
    Message named = call(owner.c_str(), "/", serverInterface, "GetHostNameFqdn", "");
    const char* host = nullptr;
    if (!named || sd_bus_message_read(named.get(), "s", &host) < 0 || host == nullptr) return false;

    const std::string signals = "type='signal',sender='" + owner + "',interface='" + recordBrowserInterface + "'";
    sd_bus_slot* raw = nullptr;
    // Not waiting for the bus to install it: the responder addresses its
    // signals to us, so they come whether the bus has the rule yet or not.
    if (sd_bus_add_match_async(bus_, &raw, signals.c_str(), &ServingTest::onSignal, nullptr, this) < 0) {
      return false;
    }
    Slot match(raw);
    // Our A records over IPv4, our AAAA records over IPv6.
    std::vector<std::pair<int32_t, uint16_t>> wanted;
    if (!link_.ipv4.empty()) wanted.emplace_back(protocolIPv4, typeA);
    if (!link_.ipv6.empty()) wanted.emplace_back(protocolIPv6, typeAAAA);
    bool made = !wanted.empty();
    for (const auto& [protocol, type] : wanted) {
      Message browser = call(owner.c_str(), "/", serverInterface, "RecordBrowserNew", "iisqqu",
                             static_cast<int32_t>(link_.index), protocol, host, classIN, type, uint32_t{0});
      const char* path = nullptr;
      if (!browser || sd_bus_message_read(browser.get(), "o", &path) < 0 || path == nullptr) {
        made = false;
        break;
      }
      browsers_[path] = Browser{protocol, type};
    }
    while (made && !decided() && wait()) {
    }
    for (const auto& [path, browser] : browsers_) freeObject(owner, path);
    return made && decided() && std::all_of(browsers_.begin(), browsers_.end(), [](const auto& entry) {
             return entry.second.found;
           });
  }

  /// The objects made for the test, which the responder may still signal.
  std::vector<std::string> objects() const {
    std::vector<std::string> paths;
    for (const auto& [path, browser] : browsers_) paths.push_back(path);
    return paths;
  }

 private:
  struct Browser {
    int32_t protocol = 0;
    uint16_t type = 0;
    bool found = false;  // it reported one of our addresses
    bool over = false;   // it said it has nothing more, or failed
  };

  uint64_t remaining() const {
    const uint64_t now = monotonicMicroseconds();
    return now < deadline_ ? deadline_ - now : 0;
  }

  template <class... Arguments>
  Message call(const char* destination, const char* path, const char* interface, const char* method,
               const char* signature, Arguments... arguments) {
    const uint64_t timeout = remaining();
    if (timeout == 0) return Message();
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus_, &raw, destination, path, interface, method) < 0) return Message();
    Message message(raw);
    if (sd_bus_message_append(message.get(), signature, arguments...) < 0) return Message();
    sd_bus_message* reply = nullptr;
    if (sd_bus_call(bus_, message.get(), timeout, nullptr, &reply) < 0) return Message();
    return Message(reply);
  }

  void freeObject(const std::string& owner, const std::string& path) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus_, &raw, owner.c_str(), path.c_str(), recordBrowserInterface, "Free") < 0) {
      return;
    }
    Message message(raw);
    sd_bus_message_set_expect_reply(message.get(), 0);
    sd_bus_send(bus_, message.get(), nullptr);
  }

  bool decided() const {
    return std::all_of(browsers_.begin(), browsers_.end(),
                       [](const auto& entry) { return entry.second.found || entry.second.over; });
  }

  // Handles what has come; false once the deadline has passed or the bus broke.
  bool wait() {
    for (;;) {
      const int result = sd_bus_process(bus_, nullptr);
      if (result < 0) return false;
      if (result == 0) break;
      if (decided()) return true;
    }
    const uint64_t timeout = remaining();
    return timeout > 0 && sd_bus_wait(bus_, timeout) >= 0;
  }

  static int onSignal(sd_bus_message* signal, void* userdata, sd_bus_error*) {
    static_cast<ServingTest*>(userdata)->received(signal);
    return 0;
  }

  void received(sd_bus_message* signal) {
    const char* path = sd_bus_message_get_path(signal);
    const char* member = sd_bus_message_get_member(signal);
    if (path == nullptr || member == nullptr) return;
    auto found = browsers_.find(path);
    if (found == browsers_.end()) return;
    Browser& browser = found->second;
    const std::string_view what(member);
    if (what == "AllForNow" || what == "Failure") {
      browser.over = true;
      return;
    }
    if (what != "ItemNew") return;
    const std::optional<RecordItem> item = readRecordItem(signal);
    if (!item || item->interface != static_cast<int32_t>(link_.index) || item->protocol != browser.protocol ||
        item->type != browser.type) {
      return;
    }
    const auto* bytes = static_cast<const uint8_t*>(item->data);
    const uint16_t type = item->type;
    const std::size_t size = item->size;
    if (type == typeA && size == 4) {
      uint32_t value = 0;
      std::memcpy(&value, bytes, 4);
      browser.found = browser.found || std::any_of(link_.ipv4.begin(), link_.ipv4.end(), [&](const IPv4Network& n) {
                        return n.address == ntohl(value);
                      });
    } else if (type == typeAAAA && size == 16) {
      const std::vector<uint8_t> address(bytes, bytes + 16);
      browser.found = browser.found || std::any_of(link_.ipv6.begin(), link_.ipv6.end(),
                                                   [&](const IPv6Network& n) { return n.address == address; });
    }
  }

  sd_bus* bus_;
  const LocalInterface& link_;
  uint64_t deadline_;
  std::map<std::string, Browser> browsers_;
};

/// Whether a system bus may listen where sd_bus_open_system looks: the
/// address it is given (which it reads only where the environment is
/// trusted), else the default socket. Where there is none, asking sd-bus to
/// find that out would bring some 400 KiB of libsystemd's pages into a scan.
bool systemBusMayListen() {
  if (::secure_getenv("DBUS_SYSTEM_BUS_ADDRESS") != nullptr) return true;
  struct stat status {};
  return ::stat("/run/dbus/system_bus_socket", &status) == 0;
}

}  // namespace

std::unique_ptr<MdnsQuerier> makeResponderQuerier(const LocalInterface& link, double budget) {
  const uint64_t deadline = monotonicMicroseconds() + static_cast<uint64_t>(std::max(budget, 0.0) * 1e6);
  if (!systemBusMayListen()) return nullptr;
  sd_bus* raw = nullptr;
  if (sd_bus_open_system(&raw) < 0) return nullptr;
  Bus bus(raw);
  ServingTest test(bus.get(), link, deadline);
  const std::optional<std::string> owner = test.owner();
  if (!owner || !test.serves(*owner)) return nullptr;
  return std::make_unique<ResponderQuerier>(std::move(bus), *owner, test.objects());
}

}  // namespace veltrane
