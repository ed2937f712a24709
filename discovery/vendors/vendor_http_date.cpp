// HTTP dates read with ICU's date formats, as the registry's server writes them.
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "discovery/vendors/vendor_download.h"

namespace veltrane {

std::optional<double> parseHTTPDate(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat format(icu::UnicodeString(u"EEE, dd MMM yyyy HH:mm:ss zzz"), icu::Locale("en_US_POSIX"),
                               status);
  if (U_FAILURE(status)) return std::nullopt;
  format.setTimeZone(*icu::TimeZone::getGMT());
  format.setLenient(false);
  const icu::UnicodeString input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::ParsePosition position(0);
  const UDate date = format.parse(input, position);
  if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) return std::nullopt;
  return date / 1000.0;
}

}  // namespace veltrane
