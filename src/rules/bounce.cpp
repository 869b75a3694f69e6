// BOUNCE: a private message back to the sender, written into the scanned
// area, holding a text file between two separator lines and then the
// bounced message's text.
#include "msgbase/dates.h"
#include "msgbase/handle_guard.h"
#include "msgbase/services.h"
#include "platform/platform.h"
#include "rules/action_support.h"
#include "rules/actions.h"

namespace tolvar {

namespace {

constexpr const char* separator = "\r--\r\r";

// Lines of a bounce text file are taken in pieces of at most this many
// characters, each ending in one carriage return.
constexpr std::size_t piece_length = 255;

// Reads the whole file; false when it cannot be opened or read.
bool read_whole_file(const std::string& path, std::string& bytes) {
  platform::File file = platform::File::open(path, platform::open_read);
  if (!file.is_open()) return false;
  char chunk[4096];
  for (;;) {
    const int64_t got = file.read(chunk, sizeof chunk);
    if (got < 0) return false;
    if (got == 0) return true;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace

// The file's lines, each ending in one carriage return. CR LF and LF end a
// line; a final line without a line end counts as a whole line.
void append_bounce_lines(const std::string& file_bytes, std::string& out) {
  std::string piece;
  auto flush = [&]() {
    out += piece;
    out += '\r';
    piece.clear();
  };
  const std::size_t size = file_bytes.size();
  for (std::size_t i = 0; i < size; ++i) {
    const char c = file_bytes[i];
    if (c == '\r' && i + 1 < size && file_bytes[i + 1] == '\n') continue;  // CR LF is LF
    if (c == '\n') {
      flush();
      continue;
    }
    // A zero byte would end the message text early for every reader.
    if (c == '\0') continue;
    if (piece.size() == piece_length) flush();
    piece += c;
  }
  if (!piece.empty()) flush();
}

void bounce_message(ActionEnv& env, const std::string& bounce_file, uint32_t number) {
  MessageContext& ctx = env.context;

  std::string bounce_text = separator;
  {
    std::string file_bytes;
    bool read = false;
    if (!memory_lasted([&] { read = read_whole_file(bounce_file, file_bytes); })) {
      env.report("Not enough memory for bouncetext!\n");
      return;
    }
    if (!read) {
      env.report(format_text("Can't open bouncefile (%s)!\n", bounce_file.c_str()));
      return;
    }
    if (!memory_lasted([&] {
          append_bounce_lines(file_bytes, bounce_text);
          bounce_text += separator;
        })) {
      env.report("Not enough memory for bouncetext!\n");
      return;
    }
  }

  MessageHeader bounce;
  bounce.attr = attr_private | attr_local;
  set_text_field(bounce.from_name, "Tolvar+");
  set_text_field(bounce.to_name, text_field(ctx.header.from_name));
  set_text_field(bounce.subject, "Bounced message");
  bounce.orig = env.settings.home;
  bounce.dest = ctx.header.orig;
  bounce.written = stamp_now();
  bounce.arrived = bounce.written;

  std::optional<LoadedMessage> loaded = load_current_message(env);
  if (!loaded) return;  // reported by the loader
  const std::string& bounced_text = loaded->text;

  // Answers the bounced message's MSGID, when it has one.
  const std::string control =
      make_msgid_control(loaded->has_ctrl ? &loaded->ctrl : nullptr, env.settings.home);

  AreaHandle* area = ctx.current_area;
  const NewMessage added(area);
  MessageGuard created(area->ops.open_message(area, msg_create, 0));
  if (!created) {
    report_numbers_used_up(env, "the scanned area");
    env.report("Error opening bounce message for writing!\n");
    return;
  }

  const uint32_t bounce_length = static_cast<uint32_t>(bounce_text.size());
  const uint32_t bounced_length = static_cast<uint32_t>(bounced_text.size());
  const uint32_t total_length = bounce_length + bounced_length;
  int16_t written = area->ops.write_message(
      created.get(), 0, &bounce, bounce_text.data(), bounce_length, total_length,
      static_cast<uint32_t>(control.size() + 1), control.c_str());
  if (written != -1) {
    written = area->ops.write_message(created.get(), 1, nullptr, bounced_text.data(),
                                      bounced_length, total_length, 0, nullptr);
  }
  // Closed before a failed bounce is taken out again; a close that fails
  // may have lost what was written.
  if (created.close() == -1) written = -1;
  if (written == -1) {
    // A bounce in part (a header without the text, or the notice without
    // the bounced message) would still be sent; take it out again.
    added.remove();
    env.report("Error writing bounce message!\n");
    return;
  }
  env.report(format_text("Bounced msg#%u\n", number));
}

}  // namespace tolvar
