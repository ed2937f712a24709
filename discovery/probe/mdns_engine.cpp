// Our multicast DNS querier's portable core: what to ask, when, and which
// query an answer belongs to.
#include "discovery/probe/mdns_engine.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "discovery/net/addresses.h"

namespace veltrane::mdns {
namespace {

constexpr double firstDelay = 0.020;
constexpr double firstDelaySpread = 0.100;
constexpr double firstInterval = 1.0;
constexpr double longestInterval = 3600.0;
constexpr std::size_t multicastMessageSize = 1440;  // fits an IPv6 packet on a 1500-byte link
constexpr std::size_t legacyMessageSize = 512;
constexpr double txtGrace = 0.5;
// How long a record outlives its goodbye or a cache flush (RFC 6762 10.1, 10.2).
constexpr double leavingDelay = 1.0;

// `key` becomes the key of one record: its set's key (canonical name and
// type, the first `setLength` bytes) and then its data. One buffer serves
// every record of a datagram, so that a record heard again costs no allocation.
void recordKey(std::string& key, std::size_t* setLength, const ResourceRecord& record) {
  key.assign(record.name);
  canonicalize(key);
  key.push_back(static_cast<char>(record.type >> 8));
  key.push_back(static_cast<char>(record.type & 0xff));
  *setLength = key.size();
  key.append(record.data);
}

std::string askingKey(const WireName& canonical, uint16_t type) {
  std::string key = canonical;
  key.push_back(static_cast<char>(type >> 8));
  key.push_back(static_cast<char>(type & 0xff));
  return key;
}

std::string withFinalDot(std::string text) { return text + "."; }

// "_ipp._tcp" or "_ipp._tcp." in "local." is "_ipp._tcp.local.".
std::optional<WireName> serviceName(std::string_view type, std::string_view domain) {
  if (type.ends_with('.')) type.remove_suffix(1);
  return wireName(std::string(type) + "." + std::string(domain));
}

std::optional<sockaddr_storage> socketAddress(const ResourceRecord& record, uint32_t interfaceIndex) {
  sockaddr_storage storage{};
  if (record.type == RecordType::a && record.data.size() == 4) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, record.data.data(), 4);
    std::memcpy(&storage, &v4, sizeof v4);
    return storage;
  }
  if (record.type == RecordType::aaaa && record.data.size() == 16) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    std::memcpy(&v6.sin6_addr, record.data.data(), 16);
    if (IN6_IS_ADDR_LINKLOCAL(&v6.sin6_addr)) v6.sin6_scope_id = interfaceIndex;
    std::memcpy(&storage, &v6, sizeof v6);
    return storage;
  }
  return std::nullopt;
}

}  // namespace

struct Engine::Query {
  uint64_t id = 0;
  Kind kind = Kind::browse;
  WireName name;  // canonical
  std::vector<uint16_t> types;
  bool alive = true;
  double nextSend = 0;
  double interval = firstInterval;

  MdnsQuerier::BrowseHandler browseHandler;
  MdnsQuerier::ResolveHandler resolveHandler;
  MdnsQuerier::AddressHandler addressHandler;

  // Browse: how many labels the service type has, and the instances present.
  std::size_t typeLabels = 0;
  std::set<WireName> instances;
  // Resolve: the newest SRV and TXT data, and what was last handed out.
  std::optional<std::string> srv;
  std::optional<std::string> txt;
  std::optional<std::pair<std::string, std::optional<std::string>>> delivered;
  std::optional<double> srvHeard;  // when the SRV record came, while TXT is missing
  // Address lookup: the addresses handed out, and which families were heard.
  std::set<std::string> addresses;
  bool heardA = false;
  bool heardAAAA = false;
};

Engine::Engine(LocalInterface link, bool legacyUnicast, std::function<double()> clock,
               std::function<double()> random, Limits limits)
    : link_(std::move(link)),
      legacyUnicast_(legacyUnicast),
      clock_(std::move(clock)),
      random_(std::move(random)),
      limits_(limits),
      bytesRead_(limits.bytesPerResponder, limits.countedResponders) {}

Expected<uint64_t, DnsSdStatus> Engine::browse(uint32_t interfaceIndex, std::string_view type,
                                               std::string_view domain,
                                               MdnsQuerier::BrowseHandler handler) {
  auto typeName = wireName(type);
  auto name = serviceName(type, domain);
  if (interfaceIndex != link_.index || !typeName || !name || !handler) {
    return unexpected(DnsSdStatus::failed);
  }
  auto query = std::make_shared<Query>();
  query->kind = Kind::browse;
  query->name = canonicalName(*name);
  query->types = {RecordType::ptr};
  query->typeLabels = labels(*typeName).size();
  query->browseHandler = std::move(handler);
  return add(std::move(query));
}

Expected<uint64_t, DnsSdStatus> Engine::resolve(uint32_t interfaceIndex, std::string_view name,
                                                std::string_view type, std::string_view domain,
                                                MdnsQuerier::ResolveHandler handler) {
  auto service = serviceName(type, domain);
  if (interfaceIndex != link_.index || name.empty() || name.size() > 63 || !service || !handler) {
    return unexpected(DnsSdStatus::failed);
  }
  std::vector<std::string_view> parts = labels(*service);
  parts.insert(parts.begin(), name);
  WireName full = joinLabels(parts);
  if (full.size() > 255) return unexpected(DnsSdStatus::failed);
  auto query = std::make_shared<Query>();
  query->kind = Kind::resolve;
  query->name = canonicalName(full);
  query->types = {RecordType::srv, RecordType::txt};
  query->resolveHandler = std::move(handler);
  return add(std::move(query));
}

Expected<uint64_t, DnsSdStatus> Engine::addressInfo(uint32_t interfaceIndex, std::string_view hostName,
                                                    MdnsQuerier::AddressHandler handler) {
  auto host = wireName(hostName);
  if (interfaceIndex != link_.index || !host || labels(*host).empty() || !handler) {
    return unexpected(DnsSdStatus::failed);
  }
  auto query = std::make_shared<Query>();
  query->kind = Kind::address;
  query->name = canonicalName(*host);
  query->types = {RecordType::a, RecordType::aaaa};
  query->addressHandler = std::move(handler);
  return add(std::move(query));
}

Expected<uint64_t, DnsSdStatus> Engine::add(std::shared_ptr<Query> query) {
  if (queries_.size() >= limits_.queries) return unexpected(DnsSdStatus::failed);
  const double now = clock_();
  // Queries started together go out together, after one shared random delay.
  if (batch_ <= now) batch_ = now + firstDelay + firstDelaySpread * random_();
  query->id = nextId_++;
  query->nextSend = batch_;
  for (uint16_t type : query->types) asking_[askingKey(query->name, type)].push_back(query->id);
  pending_.push_back(query->id);
  track(*query);
  const uint64_t id = query->id;
  queries_.emplace(id, std::move(query));
  return id;
}

void Engine::cancel(uint64_t id) {
  auto found = queries_.find(id);
  if (found == queries_.end()) return;
  Query& query = *found->second;
  query.alive = false;
  track(query);
  endGrace(query);
  for (uint16_t type : query.types) {
    auto asking = asking_.find(askingKey(query.name, type));
    if (asking == asking_.end()) continue;
    std::erase(asking->second, id);
    if (asking->second.empty()) asking_.erase(asking);
  }
  queries_.erase(found);
}

void Engine::receive(std::span<const uint8_t> datagram, uint32_t arrivalInterface,
                     std::string_view sender, uint16_t senderPort) {
  // Only answers from our own link count, and only from responders: their
  // replies always leave port 5353, whatever port the query came from. With
  // two cards on one link, an answer sent to the scanned card's address may
  // reach the other card: one from the scanned subnet counts wherever it
  // arrives, but a link-local sender belongs to the link it arrived on.
  const auto bytes = ipv6Bytes(sender);
  const bool linkLocal = bytes && (*bytes)[0] == 0xFE && ((*bytes)[1] & 0xC0) == 0x80;
  if ((arrivalInterface != link_.index && linkLocal) || senderPort != port || !link_.directlyConnected(sender)) {
    return;
  }
  // Queries (ours looped back, other askers') are not read at all, nor
  // counted in anyone's share.
  const bool response = datagram.size() > 2 && (datagram[2] & 0x80) != 0;
  if (!response || !bytesRead_.read(sender, datagram.size())) return;
  auto message = parseMessage(datagram);
  if (!message || !message->response || message->opcode != 0 || message->rcode != 0) return;

  const double now = clock_();
  const uint64_t serial = ++messages_;
  std::vector<std::pair<const ResourceRecord*, std::string>> added;
  std::vector<RecordSet*> flushed;
  std::string& key = key_;
  for (const ResourceRecord& record : message->records) {
    std::size_t setLength = 0;
    recordKey(key, &setLength, record);
    const std::string_view setKey(key.data(), setLength);
    if (record.ttl == 0) {
      leave(key, now);
      continue;
    }
    const bool isNew = cache(record, setKey, key, now);
    if (record.cacheFlush) {
      auto set = sets_.find(setKey);
      if (set != sets_.end() && set->second.flushedBy != serial) {
        set->second.flushedBy = serial;
        flushed.push_back(&set->second);
      }
    }
    if (isNew) added.emplace_back(&record, std::string(setKey));
  }
  // After the whole message: its own records are all fresh.
  for (RecordSet* set : flushed) flush(*set, now);
  for (const auto& [record, setKey] : added) dispatch(*record, setKey, true, sender);
  deliverPending();
}

void Engine::deliverPending() {
  const double now = clock_();
  removeLeaving(now);
  std::vector<uint64_t> overdue;
  while (!graces_.empty() && graces_.begin()->first <= now) {
    overdue.push_back(graces_.begin()->second);
    graces_.erase(graces_.begin());
  }
  std::sort(overdue.begin(), overdue.end());
  for (uint64_t id : overdue) {
    auto found = queries_.find(id);
    if (found == queries_.end()) continue;
    std::shared_ptr<Query> query = found->second;
    query->srvHeard.reset();
    if (query->alive && query->srv && !query->txt) answerResolve(*query);
  }
  // A handler may start further queries; they are answered in the next pass.
  while (!pending_.empty()) {
    std::vector<uint64_t> starting;
    starting.swap(pending_);
    for (uint64_t id : starting) {
      auto found = queries_.find(id);
      if (found == queries_.end()) continue;
      std::shared_ptr<Query> query = found->second;
      for (uint16_t type : query->types) {
        auto set = sets_.find(askingKey(query->name, type));
        if (set == sets_.end()) continue;
        // A handler may start and cancel queries, never change the cache:
        // the entries stay where they are while the handlers run.
        std::vector<const CachedRecord*> records;
        for (const std::string* key : set->second.current) {
          const CachedRecord& entry = cache_.at(*key);
          if (entry.expires > now) records.push_back(&entry);
        }
        for (const CachedRecord* entry : records) {
          if (!query->alive) break;
          handle(*query, entry->record, true, {});
        }
      }
    }
  }
}

void Engine::dispatch(const ResourceRecord& record, const std::string& setKey, bool added,
                      std::string_view sender) {
  auto asking = asking_.find(setKey);
  if (asking == asking_.end()) return;
  const std::vector<uint64_t> ids = asking->second;
  for (uint64_t id : ids) {
    auto found = queries_.find(id);
    if (found == queries_.end()) continue;
    std::shared_ptr<Query> query = found->second;
    handle(*query, record, added, sender);
  }
}

void Engine::handle(Query& query, const ResourceRecord& record, bool added, std::string_view sender) {
  switch (query.kind) {
    case Kind::browse:
      handleBrowse(query, record, added, sender);
      break;
    case Kind::resolve:
      handleResolve(query, record, added);
      break;
    case Kind::address:
      handleAddress(query, record, added);
      break;
  }
}

void Engine::handleBrowse(Query& query, const ResourceRecord& record, bool added, std::string_view sender) {
  auto target = ptrTarget(record);
  if (!target) return;
  const std::vector<std::string_view> parts = labels(*target);
  if (parts.size() < 1 + query.typeLabels) return;
  const std::span<const std::string_view> service(parts.begin() + 1, parts.end());
  // An instance of this service and domain is one label in front of its name.
  if (canonicalName(joinLabels(service)) != query.name) return;

  const WireName key = canonicalName(*target);
  if (added) {
    if (query.instances.contains(key) || query.instances.size() >= limits_.instancesPerBrowse) return;
    auto responder = instancesByResponder_.try_emplace(std::string(sender), 0).first;
    if (responder->second >= limits_.instancesPerResponder) return;
    ++responder->second;
    query.instances.insert(key);
  } else if (query.instances.erase(key) == 0) {
    return;
  }
  BrowseReply reply;
  reply.add = added;
  reply.interfaceIndex = link_.index;
  reply.instanceName = std::string(parts[0]);
  reply.serviceType = withFinalDot(presentationName(joinLabels(service.first(query.typeLabels))));
  reply.replyDomain = withFinalDot(presentationName(joinLabels(service.subspan(query.typeLabels))));
  reply.responder = std::string(sender);
  query.browseHandler(reply);
}

void Engine::handleResolve(Query& query, const ResourceRecord& record, bool added) {
  std::optional<std::string>& slot = record.type == RecordType::srv ? query.srv : query.txt;
  if (record.type == RecordType::srv && !srvTarget(record)) return;
  if (added) {
    slot = record.data;
  } else if (slot == record.data) {
    slot.reset();
  }
  track(query);
  if (query.srv && !query.txt) {
    if (legacyUnicast_ && !query.srvHeard && !query.delivered) startGrace(query, clock_());
    return;
  }
  endGrace(query);
  if (query.srv && query.txt) answerResolve(query);
}

void Engine::startGrace(Query& query, double now) {
  query.srvHeard = now;
  graces_.emplace(now + txtGrace, query.id);
}

void Engine::endGrace(Query& query) {
  if (!query.srvHeard) return;
  graces_.erase({*query.srvHeard + txtGrace, query.id});
  query.srvHeard.reset();
}

void Engine::answerResolve(Query& query) {
  std::pair<std::string, std::optional<std::string>> answer{*query.srv, query.txt};
  if (query.delivered == answer) return;
  query.delivered = answer;

  ResolveReply reply;
  reply.interfaceIndex = link_.index;
  reply.hostTarget = withFinalDot(presentationName(query.srv->substr(6)));
  reply.txtRecord = query.txt;
  query.resolveHandler(reply);
}

void Engine::handleAddress(Query& query, const ResourceRecord& record, bool added) {
  // A host with thousands of addresses costs each of its lookups little
  // once the lookup has its share.
  if (added && query.addresses.size() >= limits_.addressesPerHost) return;
  auto address = socketAddress(record, link_.index);
  if (!address) return;
  if (added) {
    if (query.addresses.contains(record.data)) return;
    query.addresses.insert(record.data);
    (record.type == RecordType::a ? query.heardA : query.heardAAAA) = true;
    track(query);
  } else if (query.addresses.erase(record.data) == 0) {
    return;
  }
  AddressReply reply;
  reply.add = added;
  reply.address = address;
  query.addressHandler(reply);
}

bool Engine::answered(const Query& query, uint16_t type) {
  switch (type) {
    case RecordType::srv:
      return query.srv.has_value();
    case RecordType::txt:
      return query.txt.has_value();
    case RecordType::a:
      return query.heardA;
    case RecordType::aaaa:
      return query.heardAAAA;
    default:
      return false;  // a browse goes on asking, with what it knows
  }
}

bool Engine::satisfied(const Query& query) const {
  return std::all_of(query.types.begin(), query.types.end(),
                     [&](uint16_t type) { return answered(query, type); });
}

void Engine::track(const Query& query) {
  if (query.alive && !satisfied(query)) {
    schedule_.emplace(query.nextSend, query.id);
  } else {
    schedule_.erase({query.nextSend, query.id});
  }
}


std::vector<Engine::Outgoing> Engine::due() {
  const double now = clock_();
  // One question per name and type, however many queries ask it: the
  // lookups of two instances on one host ask for the same addresses.
  std::vector<Question> questions;
  std::vector<std::vector<uint64_t>> askedBy;
  std::unordered_map<std::string, std::size_t> positions;
  std::vector<uint64_t> dueNow;
  while (!schedule_.empty() && schedule_.begin()->first <= now) {
    dueNow.push_back(schedule_.begin()->second);
    schedule_.erase(schedule_.begin());
  }
  // In the order the queries started, as their questions always went out.
  std::sort(dueNow.begin(), dueNow.end());
  for (uint64_t queryId : dueNow) {
    Query* query = queries_.at(queryId).get();
    query->nextSend = now + query->interval;
    query->interval = std::min(query->interval * 2, longestInterval);
    track(*query);
    for (uint16_t type : query->types) {
      if (answered(*query, type)) continue;
      const std::string key = askingKey(query->name, type);
      auto [position, added] = positions.try_emplace(key, questions.size());
      if (!added) {
        askedBy[position->second].push_back(queryId);
        continue;
      }
      std::vector<ResourceRecord> known;
      if (!legacyUnicast_) known = knownAnswers(key, now);
      questions.push_back(Question{query->name, type, std::move(known)});
      askedBy.push_back({queryId});
    }
  }

  std::vector<Outgoing> outgoing;
  const uint16_t id = legacyUnicast_ ? static_cast<uint16_t>(1 + random_() * 65534) : 0;
  auto send = [&](const std::vector<Question>& carried, std::size_t first) {
    const std::size_t size = legacyUnicast_ ? legacyMessageSize : multicastMessageSize;
    for (QueryMessage& message : buildQueries(id, carried, size, carried.size())) {
      Outgoing out{std::move(message.bytes), {}};
      for (std::size_t position : message.questions) {
        for (uint64_t queryId : askedBy[first + position]) {
          if (std::find(out.queries.begin(), out.queries.end(), queryId) == out.queries.end()) {
            out.queries.push_back(queryId);
          }
        }
      }
      outgoing.push_back(std::move(out));
    }
  };
  if (legacyUnicast_) {
    // A legacy responder cuts its answer to 512 bytes without saying so;
    // asked alone, even a long TXT record fits.
    for (std::size_t i = 0; i < questions.size(); ++i) send({questions[i]}, i);
  } else {
    send(questions, 0);
  }
  return outgoing;
}

std::optional<double> Engine::nextDue() const {
  std::optional<double> next;
  auto consider = [&](double when) {
    if (!next || when < *next) next = when;
  };
  if (!schedule_.empty()) consider(schedule_.begin()->first);
  if (!graces_.empty()) consider(graces_.begin()->first);
  if (!leaving_.empty()) consider(leaving_.front().first);
  return next;
}

void Engine::sendFailed(const Outgoing& message, DnsSdStatus status) {
  for (uint64_t id : message.queries) {
    auto found = queries_.find(id);
    if (found == queries_.end()) continue;
    std::shared_ptr<Query> query = found->second;
    switch (query->kind) {
      case Kind::browse: {
        BrowseReply reply;
        reply.status = status;
        query->browseHandler(reply);
        break;
      }
      case Kind::resolve: {
        ResolveReply reply;
        reply.status = status;
        query->resolveHandler(reply);
        break;
      }
      case Kind::address: {
        AddressReply reply;
        reply.status = status;
        query->addressHandler(reply);
        break;
      }
    }
  }
}

Engine::RecordSet& Engine::setOf(std::string_view setKey) {
  auto found = sets_.find(setKey);
  if (found == sets_.end()) found = sets_.emplace(std::string(setKey), RecordSet{}).first;
  return found->second;
}

bool Engine::cache(const ResourceRecord& record, std::string_view setKey, const std::string& key, double now) {
  auto found = cache_.find(key);
  if (found != cache_.end()) {
    CachedRecord& entry = found->second;
    const bool expired = entry.expires <= now;
    if (entry.leaving) {
      // Announced again within its last second: it stays.
      entry.leaving = false;
      entry.set = &setOf(setKey);
      entry.position = entry.set->current.insert(entry.set->current.end(), &found->first);
    } else {
      entry.set->current.splice(entry.set->current.end(), entry.set->current, entry.position);
    }
    entry.record.ttl = record.ttl;
    entry.received = now;
    entry.expires = now + record.ttl;
    return expired;
  }
  const std::size_t size = record.name.size() + record.data.size();
  // A full cache still passes the record on; it is just not remembered.
  if (cachedCount_ >= limits_.cachedRecords || cachedBytes_ + size > limits_.cachedBytes) return true;
  auto [stored, inserted] = cache_.emplace(key, CachedRecord{record, now, now + record.ttl, false, nullptr, {}});
  RecordSet& set = setOf(setKey);
  stored->second.set = &set;
  stored->second.position = set.current.insert(set.current.end(), &stored->first);
  ++cachedCount_;
  cachedBytes_ += size;
  return inserted;
}

void Engine::markLeaving(CachedRecord& entry, const std::string& key, double now) {
  entry.set->current.erase(entry.position);
  entry.set = nullptr;
  entry.leaving = true;
  entry.expires = now + leavingDelay;
  leaving_.emplace_back(entry.expires, key);
  // Records announced again leave stale entries behind; at most one entry per
  // cached record is current, so dropping the rest now and then stays cheap.
  if (leaving_.size() > 2 * limits_.cachedRecords) {
    std::erase_if(leaving_, [&](const std::pair<double, std::string>& item) {
      auto found = cache_.find(item.second);
      return found == cache_.end() || !found->second.leaving || found->second.expires != item.first;
    });
  }
}

void Engine::leave(const std::string& key, double now) {
  auto found = cache_.find(key);
  if (found == cache_.end() || found->second.leaving) return;
  markLeaving(found->second, key, now);
}

void Engine::flush(RecordSet& set, double now) {
  // Oldest first, so each record is looked at once before it leaves.
  while (!set.current.empty()) {
    const std::string& key = *set.current.front();
    CachedRecord& entry = cache_.at(key);
    if (entry.received >= now - leavingDelay) break;
    markLeaving(entry, key, now);
  }
}

void Engine::removeLeaving(double now) {
  while (!leaving_.empty() && leaving_.front().first <= now) {
    const auto [when, key] = std::move(leaving_.front());
    leaving_.pop_front();
    auto found = cache_.find(key);
    // Announced again since, or marked again later.
    if (found == cache_.end() || !found->second.leaving || found->second.expires != when) continue;
    const ResourceRecord record = std::move(found->second.record);
    --cachedCount_;
    cachedBytes_ -= record.name.size() + record.data.size();
    cache_.erase(found);
    const std::string setKey = askingKey(canonicalName(record.name), record.type);
    if (auto set = sets_.find(setKey); set != sets_.end() && set->second.current.empty()) sets_.erase(set);
    dispatch(record, setKey, false, {});
  }
}

std::vector<ResourceRecord> Engine::knownAnswers(const std::string& setKey, double now) const {
  std::vector<ResourceRecord> known;
  auto set = sets_.find(setKey);
  if (set == sets_.end()) return known;
  for (const std::string* key : set->second.current) {
    const CachedRecord& entry = cache_.at(*key);
    const double remaining = entry.expires - now;
    if (remaining <= entry.record.ttl / 2.0) continue;
    ResourceRecord record = entry.record;
    record.ttl = static_cast<uint32_t>(remaining);
    known.push_back(std::move(record));
  }
  return known;
}

}  // namespace veltrane::mdns
