// The steps the copying actions share: outcome texts, loading the source
// message, opening and closing the new one.
#include "rules/action_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "rules/area_spec.h"
#include "rules/memory.h"

namespace tolvar {

namespace {

// Cuts a block of `size` + 1 bytes to the bytes before its first zero byte.
void cut_at_nul(std::string& block, std::size_t size) {
  const void* nul = std::memchr(block.data(), 0, size);
  block.resize(nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - block.data()) : size);
}

}  // namespace

std::string format_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int needed = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  if (needed > 0) {
    out.resize(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(out.data(), out.size(), format, again);
    out.resize(static_cast<std::size_t>(needed));
  }
  va_end(again);
  return out;
}

std::optional<LoadedMessage> load_current_message(ActionEnv& env) {
  MessageHandle* message = env.context.current_message;
  if (!message_ok(message)) {
    env.report("Error reading message!\n");
    return std::nullopt;
  }
  const AreaOps& ops = message->area->ops;

  // -1 is the layer's failure value, not a length. Sizes are kept in 64
  // bits so that adding the byte for the terminating zero cannot wrap.
  auto length_or_zero = [](uint32_t length) -> std::size_t {
    return length == result_minus_one ? 0 : length;
  };
  const std::size_t ctrl_length = length_or_zero(ops.get_control_length(message));
  const std::size_t text_length = length_or_zero(ops.get_text_length(message));

  // The blocks are read into and then cut at their first zero byte in
  // place, so a message is held once, not once more as a copy.
  std::optional<std::string> ctrl_block;
  std::optional<std::string> text_block;
  if (ctrl_length > 0) {
    ctrl_block = allocate_zeroed_text(ctrl_length + 1);
    if (!ctrl_block) {
      env.report("Error reading message!\n");
      return std::nullopt;
    }
  }
  if (text_length > 0) {
    text_block = allocate_zeroed_text(text_length + 1);
    if (!text_block) {
      env.report("Error reading message!\n");
      return std::nullopt;
    }
  }

  int32_t result = ops.read_message(message, nullptr, 0, static_cast<uint32_t>(text_length),
                                    text_block ? text_block->data() : nullptr,
                                    static_cast<uint32_t>(ctrl_length),
                                    ctrl_block ? ctrl_block->data() : nullptr);
  if (result == -1) {
    env.report("Error reading message!\n");
    return std::nullopt;
  }

  LoadedMessage loaded;
  if (text_block) {
    loaded.has_text = true;
    loaded.text = std::move(*text_block);
    cut_at_nul(loaded.text, text_length);
  }
  if (ctrl_block) {
    loaded.has_ctrl = true;
    loaded.ctrl = std::move(*ctrl_block);
    cut_at_nul(loaded.ctrl, ctrl_length);
  }
  return loaded;
}

void report_numbers_used_up(ActionEnv& env, const std::string& area_name) {
  // The one reason for a failed create the user can act on, and cannot
  // guess from the message that follows; the layer tells no other.
  if (message_base_error == err_numbers_used_up) {
    env.report(format_text("No number left for new messages in %s!\n", area_name.c_str()));
  }
}

void report_repair(const std::function<void(const std::string&)>& report,
                   const std::string& area_text, bool dry_run) {
  const std::string what = take_repair_note();
  if (what.empty()) return;
  report(format_text(dry_run ? "Would repair area %s: %s.\n" : "Repaired area %s: %s.\n",
                     area_text.c_str(), what.c_str()));
}

std::optional<CopyDestination> open_copy_destination(ActionEnv& env, const std::string& destination,
                                                     uint16_t kind) {
  const AreaSpec spec = parse_area_spec(destination);
  const uint16_t type = static_cast<uint16_t>(spec.type | kind);

  AreaHandle* area = open_area(spec.name, area_open_or_create, type);
  if (area == nullptr) {
    report_repair(env.report, destination, env.settings.dry_run);
    env.report(format_text("Can't open  area (%s)!\n", spec.name.c_str()));
    return std::nullopt;
  }
  // The scanned area is already locked, so locks are always taken in the
  // same order: scanned area first, destination second.
  const int16_t locked = area->ops.lock_area(area);
  report_repair(env.report, destination, env.settings.dry_run);
  if (locked == -1) {
    env.report(format_text("Can't lock area (%s)!\n", spec.name.c_str()));
    area->ops.close_area(area);
    return std::nullopt;
  }
  const NewMessage added(area);
  MessageHandle* created = area->ops.open_message(area, msg_create, 0);
  if (created == nullptr) {
    report_numbers_used_up(env, spec.name);
    env.report(format_text("Can't open msg for writing in %s!\n", spec.name.c_str()));
    area->ops.unlock_area(area);
    area->ops.close_area(area);
    return std::nullopt;
  }
  return CopyDestination{area, created, added};
}

void abandon_copy(CopyDestination& destination) {
  AreaHandle* area = destination.area;
  area->ops.close_message(destination.message);
  destination.added.remove();
  area->ops.close_area(area);
}

bool conclude_copy(ActionEnv& env, CopyDestination& destination, bool written) {
  AreaHandle* area = destination.area;
  // A close that fails may have lost what was written.
  if (area->ops.close_message(destination.message) == -1) written = false;
  if (!written) {
    env.report("Error writing message!\n");
    destination.added.remove();
    area->ops.close_area(area);
    return false;
  }
  // Some formats write the new message's index and header back at the
  // unlock. One that could not is still locked: the copy is taken back
  // before the area is closed, so a MOVE keeps its source and nothing is
  // left that was reported as not made.
  if (area->ops.unlock_area(area) == -1) {
    env.report("Error writing message!\n");
    destination.added.remove();
    area->ops.close_area(area);
    return false;
  }
  if (area->ops.close_area(area) == -1) {
    env.report("Error writing message!\n");
    return false;
  }
  return true;
}

void clear_reply_links(MessageHeader& header) {
  header.reply_to = 0;
  for (uint32_t& reply : header.replies) reply = 0;
}

void make_own_echomail(MessageHeader& header) {
  header.attr = attr_local;
  clear_reply_links(header);
}

}  // namespace tolvar
