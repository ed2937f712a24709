// DNS-SD browsing: what is asked, how answers are filtered and deduplicated,
// and the advertisements they become.
#include "discovery/probe/bonjour.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "discovery/net/addresses.h"
#include "discovery/net/text.h"
#include "discovery/probe/mdns_message.h"
#include "discovery/probe/mdns_querier.h"
#include "discovery/probe/presence.h"

namespace veltrane {

const std::vector<BonjourService>& BonjourService::supported() {
  static const std::vector<BonjourService> rows = {
      {"_airplay._tcp", "AirPlay", "Media device"},
      {"_companion-link._tcp", "Apple Continuity", "Apple device"},
      {"_device-info._tcp", "Device information", ""},
      {"_googlecast._tcp", "Google Cast", "Media device"},
      {"_hap._tcp", "HomeKit", "Smart home device"},
      {"_ipp._tcp", "IPP printing", "Printer"},
      {"_ipps._tcp", "Secure IPP printing", "Printer"},
      {"_matter._tcp", "Matter", "Smart home device"},
      {"_onvif._tcp", "ONVIF", ""},
      {"_pdl-datastream._tcp", "Direct printing", "Printer"},
      {"_printer._tcp", "LPD printing", "Printer"},
      {"_raop._tcp", "AirPlay audio", "Media device"},
      {"_rdp._tcp", "Remote Desktop", "Computer"},
      {"_rfb._tcp", "Screen Sharing", ""},
      {"_rtsp._tcp", "RTSP streaming", ""},
      {"_scanner._tcp", "Scanner", "Scanner"},
      {"_smb._tcp", "SMB file sharing", ""},
      {"_ssh._tcp", "Remote Login", ""},
      {"_uscan._tcp", "AirScan", "Scanner"},
      {"_uscans._tcp", "Secure AirScan", "Scanner"},
      {"_workstation._tcp", "Workstation", "Computer"},
  };
  return rows;
}

const std::vector<std::string>& modelKeys(std::string_view type) {
  static const std::vector<std::string> airPlay = {"model", "am"};
  static const std::vector<std::string> continuity = {"model", "rpmd"};
  static const std::vector<std::string> cast = {"model", "md"};
  static const std::vector<std::string> printing = {"model", "ty"};
  static const std::vector<std::string> other = {"model"};
  if (type == "_airplay._tcp" || type == "_raop._tcp") return airPlay;
  if (type == "_companion-link._tcp") return continuity;
  if (type == "_googlecast._tcp") return cast;
  if (type == "_ipp._tcp" || type == "_ipps._tcp" || type == "_printer._tcp" ||
      type == "_pdl-datastream._tcp") {
    return printing;
  }
  return other;
}

namespace {

// At most 192 instances a round are looked up to their addresses and kept.
// More may be resolved on the way there: an instance that never resolves (a
// pointer without its SRV record) or whose host has already given its share
// must not keep the instances of other hosts from being looked up.
constexpr std::size_t maxInstances = 192;
constexpr std::size_t maxResolves = 1024;
// Instances that wait for their responders, in all.
constexpr std::size_t kWaitingLimit = 4 * maxInstances;

// What a C-string interface would have handed over: up to the first zero
// byte, invalid UTF-8 replaced.
std::string receivedText(std::string_view bytes) {
  return decodeUTF8(bytes.substr(0, bytes.find('\0')));
}

// Splits at the first separator that leaves a non-empty piece before it;
// empty pieces are dropped, so there are at most two pieces.
std::vector<std::string_view> splitOnce(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != separator) continue;
    if (at > start) pieces.push_back(text.substr(start, at - start));
    start = at + 1;
    if (!pieces.empty()) break;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

// The part after the hardware-address prefix of "_raop._tcp" names.
std::string displayName(const BonjourService& service, std::string_view instance) {
  if (service.type == "_raop._tcp") {
    const auto pieces = splitOnce(instance, '@');
    if (pieces.size() == 2) return displayText(pieces[1]);
  }
  return displayText(instance);
}

// The host's name as its labels spell it, each label decoded as UTF-8, when
// the target lies in "local."; the presentation form's escapes ("\195", "\(")
// would otherwise become part of the name and of every merge key made from it.
std::optional<std::string> localHostName(std::string_view target) {
  if (!target.ends_with('.')) return std::nullopt;
  auto wire = mdns::wireName(target);
  if (!wire) return std::nullopt;
  const std::vector<std::string_view> parts = mdns::labels(*wire);
  if (parts.size() < 2 || lowercased(decodeUTF8(parts.back())) != "local") return std::nullopt;
  std::string name;
  for (std::string_view label : parts) {
    if (!name.empty()) name.push_back('.');
    name += decodeUTF8(label);
  }
  return displayText(name);
}

}  // namespace

/// One discovered service instance and the state of its lookups.
struct BonjourResolution {
  BonjourDiscovery::State* discovery = nullptr;
  BonjourService service;
  std::string name;
  std::string host;
  std::string model;
  bool resolvingAddress = false;
  /// The announcement, kept in case the instance has to wait after all.
  BrowseReply announced;
  /// When it was let in, among the round's instances.
  uint64_t admitted = 0;
  /// Its resolve and address queries, in the order started.
  std::vector<QueryRef> queries;
  /// The SRV target to look up once there is room; kept while it waits.
  std::string target;
  /// The host's key among the shares (its name in lower case).
  std::string hostKey;
  /// Whether it holds one of the look-ups, or waits for room for one.
  bool lookedUp = false;
  bool stalled = false;
  /// The addresses it has given, at most dnsSdLimits::addressesPerHost.
  std::set<std::string> addresses;
  /// What its addresses became.
  AdvertisementSet advertisements;
};

struct BonjourDiscovery::State {
  State(const LocalInterface& scanned, std::unique_ptr<MdnsQuerier> serial)
      : link(scanned), querier(std::move(serial)) {}

  LocalInterface link;
  /// The DNS-SD client and the serial context every field is used on.
  std::unique_ptr<MdnsQuerier> querier;
  /// Makes the client that takes over from one that falls behind.
  BonjourDiscovery::Client fallback;
  bool started = false;
  /// The browse queries.
  std::vector<QueryRef> refs;
  std::map<std::string, std::unique_ptr<BonjourResolution>> resolutions;
  /// Instances looked up to their addresses: those whose sender is known
  /// (the others meet the round's 192 when it ends, see finish), and all of
  /// them by SRV target host.
  std::size_t lookedUp = 0;
  std::map<std::string, std::size_t> instancesByHost;
  bool denied = false;

  /// Who is present, as the round sees it; absent when nobody watches.
  std::shared_ptr<PresenceBoard> board;
  /// Instances with no room yet, by the responder that announced them,
  /// waiting for it to turn out present.
  std::map<std::string, std::vector<BrowseReply>, std::less<>> waiting;
  std::set<std::string, std::less<>> waitingKeys;
  /// Resolved instances of responders nobody vouches for yet, waiting for a
  /// look-up until their responder turns out present.
  std::size_t stalled = 0;
  /// Read by the round's thread: whether any instance waits.
  std::atomic<bool> anyWaiting{false};
  uint64_t admissions = 0;

  void startQuery(Expected<QueryRef, DnsSdStatus> started, std::vector<QueryRef>& into) {
    if (!started) {
      if (started.error() == DnsSdStatus::policyDenied) denied = true;
      return;
    }
    if (!started->valid()) return;
    into.push_back(std::move(*started));
  }

  void start() {
    started = true;
    for (const BonjourService& row : BonjourService::supported()) {
      startQuery(querier->browse(link.index, row.type, "local.",
                                 [this](const BrowseReply& reply) { browseCallback(reply); }),
                 refs);
    }
  }

  bool present(std::string_view responder) const {
    return board != nullptr && !responder.empty() && board->present(responder);
  }

  static std::string keyOf(const BrowseReply& reply) {
    std::string type = receivedText(reply.serviceType);
    if (endsWith(type, ".")) type.pop_back();
    return type + "/" + receivedText(reply.instanceName);
  }

  void updateWaiting() { anyWaiting = !waiting.empty() || stalled > 0; }

  void browseCallback(const BrowseReply& reply) {
    if (reply.status != DnsSdStatus::ok) {
      if (reply.status == DnsSdStatus::policyDenied) denied = true;
      return;
    }
    if (!reply.add) return;
    const std::string instance = receivedText(reply.instanceName);
    std::string type = receivedText(reply.serviceType);
    if (endsWith(type, ".")) type.pop_back();
    if (reply.interfaceIndex != link.index || lowercased(receivedText(reply.replyDomain)) != "local.") {
      return;
    }
    const auto& rows = BonjourService::supported();
    auto row = std::find_if(rows.begin(), rows.end(),
                            [&](const BonjourService& service) { return service.type == type; });
    if (row == rows.end()) return;
    const std::string key = type + "/" + instance;
    if (resolutions.contains(key) || waitingKeys.contains(key)) return;
    // The round nudges the responders it hears of, so that they can answer.
    if (board != nullptr && !reply.responder.empty()) board->learn(reply.responder);
    // Once the look-ups are taken, only a present responder's instance may
    // still take one, from a responder that is not present (an instance whose
    // sender the client does not tell takes none of them: the 192 are chosen
    // among those when the round ends, see finish). At most 1024
    // instances are resolved per round; when they are taken, one of a present
    // responder takes the place of the latest one of a responder that is not.
    // Any other waits for its responder to turn out present, so that a sender
    // nobody vouches for cannot keep a present device's instances out.
    if ((!reply.responder.empty() && lookedUp >= maxInstances && !present(reply.responder)) ||
        (resolutions.size() >= maxResolves && !makeRoomFor(reply.responder, nullptr))) {
      wait(key, reply);
      return;
    }
    admit(key, *row, reply);
  }

  void admit(const std::string& key, const BonjourService& row, const BrowseReply& reply) {
    auto resolution = std::make_unique<BonjourResolution>();
    resolution->discovery = this;
    resolution->service = row;
    resolution->name = displayName(row, receivedText(reply.instanceName));
    resolution->announced = reply;
    resolution->admitted = ++admissions;
    BonjourResolution* stored = resolution.get();
    // Stored before its query starts, so a failed start is not retried.
    resolutions.emplace(key, std::move(resolution));
    startQuery(querier->resolve(
                   reply.interfaceIndex, reply.instanceName, reply.serviceType, reply.replyDomain,
                   [this, stored](const ResolveReply& answer) { resolveCallback(*stored, answer); }),
               stored->queries);
  }

  // Makes room for an instance of `responder` when that is present, by
  // sending the latest instance of a responder that is not present back to
  // wait: any instance, or with `lookedUpOf` one that holds a look-up (of
  // that host when the host's share is the limit). False when there is no
  // such instance, or the responder is not present.
  bool makeRoomFor(std::string_view responder, const std::string* lookedUpOf) {
    if (!present(responder)) return false;
    auto latest = resolutions.end();
    for (auto it = resolutions.begin(); it != resolutions.end(); ++it) {
      const BonjourResolution& candidate = *it->second;
      const std::string& other = candidate.announced.responder;
      if (other.empty() || present(other)) continue;
      if (lookedUpOf != nullptr &&
          (!candidate.lookedUp || (!lookedUpOf->empty() && candidate.hostKey != *lookedUpOf))) {
        continue;
      }
      if (latest == resolutions.end() || candidate.admitted > latest->second->admitted) latest = it;
    }
    if (latest == resolutions.end()) return false;
    const std::string key = latest->first;
    BonjourResolution& leaving = *latest->second;
    const BrowseReply announced = leaving.announced;
    if (leaving.lookedUp) {
      --lookedUp;
      --instancesByHost[leaving.hostKey];
    }
    if (leaving.stalled) --stalled;
    // Its queries end before it goes, so none of its handlers runs again.
    leaving.queries.clear();
    resolutions.erase(latest);
    wait(key, announced);
    return true;
  }

  void wait(const std::string& key, const BrowseReply& reply) {
    if (board == nullptr || reply.responder.empty() || waitingKeys.size() >= kWaitingLimit) return;
    waitingKeys.insert(key);
    waiting[reply.responder].push_back(reply);
    anyWaiting = true;
  }

  // Lets in the waiting instances whose responders are present now, and
  // looks up the resolved ones that waited for room.
  void presenceChanged() {
    const auto& rows = BonjourService::supported();
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (!present(it->first)) {
        ++it;
        continue;
      }
      std::vector<BrowseReply> replies = std::move(it->second);
      it = waiting.erase(it);
      for (const BrowseReply& reply : replies) {
        const std::string key = keyOf(reply);
        waitingKeys.erase(key);
        if (resolutions.size() >= maxResolves && !makeRoomFor(reply.responder, nullptr)) continue;
        std::string type = receivedText(reply.serviceType);
        if (endsWith(type, ".")) type.pop_back();
        auto row = std::find_if(rows.begin(), rows.end(),
                                [&](const BonjourService& service) { return service.type == type; });
        if (row != rows.end()) admit(key, *row, reply);
      }
    }
    if (stalled > 0) {
      std::vector<BonjourResolution*> ready;
      for (auto& [key, resolution] : resolutions) {
        if (resolution->stalled && present(resolution->announced.responder)) ready.push_back(resolution.get());
      }
      // Looking one up may send another back to wait, never one of these:
      // their responders are present.
      for (BonjourResolution* resolution : ready) {
        resolution->stalled = false;
        --stalled;
        lookUp(*resolution);
      }
    }
    updateWaiting();
  }

  // Whether the instance may take one of the round's look-ups: 192 in all
  // of instances whose sender is known, and the share of its host, whoever
  // sent them (the responder's client tells us no sender). A present
  // responder's instance takes the place of one of a responder that is not
  // present.
  bool roomForLookUp(const BonjourResolution& resolution) {
    const bool hostFull = instancesByHost[resolution.hostKey] >= dnsSdLimits::instancesPerResponder;
    const bool allTaken = !resolution.announced.responder.empty() && lookedUp >= maxInstances;
    if (!hostFull && !allTaken) return true;
    const std::string anyHost;
    return makeRoomFor(resolution.announced.responder, hostFull ? &resolution.hostKey : &anyHost);
  }

  void lookUp(BonjourResolution& resolution) {
    if (!roomForLookUp(resolution)) {
      // Its responder may still turn out present in this round.
      if (board != nullptr && !resolution.announced.responder.empty()) {
        resolution.stalled = true;
        ++stalled;
        updateWaiting();
      }
      return;
    }
    resolution.lookedUp = true;
    if (!resolution.announced.responder.empty()) ++lookedUp;
    ++instancesByHost[resolution.hostKey];
    startQuery(querier->addressInfo(
                   resolution.announced.interfaceIndex, resolution.target,
                   [this, &resolution](const AddressReply& answer) { addressCallback(resolution, answer); }),
               resolution.queries);
  }

  void resolveCallback(BonjourResolution& resolution, const ResolveReply& reply) {
    if (reply.status != DnsSdStatus::ok) {
      if (reply.status == DnsSdStatus::policyDenied) denied = true;
      return;
    }
    if (!reply.hostTarget || resolution.resolvingAddress) return;
    auto host = localHostName(*reply.hostTarget);
    if (!host) return;

    resolution.resolvingAddress = true;
    resolution.hostKey = lowercased(*host);
    resolution.host = std::move(*host);
    resolution.target = *reply.hostTarget;
    if (reply.txtRecord) {
      for (const std::string& key : modelKeys(resolution.service.type)) {
        auto value = mdns::txtRecordValue(*reply.txtRecord, key);
        if (!value || value->empty()) continue;
        std::string model = displayText(decodeUTF8(*value));
        if (containsLetter(model)) {
          resolution.model = std::move(model);
          break;
        }
      }
    }
    lookUp(resolution);
  }

  void addressCallback(BonjourResolution& resolution, const AddressReply& reply) {
    if (reply.status != DnsSdStatus::ok) {
      if (reply.status == DnsSdStatus::policyDenied) denied = true;
      return;
    }
    if (!reply.add || !reply.address) return;
    auto address = numericAddress(reinterpret_cast<const sockaddr*>(&*reply.address));
    if (!address) return;
    if (!link.directlyConnected(*address)) return;
    if (!resolution.addresses.contains(*address)) {
      if (resolution.addresses.size() >= dnsSdLimits::addressesPerHost) return;
      resolution.addresses.insert(*address);
    }
    if (board != nullptr) board->learn(*address);
    resolution.advertisements.insert(Advertisement{.address = *address,
                                                   .name = resolution.name,
                                                   .host = resolution.host,
                                                   .model = resolution.model,
                                                   .kind = resolution.service.kind,
                                                   .service = resolution.service.title,
                                                   .source = "Bonjour",
                                                   .software = "",
                                                   .platform = ""});
  }

  // Ends every query, the most recently started first: the instances' in
  // the reverse order they were let in, then the browses.
  void cancelAll() {
    std::vector<BonjourResolution*> order;
    for (auto& [key, resolution] : resolutions) order.push_back(resolution.get());
    std::sort(order.begin(), order.end(),
              [](const BonjourResolution* a, const BonjourResolution* b) { return a->admitted > b->admitted; });
    for (BonjourResolution* resolution : order) {
      while (!resolution->queries.empty()) resolution->queries.pop_back();
    }
    while (!refs.empty()) refs.pop_back();
  }

  // Before the client goes: its queries end, and the instances it has not
  // found at an address go too, to be looked up again through the next one.
  void leaveClient() {
    cancelAll();
    for (auto it = resolutions.begin(); it != resolutions.end();) {
      const BonjourResolution& resolution = *it->second;
      if (!resolution.advertisements.empty()) {
        ++it;
        continue;
      }
      if (resolution.lookedUp) {
        if (!resolution.announced.responder.empty()) --lookedUp;
        --instancesByHost[resolution.hostKey];
      }
      if (resolution.stalled) --stalled;
      it = resolutions.erase(it);
    }
    waiting.clear();
    waitingKeys.clear();
    updateWaiting();
  }

  // Whether one of the addresses the instance gave is present.
  bool atPresentAddress(const BonjourResolution& resolution) const {
    if (board == nullptr) return false;
    return std::any_of(resolution.advertisements.begin(), resolution.advertisements.end(),
                       [&](const Advertisement& a) { return board->present(a.address); });
  }

  // The round keeps at most 192 instances: those at an address present on
  // the link first, then the others, each in the order they were let in.
  // Instances whose sender was known kept to the 192 already; those of a
  // client that does not tell the sender meet the limit here, where the
  // round knows who is present.
  Found finish() {
    Found found{{}, denied};
    std::vector<const BonjourResolution*> order;
    for (const auto& [key, resolution] : resolutions) {
      if (!resolution->advertisements.empty()) order.push_back(resolution.get());
    }
    std::sort(order.begin(), order.end(), [](const BonjourResolution* a, const BonjourResolution* b) {
      return a->admitted < b->admitted;
    });
    std::stable_partition(order.begin(), order.end(),
                          [&](const BonjourResolution* r) { return atPresentAddress(*r); });
    if (order.size() > maxInstances) order.resize(maxInstances);
    for (const BonjourResolution* resolution : order) {
      found.advertisements.insert(resolution->advertisements.begin(), resolution->advertisements.end());
    }
    cancelAll();
    resolutions.clear();
    waiting.clear();
    waitingKeys.clear();
    stalled = 0;
    anyWaiting = false;
    return found;
  }
};

BonjourDiscovery::BonjourDiscovery(const LocalInterface& link)
    : BonjourDiscovery(link, makeDnsSdClient(link), [link] { return makeMdnsQuerier(link); }) {}

BonjourDiscovery::BonjourDiscovery(const LocalInterface& link, std::unique_ptr<MdnsQuerier> querier,
                                   Client fallback)
    : state_(std::make_unique<State>(link, std::move(querier))) {
  state_->fallback = std::move(fallback);
}

BonjourDiscovery::~BonjourDiscovery() {
  if (!state_->querier) return;
  state_->querier->runSynchronously([this] {
    state_->cancelAll();
    state_->resolutions.clear();
  });
  state_->querier.reset();
}

void BonjourDiscovery::watchPresence(std::shared_ptr<PresenceBoard> board) {
  state_->board = std::move(board);
}

void BonjourDiscovery::presenceChanged() {
  if (!state_->querier || !state_->anyWaiting) return;
  state_->querier->runSynchronously([this] { state_->presenceChanged(); });
}

void BonjourDiscovery::fallBackIfBehind() {
  State& state = *state_;
  if (!state.querier || !state.fallback || !state.querier->fallingBehind()) return;
  state.querier->runSynchronously([&] { state.leaveClient(); });
  // The old client's thread and connection end before the new one starts.
  state.querier.reset();
  state.querier = std::exchange(state.fallback, {})();
  if (state.querier && state.started) state.querier->runSynchronously([&] { state.start(); });
}

void BonjourDiscovery::start() {
  if (!state_->querier) return;
  state_->querier->runSynchronously([this] { state_->start(); });
}

BonjourDiscovery::Found BonjourDiscovery::finish() {
  if (!state_->querier) return Found{{}, state_->denied};
  Found found;
  state_->querier->runSynchronously([&] { found = state_->finish(); });
  // The querier's thread and sockets end here, not when the browser goes.
  state_->querier.reset();
  return found;
}

}  // namespace veltrane
