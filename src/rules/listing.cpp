// stub: filled in by its owner
#include "rules/listing.h"
namespace tolvar {
std::string list_masks(const std::vector<Mask>&) { return "\n\n"; }
}
