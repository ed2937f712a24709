// Which clients the helper serves: not root, and signed as the application by the helper's team.
#include "helper/listener.h"

#include <vector>

#include "helper/identity.h"

namespace veltrane::helper {

ListenerDelegate::ListenerDelegate(std::optional<std::string> team) : team_(std::move(team)) {}

std::shared_ptr<ClientSession> ListenerDelegate::shouldAcceptNewConnection(const Connection& connection) {
  auto user = connection.effectiveUserIdentifier();
  if (!user || *user == 0) return nullptr;
  if (!team_) return nullptr;  // an unsigned helper serves nobody
  if (!connection.satisfies(requirement(BuildIdentity::application, *team_))) return nullptr;
  std::string name = connection.name();
  std::lock_guard<std::mutex> hold(lock_);
  auto& session = sessions_[name];
  if (!session) session = std::make_shared<ClientSession>(connection.authority());
  return session;
}

void ListenerDelegate::connectionInvalidated(const std::string& name) {
  std::shared_ptr<ClientSession> session;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = sessions_.find(name);
    if (found == sessions_.end()) return;
    session = std::move(found->second);
    sessions_.erase(found);
  }
  session->invalidate();
}

std::size_t ListenerDelegate::invalidateAll() {
  std::map<std::string, std::shared_ptr<ClientSession>> sessions;
  {
    std::lock_guard<std::mutex> hold(lock_);
    sessions.swap(sessions_);
  }
  for (const auto& [name, session] : sessions) session->invalidate();
  return sessions.size();
}

}  // namespace veltrane::helper
