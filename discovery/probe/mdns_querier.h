// The DNS-SD queries the browser needs, answered by our own multicast DNS
// querier: interface-scoped browse, resolve and address lookup.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/cli/expected.h"
#include "discovery/net/interfaces.h"

namespace veltrane {

/// Bounds that hold whichever DNS-SD client answers: a host on a hostile link
/// costs a round the same through our own querier as through the machine's
/// responder. Our querier keeps them itself; the browser keeps the shares
/// for both (bonjour.cpp), and the responder back end stops asking once a
/// host has given its share.
namespace dnsSdLimits {
/// Instances one responder may announce over every browse: a device offers a
/// handful, and one host announcing endless ones must not use up the
/// instances the browser looks up for everybody. Our querier counts them by
/// the address they came from; the browser, for both clients, by the SRV
/// target host, the only mark of the sender that the responder passes on.
inline constexpr std::size_t instancesPerResponder = 32;
/// Addresses one host hands out to one lookup.
inline constexpr std::size_t addressesPerHost = 32;
}  // namespace dnsSdLimits

/// What a query start or an answer reports besides success.
enum class DnsSdStatus {
  ok,
  /// The system refused this process local-network access.
  policyDenied,
  /// Anything else: a bad argument, no socket, a table full.
  failed,
};

/// A service instance appearing (`add`) or announcing its departure.
struct BrowseReply {
  DnsSdStatus status = DnsSdStatus::ok;
  bool add = false;
  uint32_t interfaceIndex = 0;
  /// The instance label as received, not escaped.
  std::string instanceName;
  /// Presentation form with the final dot, e.g. "_ipp._tcp." and "local.".
  std::string serviceType;
  std::string replyDomain;
  /// The address of the responder that announced the instance, canonical;
  /// empty when the client cannot tell (the machine's responder does not).
  std::string responder;
};

/// The host and TXT record of one instance; sent again when either changes.
struct ResolveReply {
  DnsSdStatus status = DnsSdStatus::ok;
  uint32_t interfaceIndex = 0;
  /// Presentation form with the final dot, e.g. "printer.local.".
  std::optional<std::string> hostTarget;
  /// The TXT record data as received.
  std::optional<std::string> txtRecord;
};

/// One address of a host appearing (`add`) or going away.
struct AddressReply {
  DnsSdStatus status = DnsSdStatus::ok;
  bool add = false;
  /// AF_INET or AF_INET6 socket address; link-local IPv6 carries the scope.
  std::optional<sockaddr_storage> address;
};

class MdnsQuerier;

/// An outstanding query; destroying it cancels the query, after which its
/// handler never runs. REQUIRES: destroyed on the querier's serial context.
class QueryRef {
 public:
  QueryRef() = default;
  QueryRef(MdnsQuerier* querier, uint64_t id) : querier_(querier), id_(id) {}
  QueryRef(QueryRef&& other) noexcept;
  QueryRef& operator=(QueryRef&& other) noexcept;
  QueryRef(const QueryRef&) = delete;
  QueryRef& operator=(const QueryRef&) = delete;
  ~QueryRef();

  bool valid() const { return querier_ != nullptr; }

 private:
  void release();
  MdnsQuerier* querier_ = nullptr;
  uint64_t id_ = 0;
};

/// Runs DNS-SD queries on one interface. Every handler runs on the querier's
/// single serial context, never inside the call that started its query.
/// REQUIRES: every call but runSynchronously is made on that context.
class MdnsQuerier {
 public:
  using BrowseHandler = std::function<void(const BrowseReply&)>;
  using ResolveHandler = std::function<void(const ResolveReply&)>;
  using AddressHandler = std::function<void(const AddressReply&)>;

  virtual ~MdnsQuerier() = default;

  /// Runs the task on the serial context and returns when it has finished.
  /// Safe to call from any thread.
  virtual void runSynchronously(const std::function<void()>& task) = 0;

  /// Instances of `type` ("_ipp._tcp") in `domain` ("local.").
  virtual Expected<QueryRef, DnsSdStatus> browse(uint32_t interfaceIndex, std::string_view type,
                                                 std::string_view domain, BrowseHandler handler) = 0;
  /// The SRV target and TXT record of one instance, named as browsing gave it.
  virtual Expected<QueryRef, DnsSdStatus> resolve(uint32_t interfaceIndex, std::string_view name,
                                                  std::string_view type, std::string_view domain,
                                                  ResolveHandler handler) = 0;
  /// The IPv4 and IPv6 addresses of a host ("printer.local.").
  virtual Expected<QueryRef, DnsSdStatus> addressInfo(uint32_t interfaceIndex,
                                                      std::string_view hostName,
                                                      AddressHandler handler) = 0;

  /// Whether whoever does the network work for us has stopped keeping up: a
  /// responder that has not answered for kResponderPatience. Our own querier
  /// never is. Safe to call from any thread.
  virtual bool fallingBehind() const { return false; }

 protected:
  friend class QueryRef;
  virtual void cancel(uint64_t id) = 0;
};

/// Our own multicast DNS querier for `link`, with its own serial context.
std::unique_ptr<MdnsQuerier> makeMdnsQuerier(const LocalInterface& link);

/// How long the machine's responder may leave a trivial call of ours
/// unanswered before it counts as falling behind: a flood on its port keeps
/// it from answering anyone for seconds, while one that keeps up answers
/// within a millisecond, and within a tenth of a second on a busy machine.
inline constexpr double kResponderPatience = 0.5;

/// How long choosing the DNS-SD client may take of a round's window. The
/// machine's responder answers within milliseconds for what it holds, and
/// within some 0.1 s for our own address records when they have left its
/// cache; one that is hung costs the round this, not its end.
inline constexpr double kDnsSdChoiceBudget = 0.3;

/// The machine's own multicast DNS responder over the system bus, with a
/// serial context of its own, when it serves `link` for every family the link
/// has: it knows the link by our name and number, and within `budget` seconds
/// it reports our own address records on the link (an A record of one of the
/// link's IPv4 addresses over IPv4, an AAAA record of one of its IPv6
/// addresses over IPv6). Absent otherwise: no responder, one that refuses us,
/// manages other interfaces or families, or answers too late.
std::unique_ptr<MdnsQuerier> makeResponderQuerier(const LocalInterface& link,
                                                  double budget = kDnsSdChoiceBudget);

/// The browser's DNS-SD client for one round: the machine's responder when it
/// serves the link (it already holds what the link announced and owns port
/// 5353); our own querier otherwise. Takes at most kDnsSdChoiceBudget.
std::unique_ptr<MdnsQuerier> makeDnsSdClient(const LocalInterface& link);

}  // namespace veltrane
