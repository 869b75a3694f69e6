// Text forms of attribute sets and addresses shared by the listing, the
// debug dump and the FILE action.
#pragma once

#include <cstdint>
#include <string>

#include "msgbase/dates.h"
#include "msgbase/header.h"

namespace tolvar {

std::string attribute_names(uint32_t attr);              // names of the set bits, may be empty
std::string attribute_text(uint32_t attr);               // "*" when no bit is set
std::string address_text(const NetAddress& address);     // wildcards show as '*'
std::string address_4d_text(const NetAddress& address);  // "zone:net/node.point", as stored

// "Jan" .. "Dec" for the log entries and the FILE action: the table of the
// date texts, so both always agree.
inline const auto& month_abbrev = month_names;

}  // namespace tolvar
