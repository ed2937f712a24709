// The portable core of our multicast DNS querier: questions and their
// schedule, a small record cache, and matching answers to outstanding queries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "discovery/probe/mdns_message.h"
#include "discovery/probe/mdns_querier.h"
#include "discovery/probe/sender_bytes.h"

namespace veltrane::mdns {

constexpr uint16_t port = 5353;

/// Bounds that keep hostile or chatty networks from costing unbounded work.
struct Limits {
  std::size_t queries = 512;
  std::size_t instancesPerBrowse = 1024;
  /// Counted by the address the instances came from.
  std::size_t instancesPerResponder = dnsSdLimits::instancesPerResponder;
  std::size_t addressesPerHost = dnsSdLimits::addressesPerHost;
  std::size_t cachedRecords = 4096;
  std::size_t cachedBytes = 1 << 20;
  /// Bytes read from one responder's address in a round (SenderBytes); its
  /// datagrams past that are refused unread. A device answers a round's few
  /// questions in a few kilobytes, and a quarter of a megabyte leaves room
  /// for a crowded one that other askers on the link keep busy, while a
  /// flood at the link's speed costs a bounded amount of parsing. Ours
  /// alone: the machine's responder reads the datagrams itself and hands on
  /// only the records new to it, which the browser's shares bound.
  std::size_t bytesPerResponder = 256 * 1024;
  /// Responders whose bytes are counted.
  std::size_t countedResponders = kCountedSenders;
};

/// Everything but the sockets: it is told what arrived and asked what to
/// send. Not thread-safe; the owner calls it from its serial context only.
class Engine {
 public:
  struct Outgoing {
    std::vector<uint8_t> bytes;
    /// The queries whose questions this message carries.
    std::vector<uint64_t> queries;

    bool operator==(const Outgoing&) const = default;
  };

  /// `clock` reads monotonic seconds; `random` yields values in [0, 1).
  /// With `legacyUnicast` (port 5353 could not be shared) every question goes
  /// out alone in a message of at most 512 bytes with a non-zero id.
  Engine(LocalInterface link, bool legacyUnicast, std::function<double()> clock,
         std::function<double()> random, Limits limits = {});

  Expected<uint64_t, DnsSdStatus> browse(uint32_t interfaceIndex, std::string_view type,
                                         std::string_view domain, MdnsQuerier::BrowseHandler handler);
  Expected<uint64_t, DnsSdStatus> resolve(uint32_t interfaceIndex, std::string_view name,
                                          std::string_view type, std::string_view domain,
                                          MdnsQuerier::ResolveHandler handler);
  Expected<uint64_t, DnsSdStatus> addressInfo(uint32_t interfaceIndex, std::string_view hostName,
                                              MdnsQuerier::AddressHandler handler);
  void cancel(uint64_t id);

  /// One datagram read from a socket, with the interface it arrived on and
  /// its sender's address text and port. Handlers run before it returns.
  void receive(std::span<const uint8_t> datagram, uint32_t arrivalInterface,
               std::string_view sender, uint16_t senderPort);
  /// Reports the records whose last second after a goodbye or a cache flush
  /// is over as gone, and answers queries started since the last call from
  /// records already heard.
  /// With legacy unicast it also answers a resolve whose TXT record has not
  /// come 0.5 s after its SRV record, without TXT: a legacy responder leaves
  /// out whatever does not fit its 512 bytes, a long TXT record even alone.
  void deliverPending();

  /// The messages due now, by the continuous-query schedule: a first query
  /// 20-120 ms after the query starts (queries started together share it),
  /// then after 1 s, 2 s, 4 s and so on. A resolve no longer asks for the
  /// SRV or TXT record it has, an address lookup for a family it has. Each
  /// question carries the cached answers that still have more than half
  /// their time to live (known-answer suppression), except with legacy
  /// unicast, whose one-shot questions ask for everything.
  std::vector<Outgoing> due();
  /// When `due` or `deliverPending` next has something to do; absent when
  /// nothing is waiting. Constant time, however many queries wait.
  std::optional<double> nextDue() const;
  /// Tells the queries of a message that could not be sent.
  void sendFailed(const Outgoing& message, DnsSdStatus status);

  std::size_t cachedRecords() const { return cachedCount_; }
  /// The responders that have used their share of bytes, in the order they
  /// did; their datagrams are refused unread from then on, and the platform
  /// may drop them before they reach us.
  const std::vector<std::string>& refusedResponders() const { return bytesRead_.spent(); }

 private:
  enum class Kind { browse, resolve, address };
  struct Query;
  /// The records of one name and type that are not leaving, oldest first.
  struct RecordSet {
    std::list<const std::string*> current;
    /// The message that last asked for a cache flush of the set.
    uint64_t flushedBy = 0;
  };
  /// One record, found by its name, type and data in constant time.
  struct CachedRecord {
    ResourceRecord record;
    double received = 0;
    double expires = 0;
    /// A goodbye or a cache flush marked it; it goes at `expires`.
    bool leaving = false;
    /// Its record set and its place in the set's `current` list, unless leaving.
    RecordSet* set = nullptr;
    std::list<const std::string*>::iterator position;
  };

  Expected<uint64_t, DnsSdStatus> add(std::shared_ptr<Query> query);
  static bool answered(const Query& query, uint16_t type);
  bool satisfied(const Query& query) const;
  /// Puts the query on the schedule while it still asks, takes it off once
  /// it is answered or cancelled.
  void track(const Query& query);
  /// Starts or ends a resolve's wait for its TXT record (legacy unicast).
  void startGrace(Query& query, double now);
  void endGrace(Query& query);

  /// `setKey`: the record's canonical name and type. `sender` is the
  /// responder's address, empty for records from the cache.
  void dispatch(const ResourceRecord& record, const std::string& setKey, bool added, std::string_view sender);
  void handle(Query& query, const ResourceRecord& record, bool added, std::string_view sender);
  void handleBrowse(Query& query, const ResourceRecord& record, bool added, std::string_view sender);
  void handleResolve(Query& query, const ResourceRecord& record, bool added);
  void handleAddress(Query& query, const ResourceRecord& record, bool added);
  void answerResolve(Query& query);
  /// True when the record was not cached yet. `key` is the record's key, of
  /// which `setKey` is the first part.
  bool cache(const ResourceRecord& record, std::string_view setKey, const std::string& key, double now);
  RecordSet& setOf(std::string_view setKey);
  /// A goodbye (time to live 0) for the record of `key`: it goes one second later.
  void leave(const std::string& key, double now);
  /// The cache-flush bit: records of the set heard more than a second ago go
  /// one second later.
  void flush(RecordSet& set, double now);
  void markLeaving(CachedRecord& entry, const std::string& key, double now);
  /// Removes the leaving records whose second is over and reports them gone.
  void removeLeaving(double now);
  std::vector<ResourceRecord> knownAnswers(const std::string& setKey, double now) const;

  LocalInterface link_;
  bool legacyUnicast_;
  std::function<double()> clock_;
  std::function<double()> random_;
  Limits limits_;

  uint64_t nextId_ = 1;
  std::map<uint64_t, std::shared_ptr<Query>> queries_;
  std::map<std::string, std::size_t, std::less<>> instancesByResponder_;
  /// Canonical name and type to the queries asking for them.
  std::unordered_map<std::string, std::vector<uint64_t>> asking_;
  std::vector<uint64_t> pending_;
  double batch_ = -1;
  /// The queries that still ask, by when they ask next: what is due is found
  /// without looking at the others, however many wait.
  std::set<std::pair<double, uint64_t>> schedule_;
  /// Resolves waiting for their TXT record, by when they stop waiting.
  std::set<std::pair<double, uint64_t>> graces_;
  /// Bytes read from each responder's address this round.
  SenderBytes bytesRead_;

  /// Keyed by canonical name, type and data; the nodes never move, so the
  /// sets point at their keys.
  std::unordered_map<std::string, CachedRecord> cache_;
  /// Found by a part of a record's key without copying it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  /// Keyed by canonical name and type.
  std::unordered_map<std::string, RecordSet, TextHash, std::equal_to<>> sets_;
  /// The key of the record being received, reused record after record.
  std::string key_;
  uint64_t messages_ = 0;
  /// Leaving records in the order they go.
  std::deque<std::pair<double, std::string>> leaving_;
  std::size_t cachedCount_ = 0;
  std::size_t cachedBytes_ = 0;
};

}  // namespace veltrane::mdns
