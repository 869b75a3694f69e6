#pragma once

#include <string_view>

#include "msgbase/header.h"
#include "rules/mask.h"

namespace tolvar {

// The text fields of a header as the mask tests read them, taken once for
// a run of masks over one message (and again after an action changed the
// header).
struct HeaderTexts {
  explicit HeaderTexts(const MessageHeader& header)
      : from_name(text_field(header.from_name)),
        to_name(text_field(header.to_name)),
        subject(text_field(header.subject)) {}
  std::string_view from_name, to_name, subject;
};

bool mask_matches(const MaskPattern& pattern, const MessageHeader& header);
// The same with the header's texts already taken (they must be the
// header's as it is now).
bool mask_matches(const MaskPattern& pattern, const MessageHeader& header,
                  const HeaderTexts& texts);
bool address_matches(const NetAddress& address, const NetAddress& pattern);

}  // namespace tolvar
