// `check`: each format checks its own files; the type bits choose the
// format in the same order as the layer's open.
#include "msgbase/area.h"
#include "tools/inspect.h"

namespace tolvar::tools {

int check_area(const AreaTarget& area, std::ostream& out, std::ostream& err) {
  if (area.type & (area_type_squish | area_type_jam | area_type_hudson)) {
    err << "tolvar-mb: check does not know this area's format yet: " << area.spec << "\n";
    return status_error;
  }
  return check_msg_area(area.name, out, err);
}

}  // namespace tolvar::tools
