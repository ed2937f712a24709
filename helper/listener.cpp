// Which clients the helper serves: an ordinary user's connection made by the application,
// set-group-ID to the client group, still that process, and signed by the helper's team.
#include "helper/listener.h"

#include <algorithm>
#include <vector>

#include "helper/identity.h"

namespace veltrane::helper {

namespace {

const std::string unsignedHelper = "The helper is not signed, so it serves nobody.";
const std::string connectionGone = "The connection is gone.";
const std::string clientIsRoot = "The client runs as root.";
const std::string noClientGroup = "The helper has no client group to know the application by.";
const std::string notMadeByTheApplication =
    "The connection was not made by the application: the bus did not record the client group for it.";
const std::string unreadableExecutable = "The client's executable could not be read.";
const std::string otherCode = "The client's executable is not signed as the application by the helper's team.";

}  // namespace

ListenerDelegate::ListenerDelegate(std::optional<std::string> team, SignatureVerifier& verifier, GroupLookup group,
                                   Journal& journal, std::chrono::milliseconds recheck)
    : team_(std::move(team)), verifier_(verifier), group_(std::move(group)), journal_(journal), recheck_(recheck) {
  std::lock_guard<std::mutex> hold(lock_);
  lookUpGroup();  // says at once in the journal when there is none
}

CallRefusal ListenerDelegate::refuse(Client& client, const std::string& reason) {
  client.refusal = reason;
  client.process.reset();  // and with it the process descriptor
  return CallRefusal{reason};
}

// Looked up again by a connection's first call once the last look-up is
// `recheck_` old, so that a member added to the group later refuses every
// connection whose first call comes that much later.
std::optional<gid_t> ListenerDelegate::clientGroup() {
  if (SignatureVerifier::Clock::now() - groupLookedUp_ >= recheck_) lookUpGroup();
  return judgedGroup_;
}

// The journal hears of each change.
void ListenerDelegate::lookUpGroup() {
  groupLookedUp_ = SignatureVerifier::Clock::now();
  auto group = group_();
  std::optional<std::string> problem;
  if (!group) problem = group.error().reason;
  if (problem != groupProblem_) {
    journal_.record(helperNotice(problem ? *problem + " The helper serves no client."
                                         : std::string("The group ") + BuildIdentity::clientGroup +
                                               " vouches for the application again."));
    groupProblem_ = problem;
  }
  judgedGroup_ = group ? std::optional<gid_t>(group.value()) : std::nullopt;
}

void ListenerDelegate::shouldAcceptNewConnection(const Connection& connection, const std::string& call,
                                                 Admitted admitted) {
  ClientRecord record;
  auto examined = examine(connection, record);
  if (!examined) {
    journal_.record(callRefused(record, call, examined.error().reason));
    return admitted(failed(examined.error()));
  }
  if (examined.value().session) return admitted(examined.value().session);
  // Held for a session that may not exist yet when the verdict arrives.
  auto authority = std::make_shared<std::unique_ptr<Authority>>(connection.authority());
  Examined& checked = examined.value();
  verifier_.verify(std::move(checked.executable), checked.file, checked.user,
                   SignatureVerifier::Clock::now() + verificationDeadline,
                   [this, name = connection.name(), call, user = checked.user, file = checked.file, authority,
                    admitted](const SignatureVerifier::Verdict& verdict) {
                     ClientRecord record;
                     auto admission = judged(name, user, file, verdict, std::move(*authority), record);
                     if (!admission) journal_.record(callRefused(record, call, admission.error().reason));
                     admitted(admission);
                   });
}

// REQUIRES: nothing of the connection beyond its name and the bus's record of
// it. The first call pins the process; every call examines it.
Result<ListenerDelegate::Examined, CallRefusal> ListenerDelegate::examine(const Connection& connection,
                                                                          ClientRecord& record) {
  std::string name = connection.name();
  std::lock_guard<std::mutex> hold(lock_);
  Client& client = clients_[name];
  client.record.connection = name;
  record = client.record;
  if (!team_) return failed(CallRefusal{unsignedHelper});
  if (client.refusal) return failed(CallRefusal{*client.refusal});
  if (!client.process) {
    auto credentials = client.recorded ? client.recorded : connection.credentials();
    if (!credentials) return failed(refuse(client, connectionGone));
    client.record.user = credentials->effectiveUser;
    client.record.process = credentials->process;
    record = client.record;
    if (credentials->effectiveUser == 0) return failed(refuse(client, clientIsRoot));
    auto group = clientGroup();
    if (!group) return failed(refuse(client, noClientGroup));
    // The bus took the groups when the process connected: a process that started
    // the application only afterwards, or under a tracer, did not have the group then.
    const auto& groups = credentials->groups;
    if (std::find(groups.begin(), groups.end(), *group) == groups.end()) {
      return failed(refuse(client, notMadeByTheApplication));
    }
    auto pinned = PinnedProcess::pin(credentials->process, client.sighting, *group);
    if (!pinned) return failed(refuse(client, pinned.error().reason));
    client.process.emplace(std::move(pinned.value()));
    client.record.executable = client.process->executablePath();
    record = client.record;
  }
  auto executable = client.process->examine();
  if (!executable) return failed(refuse(client, executable.error().reason));
  auto file = identifyFile(executable.value().get());
  if (!file) return failed(refuse(client, unreadableExecutable));
  Examined examined{std::move(executable.value()), *file, *client.record.user, nullptr};
  if (client.session && client.verified == *file) {
    examined.session = client.session;
    return examined;
  }
  std::size_t& byUser = waitingByUser_[examined.user];
  if (client.waiting >= waitingPerConnection || byUser >= waitingPerUser) {
    if (byUser == 0) waitingByUser_.erase(examined.user);
    return failed(tooManyWaiting);
  }
  ++client.waiting;
  ++byUser;
  return examined;
}

Admission ListenerDelegate::judged(const std::string& name, uid_t user, const FileIdentity& file,
                                   const SignatureVerifier::Verdict& verdict, std::unique_ptr<Authority> authority,
                                   ClientRecord& record) {
  std::lock_guard<std::mutex> hold(lock_);
  if (auto waiting = waitingByUser_.find(user); waiting != waitingByUser_.end() && --waiting->second == 0) {
    waitingByUser_.erase(waiting);
  }
  auto found = clients_.find(name);
  // Gone while its verdict was awaited: a session now would never be invalidated.
  if (found == clients_.end()) return failed(CallRefusal{connectionGone});
  Client& client = found->second;
  --client.waiting;
  record = client.record;
  if (client.refusal) return failed(CallRefusal{*client.refusal});
  // The deadline refuses the call that waited, not the connection: its next call tries again.
  if (!verdict && verdict.error() == checkTimedOut) return failed(CallRefusal{checkTimedOut.message});
  if (!verdict) return failed(refuse(client, verdict.error().message));
  if (!satisfies(verdict.value(), requirement(BuildIdentity::application, *team_))) {
    return failed(refuse(client, otherCode));
  }
  client.verified = file;
  if (!client.session) client.session = std::make_shared<ClientSession>(std::move(authority), client.record, journal_);
  return client.session;
}

void ListenerDelegate::connectionAppeared(const std::string& name, const std::optional<ProcessSighting>& sighting,
                                          const std::optional<ConnectionCredentials>& recorded) {
  std::lock_guard<std::mutex> hold(lock_);
  auto [entry, added] = clients_.try_emplace(name);
  if (!added) return;  // names are never reused; this one has called already
  entry->second.sighting = sighting;
  entry->second.recorded = recorded;
  // Whoever calls later cannot be the process that connected.
  if (!sighting) entry->second.refusal = clientGone.reason;
}

void ListenerDelegate::connectionInvalidated(const std::string& name) {
  std::shared_ptr<ClientSession> session;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = clients_.find(name);
    if (found == clients_.end()) return;
    session = std::move(found->second.session);
    clients_.erase(found);
  }
  if (session) session->invalidate();
}

std::size_t ListenerDelegate::invalidateAll() {
  std::map<std::string, Client> clients;
  {
    std::lock_guard<std::mutex> hold(lock_);
    clients.swap(clients_);
  }
  std::size_t sessions = 0;
  for (const auto& [name, client] : clients) {
    if (!client.session) continue;
    client.session->invalidate();
    ++sessions;
  }
  return sessions;
}

}  // namespace veltrane::helper
