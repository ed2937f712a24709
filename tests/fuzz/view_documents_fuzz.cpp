// The view's readers of the tool's lines on any bytes: whatever a line holds,
// every line the view would write is printable (nothing that steers a
// terminal) and no wider than the terminal.
//
// Input: one byte of width (0: no width), then the line.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "tests/fuzz/fuzz_support.h"
#include "view/device_table.h"
#include "view/document_tables.h"
#include "view/terminal_text.h"

using namespace veltrane;

namespace {

void checkLines(const std::vector<std::string>& lines, std::optional<std::size_t> width) {
  for (const std::string& line : lines) {
    fuzz::check(view::printable(line) == line, "a line the view writes is printable");
    if (width) fuzz::check(view::displayWidth(line) <= *width, "a line fits the terminal");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::optional<std::size_t> width = data[0] == 0 ? std::nullopt : std::optional<std::size_t>(data[0]);
  const std::string_view line = fuzz::textOf(data + 1, size - 1);

  const std::string shown = view::printable(line);
  fuzz::check(view::printable(shown) == shown, "printable is a fixed point");
  // (A C1 control such as U+009B is two bytes in UTF-8; its second byte is
  // also the last byte of other characters, so printable() is what shows it went.)
  fuzz::check(shown.find_first_of(std::string_view("\x00\x1b\x07\x7f\r\n\t", 7)) == std::string::npos,
              "printable text holds no control byte");
  checkLines({view::truncated(shown, width.value_or(40)), view::cutInTheMiddle(shown, width.value_or(40))},
             width.value_or(40));

  const auto document = nlohmann::json::parse(line, nullptr, false);
  if (document.is_discarded()) return 0;
  if (const auto snapshot = view::snapshotView(document)) {
    checkLines(view::tableLines(*snapshot, width), width);
    checkLines({view::title(*snapshot), view::summary(*snapshot, 2.5)}, std::nullopt);
  }
  if (const auto lines = view::infoLines(document, width)) checkLines(*lines, width);
  if (const auto lines = view::vendorLines(document, width)) checkLines(*lines, width);
  if (const auto lines = view::serviceLines(document, "eth0\x1b[2J", "02:00:00:00:00:01", width)) {
    checkLines(*lines, width);
  }
  return 0;
}
