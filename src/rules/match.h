#pragma once

#include "msgbase/header.h"
#include "rules/mask.h"

namespace tolvar {

bool mask_matches(const MaskPattern& pattern, const MessageHeader& header);
bool address_matches(const NetAddress& address, const NetAddress& pattern);

}  // namespace tolvar
