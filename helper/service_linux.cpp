// Linux glue for the service: the system bus through sd-bus, sender credentials, polkit.
#include "helper/service.h"

#include <signal.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "helper/code_signature.h"
#include "helper/identity.h"
#include "helper/listener.h"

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

constexpr const char* accessDenied = "This client may not use the privileged helper.";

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
  BusConnection(sd_bus_message* call, SignatureCache& cache) : cache_(cache) {
    bus_ = sd_bus_message_get_bus(call);
    if (const char* sender = sd_bus_message_get_sender(call)) name_ = sender;
    sd_bus_creds* creds = nullptr;
    // From the bus's own record of the connection; nothing is read from /proc here.
    if (sd_bus_query_sender_creds(call, SD_BUS_CREDS_EUID | SD_BUS_CREDS_PID, &creds) >= 0) {
      Creds owned(creds);
      uid_t euid = 0;
      pid_t pid = 0;
      if (sd_bus_creds_get_euid(creds, &euid) >= 0) euid_ = euid;
      if (sd_bus_creds_get_pid(creds, &pid) >= 0) pid_ = pid;
    }
  }

  std::string name() const override { return name_; }
  std::optional<uid_t> effectiveUserIdentifier() const override {
    if (name_.empty()) return std::nullopt;
    return euid_;
  }
  bool satisfies(const CodeRequirement& required) const override {
    if (!pid_) return false;
    auto code = processCodeIdentity(*pid_, cache_);
    return code && helper::satisfies(*code, required);
  }
  std::unique_ptr<Authority> authority() const override {
    return std::make_unique<PolkitAuthority>(bus_, name_);
  }

 private:
  SignatureCache& cache_;
  sd_bus* bus_ = nullptr;
  std::string name_;
  std::optional<uid_t> euid_;
  std::optional<pid_t> pid_;
};

struct Service {
  ListenerDelegate& delegate;
  SignatureCache cache;
};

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

std::shared_ptr<ClientSession> admit(sd_bus_message* call, Service& service) {
  BusConnection connection(call, service.cache);
  return service.delegate.shouldAcceptNewConnection(connection);
}

Bytes readBytes(sd_bus_message* call, int& r) {
  const void* data = nullptr;
  std::size_t size = 0;
  if (r >= 0) r = sd_bus_message_read_array(call, 'y', &data, &size);
  if (r < 0 || size == 0) return {};
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  return Bytes(bytes, bytes + size);
}

int onSubmit(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  auto session = admit(call, *static_cast<Service*>(userdata));
  if (!session) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, accessDenied);
  int r = 0;
  Bytes request = readBytes(call, r);
  Bytes authorization = readBytes(call, r);
  if (r < 0) return r;
  session->submit(request, authorization, replyTo(call));
  return 1;  // answered now or once the authority has decided
}

int onPoll(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  auto session = admit(call, *static_cast<Service*>(userdata));
  if (!session) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, accessDenied);
  const char* identifier = nullptr;
  int r = sd_bus_message_read(call, "s", &identifier);
  if (r < 0) return r;
  session->poll(identifier, replyTo(call));
  return 1;
}

int onCancel(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  auto session = admit(call, *static_cast<Service*>(userdata));
  if (!session) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, accessDenied);
  const char* identifier = nullptr;
  int r = sd_bus_message_read(call, "s", &identifier);
  if (r < 0) return r;
  std::shared_ptr<sd_bus_message> held(sd_bus_message_ref(call), sd_bus_message_unref);
  session->cancel(identifier, [held] { sd_bus_reply_method_return(held.get(), ""); });
  return 1;
}

int onNameOwnerChanged(sd_bus_message* signal, void* userdata, sd_bus_error*) {
  const char* name = nullptr;
  const char* oldOwner = nullptr;
  const char* newOwner = nullptr;
  if (sd_bus_message_read(signal, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
  if (name[0] == ':' && newOwner[0] == '\0') {
    static_cast<Service*>(userdata)->delegate.connectionInvalidated(name);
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
  ListenerDelegate delegate(team);
  Service service{delegate, {}};

  sd_bus* opened = nullptr;
  int r = sd_bus_open_system(&opened);
  if (r < 0) return startFailed("cannot connect to the system bus", r);
  Bus bus(opened);

  sd_bus_slot* slot = nullptr;
  r = sd_bus_match_signal(bus.get(), &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", "NameOwnerChanged", onNameOwnerChanged, &service);
  if (r < 0) return startFailed("cannot watch connections", r);
  Slot departures(slot);
  r = sd_bus_add_object_vtable(bus.get(), &slot, HelperIdentity::objectPath, HelperIdentity::service,
                               helperInterface, &service);
  if (r < 0) return startFailed("cannot export the helper", r);
  Slot exported(slot);
  r = sd_bus_request_name(bus.get(), HelperIdentity::service, 0);
  if (r < 0) return startFailed("cannot own the helper's name", r);

  for (;;) {
    r = sd_bus_process(bus.get(), nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    r = sd_bus_wait(bus.get(), UINT64_MAX);
    if (r < 0 && r != -EINTR) break;
  }
  // The bus is gone, and with it every connection; stay until the forced kills
  // of their cancelled commands have gone out.
  if (delegate.invalidateAll() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  return 0;
}

}  // namespace veltrane::helper
