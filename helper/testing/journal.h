// Test support: a journal that keeps its entries, for tests that read what the helper recorded.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "helper/journal.h"

namespace veltrane::helper {

class KeptJournal : public Journal {
 public:
  void record(const JournalEntry& entry) override {
    std::lock_guard<std::mutex> hold(lock_);
    entries_.push_back(entry);
  }
  std::vector<JournalEntry> entries() {
    std::lock_guard<std::mutex> hold(lock_);
    return entries_;
  }
  /// The messages, one per entry.
  std::vector<std::string> messages() {
    std::vector<std::string> texts;
    for (const auto& entry : entries()) texts.push_back(entry.message);
    return texts;
  }

 private:
  std::mutex lock_;
  std::vector<JournalEntry> entries_;
};

}  // namespace veltrane::helper
