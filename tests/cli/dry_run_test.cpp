// The dry run (-N) end to end: every action over every format says what it
// would do, the run ends with the real run's status, and not one byte or
// file time under the test's directory changes, nor does any entry appear.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "layer_guard.h"
#include "layer_io.h"
#include "msgbase/area.h"
#include "msgbase/handle_guard.h"
#include "scan_fixture.h"
#include "tolvar_version.h"

namespace tolvar::test {
namespace {

// What a run may not change of one entry of the tree.
struct Entry {
  bool directory = false;
  std::string bytes;
  int64_t modified_ns = 0;
  bool operator==(const Entry&) const = default;
};

using Snapshot = std::map<std::string, Entry>;

// Every entry under `root` (the root too) by its path relative to it.
Snapshot snapshot(const fs::path& root) {
  Snapshot out;
  auto take = [&](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      ADD_FAILURE() << "cannot stat " << path;
      return;
    }
    Entry e;
    e.directory = S_ISDIR(st.st_mode);
    if (!e.directory) e.bytes = read_file(path.string());
    e.modified_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    out[fs::relative(path, root).string()] = e;
  };
  take(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) take(entry.path());
  return out;
}

// Sets every time under `root` far back, so any write from now on shows
// in the times even when it puts back the same bytes.
void age_tree(const fs::path& root) {
  const struct timespec times[2] = {{946684800, 0}, {946684800, 0}};  // 1 January 2000
  std::vector<fs::path> paths{root};
  for (const auto& entry : fs::recursive_directory_iterator(root)) paths.push_back(entry.path());
  for (const fs::path& path : paths) {
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
}

// Names what differs between two snapshots; empty when nothing does.
std::string differences(const Snapshot& before, const Snapshot& after) {
  std::ostringstream out;
  for (const auto& [path, entry] : before) {
    auto it = after.find(path);
    if (it == after.end()) {
      out << "removed: " << path << "\n";
    } else if (it->second.bytes != entry.bytes) {
      out << "bytes changed: " << path << "\n";
    } else if (!(it->second == entry)) {
      out << "time changed: " << path << "\n";
    }
  }
  for (const auto& [path, entry] : after) {
    if (!before.count(path)) out << "new: " << path << "\n";
  }
  return out.str();
}

MessageHeader header_from(const std::string& from) {
  MessageHeader h = plain_header();
  set_text_field(h.from_name, from);
  h.attr = attr_private;  // not local, so that -l and +l tell an echo copy
  h.reply_to = 3;
  return h;
}

// Four messages, from Ann, Bob, Cy and Dee, written through the layer.
void write_area(const std::string& directory, const std::string& name, uint16_t type,
                const std::string& hudson_directory) {
  LayerGuard layer(2, 1, hudson_directory);
  const std::string path = type == area_type_hudson ? name : directory + "/" + name;
  AreaGuard area(open_area(path, area_open_or_create, static_cast<uint16_t>(type | area_netmail)));
  ASSERT_TRUE(area) << name;
  ASSERT_EQ(area->ops.lock_area(area.get()), 0);
  for (const char* from : {"Ann", "Bob", "Cy", "Dee"}) {
    ASSERT_NE(write_new(area.get(), header_from(from), "\x01MSGID: 2:280/1 1234", "Hello\r"), 0u)
        << from;
  }
}

struct FormatCase {
  const char* name;
  uint16_t type;
  std::string area;     // the scanned area as the configuration names it
  std::string missing;  // a second scanned area, with no files of its own
  std::string copies;   // COPY and MOVE destination, not there yet
  std::string echo;     // ECHOCOPY and ECHOMOVE destination
  bool renumbers;       // a kill moves the later messages one number down
  uint32_t first;       // the number the first message written gets
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

// The text after a format's prefix character, as the reports show it.
std::string shown(const std::string& area) {
  return (area[0] == '$' || area[0] == '!' || area[0] == '#') ? area.substr(1) : area;
}

// Every action once, and masks that match only on the header as the
// actions before them change it: the rewrite to the from-name Zed, the
// UUCP rewrite to the to-name UUCP, and the echo copy making Cy's message
// local. Masks after a DELETE, MOVE or ECHOMOVE would copy to "never".
std::string config_for(const FormatCase& c) {
  return "HOME 2:280/1.0\nLOG tolvar.log\nORIGIN Dry\nHUDSONPATH hudson\n"
         "SCANDIR " +
         c.area + "\nSCANDIR " + c.missing +
         "\n"
         "MASK Ann,*,*,*,*,*\nACTION COPY " +
         c.copies +
         "\n"
         "MASK Ann,*,*,*,*,*\nACTION REWRITE Zed,*,*,*,*,*\n"
         "MASK Zed,*,*,*,*,*\nACTION UUCPREWRITE *,*,UUCP,*,*,*\n"
         "MASK Zed,*,UUCP,*,*,*\nACTION BOUNCE bounce.txt\n"
         "MASK Zed,*,*,*,*,*\nACTION FILE out.txt\n"
         "MASK Zed,*,*,*,*,*\nACTION SEMAPHORE new.flg\n"
         "MASK Zed,*,*,*,*,*\nACTION SEMAPHORE old.flg\n"
         "MASK Zed,*,*,*,*,*\nACTION DELETE\n"
         "MASK Zed,*,*,*,*,*\nACTION COPY never\n"
         "MASK Bob,*,*,*,*,*\nACTION MOVE " +
         c.copies +
         "\n"
         "MASK Bob,*,*,*,*,*\nACTION COPY never\n"
         "MASK Cy,*,*,*,*,-l\nACTION ECHOCOPY " +
         c.echo +
         " 280/1\n"
         "MASK Cy,*,*,*,*,+l\nACTION ECHOMOVE " +
         c.echo +
         "\n"
         "MASK Cy,*,*,*,*,*\nACTION COPY never\n";
}

class DryRunFormats : public testing::TestWithParam<FormatCase> {};

TEST_P(DryRunFormats, SaysWhatEveryActionWouldDoAndChangesNothing) {
  const FormatCase& c = GetParam();
  ScratchDir dir;
  const bool hudson = c.type == area_type_hudson;
  if (hudson) fs::create_directories(dir / "hudson");
  write_area(dir.str(), hudson ? "1" : shown(c.area), c.type, hudson ? dir / "hudson" : "");
  if (c.type == area_type_jam) {
    // A real run would make the lastread file; the dry run does without.
    fs::remove(dir / (shown(c.area) + ".jlr"));
  }
  write_file(dir / "bounce.txt", "Sorry.\n");
  write_file(dir / "out.txt", "an earlier entry\r\n");
  write_file(dir / "old.flg", "kept");
  write_file(dir / "tolvar.log", "  01 Jan 00:00:00 TLVR End, TLVR/2 " TOLVAR_VERSION "\r\n\r\n");
  write_file(dir / "tolvar.cfg", config_for(c));
  age_tree(dir.path());
  const Snapshot before = snapshot(dir.path());

  RunResult run = run_tolvar({"-N"}, dir.str());

  // Each outcome of the dry run beside the one the real run reports.
  const std::string name = shown(c.area);
  // Where kills renumber, Bob's and Cy's messages are number 1 by the time
  // the real run reaches them; the dry run reports those numbers too.
  const std::string ann = std::to_string(c.first);
  const std::string bob = std::to_string(c.renumbers ? c.first : c.first + 1);
  const std::string cy = std::to_string(c.renumbers ? c.first : c.first + 2);
  const uint32_t dee = c.renumbers ? c.first : c.first + 3;
  const std::vector<std::pair<std::string, std::string>> outcomes = {
      {"Scanning " + name + " (4 msgs)\n", "Scanning " + name + " (4 msgs)\n"},
      {"Would copy msg#" + ann + " to " + c.copies + ".\n",
       "Copied msg#" + ann + " to " + c.copies + ".\n"},
      {"Would rewrite msg#" + ann + ".\n", "Rewrote msg#" + ann + ".\n"},
      {"Would UUCP-rewrite msg#" + ann + ".\n", "UUCP-rewrote msg#" + ann + ".\n"},
      {"Would bounce msg#" + ann + "\n", "Bounced msg#" + ann + "\n"},
      {"Would file msg#" + ann + " in out.txt\n", "FILEd msg#" + ann + " in out.txt\n"},
      {"Would create semaphore (new.flg) for msg#" + ann + ".\n",
       "Created semaphore (new.flg) for msg#" + ann + ".\n"},
      {"Would create semaphore (old.flg) for msg#" + ann + ".\n",
       "Created semaphore (old.flg) for msg#" + ann + ".\n"},
      {"Would kill msg#" + ann + ".\n", "Killed msg#" + ann + ".\n"},
      {"Would move msg#" + bob + " to " + c.copies + ".\n",
       "Moved msg#" + bob + " to " + c.copies + ".\n"},
      {"Would copy msg#" + cy + " to " + c.echo + ".\n",
       "Copied msg#" + cy + " to " + c.echo + ".\n"},
      {"Would move msg#" + cy + " to " + c.echo + ".\n",
       "Moved msg#" + cy + " to " + c.echo + ".\n"},
  };
  std::string dry_middle, real_middle;
  for (const auto& [dry, real] : outcomes) {
    dry_middle += reported(dry);
    real_middle += reported(real);
  }
  // Dee's message matches no mask; only a fifth message shows its number.
  if (dee % 5 == 0) {
    dry_middle += "Message number: " + std::to_string(dee) + "\r";
    real_middle += "Message number: " + std::to_string(dee) + "\r";
  }
  // A scanned area that is not there is not made, in either run; a board
  // of a Hudson base that is there is an empty area.
  const std::string missing = c.type == area_type_hudson
                                  ? "Area (" + shown(c.missing) + ") is empty\n"
                                  : "Can't open area! (" + shown(c.missing) + ")\n";
  dry_middle += reported(missing);
  real_middle += reported(missing);
  EXPECT_EQ(normalize_console(run.output), console_of_run(dry_middle));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(differences(before, snapshot(dir.path())), "");

  // The same configuration run for real matches the same messages with the
  // same masks, and does change the tree: the check above looked at files
  // a run writes.
  RunResult real = run_tolvar({}, dir.str());
  EXPECT_EQ(normalize_console(real.output), console_of_run(real_middle));
  EXPECT_EQ(real.status, 1);
  EXPECT_NE(differences(before, snapshot(dir.path())), "") << real.output;
}

INSTANTIATE_TEST_SUITE_P(
    EveryFormat, DryRunFormats,
    testing::Values(
        FormatCase{"Msg", area_type_msg, "netmail", "nothere", "copies", "echo", false, 2},
        FormatCase{"Squish", area_type_squish, "$netmail", "$nothere", "$copies", "$echo", true, 1},
        FormatCase{"Jam", area_type_jam, "!netmail", "!nothere", "!copies", "!echo", false, 1},
        FormatCase{"Hudson", area_type_hudson, "#1", "#4", "#2", "#3", true, 1}),
    [](const testing::TestParamInfo<FormatCase>& p) { return std::string(p.param.name); });

TEST(DryRun, WithDebugShowsListingDumpsAndMatchesAndTheSlashFormWorks) {
  ScratchDir dir;
  write_file(dir / "netmail/1.msg", netmail("Ann", "Sysop", "Hi", "Text\r").bytes());
  write_file(dir / "netmail/2.msg", netmail("Bob", "Sysop", "Yo", "Text\r").bytes());
  write_file(dir / "tolvar.cfg",
             "HOME 2:280/1.0\nLOG tolvar.log\nSCANDIR netmail\n"
             "MASK Bob,*,*,*,*,*\nACTION DELETE\n");
  age_tree(dir.path());
  const Snapshot before = snapshot(dir.path());

  RunResult run = run_tolvar({"-N", "-D"}, dir.str());
  const std::string output = normalize_console(run.output);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(output.find("\nMask 1:\n\nFromname    : Bob\n"), std::string::npos) << output;
  EXPECT_NE(output.find("Action      : Delete message\n"), std::string::npos) << output;
  const std::string second = "Message number: 2 (UID: 2) \nFrom: Bob (2:280/5.0)\n";
  const std::string match = "Found a match on mask #1!\n" + reported("Would kill msg#2.\n");
  ASSERT_NE(output.find(second), std::string::npos) << output;
  EXPECT_NE(output.find(match, output.find(second)), std::string::npos) << output;
  EXPECT_NE(output.find("Message number: 1 (UID: 1) \nFrom: Ann"), std::string::npos);
  EXPECT_EQ(differences(before, snapshot(dir.path())), "");

  // "/n" is the same option; with no mask matching the status is 0.
  write_file(dir / "tolvar.cfg",
             "HOME 2:280/1.0\nLOG tolvar.log\nSCANDIR netmail\n"
             "MASK Cy,*,*,*,*,*\nACTION DELETE\n");
  age_tree(dir.path());
  const Snapshot again = snapshot(dir.path());
  run = run_tolvar({"/n"}, dir.str());
  EXPECT_EQ(normalize_console(run.output), console_of_run(reported("Scanning netmail (2 msgs)\n")));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(differences(again, snapshot(dir.path())), "");
}

TEST(DryRun, AreasNoProgramHasWrittenToYet) {
  // A real run would make the Hudson base, the log, and the JAM fixed
  // header. The dry run takes a base directory without the base, and empty
  // JAM files, for the empty areas a real run would make of them.
  ScratchDir dir;
  fs::create_directories(dir / "hudson");
  for (const char* extension : {".jhr", ".jdt", ".jdx", ".jlr"}) {
    write_file(dir / (std::string("fresh") + extension), "");
  }
  write_file(dir / "tolvar.cfg",
             "HOME 2:280/1.0\nLOG tolvar.log\nHUDSONPATH hudson\nSCANDIR #1\nSCANDIR !fresh\n"
             "MASK *,*,*,*,*,*\nACTION DELETE\n");
  age_tree(dir.path());
  const Snapshot before = snapshot(dir.path());

  const std::string expected =
      console_of_run(reported("Area (1) is empty\n") + reported("Area (fresh) is empty\n"));
  RunResult run = run_tolvar({"-n"}, dir.str());
  EXPECT_EQ(normalize_console(run.output), expected);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(differences(before, snapshot(dir.path())), "");

  // A real run makes the base and the JAM header and reports the same.
  RunResult real = run_tolvar({}, dir.str());
  EXPECT_EQ(normalize_console(real.output), expected);
  EXPECT_EQ(real.status, 0);
  EXPECT_TRUE(fs::exists(dir / "hudson/msginfo.bbs"));

  // Without its directory the base opens in neither run.
  fs::remove_all(dir / "hudson");
  write_file(dir / "tolvar.cfg",
             "HOME 2:280/1.0\nHUDSONPATH hudson\nSCANDIR #1\nMASK *,*,*,*,*,*\nACTION DELETE\n");
  age_tree(dir.path());
  const Snapshot again = snapshot(dir.path());
  const std::string no_base = console_of_run(reported("Can't open area! (1)\n"));
  run = run_tolvar({"/N"}, dir.str());
  EXPECT_EQ(normalize_console(run.output), no_base);
  EXPECT_EQ(differences(again, snapshot(dir.path())), "");
  EXPECT_EQ(normalize_console(run_tolvar({}, dir.str()).output), no_base);
}

// Where kills renumber, the debug dump, the match lines and the reports of
// a dry run are those of the real run, word for word but for "Would".
TEST(DryRun, DebugOutputIsTheRealRunsWhereKillsRenumber) {
  for (const auto& [spec, type] : {std::pair<std::string, uint16_t>{"$netmail", area_type_squish},
                                   std::pair<std::string, uint16_t>{"#1", area_type_hudson}}) {
    SCOPED_TRACE(spec);
    ScratchDir dir;
    const bool hudson = type == area_type_hudson;
    if (hudson) fs::create_directories(dir / "hudson");
    write_area(dir.str(), hudson ? "1" : "netmail", type, hudson ? dir / "hudson" : "");
    write_file(dir / "tolvar.cfg", "HOME 2:280/1.0\nHUDSONPATH hudson\nSCANDIR " + spec +
                                       "\nMASK *,*,*,*,*,*\nACTION DELETE\n");
    std::string dry = normalize_console(run_tolvar({"-N", "-D"}, dir.str()).output);
    for (std::size_t at; (at = dry.find("Would kill")) != std::string::npos;) {
      dry.replace(at, 10, "Killed");
    }
    const std::string real = normalize_console(run_tolvar({"-D"}, dir.str()).output);
    EXPECT_EQ(dry, real);
    EXPECT_NE(real.find("Message number: 1 (UID: 4) \n"), std::string::npos) << real;
  }
}

}  // namespace
}  // namespace tolvar::test
