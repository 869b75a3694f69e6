// Text forms of attribute sets and addresses shared by the listing, the
// debug dump and the FILE action.
#pragma once

#include <cstdint>
#include <string>

#include "msgbase/header.h"

namespace tolvar {

std::string attribute_names(uint32_t attr);  // names of the set bits, may be empty
std::string attribute_text(uint32_t attr);   // "*" when no bit is set
std::string address_text(const NetAddress& address);  // wildcards show as '*'

}  // namespace tolvar
