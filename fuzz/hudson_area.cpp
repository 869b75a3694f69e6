// A Hudson base whose five files come from the input: one of its boards is
// checked by tolvar-mb check's code, then opened, walked and changed as
// every area target does (area_walk.h).
//
// Input: the options byte of area_walk.h (its top three bits choose the
// board, 1 to 8), then "msginfo.bbs", then "=IDX=" and "msgidx.bbs",
// "=TOI=" and "msgtoidx.bbs", "=HDR=" and "msghdr.bbs", "=TXT=" and
// "msgtxt.bbs".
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
  const std::string directory = Scratch::path("base");
  fs::create_directory(directory);
  const std::vector<std::string_view> pieces =
      cut_in_turn(rest, {"=IDX=", "=TOI=", "=HDR=", "=TXT="});
  // Upper and lower case both occur on real nodes; the layer matches
  // names without regard to case.
  const char* const names[] = {"MSGINFO.BBS", "msgidx.bbs", "MSGTOIDX.BBS", "msghdr.bbs",
                               "MsgTxt.Bbs"};
  for (int i = 0; i < 5; ++i) write_file(directory + "/" + names[i], pieces[i]);
  const std::string board = std::to_string(1 + (flags >> 5));

  LayerSettings settings;
  settings.default_zone = 2;
  open_message_base(settings, (flags & 1) ? 0 : 1, directory);
  AreaUnderTest area;
  area.name = board;
  area.type = area_type_hudson | area_netmail;
  area.sound = [&] {
    std::ostringstream out, err;
    const int status = tools::check_hudson_base(directory, board, out, err);
    FUZZ_CHECK(status == tools::status_ok || status == tools::status_problems ||
               status == tools::status_error);
    return status == tools::status_ok;
  };
  // Hudson numbers are 16-bit: a base near the last one may refuse more.
  area.add_must_succeed = [&] {
    const std::string info = read_file(directory + "/MSGINFO.BBS");
    const unsigned highest = byte_at(info, 2) | (byte_at(info, 3) << 8);
    return highest < 0xFF00;
  };
  area.reads_count = false;
  area.piecewise = false;
  area.open_sets_error = false;
  area.unlocked_changes_keep_sound = false;
  walk_area(area, flags, size);
  close_message_base();
  return 0;
}
