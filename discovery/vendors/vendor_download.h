// What the vendor update needs from the platform: HTTPS downloads with their
// limits, the SHA-256 digest, and the reading of HTTP dates.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane {

/// One received HTTP response.
struct DownloadResponse {
  long status = 0;
  std::string url;  // the address the response came from
  std::string body;
  std::optional<std::string> lastModified;  // the "Last-Modified" header
};

/// How long a download may take: `idle` seconds without data, `total` in all.
struct DownloadTimeouts {
  long idle = 12;
  long total = 18;
};

/// A download session: HTTPS only, redirects never followed, no cache, no
/// cookies, certificates checked (against `certificateAuthorities` when
/// given, else the system's store). One download at a time; destroying the
/// session cancels it.
class DownloadSession {
 public:
  explicit DownloadSession(std::optional<std::filesystem::path> certificateAuthorities,
                           DownloadTimeouts timeouts = {});
  ~DownloadSession();
  DownloadSession(const DownloadSession&) = delete;
  DownloadSession& operator=(const DownloadSession&) = delete;

  /// Blocks until the response is complete. Absent on any transport error,
  /// and as soon as the body, decoded, grows past `limit` bytes. Compressed
  /// responses are asked for and decoded.
  std::optional<DownloadResponse> get(const std::string& url, std::size_t limit);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  std::optional<std::filesystem::path> certificateAuthorities_;
  DownloadTimeouts timeouts_;
};

/// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

/// Seconds since 1970 of an HTTP date, read by libcurl (curl_getdate), which
/// reads the three forms a server may send ("Sun, 06 Nov 1994 08:49:37 GMT",
/// "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994") and more;
/// absent when it cannot read the text.
std::optional<double> parseHTTPDate(std::string_view text);

}  // namespace veltrane
