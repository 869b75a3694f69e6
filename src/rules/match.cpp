// Whether a mask's pattern accepts a message header. A pure test.
#include "rules/match.h"

#include <string_view>

#include "msgbase/services.h"

namespace tolvar {

namespace {

bool component_matches(uint16_t value, uint16_t pattern) {
  return pattern == ADDR_WILDCARD || pattern == value;
}

}  // namespace

// The arguments are not interchangeable: ADDR_WILDCARD accepts any value only on the pattern side.
bool address_matches(const NetAddress& address, const NetAddress& pattern) {
  return component_matches(address.zone, pattern.zone) &&
         component_matches(address.net, pattern.net) &&
         component_matches(address.node, pattern.node) &&
         component_matches(address.point, pattern.point);
}

// The flags are computed from the views, which works because match.h declares the views first and
// members are initialized in that order.
HeaderTexts::HeaderTexts(const MessageHeader& header)
    : from_name(text_field(header.from_name)),
      to_name(text_field(header.to_name)),
      subject(text_field(header.subject)),
      plain_from_name(!has_lead_byte(from_name)),
      plain_to_name(!has_lead_byte(to_name)),
      plain_subject(!has_lead_byte(subject)) {}

MaskTable::MaskTable(const std::vector<Mask>& masks, MatchOptions options) : options_(options) {
  entries_.reserve(masks.size());
  for (const Mask& mask : masks) add(mask.pattern);
}

MaskTable::TextTest MaskTable::text_test(std::string_view pattern) {
  TextTest test;
  if (!pattern.empty() && pattern.front() == '*') return test;  // whatever follows it
  if (!pattern.empty() && pattern.front() == '!') {
    test.negated = true;
    pattern.remove_prefix(1);
  }
  test.kind = TextTest::equal;
  if (!pattern.empty() && pattern.front() == '~') {
    pattern.remove_prefix(1);
    test.kind = options_.double_byte && has_double_byte_character(pattern) ? TextTest::never
                                                                           : TextTest::contains;
  }
  test.offset = static_cast<uint32_t>(texts_.size());
  test.length = static_cast<uint32_t>(pattern.size());
  texts_.append(pattern);
  return test;
}

void MaskTable::add(const MaskPattern& pattern) {
  Entry entry;
  entry.attr_on = pattern.attr_on;
  entry.attr_off = pattern.attr_off;
  entry.from_addr = pattern.from_addr;
  entry.to_addr = pattern.to_addr;
  entry.from_negated = pattern.from_negated != 0;
  entry.to_negated = pattern.to_negated != 0;
  entry.from_name = text_test(pattern.from_name);
  entry.to_name = text_test(pattern.to_name);
  entry.subject = text_test(pattern.subject);
  entries_.push_back(entry);
}

inline bool MaskTable::text_matches(const TextTest& test, std::string_view field,
                                    bool plain) const {
  const std::string_view text(texts_.data() + test.offset, test.length);
  bool found = false;
  switch (test.kind) {
    case TextTest::any: return true;
    case TextTest::equal: found = platform::equal_ignoring_case(text, field); break;
    case TextTest::contains:
      // Byte by byte unless double-byte characters are asked for and the
      // field may hold one.
      found = (plain || !options_.double_byte ? find_plain_text(text, field)
                                              : contains_text(text, field))
                  .has_value();
      break;
    case TextTest::never: break;
  }
  return found != test.negated;
}

// To go on after a hit, pass the index after it; an `i` at or past the end comes back unchanged.
std::size_t MaskTable::next_match(std::size_t i, const MessageHeader& header,
                                  const HeaderTexts& texts) const {
  while (i < entries_.size() && !matches(i, header, texts)) ++i;
  return i;
}

bool MaskTable::matches(std::size_t i, const MessageHeader& header,
                        const HeaderTexts& texts) const {
  const Entry& e = entries_[i];
  // Every part must accept; the cheap ones are asked first.
  if ((header.attr & e.attr_on) != e.attr_on) return false;
  // All bits of `attr_on` must be set and none of `attr_off`; a set that is zero demands nothing.
  if ((header.attr & e.attr_off) != 0) return false;
  // Equal values mean refusal: either the address does not fit a plain pattern, or it fits a
  // negated one.
  if (address_matches(header.orig, e.from_addr) == e.from_negated) return false;
  if (address_matches(header.dest, e.to_addr) == e.to_negated) return false;
  if (!text_matches(e.from_name, texts.from_name, texts.plain_from_name)) return false;
  if (!text_matches(e.to_name, texts.to_name, texts.plain_to_name)) return false;
  return text_matches(e.subject, texts.subject, texts.plain_subject);
}

bool mask_matches(const MaskPattern& pattern, const MessageHeader& header, MatchOptions options) {
  MaskTable table(options);
  table.add(pattern);
  return table.matches(0, header, HeaderTexts(header));
}

}  // namespace tolvar
