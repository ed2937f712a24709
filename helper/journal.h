// The helper's record of what it runs and whom it refuses: one line for each.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helper/command_request.h"

namespace veltrane::helper {

/// Who made a call, as far as the helper knows it by then.
struct ClientRecord {
  std::string connection;  // the bus name of the connection
  std::optional<uid_t> user;
  pid_t process = 0;
  std::string executable;  // the client's program, once its process is pinned
};

/// One line of the record, with the same facts as named fields for the journal.
struct JournalEntry {
  enum class Kind { ran, refused, notice };
  Kind kind = Kind::notice;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

/// Where the record goes. Safe for concurrent use.
class Journal {
 public:
  virtual ~Journal() = default;
  virtual void record(const JournalEntry& entry) = 0;
};

/// How many bytes of a command the record keeps.
inline constexpr std::size_t recordedCommandLimit = 200;

/// The command as the record shows it: the executable, then the arguments, each
/// quoted with C escapes where it is empty or holds a space, a quote, a
/// backslash or a control character, so that the record stays one line; cut to
/// `recordedCommandLimit` bytes between characters. No secret travels in a
/// request, so nothing else is held back.
std::string recordedCommand(const CommandRequest& request);

/// A Submit whose command starts.
JournalEntry commandStarted(const ClientRecord& client, const CommandRequest& request);
/// A refused call: `call` is "Submit", "Poll" or "Cancel"; `reason` the fixed reason text.
JournalEntry callRefused(const ClientRecord& client, const std::string& call, const std::string& reason);
/// Something about the helper itself, such as why it serves nobody.
JournalEntry helperNotice(const std::string& message);

/// The system's journal when standard error leads to it (a systemd service),
/// otherwise one line per entry on standard error.
std::unique_ptr<Journal> systemJournal();

}  // namespace veltrane::helper
