// The whole scan, in-process, over a *.MSG area built from the input (see
// build_area), with masks of all ten actions. Every path lies in the
// process's scratch folder.
//
// Options (the bytes before the first file): two bytes choosing the masks
// (bit i turns on masks[i] below), flags (1 NOFLAGS, 2 debug mode, 4 a
// log), then
// the text of the bounce file.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "driver/output.h"
#include "driver/run.h"
#include "driver/scan.h"
#include "fuzz_support.h"
#include "msgbase/area.h"
#include "platform/platform.h"
#include "rules/mask.h"
#include "tools/inspect.h"

namespace {

using namespace tolvar;
using namespace tolvar::fuzz;

// Turns one fuzz input into a *.MSG area, a rule set and an optional file fault, then scans that
// area and checks what the scan wrote. The option bits pick rows of a fixed table, which go
// through the real mask parser into the configuration. The fault hook lives only around the scan,
// so both the setup before it and the checks after it run on working file operations. Areas are
// read back while the message base is still open.
struct MaskLines {
  const char* mask;
  const char* action;  // "@" stands for the scratch folder
};

// Sixteen rows match the sixteen bits of the two option bytes: 0x05 in the first byte picks rows 0
// and 2. Moving a row changes what every stored input selects, and a seventeenth could not be
// chosen.
constexpr MaskLines masks[] = {
    {"*, *, *, *, *, +p", "REWRITE Rewritten, *, *, *:*/*.*, *, +k"},
    {"*, *, *, *, *, *", "COPY @/copy"},
    {"*, *, *, *, *, -l", "ECHOCOPY @/echo 280/1 2 3"},
    {"*, *, *, *, *, *", "BOUNCE @/bounce.txt"},
    {"*, *, *, *, *, *", "FILE @/file.txt"},
    {"*, *, ~a, *, *, *", "UUCPREWRITE *, *, UUCP, 2:280/9.0, *, *"},
    {"*, *, *, *, *, *", "SEMAPHORE @/flag.sem"},
    {"*, 2:*/*.*, *, *, *, *", "REWRITE *, 3:*/*.*, *, *:*/*.5, New subject, -p"},
    {"*, *, *, *, *, +h", "COPY @/area"},  // into the scanned area itself
    {"*, *, *, *, *, +k", "MOVE @/moved"},
    {"!~x, *, *, *, *, +c", "ECHOMOVE @/echomoved, 1/2"},
    {"*, *, *, *, *, +a", "COPY @/bounce.txt"},  // not an area: the copy fails
    {"*, *, *, *, *, -s", "DELETE"},
    {"*, !1:*/*.*, *, *, *, *", "BOUNCE @/missing.txt"},
    {"*, *, *, *, *, *", "FILE @/copy"},  // a folder: the FILE fails
    {"*, *, *, *, *, *", "DELETE"},
};

std::string with_scratch(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '@')
      out += Scratch::root().string();
    else
      out += c;
  }
  return out;
}

// Every message of an area Tolvar wrote reads whole.
void read_all(const std::string& directory) {
  AreaHandle* area = open_area(directory, area_open_existing, area_type_msg | area_netmail);
  FUZZ_CHECK(area != nullptr);
  const AreaOps& ops = area->ops;
  // The walk hands a message number back as a UID, so it suits only areas where the two are the
  // same. With messages 2 and 5 it asks from 1, 3 and 6, and ends on the 0 that means none is
  // left.
  for (uint32_t number = ops.uid_to_number(area, 1, uid_next); number != 0;
       number = ops.uid_to_number(area, number + 1, uid_next)) {
    MessageHandle* message = ops.open_message(area, msg_read, number);
    FUZZ_CHECK(message != nullptr);
    MessageHeader header;
    FUZZ_CHECK(ops.read_message(message, &header, 0, 0, nullptr, 0, nullptr) == 0);
    const uint32_t text_length = ops.get_text_length(message);
    const uint32_t control_length = ops.get_control_length(message);
    std::string text(text_length, '\0'), control(control_length, '\0');
    // The result counts the text alone; the control bytes are not part of it.
    FUZZ_CHECK(ops.read_message(message, nullptr, 0, text_length, text.data(), control_length,
                                control.data()) == static_cast<int32_t>(text_length));
    FUZZ_CHECK(ops.close_message(message) == 0);
  }
  FUZZ_CHECK(ops.close_area(area) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  silence_console();
  // Folders left by the previous input would otherwise be checked as if this scan had written
  // them.
  Scratch::clean();
  const std::string directory = Scratch::path("area");
  fs::create_directory(directory);
  const AreaInput input =
      build_area(std::string_view(reinterpret_cast<const char*>(data), size), directory);
  const unsigned chosen = byte_at(input.options, 0) | (byte_at(input.options, 1) << 8);
  const uint8_t flags = byte_at(input.options, 2);
  // 0 injects nothing; 1 to 16 select file operations 0 to 15.
  const unsigned fault_kind = byte_at(input.options, 3) % 17;
  const unsigned fault_at = byte_at(input.options, 4);
  // The bounce text starts at byte 5. The minimum keeps substr from throwing on short options:
  // three bytes give substr(3), an empty text.
  write_file(Scratch::path("bounce.txt"),
             input.options.substr(std::min<std::size_t>(5, input.options.size())));

  RunConfig config;
  config.home = {2, 280, 1, 0};
  config.origin_text = "Fuzz BBS";
  config.flags_kludges = (flags & 1) ? 0 : 1;
  MaskParser parser;
  int line = 0;
  for (std::size_t i = 0; i < std::size(masks); ++i) {
    if (!(chosen & (1u << i))) continue;
    // The table is fixed, so a fatal diagnostic here means the parser or a row is broken, whatever
    // the input.
    FUZZ_CHECK(!parser.parse_mask_line(masks[i].mask, ++line));
    FUZZ_CHECK(!parser.parse_action_line(with_scratch(masks[i].action), ++line, config.masks));
  }

  LayerSettings settings;
  settings.default_zone = config.home.zone;
  open_message_base(settings, config.flags_kludges, "");
  RunState state;
  state.debug_mode = (flags & 2) != 0;
  if (flags & 4) open_log(Scratch::path("tolvar.log"));
  {
    // Declared before the hook that holds a reference to it, so it is destroyed after it.
    unsigned calls = 0;
    std::optional<platform::FaultInjection> faults;
    if (fault_kind != 0) {
      const auto failing = static_cast<platform::FileOperation>(fault_kind - 1);
      faults.emplace(platform::FaultHook(
          [&calls, failing, fault_at](platform::FileOperation operation,
                                      const std::string&) -> platform::FaultAnswer {
            if (operation != failing) return platform::FaultAnswer::pass();
            ++calls;
            // The low six bits count the calls let through. 0x03 fails only the fourth call, 0x43
            // the fourth and all later ones, and 0x83 makes the fourth a short transfer of 3.
            const unsigned first = fault_at & 0x3F;
            const bool due = (fault_at & 0x40) ? calls > first : calls == first + 1;
            if (!due) return platform::FaultAnswer::pass();
            if (fault_at & 0x80) return platform::FaultAnswer::short_transfer(first % 8);
            return platform::FaultAnswer::fail(operation == platform::FileOperation::write ? ENOSPC
                                                                                           : EIO);
          }));
    }
    scan_area(directory, state, config);
  }
  close_log();
  // An injected fault may end the scan with status 1, but with no other failure status.
  FUZZ_CHECK(state.exit_status == 0 || state.exit_status == 1);

  // The areas only Tolvar wrote pass the check and read whole.
  for (const char* name : {"copy", "echo", "moved", "echomoved"}) {
    const std::string written = Scratch::path(name);
    // A folder is missing when its row was not chosen, nothing matched, or a fault stopped its
    // creation.
    if (!fs::is_directory(written)) continue;
    std::ostringstream out, err;
    // This must hold after a fault too: a failed write may lose a copy but not leave a damaged
    // message behind.
    FUZZ_CHECK(tools::check_msg_area(written, out, err) == tools::status_ok);
    read_all(written);
  }
  close_message_base();
  return 0;
}
