// A JAM area whose ".jhr", ".jdt", ".jdx" and ".jlr" come from the input:
// checked by tolvar-mb check's code, then opened, walked and changed as
// every area target does (area_walk.h).
//
// Input: the options byte of area_walk.h, then the header file, then
// "=JDT=" and the text file, "=JDX=" and the index, "=JLR=" and the
// lastread file.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "area_walk.h"
#include "fuzz_support.h"
#include "msgbase/area.h"
#include "tools/inspect.h"

using namespace tolvar;
using namespace tolvar::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  silence_console();
  Scratch::clean();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const uint8_t flags = input.empty() ? 0 : static_cast<uint8_t>(input[0]);
  const std::string_view rest = input.empty() ? input : input.substr(1);
  const std::string base = Scratch::path("area");
  // Each separator cuts off the file before it; a missing piece is an
  // empty file, as a fresh area has.
  const std::vector<std::string_view> pieces = cut_in_turn(rest, {"=JDT=", "=JDX=", "=JLR="});
  const char* const extensions[] = {".jhr", ".jdt", ".jdx", ".jlr"};
  for (int i = 0; i < 4; ++i) write_file(base + extensions[i], pieces[i]);

  LayerSettings settings;
  settings.default_zone = 2;
  open_message_base(settings, (flags & 1) ? 0 : 1, "");
  AreaUnderTest area;
  area.name = base;
  area.type = area_type_jam | area_echomail;
  area.sound = [&] {
    std::ostringstream out, err;
    const int status = tools::check_jam_area(base, out, err);
    FUZZ_CHECK(status == tools::status_ok || status == tools::status_problems ||
               status == tools::status_error);
    return status == tools::status_ok;
  };
  // A new message takes the base number plus the index entries; a base
  // number near the top leaves no number for it.
  const std::string header = read_file(base + ".jhr");
  uint32_t base_number = 0;
  for (int i = 3; i >= 0; --i) base_number = (base_number << 8) | byte_at(header, 20 + i);
  const uint64_t next = uint64_t{base_number} + read_file(base + ".jdx").size() / 8;
  area.add_must_succeed = [next] { return next < 0xFFFFFFF0u; };
  area.reads_count = false;
  area.folds_flags = false;
  area.open_sets_error = false;
  area.set_high_water_result = -1;
  walk_area(area, flags, size);
  close_message_base();
  return 0;
}
