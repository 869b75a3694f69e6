// The action dispatcher: carries out a matching mask's action and decides
// whether the mask loop for the message goes on.
#include "rules/action_support.h"
#include "rules/actions.h"

namespace tolvar {

namespace {

// Copies (plainly or as echomail); true when the copy was made. A failed
// copy ends the mask loop, so a later DELETE cannot lose the only copy.
bool copy_step(ActionEnv& env, const Mask& mask, uint32_t number, bool echo, bool move) {
  bool copied = echo ? echo_copy_message(env, mask.action_arg, mask.seenby_text)
                     : copy_message(env, mask.action_arg);
  if (!copied) {
    env.report(format_text("Error copying msg#%u to %s!\n", number, mask.action_arg.c_str()));
    return false;
  }
  env.report(format_text("%s msg#%u to %s.\n", move ? "Moved" : "Copied", number,
                         mask.action_arg.c_str()));
  return true;
}

void kill_step(ActionEnv& env, uint32_t number, bool report_kill) {
  MessageContext& ctx = env.context;
  AreaHandle* area = ctx.current_area;
  if (ctx.current_message != nullptr) {
    area->ops.close_message(ctx.current_message);
    ctx.current_message = nullptr;
  }
  if (area->ops.kill_message(area, number) == -1) {
    env.report(format_text("Can't kill msg#%u!\n", number));
    return;
  }
  if (report_kill) env.report(format_text("Killed msg#%u.\n", number));
}

}  // namespace

bool run_action(ActionEnv& env, const Mask& mask, uint32_t number) {
  if (env.settings.dry_run) return dry_run_action(env, mask, number);
  switch (mask.action) {
    case ActionKind::rewrite: rewrite_message(env, mask.rewrite, number, false); return true;
    case ActionKind::uucp_rewrite: rewrite_message(env, mask.rewrite, number, true); return true;
    case ActionKind::file: file_message(env, number, mask.action_arg); return true;
    case ActionKind::bounce: bounce_message(env, mask.action_arg, number); return true;
    case ActionKind::semaphore: touch_semaphore(env, mask.action_arg, number); return true;
    case ActionKind::copy: return copy_step(env, mask, number, false, false);
    case ActionKind::echo_copy: return copy_step(env, mask, number, true, false);
    case ActionKind::move:
      if (copy_step(env, mask, number, false, true)) kill_step(env, number, false);
      return false;
    case ActionKind::echo_move:
      if (copy_step(env, mask, number, true, true)) kill_step(env, number, false);
      return false;
    case ActionKind::remove: kill_step(env, number, true); return false;
    case ActionKind::none: break;
  }
  return true;
}

}  // namespace tolvar
