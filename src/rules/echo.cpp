// ECHOCOPY: a netmail message put into an echomail area as if this node had
// written it there: local, a fresh MSGID, no routing lines at its end, and
// a tear line, origin line and optional SEEN-BY line of its own.
#include <algorithm>
#include <string_view>

#include "msgbase/control.h"
#include "platform/platform.h"
#include "msgbase/services.h"
#include "rules/action_support.h"
#include "rules/actions.h"
#include "rules/area_spec.h"
#include "rules/text_forms.h"
#include "tolvar_version.h"

namespace tolvar {

namespace {

bool is_trailing_space(char c) { return c == ' ' || c == '\r' || c == '\t' || c == '\n'; }

// Whether the line that starts at `at` is one a router added: Via and PATH
// kludges and SEEN-BY lines.
bool is_routing_line(const std::string& text, std::size_t at) {
  const std::size_t rest = text.size() - at;
  if (rest >= 4 && text[at] == '\x01' &&
      platform::equal_ignoring_case(std::string_view(text).substr(at + 1, 3), "via"))
    return true;
  if (text.compare(at, 5, "\x01PATH") == 0) return true;
  return text.compare(at, 7, "SEEN-BY") == 0;
}

std::string node_address(const NetAddress& a) {
  const unsigned zone = a.zone, net = a.net, node = a.node, point = a.point;
  if (point != 0) return format_text("%u:%u/%u.%u", zone, net, node, point);
  return format_text("%u:%u/%u", zone, net, node);
}

// The source's lines that name the character set of its text (CHRS,
// CODEPAGE), in their order: the copy's text is still in that set.
std::string charset_lines(const std::string& control) {
  std::string out;
  std::size_t at = control.find('\x01');
  while (at != std::string::npos) {
    const std::size_t end = control.find('\x01', at + 1);
    const std::string_view line =
        std::string_view(control).substr(at, end == std::string::npos ? end : end - at);
    if (line.starts_with("\x01"
                         "CHRS:") ||
        line.starts_with("\x01"
                         "CODEPAGE:"))
      out += line;
    at = end;
  }
  return out;
}

}  // namespace

uint32_t& msgid_counter() {
  static uint32_t counter = 0;
  return counter;
}

std::size_t strip_trailing_path_lines(std::string& text) {
  if (text.empty()) return 0;

  // The first character always stays, so the text never becomes empty.
  while (text.size() > 1 && is_trailing_space(text.back())) text.pop_back();

  // From the end, each line break followed by nothing or by a routing line
  // is cut; the first line that is neither ends the walk.
  for (std::size_t i = text.size() - 1; i >= 1; --i) {
    if (text[i] != '\r') continue;
    std::size_t next = i + 1;
    while (next < text.size() && (text[next] == '\n' || text[next] == '\x8d')) ++next;
    if (next < text.size() && !is_routing_line(text, next)) break;
    text.resize(i);
  }

  text.push_back('\r');
  return text.size();
}

std::string make_msgid_control(const std::string* source_control, const NetAddress& address) {
  std::optional<std::string> reply;
  if (source_control != nullptr) {
    // Only a line that is a MSGID line, not one that mentions "MSGID:".
    if (std::optional<std::string> line = find_control_line_any_case("MSGID:", *source_control)) {
      // The value starts after the colon and one blank; a MSGID line cut
      // short gives an empty value.
      reply = line->substr(std::min<std::size_t>(7, line->size()));
    }
  }

  uint32_t& counter = msgid_counter();
  if (counter == 0) counter = static_cast<uint32_t>(platform::current_time()) << 4;

  std::string control = "\x01MSGID: " + address_4d_text(address) + format_text(" %x", counter);
  ++counter;
  if (reply) control += "\x01REPLY: " + *reply;
  return control;
}

bool echo_copy_message(ActionEnv& env, const std::string& destination,
                       const std::string& seenby_text) {
  MessageContext& ctx = env.context;
  std::optional<CopyDestination> target = open_copy_destination(env, destination, area_echomail);
  if (!target) return false;

  std::optional<LoadedMessage> loaded = load_current_message(env);
  if (!loaded) {
    abandon_copy(*target);
    return false;
  }

  std::string body;
  if (loaded->has_text) {
    body = std::move(loaded->text);
    strip_trailing_path_lines(body);
  }

  // The copy is this node's own echomail message; later masks see it so.
  make_own_echomail(ctx.header);

  std::string tail = "\r--- Tolvar/2 " TOLVAR_VERSION "+\r * Origin: " + env.settings.origin_text +
                     " (" + node_address(env.settings.home) + ")\r";
  if (!seenby_text.empty()) tail += "SEEN-BY: " + std::string(trim_spaces(seenby_text)) + "\r";

  // The source's control lines belong to the netmail; the copy gets its
  // own, and keeps only those that say how its text is to be read.
  const std::string control = make_msgid_control(nullptr, env.settings.home) +
                              (loaded->has_ctrl ? charset_lines(loaded->ctrl) : std::string());

  // A *.MSG text ends in a zero byte; the other formats store the length
  // of a text, and a zero byte counted in it would be a byte of the text
  // (JAM texts hold no terminator).
  const bool terminated = format_of(parse_area_spec(destination).type) == AreaFormat::msg;

  MessageHeader stored = ctx.header;
  const AreaOps& ops = target->area->ops;
  const uint32_t body_length = static_cast<uint32_t>(body.size());
  const uint32_t tail_length = static_cast<uint32_t>(tail.size()) + (terminated ? 1 : 0);
  const uint32_t total_length = body_length + tail_length;
  int16_t written =
      ops.write_message(target->message, 0, &stored, body.data(), body_length, total_length,
                        static_cast<uint32_t>(control.size() + 1), control.c_str());
  if (written != -1) {
    written = ops.write_message(target->message, 1, nullptr, tail.c_str(), tail_length,
                                total_length, 0, nullptr);
  }
  return conclude_copy(env, *target, written != -1);
}

}  // namespace tolvar
