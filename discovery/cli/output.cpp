// Writing documents to standard output.
#include "discovery/cli/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "discovery/cli/json.h"

namespace veltrane {

Expected<void, int> StandardOutput::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

Expected<void, EmitError> write(Output& output, const Expected<std::string, EncodingError>& encoded) {
  if (!encoded) return unexpected(EmitError{encoded.error().description()});
  for (std::string_view part : {std::string_view(*encoded), std::string_view("\n")}) {
    if (auto written = output.write(part); !written) {
      return unexpected(EmitError{"The output could not be written (" +
                                  std::string(std::strerror(written.error())) + ")."});
    }
  }
  return {};
}

}  // namespace

Expected<void, EmitError> emit(Output& output, const nlohmann::json& document) {
  return write(output, encodeDocument(document));
}

Expected<void, EmitError> emit(Output& output, const Snapshot& snapshot) {
  return write(output, encodeSnapshot(snapshot));
}

}  // namespace veltrane
