// A Squish area whose ".sqd" and ".sqi" come from the input: checked by
// tolvar-mb check's code, opened, locked, walked by UID and both ways by
// msg_next and msg_previous, every message read through every reading
// slot, then a message added, one replaced and one killed. Whatever the
// files hold, nothing crashes, hangs or reads out of bounds; an area the
// check finds sound reads whole, walks the same three ways, and is still
// sound after the changes.
//
// Input: an options byte (1 NOFLAGS, 2 leave the area unlocked, 4 add,
// 8 replace message 1, 16 kill message 1), then the data file, then
// "=SQI=" and the index file.
#include <algorithm>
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

namespace {

using namespace tolvar;
using namespace tolvar::fuzz;

uint32_t u32(std::string_view bytes, std::size_t at) {
  if (bytes.size() < at + 4) return 0;
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  silence_console();
  Scratch::clean();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const uint8_t flags = input.empty() ? 0 : static_cast<uint8_t>(input[0]);
  const std::vector<std::string_view> files =
      split(input.empty() ? input : input.substr(1), "=SQI=");
  const std::string base = Scratch::path("area");
  write_file(base + ".sqd", files[0]);
  write_file(base + ".sqi", files.size() > 1 ? files[1] : std::string_view());

  LayerSettings settings;
  settings.default_zone = 2;
  open_message_base(settings, (flags & 1) ? 0 : 1, "");
  AreaUnderTest area;
  area.name = base;
  area.type = area_type_squish | area_netmail;
  area.sound = [&] {
    std::ostringstream out, err;
    const int status = tools::check_squish_area(base, out, err);
    FUZZ_CHECK(status == tools::status_ok || status == tools::status_problems ||
               status == tools::status_error);
    return status == tools::status_ok;
  };
  // A UID is left for an added message unless the area has given out the
  // last one.
  area.add_must_succeed = [&] {
    const uint32_t count = u32(files[0], 4);
    const uint32_t next_uid = u32(files[0], 20);
    const uint32_t last_uid =
        count == 0 || files.size() < 2 ? 0 : u32(files[1], 12 * (count - 1) + 4);
    const uint64_t uid = std::max<uint64_t>({next_uid, uint64_t{last_uid} + 1, 1});
    return uid < 0xFFFFFFFFu;
  };
  walk_area(area, flags, size);
  close_message_base();
  return 0;
}
