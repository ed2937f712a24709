// Submit, poll and cancel of one client connection, with the session's limits.
#include "helper/client_session.h"

#include <vector>

namespace veltrane::helper {

namespace {

// The size of the authorization the client hands over; only its shape is checked
// here, the verdict comes from the authority.
constexpr std::size_t authorizationFormSize = 32;

}  // namespace

ClientSession::ClientSession(std::unique_ptr<Authority> authority, ClientRecord client, Journal& journal)
    : authority_(std::move(authority)), client_(std::move(client)), journal_(journal) {}

void ClientSession::refused(const std::string& identifier, const std::string& message, const Reply& reply,
                            std::int32_t code) {
  journal_.record(callRefused(client_, "Submit", message));
  reply(CommandSnapshot::failure(identifier, message, code).encoded());
}

void ClientSession::submit(const Bytes& request, const Bytes& authorization, Reply reply) {
  SubmitArguments arguments;
  if (request.size() <= requestSizeLimit) arguments.request = request;
  arguments.authorizationSize = authorization.size();
  submit(arguments, std::move(reply));
}

void ClientSession::submit(const SubmitArguments& arguments, Reply reply) {
  std::optional<CommandRequest> decoded;
  if (arguments.request && arguments.request->size() <= requestSizeLimit) {
    decoded = decodeCommandRequest(*arguments.request);
  }
  if (!decoded) {
    refused("", invalidRequestMessage, reply);
    return;
  }
  // Checked on every submit, before the session lock is taken.
  withAdministratorRights(arguments.authorizationSize, [self = shared_from_this(), request = std::move(*decoded),
                                                        reply = std::move(reply)](bool granted) {
    if (!granted) {
      self->refused(request.identifier, authorizationExpiredMessage, reply, authorizationRefusedCode);
      return;
    }
    self->startOperation(request, reply);
  });
}

void ClientSession::withAdministratorRights(std::size_t size, std::function<void(bool)> done) {
  if (size != authorizationFormSize) {
    done(false);
    return;
  }
  authority_->authorize(std::move(done));
}

void ClientSession::startOperation(const CommandRequest& request, const Reply& reply) {
  std::lock_guard<std::mutex> hold(lock_);
  const std::string& identifier = request.identifier;
  if (auto job = jobs_.find(identifier); job != jobs_.end()) {
    reply(job->second->readSnapshot().encoded());
    return;
  }
  if (retired_.count(identifier) != 0) {
    refused(identifier, alreadyFinishedMessage, reply);
    return;
  }
  if (invalidated_) {
    // The connection went away while the authority was asked; its right went with it.
    refused(identifier, authorizationExpiredMessage, reply, authorizationRefusedCode);
    return;
  }
  if (jobs_.size() > retirementThreshold) {
    for (auto job = jobs_.begin(); job != jobs_.end();) {
      if (job->second->finished()) {
        retired_.insert(job->first);
        job = jobs_.erase(job);
      } else {
        ++job;
      }
    }
  }
  std::size_t running = 0;
  for (const auto& [name, job] : jobs_) {
    if (!job->finished()) ++running;
  }
  if (running > runningLimit || retired_.size() > retiredLimit) {
    refused(identifier, tooManyMessage, reply);
    return;
  }
  auto created = CommandJob::create(request);
  if (!created) {
    refused(identifier, couldNotStartMessage + created.error().description() + ".", reply);
    return;
  }
  journal_.record(commandStarted(client_, request));
  jobs_.emplace(identifier, created.value());
  reply(created.value()->readSnapshot().encoded());
}

void ClientSession::poll(const std::string& identifier, const Reply& reply) {
  std::lock_guard<std::mutex> hold(lock_);
  if (auto job = jobs_.find(identifier); job != jobs_.end()) {
    reply(job->second->readSnapshot().encoded());
    return;
  }
  reply(CommandSnapshot::failure(identifier, unknownOperationMessage).encoded());
}

void ClientSession::cancel(const std::string& identifier, const std::function<void()>& reply) {
  std::shared_ptr<CommandJob> job;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (auto found = jobs_.find(identifier); found != jobs_.end()) job = found->second;
  }
  if (job) job->cancel();
  reply();
}

void ClientSession::invalidate() {
  std::vector<std::shared_ptr<CommandJob>> cancelled;
  {
    std::lock_guard<std::mutex> hold(lock_);
    invalidated_ = true;
    for (const auto& [identifier, job] : jobs_) cancelled.push_back(job);
  }
  for (const auto& job : cancelled) job->cancel();
}

}  // namespace veltrane::helper
