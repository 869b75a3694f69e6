// COPY: a copy of the current message in another area, with its reply
// links cleared (they point at numbers of the source area).
#include "rules/action_support.h"
#include "rules/actions.h"

namespace tolvar {

bool copy_message(ActionEnv& env, const std::string& destination) {
  MessageContext& ctx = env.context;
  std::optional<CopyDestination> target = open_copy_destination(env, destination, area_netmail);
  if (!target) return false;

  std::optional<LoadedMessage> loaded = load_current_message(env);
  if (!loaded) {
    abandon_copy(*target);
    return false;
  }

  // Later masks see the reply links cleared.
  clear_reply_links(ctx.header);

  // The layer may adjust the header it is given while storing it (attribute
  // bits it keeps in control lines); the shared header stays as the masks
  // should see it.
  MessageHeader stored = ctx.header;
  const uint32_t text_length = static_cast<uint32_t>(loaded->text.size());
  const uint32_t ctrl_length =
      loaded->has_ctrl ? static_cast<uint32_t>(loaded->ctrl.size() + 1) : 0;
  int16_t written = target->area->ops.write_message(
      target->message, 0, &stored, loaded->has_text ? loaded->text.data() : nullptr, text_length,
      text_length, ctrl_length, loaded->has_ctrl ? loaded->ctrl.c_str() : nullptr);
  return conclude_copy(env, *target, written != -1);
}

}  // namespace tolvar
