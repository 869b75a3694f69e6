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
  return mask_matches(pattern, header, HeaderTexts(header));
}

bool mask_matches(const MaskPattern& pattern, const MessageHeader& header,
                  const HeaderTexts& texts) {
  if ((header.attr & pattern.attr_on) != pattern.attr_on) return false;
  if ((header.attr & pattern.attr_off) != 0) return false;
  // A '*' is tested here, without a call: most patterns of a long list are.
  auto field_matches = [](std::string_view field_pattern, std::string_view field) {
    return (!field_pattern.empty() && field_pattern.front() == '*') ||
           text_matches(field_pattern, field);
  };
  if (!field_matches(pattern.from_name, texts.from_name)) return false;
  if (!field_matches(pattern.to_name, texts.to_name)) return false;
  if (!field_matches(pattern.subject, texts.subject)) return false;
  if (address_matches(header.orig, pattern.from_addr) == (pattern.from_negated != 0)) return false;
  if (address_matches(header.dest, pattern.to_addr) == (pattern.to_negated != 0)) return false;
  return true;
}

}  // namespace tolvar
