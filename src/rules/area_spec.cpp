// SCANDIR values and copy destinations: the first character chooses the
// storage format.
#include "rules/area_spec.h"

#include "msgbase/area.h"

namespace tolvar {

AreaSpec parse_area_spec(std::string_view text) {
  AreaSpec result;
  const char first = text.empty() ? '\0' : text.front();
  switch (first) {
    case '!': result.type = area_type_jam; break;
    case '#': result.type = area_type_hudson; break;
    case '$': result.type = area_type_squish; break;
    default:
      // A *.MSG directory has no prefix: its first character is part of the path.
      result.type = area_type_msg;
      result.name = std::string(text);
      return result;
  }
  result.name = std::string(text.substr(1));
  return result;
}

}  // namespace tolvar
