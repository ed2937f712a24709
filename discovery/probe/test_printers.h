// Readable test failure messages for advertisements.
#pragma once

#include <optional>
#include <ostream>

#include "discovery/probe/advertisement.h"

namespace veltrane {

inline void PrintTo(const Advertisement& a, std::ostream* out) {
  *out << "{" << a.address << " | " << a.name << " | " << a.host << " | " << a.model << " | "
       << a.kind << " | " << a.service << " | " << a.source << " | " << a.software << " | "
       << a.platform << "}";
}

inline void PrintTo(const std::optional<Advertisement>& a, std::ostream* out) {
  if (a) {
    PrintTo(*a, out);
  } else {
    *out << "absent";
  }
}

}  // namespace veltrane
