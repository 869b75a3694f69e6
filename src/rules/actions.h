// The action dispatcher and the actions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rules/context.h"
#include "rules/mask.h"

namespace tolvar {

// Carries out the mask's action on the current message; true when the mask
// loop goes on with the next mask.
bool run_action(ActionEnv& env, const Mask& mask, uint32_t number);

// The dry run's form of run_action: reports what the action would do
// ("Would ..."), makes the changes of the shared header that later masks
// would see, writes nothing, and answers as a successful action does.
bool dry_run_action(ActionEnv& env, const Mask& mask, uint32_t number);

bool copy_message(ActionEnv& env, const std::string& destination);
bool echo_copy_message(ActionEnv& env, const std::string& destination,
                       const std::string& seenby_text);
void bounce_message(ActionEnv& env, const std::string& bounce_file, uint32_t number);
// The text a bounce file gives: its lines in pieces of at most 255
// characters, each ended by one carriage return, zero bytes left out.
void append_bounce_lines(const std::string& file_bytes, std::string& out);
void rewrite_message(ActionEnv& env, const MaskPattern& pattern, uint32_t number, bool uucp);
// The header fields a rewrite pattern gives: a leading star or the wildcard
// keeps a field, attr_on bits are set and attr_off bits cleared.
void rewrite_header(MessageHeader& header, const MaskPattern& pattern);
void file_message(ActionEnv& env, uint32_t number, const std::string& path);
void touch_semaphore(ActionEnv& env, const std::string& path, uint32_t number);

// Removes trailing whitespace, SEEN-BY, PATH, Via and empty lines; the
// result ends with exactly one carriage return. Gives the new length.
std::size_t strip_trailing_path_lines(std::string& text);

// A MSGID line for `address` with the next counter value, and a REPLY line
// when `source_control` holds a MSGID. Pass null for no source.
std::string make_msgid_control(const std::string* source_control, const NetAddress& address);

// The run-wide MSGID counter; 0 until first used.
uint32_t& msgid_counter();

}  // namespace tolvar
