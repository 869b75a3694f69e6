// MASK and ACTION lines of the configuration. Every check gives back the
// finished diagnostic; the configuration reader prints it and ends the run.
#include "rules/mask.h"

#include <array>
#include <utility>

#include "msgbase/services.h"
#include "platform/platform.h"

namespace tolvar {

namespace {

// Splits a text the way strtok does: a token starts after any run of its
// delimiters, ends at the next delimiter, and that one delimiter is used up.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : text_(text) {}

  // The delimiters may change from call to call, as each call goes on from `pos_`. Empty tokens
  // are never given: with "," the text "a,,b" yields "a" and then "b", because the second comma is
  // skipped as part of the leading run.
  std::optional<std::string_view> next(std::string_view delimiters) {
    std::size_t start = text_.find_first_not_of(delimiters, pos_);
    if (start == std::string_view::npos) {
      // Moving to the end makes rest() empty and lets later calls give none as well.
      pos_ = text_.size();
      return std::nullopt;
    }
    std::size_t end = text_.find_first_of(delimiters, start);
    if (end == std::string_view::npos) {
      pos_ = text_.size();
      return text_.substr(start);
    }
    // `end` is a valid index, so `pos_` is at most the size of the text and the substr in rest()
    // stays in range.
    pos_ = end + 1;
    return text_.substr(start, end - start);
  }

  // What follows the delimiter that ended the last token.
  std::string_view rest() const { return text_.substr(pos_); }

 private:
  // Only a view: the text must outlive this object and the tokens taken from it.
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string at_line(const char* before, int line, const char* after) {
  return std::string(before) + std::to_string(line) + after;
}

std::string mask_format_message(int line) {
  return at_line("Illegal mask format in line ", line, "!");
}

std::string address_format_message(int line) {
  return at_line("Illegal address format in line ", line,
                 "!\n\nYou *must* specify full 4D addresses!");
}

// Blanks around a field are layout, a tab as much as a space: "*,\t*"
// is two stars.
constexpr std::string_view field_blanks = " \t";

std::optional<std::string> parse_name_field(std::string_view field, std::string_view& trimmed,
                                            int line) {
  trimmed = trim_spaces(field, field_blanks);
  if (trimmed.empty()) return at_line("Illegal name format in line ", line, "!\n");
  return std::nullopt;
}

// An address component: a token that begins with '*' (any value), or a
// decimal number that fits 16 bits, blanks around it allowed. Anything else
// is none: read as far as its digits go, "99x" or "65536" would name another
// node without a word.
std::optional<uint16_t> read_component(std::string_view text) {
  text = trim_spaces(text, " \t\n\v\f\r");
  if (text.empty()) return std::nullopt;
  if (text.front() == '*') return ADDR_WILDCARD;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

struct AttributeLetter {
  char letter;
  uint32_t bit;
};

// The array size must grow with each new row. A row needs a nonzero bit, since
// parse_attribute_field takes 0 to mean that no row was found, and its letter must differ from the
// others even when case is ignored.
constexpr std::array<AttributeLetter, 20> attribute_letters{{
    {'a', attr_file_attached},
    {'c', attr_crash},
    {'d', attr_direct},
    {'e', attr_kill_file_sent},
    {'f', attr_file_request},
    {'h', attr_hold},
    {'i', attr_in_transit},
    {'k', attr_kill_sent},
    {'l', attr_local},
    {'m', attr_immediate},
    {'n', attr_scanned},
    {'o', attr_orphan},
    {'p', attr_private},
    {'q', attr_receipt_request},
    {'r', attr_received},
    {'s', attr_sent},
    {'t', attr_truncate_file_sent},
    {'u', attr_update_request},
    {'y', attr_receipt},
    {'z', attr_archive_sent},
}};

// Reads pairs of a sign and a letter: "+p-s" adds attr_private to `attr_on` and attr_sent to
// `attr_off`. Bits are only added, so the pattern should come in with both sets at zero.
std::optional<std::string> parse_attribute_field(std::string_view word, MaskPattern& pattern,
                                                 int line) {
  // A leading '*' asks for nothing: both sets stay as they are and the remainder of the word is
  // not looked at.
  if (!word.empty() && word.front() == '*') return std::nullopt;
  for (std::size_t i = 0; i < word.size(); i += 2) {
    const char sign = word[i];
    // The length test comes before the letter is read. In "+p-" the sign at index 2 has no
    // partner, as 2 + 1 reaches the size 3.
    if ((sign != '+' && sign != '-') || i + 1 >= word.size())
      return at_line("Wrong attributes format in line #", line, "!\n\n");
    const char letter = word[i + 1];
    uint32_t bit = 0;
    for (const AttributeLetter& row : attribute_letters)
      if (platform::ascii_upper(row.letter) == platform::ascii_upper(letter)) bit = row.bit;
    if (bit == 0)
      return std::string("Unknown attribute (") + letter + ") specified in line " +
             std::to_string(line) + "!";
    (sign == '+' ? pattern.attr_on : pattern.attr_off) |= bit;
  }
  return std::nullopt;
}

// The six fields of a MASK line (also the argument of REWRITE): five ended
// by commas, then the attribute word.
std::optional<std::string> parse_pattern(std::string_view text, MaskPattern& pattern, int line) {
  Tokens tokens(text);
  std::array<std::optional<std::string_view>, 6> fields;
  // Since Tokens skips empty fields, "a,,b,c,d,+p" moves the later fields one place forward; the
  // sixth is then missing and the line is refused below.
  for (std::size_t i = 0; i < 5; ++i) fields[i] = tokens.next(",");
  // Blanks after the fifth comma are skipped, and what follows the attribute word is ignored: " +p
  // note" gives "+p".
  fields[5] = tokens.next(" ,\t\n");
  // All six must be present before any of them is dereferenced below.
  for (const auto& field : fields)
    if (!field) return mask_format_message(line);

  std::string_view value;
  if (auto error = parse_name_field(*fields[0], value, line)) return error;
  // A longer name is cut to 35 characters without a diagnostic.
  pattern.from_name = std::string(value.substr(0, 35));

  if (auto error = parse_name_field(*fields[1], value, line)) return error;
  if (auto error = parse_address_field(pattern.from_addr, value, &pattern.from_negated,
                                       &pattern.from_listed, line))
    return error;

  if (auto error = parse_name_field(*fields[2], value, line)) return error;
  pattern.to_name = std::string(value.substr(0, 35));

  if (auto error = parse_name_field(*fields[3], value, line)) return error;
  if (auto error = parse_address_field(pattern.to_addr, value, &pattern.to_negated,
                                       &pattern.to_listed, line))
    return error;

  if (auto error = parse_name_field(*fields[4], value, line)) return error;
  pattern.subject = std::string(value.substr(0, 71));

  return parse_attribute_field(*fields[5], pattern, line);
}

// Only the leading star of a name or subject pattern is read, so
// "*announce*" accepts every message; a search for a text is written
// "~announce".
void warn_of_star_fields(const MaskPattern& pattern, int line, std::vector<std::string>& warnings) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"from-name", &pattern.from_name},
      {"to-name", &pattern.to_name},
      {"subject", &pattern.subject},
  };
  for (const auto& [what, value] : fields) {
    if (value->empty() || value->front() != '*') continue;
    const std::string_view text = trim_spaces(*value, "* \t");
    if (text.empty()) continue;  // stars only: every message is meant
    warnings.push_back("Warning: the " + std::string(what) + " " + *value + " on line " +
                       std::to_string(line) + " accepts every message; use ~" + std::string(text) +
                       " to look for a text.\n");
  }
}

// The word after an action keyword, without one trailing path separator;
// none when it is missing or nothing is left of it.
std::optional<std::string> path_argument(Tokens& tokens, std::string_view delimiters) {
  std::optional<std::string_view> word = tokens.next(delimiters);
  if (!word) return std::nullopt;
  // A copy is needed because the separator is stripped in place and a view cannot be edited.
  std::string path(*word);
  strip_any_separator(path);
  if (path.empty()) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::string> parse_address_field(NetAddress& address, std::string_view text,
                                               uint32_t* negated, uint32_t* listed, int line) {
  if (platform::equal_ignoring_case(text, "#listed")) {
    if (listed) *listed = 1;
    return std::nullopt;
  }
  if (listed) *listed = 0;
  if (negated && !text.empty() && text.front() == '!') {
    *negated = 1;
    text.remove_prefix(1);
  }
  if (text == "*") {
    address = {ADDR_WILDCARD, ADDR_WILDCARD, ADDR_WILDCARD, ADDR_WILDCARD};
    return std::nullopt;
  }
  if (text.find(':') == std::string_view::npos || text.find('/') == std::string_view::npos ||
      text.find('.') == std::string_view::npos)
    return address_format_message(line);

  Tokens tokens(text);
  const std::array<std::string_view, 4> delimiters{":", "/", ".", " \t\r\n"};
  std::array<uint16_t, 4> components{};
  for (std::size_t i = 0; i < 4; ++i) {
    std::optional<std::string_view> token = tokens.next(delimiters[i]);
    if (!token) return address_format_message(line);
    const std::optional<uint16_t> component = read_component(*token);
    if (!component) return address_format_message(line);
    components[i] = *component;
  }
  address = {components[0], components[1], components[2], components[3]};
  return std::nullopt;
}

std::optional<std::string> MaskParser::parse_mask_line(std::string_view rest, int line) {
  if (pending_mask)
    return at_line("Warning! Found new mask on line ", line,
                   ", but no action for previous mask!\n\n");
  Mask mask;
  if (auto error = parse_pattern(rest, mask.pattern, line)) return error;
  warn_of_star_fields(mask.pattern, line, warnings);
  pending_mask = std::move(mask);
  return std::nullopt;
}

// Completes the pending mask and appends it to `masks`. On any error `masks` is unchanged and the
// mask stays pending.
std::optional<std::string> MaskParser::parse_action_line(std::string_view rest, int line,
                                                         std::vector<Mask>& masks) {
  if (!pending_mask)
    return "Warning! The following action..\n\n" + std::string(rest) +
           "\n\n.. is specified without a mask to look for on line " + std::to_string(line) +
           "!\n\n";

  Tokens tokens(rest);
  std::optional<std::string_view> keyword = tokens.next(" ,\t");
  if (!keyword) return at_line("ACTION keyword without value on line ", line, "!\n");
  std::string name;
  // Keywords are compared in capitals, while the diagnostic for an unknown one shows it as it was
  // typed.
  for (char c : *keyword) name += platform::ascii_upper(c);

  Mask& mask = *pending_mask;
  // COPY-style arguments end at white space only, so a comma stays in the
  // path; the echo actions also end theirs at a comma.
  constexpr std::string_view word_end = " \t\r\n";
  constexpr std::string_view echo_word_end = " ,\t\r\n";
  // Shared by the actions that take one path or file name. It sets the kind and argument only when
  // a word was found, and it advances `tokens`, so rest() afterwards begins behind that word.
  auto take_path = [&](ActionKind kind, std::string_view delimiters,
                       const char* missing) -> std::optional<std::string> {
    std::optional<std::string> path = path_argument(tokens, delimiters);
    if (!path) return at_line(missing, line, "!\n");
    mask.action = kind;
    mask.action_arg = std::move(*path);
    return std::nullopt;
  };

  std::optional<std::string> error;
  if (name == "COPY") {
    error = take_path(ActionKind::copy, word_end, "No path specified for COPY action on line ");
  } else if (name == "MOVE") {
    error = take_path(ActionKind::move, word_end, "No path specified for MOVE action on line ");
  } else if (name == "ECHOCOPY" || name == "ECHOMOVE") {
    const bool copy = name == "ECHOCOPY";
    error = take_path(copy ? ActionKind::echo_copy : ActionKind::echo_move, echo_word_end,
                      copy ? "No path specified for ECHOCOPY action on line "
                           : "No path specified for ECHOMOVE action on line ");
    // All that follows the one delimiter after the path is kept, further blanks included: "area,
    // 280/1" leaves " 280/1". It is empty when the path ended the line.
    if (!error) mask.seenby_text = std::string(tokens.rest());
  } else if (name == "DELETE") {
    mask.action = ActionKind::remove;
  } else if (name == "REWRITE" || name == "UUCPREWRITE") {
    mask.action = name == "REWRITE" ? ActionKind::rewrite : ActionKind::uucp_rewrite;
    // The argument has the same six fields as a MASK line, but goes to `mask.rewrite` so that the
    // search pattern is kept.
    error = parse_pattern(tokens.rest(), mask.rewrite, line);
  } else if (name == "BOUNCE") {
    error = take_path(ActionKind::bounce, word_end, "No file specified for BOUNCE action on line ");
  } else if (name == "SEMAPHORE") {
    error = take_path(ActionKind::semaphore, word_end,
                      "No file specified for SEMAPHORE action on line ");
  } else if (name == "FILE") {
    error = take_path(ActionKind::file, word_end, "No file specified for FILE action on line ");
  } else {
    error = "Unknown action specified on line " + std::to_string(line) + " (" +
            std::string(*keyword) + ")!\n";
  }
  if (error) return error;

  // `mask` refers into `pending_mask`, so it must be moved out before the reset. The reset is
  // still needed: an optional whose value was moved from stays filled, and the next MASK line
  // would be refused.
  masks.push_back(std::move(mask));
  pending_mask.reset();
  return std::nullopt;
}

}  // namespace tolvar
