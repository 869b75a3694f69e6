// Whether a mask's pattern accepts a message header. A pure test.
#include "rules/match.h"

#include <string_view>

#include "msgbase/services.h"

namespace tolvar {

namespace {

// '*' accepts all (whatever follows it), '!' negates the rest, '~' asks for
// containment, anything else for equality.
bool text_matches(std::string_view pattern, std::string_view field) {
  if (!pattern.empty() && pattern.front() == '*') return true;
  bool negated = false;
  if (!pattern.empty() && pattern.front() == '!') {
    negated = true;
    pattern.remove_prefix(1);
  }
  bool found;
  if (!pattern.empty() && pattern.front() == '~')
    found = contains_text(pattern.substr(1), field).has_value();
  else
    found = platform::equal_ignoring_case(pattern, field);
  return found != negated;
}

bool component_matches(uint16_t value, uint16_t pattern) {
  return pattern == ADDR_WILDCARD || pattern == value;
}

}  // namespace

bool address_matches(const NetAddress& address, const NetAddress& pattern) {
  return component_matches(address.zone, pattern.zone) &&
         component_matches(address.net, pattern.net) &&
         component_matches(address.node, pattern.node) &&
         component_matches(address.point, pattern.point);
}

bool mask_matches(const MaskPattern& pattern, const MessageHeader& header) {
  if ((header.attr & pattern.attr_on) != pattern.attr_on) return false;
  if ((header.attr & pattern.attr_off) != 0) return false;
  if (!text_matches(pattern.from_name, text_field(header.from_name))) return false;
  if (!text_matches(pattern.to_name, text_field(header.to_name))) return false;
  if (!text_matches(pattern.subject, text_field(header.subject))) return false;
  if (address_matches(header.orig, pattern.from_addr) == (pattern.from_negated != 0)) return false;
  if (address_matches(header.dest, pattern.to_addr) == (pattern.to_negated != 0)) return false;
  return true;
}

}  // namespace tolvar
