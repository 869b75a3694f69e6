// Helpers the copying actions share: formatting of outcome texts and the
// loading of the current message's text and control information.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "msgbase/new_message.h"
#include "rules/context.h"

namespace tolvar {

// printf-style formatting into a string of any length.
__attribute__((format(printf, 1, 2))) std::string format_text(const char* format, ...);

// The text and control information of the current message, as one read
// delivers them: the text cut at its first zero byte, the control
// information without its NUL.
struct LoadedMessage {
  std::string text;
  bool has_text = false;  // the message announced a text (length above 0)
  std::string ctrl;
  bool has_ctrl = false;  // the message announced control information
};

// Reads the whole text and control information of `current_message`.
// Reports "Error reading message!\n" and gives none when the read fails.
std::optional<LoadedMessage> load_current_message(ActionEnv& env);

// The new message of a copy, in its destination area, which is open and
// locked while the copy is made.
struct CopyDestination {
  AreaHandle* area;
  MessageHandle* message;
  NewMessage added;  // finds the new message again, to take back a failed copy
};

// After a failed msg_create of a new message: when the area has no number
// left above its highest, says so ("No number left for new messages in
// %s!\n" with the area's name, or words for it).
void report_numbers_used_up(ActionEnv& env, const std::string& area_name);

// After opening and locking an area: what the layer put right in it that
// nobody asked for, as one line naming the area as the configuration
// writes it ("Repaired area %s: %s.\n", in a dry run "Would repair area
// %s: %s.\n"). Says nothing when nothing was put right.
void report_repair(const std::function<void(const std::string&)>& report,
                   const std::string& area_text, bool dry_run);

// Opens the area that the area specification `destination` names, with the area
// kind bit `kind` added, locks it and creates a new message in it. Every
// failure is reported and gives none.
std::optional<CopyDestination> open_copy_destination(ActionEnv& env, const std::string& destination,
                                                     uint16_t kind);

// After a failed copy: closes the new message and removes it again, so no
// copy in part is left for a tosser to send, then closes the area (which
// releases its lock).
void abandon_copy(CopyDestination& destination);

// Ends a copy by the outcome of its writes and of closing the new message:
// a failure is reported ("Error writing message!\n") and the copy
// abandoned, else the area is unlocked and closed. True when the copy was
// made.
bool conclude_copy(ActionEnv& env, CopyDestination& destination, bool written);

// A copy's reply links name messages of the source area; in the
// destination they would point at unrelated messages.
void clear_reply_links(MessageHeader& header);
// The header an echomail copy gives the message: this node's own, local,
// without reply links.
void make_own_echomail(MessageHeader& header);

}  // namespace tolvar
