// The debug listing of the masks, as the console shows it.
#include "rules/listing.h"

#include "rules/text_forms.h"

namespace tolvar {

namespace {

// A rewrite pattern: what REWRITE and UUCPREWRITE write into the header.
// Its negation flags mean nothing there and are not shown.
std::string describe_rewrite(const MaskPattern& p) {
  // Fourteen blanks are the width of "Action      : ", which list_masks puts before the action
  // text, so the nested fields start in the column where that text begins.
  const std::string indent(14, ' ');
  return indent + "Fromname    : " + p.from_name + "\n" + indent +
         "Fromaddress : " + address_text(p.from_addr) + "\n" + indent +
         "Toname      : " + p.to_name + "\n" + indent + "Toaddress   : " + address_text(p.to_addr) +
         "\n" + indent + "Subject     : " + p.subject + "\n" + indent +
         "Attribs on  : " + attribute_text(p.attr_on) + "\n" + indent +
         "Attribs off : " + attribute_text(p.attr_off) + "\n";
}

}  // namespace

// The text carries its own line end, since list_masks adds none after it. A rewrite gives its
// heading plus seven indented lines.
std::string describe_action(const Mask& mask) {
  const std::string& arg = mask.action_arg;
  switch (mask.action) {
    case ActionKind::copy: return "Copy message to " + arg + "\n";
    case ActionKind::move: return "Move message to " + arg + "\n";
    case ActionKind::remove: return "Delete message\n";
    case ActionKind::rewrite:
      return "Rewrite message, use this mask:\n" + describe_rewrite(mask.rewrite);
    case ActionKind::uucp_rewrite:
      return "UUCP-rewrite message, use this mask:\n" + describe_rewrite(mask.rewrite);
    case ActionKind::bounce: return "Bounce message, add " + arg + " to body\n";
    // The SEEN-BY text is shown as the parser kept it, surrounding blanks included;
    // echo_copy_message trims it only when it writes the line.
    case ActionKind::echo_copy:
      return "EchoCopy message to " + arg + "\nAdd " + mask.seenby_text + " to the SEEN-BY\n";
    case ActionKind::echo_move:
      return "EchoMove message to " + arg + "\nAdd " + mask.seenby_text + " to the SEEN-BY\n";
    case ActionKind::file: return "Write message to file (" + arg + ")\n";
    case ActionKind::semaphore: return "Create/Touch semaphore (" + arg + ").\n";
    case ActionKind::none: break;
  }
  // Reached for ActionKind::none, which parse_action_line never stores in a finished mask. The
  // empty result has no line end.
  return {};
}

// Masks are numbered from 1 in vector order, the order in which parse_action_line appended them.
// With no masks, only the optional DOUBLEBYTE line and the closing blank lines remain.
std::string list_masks(const std::vector<Mask>& masks, MatchOptions options) {
  std::string out;
  if (options.double_byte) out += "\nDOUBLEBYTE ON: ~ patterns read double-byte characters\n";
  int number = 0;
  for (const Mask& mask : masks) {
    const MaskPattern& p = mask.pattern;
    out += "\nMask " + std::to_string(++number) + ":\n\n";
    out += "Fromname    : " + p.from_name + "\n";
    // The parser strips a leading '!' from the address and keeps it as a flag, so the negation has
    // to be put back here. The std::string wrapper is needed because two character pointers cannot
    // be joined with +.
    out += "Fromaddress : " + std::string(p.from_negated ? "Not: " : "") +
           address_text(p.from_addr) + "\n";
    out += "Toname      : " + p.to_name + "\n";
    out += "Toaddress   : " + std::string(p.to_negated ? "Not: " : "") + address_text(p.to_addr) +
           "\n";
    out += "Subject     : " + p.subject + "\n";
    out += "Attribs on  : " + attribute_text(p.attr_on) + "\n";
    out += "Attribs off : " + attribute_text(p.attr_off) + "\n";
    out += "Action      : " + describe_action(mask);
  }
  out += "\n\n";
  return out;
}

}  // namespace tolvar
