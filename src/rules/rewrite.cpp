// REWRITE and UUCPREWRITE: the header fields of the current message take
// new values in place; the control lines that carry addresses follow the
// new addresses. The UUCP form also names the former addressee in a first
// text line for the gateway.

#include "msgbase/control.h"
#include "msgbase/services.h"
#include "rules/action_support.h"
#include "rules/actions.h"

namespace tolvar {

namespace {

bool all_wildcard(const NetAddress& a) {
  return a.zone == ADDR_WILDCARD && a.net == ADDR_WILDCARD && a.node == ADDR_WILDCARD &&
         a.point == ADDR_WILDCARD;
}

void rewrite_component(uint16_t& field, uint16_t value) {
  if (value != ADDR_WILDCARD) field = value;
}

void rewrite_address(NetAddress& address, const NetAddress& pattern) {
  rewrite_component(address.zone, pattern.zone);
  rewrite_component(address.net, pattern.net);
  rewrite_component(address.node, pattern.node);
  rewrite_component(address.point, pattern.point);
}

// A star keeps the field; any other text, as written, replaces it.
template <std::size_t N>
void rewrite_text(char (&field)[N], const std::string& value) {
  if (!value.empty() && value[0] == '*') return;
  set_text_field(field, value);
}

}  // namespace

void rewrite_message(ActionEnv& env, const MaskPattern& pattern, uint32_t number, bool uucp) {
  MessageContext& ctx = env.context;
  AreaHandle* area = ctx.current_area;

  // Texts and control information of every size are loaded: a text left
  // out here would be written back empty.
  ActionEnv quiet{ctx, env.settings, [](const std::string&) {}};
  std::optional<LoadedMessage> loaded = load_current_message(quiet);
  if (!loaded) {
    env.report(format_text("Error reading msg #%u!\n", number));
    return;
  }
  ctx.text = std::move(loaded->text);
  ctx.ctrl = std::move(loaded->ctrl);
  bool has_ctrl = loaded->has_ctrl;
  // The message as it is stored, to put back when the new form cannot be
  // written: replacing empties the file first.
  const MessageHeader original_header = ctx.header;
  const std::string original_ctrl = ctx.ctrl;
  const bool original_has_ctrl = has_ctrl;

  const std::string uucp_prefix =
      uucp ? "TO: " + std::string(text_field(ctx.header.to_name).substr(0, 35)) + "\r\r"
           : std::string();

  // The layer makes the point lines from the header when it stores it.
  if (has_ctrl) {
    remove_control_lines("FMPT", ctx.ctrl);
    remove_control_lines("TOPT", ctx.ctrl);
  }

  const bool new_from = !all_wildcard(pattern.from_addr);
  const bool new_to = !all_wildcard(pattern.to_addr);
  bool make_msgid = false;
  bool make_intl = false;
  if (new_from && has_ctrl) {
    remove_control_lines("MSGID", ctx.ctrl);
    make_msgid = true;
    if (contains_text("INTL", ctx.ctrl)) make_intl = true;
    remove_control_lines("INTL", ctx.ctrl);
  }
  if (new_to && has_ctrl) {
    if (contains_text("INTL", ctx.ctrl)) make_intl = true;
    remove_control_lines("INTL", ctx.ctrl);
  }

  MessageHeader& header = ctx.header;
  rewrite_text(header.from_name, pattern.from_name);
  rewrite_text(header.to_name, pattern.to_name);
  rewrite_text(header.subject, pattern.subject);
  rewrite_address(header.orig, pattern.from_addr);
  rewrite_address(header.dest, pattern.to_addr);
  header.attr = (header.attr | pattern.attr_on) & ~pattern.attr_off;

  // The new control lines are made before the message is emptied for
  // replacing, so running out of memory leaves it as it was.
  if (new_from || new_to) {
    if (!memory_lasted([&] {
          has_ctrl = true;
          if (make_msgid) ctx.ctrl += make_msgid_control(nullptr, header.orig);
          if (make_intl) {
            const unsigned dz = header.dest.zone, dn = header.dest.net, dd = header.dest.node;
            const unsigned oz = header.orig.zone, on = header.orig.net, od = header.orig.node;
            ctx.ctrl += format_text("\x01INTL %u:%u/%u %u:%u/%u", dz, dn, dd, oz, on, od);
          }
        })) {
      env.report("Out of memory!\n");
      ctx.text.clear();
      ctx.ctrl.clear();
      return;
    }
  }

  // Creating the same number makes the following writes replace it.
  area->ops.close_message(ctx.current_message);
  ctx.current_message = area->ops.open_message(area, msg_create, number);
  if (ctx.current_message == nullptr) {
    env.report(format_text("Can't reopen message #%u!\n", number));
    ctx.text.clear();
    ctx.ctrl.clear();
    return;
  }

  const uint32_t ctrl_length = has_ctrl ? static_cast<uint32_t>(ctx.ctrl.size() + 1) : 0;
  const char* ctrl = has_ctrl ? ctx.ctrl.c_str() : nullptr;
  const uint32_t text_length = static_cast<uint32_t>(ctx.text.size());

  // The layer may adjust the header it stores; the masks keep seeing the
  // rewritten one.
  MessageHeader stored = header;
  MessageHandle* message = ctx.current_message;
  int16_t written;
  if (!uucp) {
    written = area->ops.write_message(message, 0, &stored, ctx.text.data(), text_length,
                                      text_length, ctrl_length, ctrl);
  } else {
    const uint32_t prefix_length = static_cast<uint32_t>(uucp_prefix.size());
    const uint32_t total_length = prefix_length + text_length;
    written = area->ops.write_message(message, 0, &stored, uucp_prefix.data(), prefix_length,
                                      total_length, ctrl_length, ctrl);
    if (written != -1)
      written = area->ops.write_message(message, 1, nullptr, ctx.text.data(), text_length,
                                        total_length, 0, nullptr);
  }

  std::string outcome;
  if (written == -1) {
    outcome = format_text("Error rewriting msg#%u!\n", number);
    // Put the message back as it was, so that a failed rewrite loses
    // nothing (a full disk has the room again that the emptying gave
    // back), and let later masks see it as it is stored.
    area->ops.close_message(message);
    ctx.header = original_header;
    if (MessageHandle* again = area->ops.open_message(area, msg_create, number)) {
      MessageHeader restored = original_header;
      area->ops.write_message(again, 0, &restored, ctx.text.data(), text_length, text_length,
                              original_has_ctrl ? static_cast<uint32_t>(original_ctrl.size() + 1)
                                                : 0,
                              original_has_ctrl ? original_ctrl.c_str() : nullptr);
      area->ops.close_message(again);
    }
    ctx.current_message = area->ops.open_message(area, msg_read, number);
  } else {
    outcome = format_text(uucp ? "UUCP-rewrote msg#%u.\n" : "Rewrote msg#%u.\n", number);
    area->ops.close_message(message);
    ctx.current_message = area->ops.open_message(area, uucp ? msg_read_write : msg_read, number);
    if (ctx.current_message == nullptr) outcome = format_text("Can't reopen message #%u!\n", number);
  }
  ctx.text.clear();
  ctx.ctrl.clear();
  env.report(outcome);
}

}  // namespace tolvar
