// Linux glue for the record: the systemd journal's native protocol, or standard error.
#include "helper/journal.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "helper/identity.h"

namespace veltrane::helper {

namespace {

int priorityOf(JournalEntry::Kind kind) {
  switch (kind) {
    case JournalEntry::Kind::ran: return LOG_INFO;
    case JournalEntry::Kind::refused: return LOG_NOTICE;
    case JournalEntry::Kind::notice: return LOG_WARNING;
  }
  return LOG_NOTICE;
}

/// The journal's own fields, so that a reader can select what the helper ran or refused.
class NativeJournal : public Journal {
 public:
  void record(const JournalEntry& entry) override {
    std::vector<std::string> fields = {"MESSAGE=" + entry.message,
                                       "PRIORITY=" + std::to_string(priorityOf(entry.kind)),
                                       std::string("SYSLOG_IDENTIFIER=") + HelperIdentity::service};
    for (const auto& [name, value] : entry.fields) fields.push_back(name + "=" + value);
    std::vector<iovec> parts;
    for (auto& field : fields) parts.push_back({field.data(), field.size()});
    if (sd_journal_sendv(parts.data(), static_cast<int>(parts.size())) < 0) writeLine(entry);
  }

  static void writeLine(const JournalEntry& entry) {
    std::string line = std::string(HelperIdentity::service) + ": " + entry.message + "\n";
    const char* at = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = write(STDERR_FILENO, at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      at += n;
      left -= static_cast<std::size_t>(n);
    }
  }
};

class StandardError : public Journal {
 public:
  void record(const JournalEntry& entry) override { NativeJournal::writeLine(entry); }
};

// systemd names the stream of a service's standard error in JOURNAL_STREAM, as
// "device:inode"; anything else (a terminal, a test's log file) gets plain lines.
bool standardErrorIsTheJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0;
  unsigned long long inode = 0;
  struct stat status {};
  if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  if (fstat(STDERR_FILENO, &status) != 0) return false;
  return status.st_dev == device && status.st_ino == inode;
}

}  // namespace

std::unique_ptr<Journal> systemJournal() {
  if (standardErrorIsTheJournal()) return std::make_unique<NativeJournal>();
  return std::make_unique<StandardError>();
}

}  // namespace veltrane::helper
