// DownloadSession on a script instead of libcurl (see fake_download.h).
#include "tests/fuzz/fake_download.h"

namespace veltrane {
namespace {

// The harness and the update run on one thread; the script is theirs alone.
struct Script {
  std::vector<fuzz::ScriptedDownload> responses;
  std::size_t next = 0;
};

Script& script() {
  static Script script;
  return script;
}

}  // namespace

void fuzz::scriptDownloads(std::vector<ScriptedDownload> responses) {
  script() = Script{std::move(responses), 0};
}

struct DownloadSession::Handle {};

DownloadSession::DownloadSession(std::optional<std::filesystem::path> certificateAuthorities,
                                 DownloadTimeouts timeouts)
    : handle_(std::make_unique<Handle>()),
      certificateAuthorities_(std::move(certificateAuthorities)),
      timeouts_(timeouts) {}

DownloadSession::~DownloadSession() = default;

std::optional<DownloadResponse> DownloadSession::get(const std::string& url, std::size_t limit) {
  Script& current = script();
  if (current.next == current.responses.size()) return std::nullopt;
  fuzz::ScriptedDownload next = std::move(current.responses[current.next++]);
  // The real session gives up as soon as the body grows past the limit.
  if (!next || next->body.size() > limit) return std::nullopt;
  if (next->url.empty()) next->url = url;
  return next;
}

}  // namespace veltrane
