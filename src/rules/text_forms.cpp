// Text forms of attribute sets and addresses.
#include "rules/text_forms.h"

#include <array>
#include <cstdio>

namespace tolvar {

namespace {

struct AttributeName {
  uint32_t bit;
  const char* name;
};

// The order in which the names are shown; bits without a row (0x4000 and
// everything above 0x200000) are never shown.
constexpr std::array<AttributeName, 21> attribute_rows{{
    {0x20000, "Dir "},  {0x80000, "Imm "}, {0x40000, "A/S "}, {0x100000, "KFS "},
    {0x200000, "TFS "}, {0x1, "Pvt "},     {0x4, "Rvd "},     {0x2, "Cra "},
    {0x8, "Snt "},      {0x10, "F/a "},    {0x20, "Fwrd "},   {0x80, "Kill "},
    {0x100, "Loc "},    {0x200, "Hold "},  {0x800, "Frq "},   {0x10000, "Scn "},
    {0x8000, "Urq "},   {0x40, "Orph "},   {0x2000, "Cpt "},  {0x1000, "Rrq "},
    {0x400, "XX2 "},
}};

}  // namespace

std::string attribute_names(uint32_t attr) {
  std::string names;
  for (const AttributeName& row : attribute_rows)
    if (attr & row.bit) names += row.name;
  return names;
}

std::string attribute_text(uint32_t attr) {
  return attr == 0 ? std::string("*") : attribute_names(attr);
}

std::string address_text(const NetAddress& address) {
  char buf[32];
  auto component = [](uint16_t value) { return static_cast<int>(static_cast<int16_t>(value)); };
  std::snprintf(buf, sizeof buf, "%d:%d/%d.%d", component(address.zone), component(address.net),
                component(address.node), component(address.point));
  // The wildcard component value reads -99; every such run shows as a star.
  std::string text(buf);
  for (std::size_t at = text.find("-99"); at != std::string::npos; at = text.find("-99", at + 1))
    text.replace(at, 3, "*");
  return text;
}

std::string address_4d_text(const NetAddress& address) {
  return std::to_string(address.zone) + ":" + std::to_string(address.net) + "/" +
         std::to_string(address.node) + "." + std::to_string(address.point);
}

}  // namespace tolvar
