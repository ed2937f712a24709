// Which clients the helper serves: not root, still the process that made the connection, and
// signed as the application by the helper's team.
#include "helper/listener.h"

#include <vector>

#include "helper/identity.h"

namespace veltrane::helper {

ListenerDelegate::ListenerDelegate(std::optional<std::string> team, SignatureVerifier& verifier)
    : team_(std::move(team)), verifier_(verifier) {}

void ListenerDelegate::shouldAcceptNewConnection(const Connection& connection, Admitted admitted) {
  if (!team_) return admitted(nullptr);  // an unsigned helper serves nobody
  auto executable = examine(connection);
  if (!executable) return admitted(nullptr);
  // Held for a session that may not exist yet when the verdict arrives.
  auto authority = std::make_shared<std::unique_ptr<Authority>>(connection.authority());
  verifier_.verify(std::move(*executable), SignatureVerifier::Clock::now() + verificationDeadline,
                   [this, name = connection.name(), authority, admitted](const SignatureVerifier::Verdict& verdict) {
                     admitted(judged(name, verdict, std::move(*authority)));
                   });
}

// REQUIRES: nothing of the connection beyond its name and the bus's record of
// its process and user. The first call pins the process; every call examines it.
std::optional<FileDescriptor> ListenerDelegate::examine(const Connection& connection) {
  std::string name = connection.name();
  std::lock_guard<std::mutex> hold(lock_);
  Client& client = clients_[name];
  if (client.refused) return std::nullopt;
  if (!client.process) {
    auto credentials = connection.credentials();
    if (!credentials || credentials->effectiveUser == 0) {
      refuse(client);
      return std::nullopt;
    }
    auto pinned = PinnedProcess::pin(credentials->process, client.sighting);
    if (!pinned) {
      refuse(client);
      return std::nullopt;
    }
    client.process.emplace(std::move(pinned.value()));
  }
  auto executable = client.process->examine();
  if (!executable) {
    refuse(client);
    return std::nullopt;
  }
  return std::move(executable.value());
}

std::shared_ptr<ClientSession> ListenerDelegate::judged(const std::string& name,
                                                        const SignatureVerifier::Verdict& verdict,
                                                        std::unique_ptr<Authority> authority) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = clients_.find(name);
  // Gone while its verdict was awaited: a session now would never be invalidated.
  if (found == clients_.end()) return nullptr;
  Client& client = found->second;
  if (client.refused) return nullptr;
  if (!verdict || !satisfies(verdict.value(), requirement(BuildIdentity::application, *team_))) {
    refuse(client);
    return nullptr;
  }
  if (!client.session) client.session = std::make_shared<ClientSession>(std::move(authority));
  return client.session;
}

void ListenerDelegate::refuse(Client& client) {
  client.refused = true;
  client.process.reset();  // and with it the process descriptor
}

void ListenerDelegate::connectionAppeared(const std::string& name, const std::optional<ProcessSighting>& sighting) {
  std::lock_guard<std::mutex> hold(lock_);
  auto [entry, added] = clients_.try_emplace(name);
  if (!added) return;  // names are never reused; this one has called already
  entry->second.sighting = sighting;
  // Whoever calls later cannot be the process that connected.
  if (!sighting) entry->second.refused = true;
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
