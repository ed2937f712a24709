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

#include "helper/client_process.h"
#include "helper/code_signature.h"
#include "helper/identity.h"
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
struct CredsUnref {
  void operator()(sd_bus_creds* creds) const { sd_bus_creds_unref(creds); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Creds = std::unique_ptr<sd_bus_creds, CredsUnref>;
struct EventLoopUnref {
  void operator()(sd_event* loop) const { sd_event_unref(loop); }
};
using EventLoop = std::unique_ptr<sd_event, EventLoopUnref>;

constexpr const char* accessDenied = "This client may not use the privileged helper.";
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

/// The sender of one call, as the bus reports it.
class BusConnection : public Connection {
 public:
  explicit BusConnection(sd_bus_message* call) : call_(call) {
    if (const char* sender = sd_bus_message_get_sender(call)) name_ = sender;
  }

  std::string name() const override { return name_; }
  std::optional<ConnectionCredentials> credentials() const override {
    if (name_.empty()) return std::nullopt;
    sd_bus_creds* creds = nullptr;
    // The bus's own record of the connection: the process that connected, and its user then.
    if (sd_bus_query_sender_creds(call_, SD_BUS_CREDS_EUID | SD_BUS_CREDS_PID, &creds) < 0) return std::nullopt;
    Creds owned(creds);
    ConnectionCredentials recorded;
    if (sd_bus_creds_get_euid(creds, &recorded.effectiveUser) < 0 ||
        sd_bus_creds_get_pid(creds, &recorded.process) < 0) {
      return std::nullopt;
    }
    return recorded;
  }
  std::unique_ptr<Authority> authority() const override {
    return std::make_unique<PolkitAuthority>(sd_bus_message_get_bus(call_), name_);
  }

 private:
  sd_bus_message* call_;
  std::string name_;
};

struct EventSourceUnref {
  void operator()(sd_event_source* source) const { sd_event_source_unref(source); }
};
using EventSource = std::unique_ptr<sd_event_source, EventSourceUnref>;

struct Service {
  ListenerDelegate& delegate;
  SignatureVerifier& verifier;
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

ClientSession::Reply replyTo(sd_bus_message* call) {
  std::shared_ptr<sd_bus_message> held(sd_bus_message_ref(call), sd_bus_message_unref);
  return [held](const Bytes& snapshot) {
    sd_bus_message* reply = nullptr;
    if (sd_bus_message_new_method_return(held.get(), &reply) < 0) return;
    Message owned(reply);
    static const std::uint8_t none = 0;
    if (sd_bus_message_append_array(reply, 'y', snapshot.empty() ? &none : snapshot.data(), snapshot.size()) < 0) {
      return;
    }
    sd_bus_send(nullptr, reply, nullptr);
  };
}

// Runs `serve` with the session once the call is admitted; refuses the call otherwise.
void admit(sd_bus_message* call, Service& service, std::function<void(ClientSession&)> serve) {
  std::shared_ptr<sd_bus_message> held(sd_bus_message_ref(call), sd_bus_message_unref);
  service.delegate.shouldAcceptNewConnection(
      BusConnection(call), [held, serve = std::move(serve)](std::shared_ptr<ClientSession> session) {
        if (!session) {
          sd_bus_reply_method_errorf(held.get(), SD_BUS_ERROR_ACCESS_DENIED, "%s", accessDenied);
          return;
        }
        serve(*session);
      });
  deliverVerdicts(service);
}

Bytes readBytes(sd_bus_message* call, int& r) {
  const void* data = nullptr;
  std::size_t size = 0;
  if (r >= 0) r = sd_bus_message_read_array(call, 'y', &data, &size);
  if (r < 0 || size == 0) return {};
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  return Bytes(bytes, bytes + size);
}

int onSubmit(sd_bus_message* call, void* userdata, sd_bus_error*) {
  int r = 0;
  Bytes request = readBytes(call, r);
  Bytes authorization = readBytes(call, r);
  if (r < 0) return r;
  admit(call, *static_cast<Service*>(userdata),
        [request = std::move(request), authorization = std::move(authorization),
         reply = replyTo(call)](ClientSession& session) { session.submit(request, authorization, reply); });
  return 1;  // answered now or once the verifier and the authority have decided
}

int onPoll(sd_bus_message* call, void* userdata, sd_bus_error*) {
  const char* identifier = nullptr;
  int r = sd_bus_message_read(call, "s", &identifier);
  if (r < 0) return r;
  admit(call, *static_cast<Service*>(userdata),
        [identifier = std::string(identifier), reply = replyTo(call)](ClientSession& session) {
          session.poll(identifier, reply);
        });
  return 1;
}

int onCancel(sd_bus_message* call, void* userdata, sd_bus_error*) {
  const char* identifier = nullptr;
  int r = sd_bus_message_read(call, "s", &identifier);
  if (r < 0) return r;
  std::shared_ptr<sd_bus_message> held(sd_bus_message_ref(call), sd_bus_message_unref);
  admit(call, *static_cast<Service*>(userdata), [identifier = std::string(identifier), held](ClientSession& session) {
    session.cancel(identifier, [held] { sd_bus_reply_method_return(held.get(), ""); });
  });
  return 1;
}

// What the connection named `name` runs as it appears; nothing is held.
std::optional<ProcessSighting> sightConnection(sd_bus* bus, const char* name) {
  sd_bus_creds* creds = nullptr;
  if (sd_bus_get_name_creds(bus, name, SD_BUS_CREDS_PID, &creds) < 0) return std::nullopt;
  Creds owned(creds);
  pid_t pid = 0;
  if (sd_bus_creds_get_pid(creds, &pid) < 0) return std::nullopt;
  return sightProcess(pid);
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
  auto& delegate = static_cast<Service*>(userdata)->delegate;
  if (oldOwner[0] == '\0' && newOwner[0] != '\0') {
    delegate.connectionAppeared(name, sightConnection(sd_bus_message_get_bus(signal), name));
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
  std::optional<std::string> team;
  if (auto own = ownCodeIdentity()) {
    team = own.value().team;
  } else {
    std::fprintf(stderr, "%s: %s It serves nobody.\n", HelperIdentity::service, own.error().message.c_str());
  }
  // The worker tells the loop through this descriptor that verdicts are ready.
  FileDescriptor verdictsReady(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!verdictsReady.valid()) return startFailed("cannot make an event descriptor", -errno);
  CodeRequirement required = requirement(BuildIdentity::application, team.value_or(""));
  SignatureVerifier verifier([required](int fd) { return checkSignature(fd, required); },
                             [fd = verdictsReady.get()] {
                               std::uint64_t one = 1;
                               if (write(fd, &one, sizeof one) < 0) {
                                 // Full only when the loop has a wake-up pending anyway.
                               }
                             });
  ListenerDelegate delegate(team, verifier);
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
