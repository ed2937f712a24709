// HTTP dates read with ICU's date formats, as the registry's server writes them.
//
// ICU's formatting library costs every start of the tool a megabyte of
// memory and its relocations, yet only "vendor-update" reads a date; so it is
// loaded when the first date is read, through its C interface.
#include <dlfcn.h>

#include <unicode/udat.h>

#include "discovery/vendors/vendor_download.h"

namespace veltrane {
namespace {

// ICU's entry points carry its major version (udat_open_72); the macros of
// its headers spell the names this build was compiled against.
#define VELTRANE_TEXT(name) #name
#define VELTRANE_SYMBOL(name) VELTRANE_TEXT(name)

struct DateFormats {
  bool loaded = false;
  decltype(&::udat_open) open = nullptr;
  decltype(&::udat_setLenient) setLenient = nullptr;
  decltype(&::udat_parse) parse = nullptr;
  decltype(&::udat_close) close = nullptr;

  static const DateFormats& library() {
    static const DateFormats formats = load();
    return formats;
  }

 private:
  template <class F>
  static bool resolve(void* handle, const char* name, F& function) {
    function = reinterpret_cast<F>(dlsym(handle, name));
    return function != nullptr;
  }

  static DateFormats load() {
    DateFormats formats;
    // The handle stays open for the process.
    void* handle = dlopen("libicui18n.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return formats;
    formats.loaded = resolve(handle, VELTRANE_SYMBOL(udat_open), formats.open) &&
                     resolve(handle, VELTRANE_SYMBOL(udat_setLenient), formats.setLenient) &&
                     resolve(handle, VELTRANE_SYMBOL(udat_parse), formats.parse) &&
                     resolve(handle, VELTRANE_SYMBOL(udat_close), formats.close);
    return formats;
  }
};

/// One open date format; closed on every path.
class DateFormat {
 public:
  DateFormat(const DateFormats& library, const UChar* pattern, UErrorCode& status) : library_(library) {
    format_ = library.open(UDAT_PATTERN, UDAT_PATTERN, "en_US_POSIX", u"GMT", -1, pattern, -1, &status);
  }
  ~DateFormat() {
    if (format_ != nullptr) library_.close(format_);
  }
  DateFormat(const DateFormat&) = delete;
  DateFormat& operator=(const DateFormat&) = delete;
  UDateFormat* get() const { return format_; }

 private:
  const DateFormats& library_;
  UDateFormat* format_ = nullptr;
};

}  // namespace

std::optional<double> parseHTTPDate(std::string_view text) {
  const DateFormats& library = DateFormats::library();
  if (!library.loaded) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  DateFormat format(library, u"EEE, dd MMM yyyy HH:mm:ss zzz", status);
  if (U_FAILURE(status) || format.get() == nullptr) return std::nullopt;
  library.setLenient(format.get(), false);
  std::u16string input;
  input.reserve(text.size());
  for (char c : text) {
    // HTTP dates are ASCII; any other byte cannot fit the pattern.
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    input.push_back(static_cast<char16_t>(c));
  }
  int32_t position = 0;
  const UDate date = library.parse(format.get(), input.data(), static_cast<int32_t>(input.size()), &position, &status);
  if (U_FAILURE(status) || position != static_cast<int32_t>(input.size())) return std::nullopt;
  return date / 1000.0;
}

}  // namespace veltrane
