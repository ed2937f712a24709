// The lines of the helper's record: who asked, what runs, why a call was refused.
#include "helper/journal.h"

#include <cstdio>

namespace veltrane::helper {

namespace {

bool plain(unsigned char c) { return c > ' ' && c != 0x7f && c != '"' && c != '\\'; }

// One word of a command or a path, quoted where it would not read back as one.
std::string recordedWord(const std::string& word) {
  bool quoted = word.empty();
  for (unsigned char c : word) quoted = quoted || !plain(c);
  if (!quoted) return word;
  std::string text = "\"";
  for (unsigned char c : word) {
    switch (c) {
      case '"': text += "\\\""; break;
      case '\\': text += "\\\\"; break;
      case '\n': text += "\\n"; break;
      case '\t': text += "\\t"; break;
      default:
        if (c < ' ' || c == 0x7f) {
          char escaped[5];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
          text += escaped;
        } else {
          text += static_cast<char>(c);
        }
    }
  }
  return text + "\"";
}

std::string who(const ClientRecord& client) {
  if (!client.user) return "connection " + client.connection;
  std::string text = "user " + std::to_string(*client.user);
  if (client.process > 0) text += ", process " + std::to_string(client.process);
  if (!client.executable.empty()) text += ", client " + recordedWord(client.executable);
  return text;
}

void addClientFields(JournalEntry& entry, const ClientRecord& client) {
  entry.fields.emplace_back("VELTRANE_CONNECTION", client.connection);
  if (client.user) entry.fields.emplace_back("VELTRANE_USER", std::to_string(*client.user));
  if (client.process > 0) entry.fields.emplace_back("VELTRANE_CLIENT_PID", std::to_string(client.process));
  if (!client.executable.empty()) entry.fields.emplace_back("VELTRANE_CLIENT_EXE", client.executable);
}

}  // namespace

std::string recordedCommand(const CommandRequest& request) {
  std::string text = recordedWord(request.executable);
  for (const auto& argument : request.arguments) {
    if (text.size() > recordedCommandLimit) break;
    text += " " + recordedWord(argument);
  }
  return leadingBytes(text, recordedCommandLimit);
}

JournalEntry commandStarted(const ClientRecord& client, const CommandRequest& request) {
  JournalEntry entry{JournalEntry::Kind::ran, "", {}};
  std::string command = recordedCommand(request);
  entry.message = "Running for " + who(client) + ": " + command;
  addClientFields(entry, client);
  entry.fields.emplace_back("VELTRANE_COMMAND", command);
  entry.fields.emplace_back("VELTRANE_OPERATION", request.identifier);
  return entry;
}

JournalEntry callRefused(const ClientRecord& client, const std::string& call, const std::string& reason) {
  JournalEntry entry{JournalEntry::Kind::refused, "Refused " + call + " from " + who(client) + ": " + reason, {}};
  addClientFields(entry, client);
  entry.fields.emplace_back("VELTRANE_CALL", call);
  entry.fields.emplace_back("VELTRANE_REASON", reason);
  return entry;
}

JournalEntry helperNotice(const std::string& message) { return {JournalEntry::Kind::notice, message, {}}; }

}  // namespace veltrane::helper
