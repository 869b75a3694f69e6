// The four message base formats as the tests name them, and an area of
// one in a test's folder as SCANDIR and ACTION lines name it.
#pragma once

#include <string>

#include "msgbase/area.h"

namespace tolvar::test {

inline const char* fmt_name(AreaFormat f) {
  switch (f) {
    case AreaFormat::msg: return "Msg";
    case AreaFormat::squish: return "Squish";
    case AreaFormat::jam: return "Jam";
    case AreaFormat::hudson: return "Hudson";
  }
  return "?";
}

inline constexpr AreaFormat all_formats[] = {AreaFormat::msg, AreaFormat::squish, AreaFormat::jam,
                                             AreaFormat::hudson};

// One area of a test's folder, as SCANDIR and ACTION lines name it.
struct Area {
  AreaFormat fmt = AreaFormat::msg;
  std::string spec;  // with the prefix character
  bool echo = false;
};

// The area called `name` in `dir` (Hudson: board `board` of dir/hudson).
inline Area make_area(const std::string& dir, AreaFormat fmt, const std::string& name, int board,
                      bool echo = false) {
  switch (fmt) {
    case AreaFormat::msg: return Area{fmt, dir + "/" + name, echo};
    case AreaFormat::squish: return Area{fmt, "$" + dir + "/" + name, echo};
    case AreaFormat::jam: return Area{fmt, "!" + dir + "/" + name, echo};
    case AreaFormat::hudson: return Area{fmt, "#" + std::to_string(board), echo};
  }
  return {};
}

inline std::string hudson_dir(const std::string& dir) { return dir + "/hudson"; }

}  // namespace tolvar::test
