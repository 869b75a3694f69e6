// The area scan loop: every message of an area, lowest UID first, against
// every mask in list order.
#include "driver/scan.h"

#include "driver/new_mail.h"
#include "driver/output.h"
#include "msgbase/area.h"
#include "msgbase/formats.h"
#include "msgbase/handle_guard.h"
#include "msgbase/uid_walk.h"
#include "rules/action_support.h"
#include "rules/actions.h"
#include "rules/area_spec.h"
#include "rules/match.h"
#include "rules/memory.h"
#include "rules/text_forms.h"

namespace tolvar {

namespace {

// The message being processed; one for the whole run.
MessageContext& run_context() {
  static MessageContext context;
  return context;
}

// Reads the header of the open message, with the control information too
// (thrown away) where the format needs it for the whole header.
bool read_header(AreaHandle* area, MessageHandle* message, bool with_control,
                 MessageHeader& header) {
  std::optional<std::vector<char>> scratch;
  uint32_t ctrl_length = 0;
  if (with_control) {
    ctrl_length = area->ops.get_control_length(message);
    if (ctrl_length > 0) {
      scratch = allocate_zeroed(static_cast<std::size_t>(ctrl_length), 1);
      if (!scratch) ctrl_length = 0;
    }
  }
  return area->ops.read_message(message, &header, 0, 0, nullptr, ctrl_length,
                                scratch ? scratch->data() : nullptr) != -1;
}

bool action_kills(ActionKind action) {
  return action == ActionKind::move || action == ActionKind::echo_move ||
         action == ActionKind::remove;
}

void dump_header(uint32_t number, uint32_t uid, const MessageHeader& header) {
  console(format_text("Message number: %u (UID: %lu) \n", number, static_cast<unsigned long>(uid)));
  console("From: " + std::string(text_field(header.from_name)) + " (" +
          address_4d_text(header.orig) + ")\n");
  console("To  : " + std::string(text_field(header.to_name)) + " (" + address_4d_text(header.dest) +
          ")\n");
  console("Subj: " + std::string(text_field(header.subject)) + "\n");
  console("Attr: " + attribute_text(header.attr) + "\n\n");
}

// Tests one message against every mask; the message is open for reading.
// True when a dry run's action would have killed it.
bool process_message(ActionEnv& env, RunState& state, const RunConfig& config,
                     const MaskTable& table, uint32_t number, uint32_t uid) {
  MessageContext& ctx = env.context;
  AreaHandle* area = ctx.current_area;
  bool acted = false;
  // Taken once for all masks, and again after each action, which may have
  // changed the header.
  HeaderTexts texts(ctx.header);
  for (std::size_t i = table.next_match(0, ctx.header, texts); i < config.masks.size();
       i = table.next_match(i + 1, ctx.header, texts)) {
    const Mask& mask = config.masks[i];
    if (state.debug_mode) console(format_text("Found a match on mask #%zu!\n", i + 1));
    state.exit_status = 1;
    if (acted && !state.dry_run) {
      // A message an action added to this area may have made the area
      // drop its oldest ones (Squish areas with a message limit), which
      // renumbers the rest: the message is found again by its UID, and
      // when it was dropped itself no mask acts on it any more.
      number = area->ops.uid_to_number(area, uid, uid_exact);
      if (number == 0 || number == result_minus_one) break;
    }
    acted = true;
    if (!run_action(env, mask, number)) return state.dry_run && action_kills(mask.action);
    // An action that could not reopen the message leaves nothing for the
    // remaining masks to act on.
    if (ctx.current_message == nullptr) break;
    texts = HeaderTexts(ctx.header);
  }
  return false;
}

void record_new_mail(const RunState& state, const std::string& spec, uint32_t uid) {
  NewMailState& new_mail = *state.new_mail;
  if (state.dry_run) return;  // the next real run is to find the same mail new
  if (!new_mail.record(spec, uid))
    report(format_text("Can't write state file! (%s)\n", new_mail.path().c_str()));
}

}  // namespace

void scan_area(const std::string& spec_text, RunState& state, const RunConfig& config) {
  const AreaSpec spec = parse_area_spec(spec_text);
  const uint16_t type = static_cast<uint16_t>(spec.type | area_netmail);
  const bool with_control = format_traits(spec.type).header_needs_control;
  const char* name = spec.name.c_str();

  // A scanned area is never made: a mistyped SCANDIR would show as an
  // empty area and hide the typo. An area whose main file is there opens
  // as before, its missing companions made (a dry run makes none). The
  // boards of a Hudson base are all there with the base, so only its open
  // can tell.
  if (format_of(spec.type) != AreaFormat::hudson && !area_files_present(name, type)) {
    report(format_text("Can't open area! (%s)\n", name));
    return;
  }
  const uint16_t mode = state.dry_run ? area_open_existing : area_open_or_create;
  AreaHandle* area = open_area(name, mode, type);
  const auto say = [](const std::string& text) { report(text); };
  if (area == nullptr) {
    report_repair(say, spec_text, state.dry_run);
    // A Hudson base that a real run would have made new at start-up: its
    // boards are empty.
    if (state.dry_run && !area_files_present(name, type)) {
      report(format_text("Area (%s) is empty\n", name));
    } else {
      report(format_text("Can't open area! (%s)\n", name));
    }
    return;
  }
  AreaGuard guard(area);
  const int16_t locked = area->ops.lock_area(area);
  report_repair(say, spec_text, state.dry_run);
  if (locked == -1) {
    report(format_text("Can't lock area! (%s)\n", name));
    return;
  }
  NewMailState* const new_mail = state.new_mail;
  if (area->message_count == 0) {
    report(format_text("Area (%s) is empty\n", name));
    // Closed before the state is written, as at the end of a scan.
    guard.close();
    // Whatever comes into it now is new, whatever its UIDs.
    if (new_mail != nullptr && new_mail->recorded(spec_text).value_or(0) != 0)
      record_new_mail(state, spec_text, 0);
    return;
  }
  report(format_text("Scanning %s (%u msgs)\n", name, area->message_count));

  // Walking by UID rather than by number: kills renumber the later
  // messages of some formats, UIDs never change.
  UidWalk walk(area);
  uint32_t number = walk.first();
  if (number == 0) {
    report("Can't find lowest msg?! Corrupt? Exit..\n");
    return;
  }
  // Messages added during the scan get UIDs above this one and are not met.
  const uint32_t last_uid = area->ops.number_to_uid(area, area->high_number);
  if (last_uid == 0) {
    report("Can't find highest msg?! Corrupt? Exit..\n");
    return;
  }
  walk.stop_after(last_uid);

  // NEWONLY: only the messages above the UID earlier runs got to.
  if (new_mail != nullptr) {
    uint32_t recorded = new_mail->recorded(spec_text).value_or(0);
    if (last_uid < recorded) {
      // UIDs only rise within an area: lower ones mean it was renumbered
      // (packed) or made anew, and which of its messages are new is unknown.
      report(format_text("Area renumbered, scanning all (%s)\n", name));
      recorded = 0;
    }
    if (recorded != 0) number = walk.first(recorded + 1);
  }

  MessageContext& ctx = run_context();
  ctx.current_area = area;
  ctx.current_message = nullptr;
  // Cleared again after each message, so no action meets another's text.
  ctx.text.clear();
  ctx.ctrl.clear();
  ActionSettings settings{config.home, config.origin_text, state.dry_run};
  ActionEnv env{ctx, settings, [](const std::string& text) { report(text); }};
  const MaskTable table(config.masks, MatchOptions{config.double_byte});
  // A dry run kills nothing, but reports the numbers a real run would:
  // in formats that renumber, each message it would have killed moves the
  // later ones down by one.
  const bool renumbers = state.dry_run && format_traits(spec.type).kills_renumber;
  uint32_t would_kill = 0;

  while (number != 0) {
    ctx.current_message = area->ops.open_message(area, msg_read, number);
    uint32_t uid = 0;
    if (walk.accept(number, uid) != UidWalk::Visit::go_on) {
      if (ctx.current_message != nullptr) area->ops.close_message(ctx.current_message);
      ctx.current_message = nullptr;
      break;
    }

    const uint32_t shown = renumbers && number > would_kill ? number - would_kill : number;
    if (ctx.current_message == nullptr) {
      report(format_text("Error opening msg #%u!\n", shown));
    } else if (!read_header(area, ctx.current_message, with_control, ctx.header)) {
      report(format_text("Error reading header of msg #%u!\n", shown));
      area->ops.close_message(ctx.current_message);
      ctx.current_message = nullptr;
    } else {
      if (state.debug_mode) {
        dump_header(shown, uid, ctx.header);
      } else if (shown % 5 == 0) {
        console("Message number: " + std::to_string(shown) + "\r");
      }
      if (process_message(env, state, config, table, shown, uid)) ++would_kill;
      if (ctx.current_message != nullptr) {
        area->ops.close_message(ctx.current_message);
        ctx.current_message = nullptr;
      }
    }
    ctx.text.clear();
    ctx.ctrl.clear();

    number = walk.next();
  }

  uint32_t scanned_through = walk.covered_through();
  if (new_mail != nullptr && area->message_count != 0) {
    // Killing the highest messages lets the next message written take
    // their numbers (*.MSG): all above the highest one left is new then.
    const uint32_t highest_left = area->ops.number_to_uid(area, area->high_number);
    if (highest_left != result_minus_one && highest_left < scanned_through)
      scanned_through = highest_left;
  } else if (new_mail != nullptr) {
    scanned_through = 0;
  }
  // The formats write back at the unlock what they held in memory (the
  // index, the counters): what the actions reported done is on disk only
  // then. An unlock that failed keeps the lock and is tried once more, for
  // a fault that passes; close_area tries again and answers for the
  // formats that tell.
  bool written_back = true;
  if (area->ops.unlock_area(area) == -1) written_back = area->ops.unlock_area(area) == 0;
  if (guard.close() == -1) written_back = false;
  ctx.current_area = nullptr;
  if (!written_back) report(format_text("Error writing area! (%s)\n", name));
  // Recorded once the area's own files are written back.
  if (new_mail != nullptr) record_new_mail(state, spec_text, scanned_through);
}

}  // namespace tolvar
