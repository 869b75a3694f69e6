// `check`: each format checks its own files; the type bits choose the
// format in the same order as the layer's open.
#include "msgbase/area.h"
#include "tools/inspect.h"

namespace tolvar::tools {

int check_area(const AreaTarget& area, std::ostream& out, std::ostream& err) {
  switch (format_of(area.type)) {
    case AreaFormat::hudson: return check_hudson_base(area.hudson_directory, area.name, out, err);
    case AreaFormat::squish: return check_squish_area(area.name, out, err);
    case AreaFormat::jam: return check_jam_area(area.name, out, err);
    case AreaFormat::msg: return check_msg_area(area.name, out, err);
  }
  return status_error;
}

}  // namespace tolvar::tools
