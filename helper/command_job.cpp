// Starting a command, collecting its output, waiting for it, its time limit and cancellation.
#include "helper/command_job.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "helper/utility_queue.h"

namespace veltrane::helper {

namespace {

constexpr double forcedKillDelay = 2;

std::vector<std::string> argumentVector(const CommandRequest& request) {
  std::vector<std::string> argv;
  argv.reserve(request.arguments.size() + 1);
  argv.push_back(request.executable);
  argv.insert(argv.end(), request.arguments.begin(), request.arguments.end());
  return argv;
}

std::vector<std::string> commandEnvironment() {
  return {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + rootHome(), "LANG=en_US.UTF-8"};
}

// 128 + the signal number for a program ended by a signal, else its exit status.
std::int32_t resultCode(int status) {
  int signal = status & 0x7f;
  if (signal != 0) return 128 + signal;
  return (status >> 8) & 0xff;
}

std::string notReapedMessage(int error) {
  return "The child process could not be reaped (" + std::to_string(error) + ").";
}

// For a program whose tasks could not be started: end its group and reap it.
void abandon(pid_t program) {
  signalGroup(program, SIGKILL);
  if (waitForExit(program) == 0) reap(program);
}

}  // namespace

CommandJob::CommandJob(Private, const std::string& identifier) {
  snapshot_.identifier = identifier;
  snapshot_.finished = false;
  snapshot_.exitCode = -1;
}

Result<std::shared_ptr<CommandJob>, HelperError> CommandJob::create(const CommandRequest& request,
                                                                    Containment containment) {
  if (auto valid = request.validate(); !valid) return failed(valid.error());
  auto job = std::make_shared<CommandJob>(Private{}, request.identifier);

  auto pipe = makeOutputPipe();
  if (!pipe) return failed(HelperError::spawnFailed(pipe.error()));
  auto stop = StopSignal::make();
  if (!stop) return failed(HelperError::spawnFailed(stop.error()));
  job->stopCollecting_.emplace(std::move(stop.value()));
  std::optional<ControlGroup> controlGroup;
  if (containment == Containment::controlGroupWherePossible) controlGroup = ControlGroup::create();

  FileDescriptor membership;
  if (controlGroup) membership = controlGroup->openMembership();
  if (!membership.valid()) controlGroup.reset();

  auto started = controlGroup ? spawnInOwnGroupJoining(argumentVector(request), commandEnvironment(),
                                                       pipe.value(), membership)
                              : spawnInOwnGroup(argumentVector(request), commandEnvironment(), pipe.value());
  pipe->writeEnd.reset();  // the program holds the only write end now
  if (!started) return failed(HelperError::spawnFailed(started.error()));
  pid_t program = started.value();
  {
    std::lock_guard<std::mutex> hold(job->lock_);
    job->child_ = program;
    job->controlGroup_ = std::move(controlGroup);
  }

  auto group = std::make_shared<TaskGroup>();
  group->enter();
  auto& queue = UtilityQueue::shared();
  bool collecting = queue.async([job, group, readEnd = std::make_shared<FileDescriptor>(
                                               std::move(pipe->readEnd))]() mutable {
    job->collectOutput(std::move(*readEnd), group);
  });
  if (!collecting) {
    abandon(program);
    return failed(HelperError::spawnFailed(EAGAIN));
  }
  if (!queue.async([job, group, program] { job->waitForProgram(program, group); })) {
    abandon(program);  // the collector then reads end of file and leaves
    return failed(HelperError::spawnFailed(EAGAIN));
  }
  queue.asyncAfter(request.timeout,
                   [weak = std::weak_ptr<CommandJob>(job)] { timeLimitReached(weak); });
  return job;
}

void CommandJob::collectOutput(FileDescriptor readEnd, const std::shared_ptr<TaskGroup>& group) {
  std::vector<std::uint8_t> buffer(readBufferSize);
  for (;;) {
    ssize_t n = readUnlessStopped(readEnd, *stopCollecting_, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    bool limitPassed = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto& output = snapshot_.output;
      // Room for the whole limit at once: large blocks are mapped lazily, so this
      // costs address space only, and the output is never moved as it grows.
      if (output.capacity() < outputLimit) output.reserve(outputLimit);
      std::size_t room = output.size() < outputLimit ? outputLimit - output.size() : 0;
      std::size_t received = static_cast<std::size_t>(n);
      // The limit also holds the snapshot's reply within what the bus carries.
      std::size_t kept = encodedOutput_.appendWithin(buffer.data(), std::min(room, received),
                                                     CommandSnapshot::encodedOutputLimit);
      output.insert(output.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(kept));
      if (received > kept) {
        snapshot_.error = outputLimitMessage;
        limitPassed = true;
      }
    }
    if (limitPassed) {
      cancel();
      break;
    }
  }
  readEnd.reset();
  group->leave();
}

void CommandJob::waitForProgram(pid_t program, const std::shared_ptr<TaskGroup>& group) {
  // Waiting and reaping are apart: until the collector is done the program stays
  // unreaped, so a cancel that still signals its group cannot reach a recycled ID.
  int waitError = waitForExit(program);
  group->wait();
  int error = waitError;
  int status = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (error == 0) {
      auto reaped = reap(program);
      if (reaped) status = reaped.value();
      else error = reaped.error();
    }
    child_ = 0;
  }
  // Nothing of the command outlives its job where a control group holds it all.
  if (controlGroup_) controlGroup_->remove();
  std::lock_guard<std::mutex> hold(lock_);
  snapshot_.exitCode = resultCode(status);
  if (error != 0) {
    snapshot_.exitCode = -1;
    snapshot_.error = notReapedMessage(error);
  }
  if (expired_) snapshot_.error = timeLimitMessage;
  snapshot_.finished = true;
}

void CommandJob::timeLimitReached(const std::weak_ptr<CommandJob>& weak) {
  auto job = weak.lock();
  if (!job) return;
  {
    std::lock_guard<std::mutex> hold(job->lock_);
    if (job->snapshot_.finished) return;
    job->expired_ = true;
  }
  job->cancel();
}

void CommandJob::cancel() {
  pid_t program = 0;
  {
    // The signal goes out under the lock so the waiter cannot reap in between.
    std::lock_guard<std::mutex> hold(lock_);
    program = child_;
    if (program < 1) return;
    signalGroup(program, SIGTERM);
  }
  UtilityQueue::shared().asyncAfter(
      forcedKillDelay,
      [weak = weak_from_this(), program] { forceKill(weak, program); });
}

void CommandJob::forceKill(const std::weak_ptr<CommandJob>& weak, pid_t program) {
  auto job = weak.lock();
  if (!job) return;
  std::lock_guard<std::mutex> hold(job->lock_);
  if (job->child_ != program) return;
  signalGroup(program, SIGKILL);
  if (job->controlGroup_) job->controlGroup_->kill();
  // A process that left both groups may hold the pipe for ever; what it has
  // written so far is still read.
  job->stopCollecting_->raise();
}

CommandSnapshot CommandJob::readSnapshot() const {
  std::lock_guard<std::mutex> hold(lock_);
  return snapshot_;
}

bool CommandJob::finished() const {
  std::lock_guard<std::mutex> hold(lock_);
  return snapshot_.finished;
}

}  // namespace veltrane::helper
