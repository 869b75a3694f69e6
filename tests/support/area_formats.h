// The four message base formats as the tests name them, and an area of
// one in a test's folder as SCANDIR and ACTION lines name it.
#pragma once

#include <string>

namespace tolvar::test {

enum class Fmt { msg, squish, jam, hudson };

inline const char* fmt_name(Fmt f) {
  switch (f) {
    case Fmt::msg: return "Msg";
    case Fmt::squish: return "Squish";
    case Fmt::jam: return "Jam";
    case Fmt::hudson: return "Hudson";
  }
  return "?";
}

inline constexpr Fmt all_formats[] = {Fmt::msg, Fmt::squish, Fmt::jam, Fmt::hudson};

// One area of a test's folder, as SCANDIR and ACTION lines name it.
struct Area {
  Fmt fmt = Fmt::msg;
  std::string spec;  // with the prefix character
  bool echo = false;
};

// The area called `name` in `dir` (Hudson: board `board` of dir/hudson).
inline Area make_area(const std::string& dir, Fmt fmt, const std::string& name, int board,
                      bool echo = false) {
  switch (fmt) {
    case Fmt::msg: return Area{fmt, dir + "/" + name, echo};
    case Fmt::squish: return Area{fmt, "$" + dir + "/" + name, echo};
    case Fmt::jam: return Area{fmt, "!" + dir + "/" + name, echo};
    case Fmt::hudson: return Area{fmt, "#" + std::to_string(board), echo};
  }
  return {};
}

inline std::string hudson_dir(const std::string& dir) { return dir + "/hudson"; }

}  // namespace tolvar::test
