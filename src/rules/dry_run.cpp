// The dry run (-N): each matching mask's action is reported as the real
// outcome message with "Would " in front, and nothing is written, created,
// killed or touched. The shared header still changes as the real action
// changes it, so that later masks match as they would in a real run.
#include "rules/action_support.h"
#include "rules/actions.h"

namespace tolvar {

bool dry_run_action(ActionEnv& env, const Mask& mask, uint32_t number) {
  MessageHeader& header = env.context.header;
  const char* argument = mask.action_arg.c_str();
  switch (mask.action) {
    case ActionKind::rewrite:
      rewrite_header(header, mask.rewrite);
      env.report(format_text("Would rewrite msg#%u.\n", number));
      return true;
    case ActionKind::uucp_rewrite:
      // The verb as the mask listing writes it.
      rewrite_header(header, mask.rewrite);
      env.report(format_text("Would UUCP-rewrite msg#%u.\n", number));
      return true;
    case ActionKind::file:
      env.report(format_text("Would file msg#%u in %s\n", number, argument));
      return true;
    case ActionKind::bounce: env.report(format_text("Would bounce msg#%u\n", number)); return true;
    case ActionKind::semaphore:
      env.report(format_text("Would create semaphore (%s) for msg#%u.\n", argument, number));
      return true;
    case ActionKind::copy:
      clear_reply_links(header);
      env.report(format_text("Would copy msg#%u to %s.\n", number, argument));
      return true;
    case ActionKind::echo_copy:
      make_own_echomail(header);
      env.report(format_text("Would copy msg#%u to %s.\n", number, argument));
      return true;
    case ActionKind::move:
    case ActionKind::echo_move:
      // The message would be gone: no later mask is tested, as in a real run.
      env.report(format_text("Would move msg#%u to %s.\n", number, argument));
      return false;
    case ActionKind::remove: env.report(format_text("Would kill msg#%u.\n", number)); return false;
    case ActionKind::none: break;
  }
  return true;
}

}  // namespace tolvar
