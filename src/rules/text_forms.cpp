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

// The order in which the names are shown; bits without a row
// (attr_audit_request and everything above attr_truncate_file_sent) are
// never shown.
constexpr std::array<AttributeName, 21> attribute_rows{{
    {attr_direct, "Dir "},
    {attr_immediate, "Imm "},
    {attr_archive_sent, "A/S "},
    {attr_kill_file_sent, "KFS "},
    {attr_truncate_file_sent, "TFS "},
    {attr_private, "Pvt "},
    {attr_received, "Rvd "},
    {attr_crash, "Cra "},
    {attr_sent, "Snt "},
    {attr_file_attached, "F/a "},
    {attr_in_transit, "Fwrd "},
    {attr_kill_sent, "Kill "},
    {attr_local, "Loc "},
    {attr_hold, "Hold "},
    {attr_file_request, "Frq "},
    {attr_scanned, "Scn "},
    {attr_update_request, "Urq "},
    {attr_orphan, "Orph "},
    {attr_receipt, "Cpt "},
    {attr_receipt_request, "Rrq "},
    {attr_xx2, "XX2 "},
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
