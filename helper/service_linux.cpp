// Linux glue for the service: the system bus through sd-bus and sd-event, sender credentials,
// connection sightings, the verifier's verdicts, polkit.
#include "helper/service.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "helper/client_group.h"
#include "helper/client_process.h"
#include "helper/code_signature.h"
#include "helper/identity.h"
#include "helper/journal.h"
#include "helper/listener.h"
#include "helper/signature_verifier.h"

namespace veltrane::helper {

namespace {

struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
struct EventLoopUnref {
  void operator()(sd_event* loop) const { sd_event_unref(loop); }
};
using EventLoop = std::unique_ptr<sd_event, EventLoopUnref>;

constexpr const char* accessDenied = "This client may not use the privileged helper.";
constexpr const char* limitsExceeded = "Too many calls of this client wait for its admission.";
constexpr const char* busName = "org.freedesktop.DBus";

/// polkit's verdict on one bus connection, asked without interaction.
class PolkitAuthority : public Authority {
 public:
  PolkitAuthority(sd_bus* bus, std::string subject) : bus_(bus), subject_(std::move(subject)) {}

  void authorize(std::function<void(bool)> done) override {
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &call, "org.freedesktop.PolicyKit1",
                                           "/org/freedesktop/PolicyKit1/Authority",
                                           "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
    Message owned(call);
    // The subject is the calling connection itself, not its process ID, which could be reused.
    if (r >= 0) {
      r = sd_bus_message_append(call, "(sa{sv})sa{ss}us", "system-bus-name", 1, "name", "s",
                                subject_.c_str(), HelperIdentity::administratorAction, 0, 0u, "");
    }
    auto* pending = new std::function<void(bool)>(std::move(done));
    sd_bus_slot* slot = nullptr;
    if (r >= 0) r = sd_bus_call_async(bus_, &slot, call, answered, pending, 0);
    if (r < 0) {
      std::unique_ptr<std::function<void(bool)>> refused(pending);
      (*refused)(false);
      return;
    }
    sd_bus_slot_set_destroy_callback(slot, forget);
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
  }

 private:
  static int answered(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& done = *static_cast<std::function<void(bool)>*>(userdata);
    int authorized = 0;
    int challenge = 0;
    bool granted = !sd_bus_message_is_method_error(reply, nullptr) &&
                   sd_bus_message_enter_container(reply, 'r', "bba{ss}") > 0 &&
                   sd_bus_message_read(reply, "bb", &authorized, &challenge) > 0 && authorized != 0;
    done(granted);
    return 0;
  }
  static void forget(void* userdata) { delete static_cast<std::function<void(bool)>*>(userdata); }

  sd_bus* bus_;  // outlives every session
  std::string subject_;
};

// The bus's own record of the connection named `name`, which it took from the
// kernel when the process connected: that process, its user and its groups
// then. Asked over `queries`, the helper's connection for questions to the bus:
// while sd-bus waits for an answer it reads and keeps whatever else arrives on
// the connection it waits on, which on the serving connection could be any
// number of large calls. Absent when the connection is already gone.
std::optional<ConnectionCredentials> askCredentials(sd_bus* queries, const std::string& name) {
  if (name.empty()) return std::nullopt;
  sd_bus_message* answered = nullptr;
  int r = sd_bus_call_method(queries, busName, "/org/freedesktop/DBus", busName, "GetConnectionCredentials",
                             nullptr, &answered, "s", name.c_str());
  if (r < 0) return std::nullopt;
  Message reply(answered);
  ConnectionCredentials recorded;
  bool user = false;
  bool process = false;
  if (sd_bus_message_enter_container(answered, 'a', "{sv}") <= 0) return std::nullopt;
  while ((r = sd_bus_message_enter_container(answered, 'e', "sv")) > 0) {
    const char* key = nullptr;
    std::uint32_t number = 0;
    if (sd_bus_message_read(answered, "s", &key) < 0) return std::nullopt;
    if (std::strcmp(key, "UnixUserID") == 0) {
      r = sd_bus_message_read(answered, "v", "u", &number);
      recorded.effectiveUser = static_cast<uid_t>(number);
      user = r >= 0;
    } else if (std::strcmp(key, "ProcessID") == 0) {
      r = sd_bus_message_read(answered, "v", "u", &number);
      recorded.process = static_cast<pid_t>(number);
      process = r >= 0;
    } else if (std::strcmp(key, "UnixGroupIDs") == 0) {
      const void* data = nullptr;
      std::size_t size = 0;
      r = sd_bus_message_enter_container(answered, 'v', "au");
      if (r > 0) r = sd_bus_message_read_array(answered, 'u', &data, &size);
      if (r >= 0) {
        const auto* groups = static_cast<const std::uint32_t*>(data);
        recorded.groups.assign(groups, groups + size / sizeof *groups);
        r = sd_bus_message_exit_container(answered);
      }
    } else {
      r = sd_bus_message_skip(answered, "v");
    }
    if (r < 0 || sd_bus_message_exit_container(answered) < 0) return std::nullopt;
  }
  if (r < 0 || !user || !process) return std::nullopt;
  return recorded;
}

/// The sender of one call, as the bus reports it.
class BusConnection : public Connection {
 public:
  BusConnection(sd_bus_message* call, sd_bus* queries) : call_(call), queries_(queries) {
    if (const char* sender = sd_bus_message_get_sender(call)) name_ = sender;
  }

  std::string name() const override { return name_; }
  std::optional<ConnectionCredentials> credentials() const override { return askCredentials(queries_, name_); }
  std::unique_ptr<Authority> authority() const override {
    return std::make_unique<PolkitAuthority>(sd_bus_message_get_bus(call_), name_);
  }

 private:
  sd_bus_message* call_;
  sd_bus* queries_;
  std::string name_;
};

struct EventSourceUnref {
  void operator()(sd_event_source* source) const { sd_event_source_unref(source); }
};
using EventSource = std::unique_ptr<sd_event_source, EventSourceUnref>;

struct Service {
  ListenerDelegate& delegate;
  SignatureVerifier& verifier;
  sd_bus* queries = nullptr;  // the helper's second connection, for questions to the bus
  sd_event_source* deadline = nullptr;  // owned by the loop's scope
};

std::uint64_t microseconds(SignatureVerifier::Clock::time_point at) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count());
}

// Answers the calls whose verdicts have arrived or whose deadlines have passed,
// and wakes again at the next deadline.
void deliverVerdicts(Service& service) {
  auto next = service.verifier.deliver(SignatureVerifier::Clock::now());
  if (!next) {
    sd_event_source_set_enabled(service.deadline, SD_EVENT_OFF);
    return;
  }
  sd_event_source_set_time(service.deadline, microseconds(*next));
  sd_event_source_set_enabled(service.deadline, SD_EVENT_ONESHOT);
}

int onVerdicts(sd_event_source*, int fd, std::uint32_t, void* userdata) {
  std::uint64_t count = 0;
  if (read(fd, &count, sizeof count) < 0 && errno != EAGAIN) return 0;
  deliverVerdicts(*static_cast<Service*>(userdata));
  return 0;
}

int onDeadline(sd_event_source*, std::uint64_t, void* userdata) {
  deliverVerdicts(*static_cast<Service*>(userdata));
  return 0;
}

// The answers to one call. While the call is held they are made from it when
// needed; a call that starts to wait for admission has the answers it may get
// made at once, so that neither it nor its arguments' bytes need be kept.
class Answers {
 public:
  explicit Answers(sd_bus_message* call) : call_(sd_bus_message_ref(call)) {}

  void prepareToWait() {
    if (!call_) return;
    returned_ = made(sd_bus_message_new_method_return);
    denied_ = error(SD_BUS_ERROR_ACCESS_DENIED, accessDenied);
    call_.reset();
  }

  void snapshot(const Bytes& snapshot) {
    static const std::uint8_t none = 0;
    Message reply = returned_ ? std::move(returned_) : made(sd_bus_message_new_method_return);
    if (reply && sd_bus_message_append_array(reply.get(), 'y', snapshot.empty() ? &none : snapshot.data(),
                                             snapshot.size()) >= 0) {
      send(reply);
    }
  }
  void done() {
    Message reply = returned_ ? std::move(returned_) : made(sd_bus_message_new_method_return);
    send(reply);
  }
  // A refusal for too many waiting calls comes at once, while the call is held.
  void refuse(const CallRefusal& refusal) {
    Message reply = denied_ ? std::move(denied_)
                    : refusal.busy ? error(SD_BUS_ERROR_LIMITS_EXCEEDED, limitsExceeded)
                                   : error(SD_BUS_ERROR_ACCESS_DENIED, accessDenied);
    send(reply);
  }

 private:
  Message made(int (*make)(sd_bus_message*, sd_bus_message**)) {
    sd_bus_message* reply = nullptr;
    if (!call_ || make(call_.get(), &reply) < 0) return nullptr;
    return Message(reply);
  }
  Message error(const char* name, const char* text) {
    sd_bus_message* reply = nullptr;
    if (!call_ || sd_bus_message_new_method_errorf(call_.get(), &reply, name, "%s", text) < 0) return nullptr;
    return Message(reply);
  }
  static void send(Message& message) {
    if (message) sd_bus_send(nullptr, message.get(), nullptr);
    message.reset();
  }

  Message call_;
  Message returned_;
  Message denied_;
};

// The arguments of one call: read from the call when it is served, or, when it
// starts to wait for admission, as much of them as a session would read, after
// which the call and its bytes are let go.
template <class Arguments>
class HeldCall {
 public:
  using Reader = Arguments (*)(sd_bus_message*);
  HeldCall(sd_bus_message* call, Reader read) : call_(sd_bus_message_ref(call)), read_(read) {}

  const Arguments& arguments() {
    if (!arguments_) {
      arguments_ = read_(call_.get());
      call_.reset();
    }
    return *arguments_;
  }

 private:
  Message call_;
  Reader read_;
  std::optional<Arguments> arguments_;
};

// A request longer than a session accepts is only that: its bytes are not copied.
SubmitArguments readSubmit(sd_bus_message* call) {
  SubmitArguments arguments;
  const void* data = nullptr;
  std::size_t size = 0;
  if (sd_bus_message_read_array(call, 'y', &data, &size) < 0) return arguments;
  if (size <= ClientSession::requestSizeLimit) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    arguments.request = Bytes(bytes, bytes + size);
  }
  if (sd_bus_message_read_array(call, 'y', &data, &size) >= 0) arguments.authorizationSize = size;
  return arguments;
}

// No operation has an identifier longer than a UUID, and answers echo at most
// that much, so one byte more tells everything a session needs of a longer one.
std::string readIdentifier(sd_bus_message* call) {
  const char* identifier = "";
  if (sd_bus_message_read(call, "s", &identifier) < 0) return "";
  return std::string(identifier, strnlen(identifier, CommandSnapshot::echoedIdentifierLimit + 1));
}

// Serves the call with the session once it is admitted, or answers the refusal.
template <class Arguments>
void admit(sd_bus_message* call, const char* member, Service& service, std::shared_ptr<Answers> answers,
           std::shared_ptr<HeldCall<Arguments>> held, std::function<void(ClientSession&)> serve) {
  auto decided = std::make_shared<bool>(false);
  auto decide = [decided, answers, serve = std::move(serve)](const Admission& admission) {
    *decided = true;
    if (!admission) {
      answers->refuse(admission.error());
      return;
    }
    serve(*admission.value());
  };
  service.delegate.shouldAcceptNewConnection(BusConnection(call, service.queries), member, decide);
  if (!*decided) {
    held->arguments();
    answers->prepareToWait();
  }
  deliverVerdicts(service);
}

int onSubmit(sd_bus_message* call, void* userdata, sd_bus_error*) {
  auto answers = std::make_shared<Answers>(call);
  auto held = std::make_shared<HeldCall<SubmitArguments>>(call, readSubmit);
  admit(call, "Submit", *static_cast<Service*>(userdata), answers, held, [held, answers](ClientSession& session) {
    session.submit(held->arguments(), [answers](const Bytes& snapshot) { answers->snapshot(snapshot); });
  });
  return 1;  // answered now or once the verifier and the authority have decided
}

int onPoll(sd_bus_message* call, void* userdata, sd_bus_error*) {
  auto answers = std::make_shared<Answers>(call);
  auto held = std::make_shared<HeldCall<std::string>>(call, readIdentifier);
  admit(call, "Poll", *static_cast<Service*>(userdata), answers, held, [held, answers](ClientSession& session) {
    session.poll(held->arguments(), [answers](const Bytes& snapshot) { answers->snapshot(snapshot); });
  });
  return 1;
}

int onCancel(sd_bus_message* call, void* userdata, sd_bus_error*) {
  auto answers = std::make_shared<Answers>(call);
  auto held = std::make_shared<HeldCall<std::string>>(call, readIdentifier);
  admit(call, "Cancel", *static_cast<Service*>(userdata), answers, held, [held, answers](ClientSession& session) {
    session.cancel(held->arguments(), [answers] { answers->done(); });
  });
  return 1;
}

int onNameOwnerChanged(sd_bus_message* signal, void* userdata, sd_bus_error*) {
  // Anyone may send the helper a signal of this name; only the bus's own says
  // who came and went, and the bus writes every sender field itself.
  const char* sender = sd_bus_message_get_sender(signal);
  if (sender == nullptr || std::strcmp(sender, busName) != 0) return 0;
  const char* name = nullptr;
  const char* oldOwner = nullptr;
  const char* newOwner = nullptr;
  if (sd_bus_message_read(signal, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
  if (name[0] != ':') return 0;
  auto& service = *static_cast<Service*>(userdata);
  auto& delegate = service.delegate;
  if (oldOwner[0] == '\0' && newOwner[0] != '\0') {
    // One question to the bus serves the sighting now and the first call later.
    auto recorded = askCredentials(service.queries, name);
    delegate.connectionAppeared(name, recorded ? sightProcess(recorded->process) : std::nullopt, recorded);
  } else if (newOwner[0] == '\0') {
    delegate.connectionInvalidated(name);
  }
  return 0;
}

const sd_bus_vtable helperInterface[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Submit", "ayay", "ay", onSubmit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Poll", "s", "ay", onPoll, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Cancel", "s", "", onCancel, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Whoever started the helper may have left signals ignored or blocked; an ignored
// SIGCHLD would reap commands behind the waiter's back. Commands start from
// defaults of their own whatever the helper's state.
void resetSignals() {
  for (int signal : {SIGPIPE, SIGCHLD, SIGTERM, SIGINT, SIGHUP}) ::signal(signal, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

int startFailed(const char* what, int r) {
  std::fprintf(stderr, "%s: %s: %s\n", HelperIdentity::service, what, std::strerror(-r));
  return 1;
}

}  // namespace

int runHelperService() {
  resetSignals();
  std::unique_ptr<Journal> journal = systemJournal();
  std::optional<std::string> team;
  if (auto own = ownCodeIdentity()) {
    team = own.value().team;
  } else {
    journal->record(helperNotice(own.error().message + " The helper serves nobody."));
  }
  // The worker tells the loop through this descriptor that verdicts are ready.
  FileDescriptor verdictsReady(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!verdictsReady.valid()) return startFailed("cannot make an event descriptor", -errno);
  CodeRequirement required = requirement(BuildIdentity::application, team.value_or(""));
  SignatureVerifier verifier(
      [required](int fd) -> SignatureVerifier::Slices {
        auto check = std::make_shared<SignatureCheck>(fd, required);
        return [check] { return check->step(SignatureVerifier::sliceBytes); };
      },
                             [fd = verdictsReady.get()] {
                               std::uint64_t one = 1;
                               if (write(fd, &one, sizeof one) < 0) {
                                 // Full only when the loop has a wake-up pending anyway.
                               }
                             });
  ListenerDelegate delegate(team, verifier, [] { return lookUpClientGroup(BuildIdentity::clientGroup); }, *journal);
  Service service{delegate, verifier};

  sd_event* created = nullptr;
  int r = sd_event_new(&created);
  if (r < 0) return startFailed("cannot make an event loop", r);
  EventLoop loop(created);
  sd_event_source* source = nullptr;
  r = sd_event_add_io(loop.get(), &source, verdictsReady.get(), EPOLLIN, onVerdicts, &service);
  if (r < 0) return startFailed("cannot watch the verifier", r);
  EventSource verdicts(source);
  r = sd_event_add_time(loop.get(), &source, CLOCK_MONOTONIC, 0, 1000, onDeadline, &service);
  if (r < 0) return startFailed("cannot make a timer", r);
  EventSource deadline(source);
  sd_event_source_set_enabled(deadline.get(), SD_EVENT_OFF);
  service.deadline = deadline.get();

  sd_bus* opened = nullptr;
  r = sd_bus_open_system(&opened);
  if (r < 0) return startFailed("cannot connect to the system bus", r);
  Bus bus(opened);
  opened = nullptr;
  r = sd_bus_open_system(&opened);
  if (r < 0) return startFailed("cannot connect to the system bus", r);
  Bus queries(opened);
  service.queries = queries.get();

  sd_bus_slot* slot = nullptr;
  r = sd_bus_match_signal(bus.get(), &slot, busName, "/org/freedesktop/DBus", busName, "NameOwnerChanged",
                          onNameOwnerChanged, &service);
  if (r < 0) return startFailed("cannot watch connections", r);
  Slot departures(slot);
  r = sd_bus_add_object_vtable(bus.get(), &slot, HelperIdentity::objectPath, HelperIdentity::service,
                               helperInterface, &service);
  if (r < 0) return startFailed("cannot export the helper", r);
  Slot exported(slot);
  r = sd_bus_request_name(bus.get(), HelperIdentity::service, 0);
  if (r < 0) return startFailed("cannot own the helper's name", r);
  r = sd_bus_attach_event(bus.get(), loop.get(), SD_EVENT_PRIORITY_NORMAL);
  if (r >= 0) r = sd_bus_set_exit_on_disconnect(bus.get(), 1);
  if (r < 0) return startFailed("cannot serve the bus", r);

  sd_event_loop(loop.get());
  // The bus is gone, and with it every connection; stay until the forced kills
  // of their cancelled commands have gone out.
  if (delegate.invalidateAll() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  return 0;
}

}  // namespace veltrane::helper
