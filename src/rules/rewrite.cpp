// REWRITE and UUCPREWRITE: the header fields of the current message take
// new values in place; the control lines that carry addresses follow the
// new addresses. The UUCP form also names the former addressee in a first
// text line for the gateway.

#include <cstring>

#include "msgbase/control.h"
#include "msgbase/handle_guard.h"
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

// The rewritten form of a message, made in full before anything is
// written, so that running out of memory leaves the message as it was.
struct RewritePlan {
  MessageHeader header;
  std::string ctrl;
  bool has_ctrl = false;
  std::string uucp_prefix;  // the gateway's first text line, or empty
};

// The header and control lines the mask's fields give. Lines carrying
// addresses follow the new addresses; the layer makes the point lines from
// the header when it stores it. None when memory ran out.
std::optional<RewritePlan> plan_rewrite(const MessageHeader& current, const std::string& ctrl,
                                        bool has_ctrl, const MaskPattern& pattern, bool uucp) {
  RewritePlan plan;
  if (!memory_lasted([&] {
        plan.header = current;
        plan.ctrl = ctrl;
        plan.has_ctrl = has_ctrl;
        if (uucp)
          plan.uucp_prefix =
              "TO: " + std::string(text_field(current.to_name).substr(0, 35)) + "\r\r";
        if (has_ctrl) {
          remove_control_lines("FMPT", plan.ctrl);
          remove_control_lines("TOPT", plan.ctrl);
        }

        const bool new_from = !all_wildcard(pattern.from_addr);
        const bool new_to = !all_wildcard(pattern.to_addr);
        bool make_msgid = false;
        bool make_intl = false;
        // An INTL line is renewed only when the message has one; "INTL" in
        // the text of another line (a PID naming a mailer) is not one.
        const auto has_intl = [&] {
          return find_control_line_any_case("INTL", plan.ctrl).has_value();
        };
        if (new_from && has_ctrl) {
          remove_control_lines("MSGID", plan.ctrl);
          make_msgid = true;
          if (has_intl()) make_intl = true;
          remove_control_lines("INTL", plan.ctrl);
        }
        if (new_to && has_ctrl) {
          if (has_intl()) make_intl = true;
          remove_control_lines("INTL", plan.ctrl);
        }

        MessageHeader& header = plan.header;
        rewrite_header(header, pattern);

        if (new_from || new_to) {
          plan.has_ctrl = true;
          if (make_msgid) plan.ctrl += make_msgid_control(nullptr, header.orig);
          if (make_intl) {
            const unsigned dz = header.dest.zone, dn = header.dest.net, dd = header.dest.node;
            const unsigned oz = header.orig.zone, on = header.orig.net, od = header.orig.node;
            plan.ctrl += format_text("\x01INTL %u:%u/%u %u:%u/%u", dz, dn, dd, oz, on, od);
          }
        }
      }))
    return std::nullopt;
  return plan;
}

// Writes the planned form over message `number` through `message`, a
// create of that number. False when a write failed.
bool write_replacement(AreaHandle* area, MessageHandle* message, const RewritePlan& plan,
                       const std::string& text) {
  const uint32_t ctrl_length = plan.has_ctrl ? static_cast<uint32_t>(plan.ctrl.size() + 1) : 0;
  const char* ctrl = plan.has_ctrl ? plan.ctrl.c_str() : nullptr;
  const uint32_t text_length = static_cast<uint32_t>(text.size());
  // The layer may adjust the header it stores; the masks keep seeing the
  // rewritten one.
  MessageHeader stored = plan.header;
  if (plan.uucp_prefix.empty()) {
    return area->ops.write_message(message, 0, &stored, text.data(), text_length, text_length,
                                   ctrl_length, ctrl) != -1;
  }
  const uint32_t prefix_length = static_cast<uint32_t>(plan.uucp_prefix.size());
  const uint32_t total_length = prefix_length + text_length;
  return area->ops.write_message(message, 0, &stored, plan.uucp_prefix.data(), prefix_length,
                                 total_length, ctrl_length, ctrl) != -1 &&
         area->ops.write_message(message, 1, nullptr, text.data(), text_length, total_length, 0,
                                 nullptr) != -1;
}

// A message as it is stored: its header read from disk (never the header
// earlier masks changed in memory), control information and text.
struct StoredForm {
  MessageHeader header;
  std::string text;
  std::string ctrl;
  bool has_ctrl = false;
};

// Reads the header of an open message as the scan does, with the control
// information in the same call (Squish folds the attributes of a FLAGS
// line into the header only so). False when the read fails.
bool read_stored_header(MessageHandle* message, MessageHeader& header) {
  const AreaOps& ops = message->area->ops;
  const uint32_t ctrl_length = ops.get_control_length(message);
  std::string scratch;
  if (ctrl_length != 0 && ctrl_length != result_minus_one &&
      !memory_lasted([&] { scratch.assign(ctrl_length, '\0'); }))
    return false;
  return ops.read_message(message, &header, 0, 0, nullptr, static_cast<uint32_t>(scratch.size()),
                          scratch.empty() ? nullptr : scratch.data()) != -1;
}

// Message `number` of `area` as it is stored now; none when it cannot be
// opened or read.
std::optional<StoredForm> read_stored_form(AreaHandle* area, uint32_t number) {
  MessageGuard message(area->ops.open_message(area, msg_read, number));
  if (!message) return std::nullopt;
  StoredForm form;
  if (!read_stored_header(message.get(), form.header)) return std::nullopt;
  MessageContext scratch;
  scratch.current_message = message.get();
  const ActionSettings settings;
  ActionEnv quiet{scratch, settings, [](const std::string&) {}};
  std::optional<LoadedMessage> loaded = load_current_message(quiet);
  if (!loaded) return std::nullopt;
  form.text = std::move(loaded->text);
  form.ctrl = std::move(loaded->ctrl);
  form.has_ctrl = loaded->has_ctrl;
  return form;
}

bool same_form(const StoredForm& a, const StoredForm& b) {
  uint8_t raw_a[message_header_size], raw_b[message_header_size];
  encode_header(a.header, raw_a);
  encode_header(b.header, raw_b);
  return std::memcmp(raw_a, raw_b, message_header_size) == 0 && a.text == b.text &&
         a.ctrl == b.ctrl && a.has_ctrl == b.has_ctrl;
}

// After a failed replace: puts the message back as it was stored before
// the attempt, where the failure has changed it (a format that replaces in
// place, or a replace whose later piece could not be written). Where the
// layer kept the old form, nothing is written, so its bytes stay as they
// were.
void restore_original(AreaHandle* area, uint32_t number, const StoredForm& original) {
  if (std::optional<StoredForm> now = read_stored_form(area, number);
      now && same_form(*now, original))
    return;
  MessageHandle* again = area->ops.open_message(area, msg_create, number);
  if (again == nullptr) return;
  MessageHeader restored = original.header;
  const uint32_t text_length = static_cast<uint32_t>(original.text.size());
  area->ops.write_message(again, 0, &restored, original.text.data(), text_length, text_length,
                          original.has_ctrl ? static_cast<uint32_t>(original.ctrl.size() + 1) : 0,
                          original.has_ctrl ? original.ctrl.c_str() : nullptr);
  area->ops.close_message(again);
}

}  // namespace

void rewrite_header(MessageHeader& header, const MaskPattern& pattern) {
  rewrite_text(header.from_name, pattern.from_name);
  rewrite_text(header.to_name, pattern.to_name);
  rewrite_text(header.subject, pattern.subject);
  rewrite_address(header.orig, pattern.from_addr);
  rewrite_address(header.dest, pattern.to_addr);
  header.attr = (header.attr | pattern.attr_on) & ~pattern.attr_off;
}

void rewrite_message(ActionEnv& env, const MaskPattern& pattern, uint32_t number, bool uucp) {
  MessageContext& ctx = env.context;
  AreaHandle* area = ctx.current_area;

  // The header as stored, read before anything is written: a failed
  // replace puts it back, not the header earlier masks changed in memory.
  StoredForm original;
  if (!message_ok(ctx.current_message) ||
      !read_stored_header(ctx.current_message, original.header)) {
    env.report(format_text("Error reading msg #%u!\n", number));
    return;
  }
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
  auto finish = [&](const std::string& outcome) {
    ctx.text.clear();
    ctx.ctrl.clear();
    env.report(outcome);
  };

  std::optional<RewritePlan> plan =
      plan_rewrite(ctx.header, ctx.ctrl, loaded->has_ctrl, pattern, uucp);
  if (!plan) return finish("Out of memory!\n");

  // Creating the same number makes the following writes replace it.
  area->ops.close_message(ctx.current_message);
  ctx.current_message = area->ops.open_message(area, msg_create, number);
  if (ctx.current_message == nullptr)
    return finish(format_text("Can't reopen message #%u!\n", number));

  bool written = write_replacement(area, ctx.current_message, *plan, ctx.text);
  // Closing puts the new form in place; a close that fails may not have.
  if (area->ops.close_message(ctx.current_message) == -1) written = false;
  std::string outcome;
  if (!written) {
    outcome = format_text("Error rewriting msg#%u!\n", number);
    original.text = std::move(ctx.text);
    original.ctrl = std::move(ctx.ctrl);
    original.has_ctrl = loaded->has_ctrl;
    restore_original(area, number, original);
    // Later masks see the message as it is stored.
    ctx.current_message = area->ops.open_message(area, msg_read, number);
  } else {
    outcome = format_text(uucp ? "UUCP-rewrote msg#%u.\n" : "Rewrote msg#%u.\n", number);
    ctx.header = plan->header;
    ctx.current_message = area->ops.open_message(area, uucp ? msg_read_write : msg_read, number);
    if (ctx.current_message == nullptr)
      outcome = format_text("Can't reopen message #%u!\n", number);
  }
  finish(outcome);
}

}  // namespace tolvar
