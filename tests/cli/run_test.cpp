// Whole runs of the program: banner, usage, the order of the run, the mask
// listing, the log's Begin and End entries and the exit status.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "test_support.h"
#include "tolvar_version.h"

namespace tolvar {
namespace {

using test::normalize_log;
using test::read_file;
using test::run_tolvar;
using test::ScratchDir;
using test::write_file;
using test::fs::exists;

// TOLVAR_VERSION has to be a string literal macro, since it is joined here with the literals
// around it at compile time. Each screen output compared in full below starts with this text, so a
// change to its newlines shows up in nearly every test.
const std::string banner = "\nTolvar/2 " TOLVAR_VERSION "\n\n";
// Starts with its own newline, so that after the banner, which already ends in an empty line, the
// screen shows two empty lines before "Usage:".
const std::string usage =
    "\nUsage:   TOLVARP [-Cconfigfile] [-D]\n\n"
    "Use -D to specify the 'debug' mode with extra info while running\n"
    "Use -N to specify the 'dry run' mode: show what would be done, change nothing\n"
    "Example: TOLVAR -Cc:\\Squish\\mycfg.cfg\n";
// A captured run keeps what a terminal would overwrite, so the spaces and the carriage return must
// be part of the expected screen text. They belong to the console alone: the log comparisons have
// no such prefix.
const std::string blank = "                       \r";  // report() blanks the progress line
// Compared with text that went through normalize_log(), so the placeholder letters here must be
// the same ones that function puts in place of the date and time.
const std::string entry = "  DD Mon HH:MM:SS TLVR ";

// The run time depends on the machine; everything else is fixed.
std::string normalize_runtime(const std::string& output) {
  // Static, so the pattern is compiled once and not on each call. It stops before the full stop:
  // "Total runtime: 12 seconds." becomes "Total runtime: N seconds.", which is how `done` ends.
  static const std::regex runtime(R"(Total runtime: \d+ seconds)");
  return std::regex_replace(output, runtime, "Total runtime: N seconds");
}

// Holds the N placeholder, so it can match only output that has been through normalize_runtime().
const std::string done = "\nDone! Total runtime: N seconds.\n";

// Four ways to be wrong: an unknown letter after a dash, one after a slash, a bare word and a dash
// with no letter. The bare word is the default configuration name on purpose: a path counts only
// behind -C. The folder is empty, so an accepted argument would lead to the "Can't open
// configfile!" message instead of the usage.
TEST(Run, BadOptionPrintsBannerAndUsage) {
  ScratchDir dir;
  for (const char* bad : {"-X", "/x", "tolvar.cfg", "-"}) {
    test::RunResult r = run_tolvar({bad}, dir.str());
    EXPECT_EQ(r.output, banner + usage) << bad;
    EXPECT_EQ(r.status, 254) << bad;
  }
}

// The message shows the path as it was given, or the default name when there is no -C. The status
// is 254, the same as for a bad option, and no "Reading:" line comes first.
TEST(Run, WithoutConfigurationFileStops) {
  ScratchDir dir;
  test::RunResult r = run_tolvar({}, dir.str());
  EXPECT_EQ(r.output, banner + "\nCan't open configfile! (tolvar.cfg)\n");
  EXPECT_EQ(r.status, 254);

  r = run_tolvar({"-C"}, dir.str());  // an empty path cannot be opened
  EXPECT_EQ(r.output, banner + "\nCan't open configfile! ()\n");
  EXPECT_EQ(r.status, 254);

  r = run_tolvar({"-Cnowhere/my.cfg", "-D"}, dir.str());
  EXPECT_EQ(r.output, banner + "\nCan't open configfile! (nowhere/my.cfg)\n");
  EXPECT_EQ(r.status, 254);

  // On some systems a directory can be opened for reading and fails only at the first read, so
  // this case asks for more than a check that the open succeeded.
  r = run_tolvar({"-C."}, dir.str());  // a directory, not a file
  EXPECT_EQ(r.output, banner + "\nCan't open configfile! (.)\n");
  EXPECT_EQ(r.status, 254);
}

// The configuration is valid and the bad option comes second, after a good one. A program that
// acted on options one by one, or read the file before it had checked them all, would leave the
// log behind.
TEST(Run, UsageComesBeforeAnyFileIsRead) {
  ScratchDir dir;
  write_file(dir / "tolvar.cfg", "LOG tolvar.log\nSCANDIR netmail\n");
  test::RunResult r = run_tolvar({"-D", "-X"}, dir.str());
  EXPECT_EQ(r.output, banner + usage);
  EXPECT_EQ(r.status, 254);
  // A log file here would mean that the run got as far as its Begin entry.
  EXPECT_FALSE(exists(dir / "tolvar.log"));
  EXPECT_FALSE(exists(dir / "netmail"));
}

TEST(Run, EmptyConfigurationRunsAndLogs) {
  ScratchDir dir;
  // The name is in capitals while the program looks for tolvar.cfg, so on a case-sensitive file
  // system the search has to ignore case. The LOG line also carries a second word, which must not
  // become part of the file name.
  write_file(dir / "TOLVAR.CFG", "; nothing to scan\nLOG logs/tolvar.log extra\n");
  // The folder has to be there before the run, because a log in a missing folder is reported as
  // one that cannot be opened.
  test::fs::create_directory(dir / "logs");
  test::RunResult r = run_tolvar({}, dir.str());
  EXPECT_EQ(normalize_runtime(r.output), banner + "Reading: tolvar.cfg\n" + done);
  // Status 0 goes with runs that handled no message; the runs below that copy or move something
  // end with 1.
  EXPECT_EQ(r.status, 0);
  // The End entry closes with an additional newline, which makes the empty line between two runs
  // in the same file.
  const std::string one_run =
      entry + "Begin, TLVR/2 " TOLVAR_VERSION "\n" + entry + "End, TLVR/2 " TOLVAR_VERSION "\n\n";
  EXPECT_EQ(normalize_log(read_file(dir / "logs/tolvar.log")), one_run);

  // Runs append, separated by the empty line.
  r = run_tolvar({"/d"}, dir.str());
  // "/d" works as -D does. With no masks the listing shrinks to the two newlines that also end
  // full_listing, and they are the whole difference from the first run's screen output. The log
  // stays the same in both modes.
  EXPECT_EQ(normalize_runtime(r.output), banner + "Reading: tolvar.cfg\n\n\n" + done);
  EXPECT_EQ(normalize_log(read_file(dir / "logs/tolvar.log")), one_run + one_run);
}

TEST(Run, WithoutLogNoFileIsMade) {
  ScratchDir dir;
  write_file(dir / "run.cfg", "ORIGIN somewhere\n");
  test::RunResult r = run_tolvar({"-Crun.cfg"}, dir.str());
  EXPECT_EQ(normalize_runtime(r.output), banner + "Reading: run.cfg\n" + done);
  EXPECT_EQ(r.status, 0);
  // The one file expected is run.cfg itself. The iterator also counts folders, so a stray folder
  // would fail the test too.
  int files = 0;
  for ([[maybe_unused]] const auto& e : test::fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST(Run, LogThatCannotOpenIsReportedAndTheRunGoesOn) {
  ScratchDir dir;
  write_file(dir / "tolvar.cfg", "LOG missing/tolvar.log\n");
  test::RunResult r = run_tolvar({}, dir.str());
  // The complaint about the log has no blanking prefix and comes after the "Reading:" line. The
  // status stays 0, so a log that fails to open does not count as a failed run.
  EXPECT_EQ(normalize_runtime(r.output),
            banner + "Reading: tolvar.cfg\n" + "Can't open logfile! (missing/tolvar.log)\n" + done);
  EXPECT_EQ(r.status, 0);
}

// Every keyword, comments, two scanned areas and one mask of each action.
const std::string full_config = R"(; Tolvar test configuration
LOG tolvar.log
HOME 2:280/1.0
ORIGIN   Test Node, Testville  
HUDSONPATH hudson/
NOFLAGS ; no FLAGS kludges
  ; an indented comment
SCANDIR netmail
scandir outbound/

MASK *, *, *, *, *, *
ACTION COPY copies
MASK Joe Sysop , 2:280/2.0, *, !1:*/*.*, ~hello, +p-k
ACTION MOVE $squish/area
MASK !Spammer, *, *, *, *, -l
ACTION DELETE
MASK *, *, Postmaster, 2:280/1.0, *, +P
ACTION REWRITE *, *, Joe Sysop, *:*/*.*, *, -p
MASK *, *, ~@, *, *, +l
ACTION UUCPREWRITE *, *, UUCP, 2:280/9.0, *, *
MASK *, *, Old Sysop, *, *, *
ACTION BOUNCE bounce.txt
MASK *, *, All, *, *, *
ACTION ECHOCOPY !jam/echo 2:280/1 2:280/2
MASK *, *, All, *, !~test, +d
ACTION EchoMove echo
MASK *, *, Joe Sysop, *, *, *
ACTION FILE sysop.txt
MASK *, 1:*/3.*, Joe Sysop, *, *, +p+c-s-l
ACTION semaphore newmail.flg
)";

const std::string full_listing = R"(
Mask 1:

Fromname    : *
Fromaddress : *:*/*.*
Toname      : *
Toaddress   : *:*/*.*
Subject     : *
Attribs on  : *
Attribs off : *
Action      : Copy message to copies

Mask 2:

Fromname    : Joe Sysop
Fromaddress : 2:280/2.0
Toname      : *
Toaddress   : Not: 1:*/*.*
Subject     : ~hello
Attribs on  : Pvt 
Attribs off : Kill 
Action      : Move message to $squish/area

Mask 3:

Fromname    : !Spammer
Fromaddress : *:*/*.*
Toname      : *
Toaddress   : *:*/*.*
Subject     : *
Attribs on  : *
Attribs off : Loc 
Action      : Delete message

Mask 4:

Fromname    : *
Fromaddress : *:*/*.*
Toname      : Postmaster
Toaddress   : 2:280/1.0
Subject     : *
Attribs on  : Pvt 
Attribs off : *
Action      : Rewrite message, use this mask:
              Fromname    : *
              Fromaddress : *:*/*.*
              Toname      : Joe Sysop
              Toaddress   : *:*/*.*
              Subject     : *
              Attribs on  : *
              Attribs off : Pvt 

Mask 5:

Fromname    : *
Fromaddress : *:*/*.*
Toname      : ~@
Toaddress   : *:*/*.*
Subject     : *
Attribs on  : Loc 
Attribs off : *
Action      : UUCP-rewrite message, use this mask:
              Fromname    : *
              Fromaddress : *:*/*.*
              Toname      : UUCP
              Toaddress   : 2:280/9.0
              Subject     : *
              Attribs on  : *
              Attribs off : *

Mask 6:

Fromname    : *
Fromaddress : *:*/*.*
Toname      : Old Sysop
Toaddress   : *:*/*.*
Subject     : *
Attribs on  : *
Attribs off : *
Action      : Bounce message, add bounce.txt to body

Mask 7:

Fromname    : *
Fromaddress : *:*/*.*
Toname      : All
Toaddress   : *:*/*.*
Subject     : *
Attribs on  : *
Attribs off : *
Action      : EchoCopy message to !jam/echo
Add 2:280/1 2:280/2 to the SEEN-BY

Mask 8:

Fromname    : *
Fromaddress : *:*/*.*
Toname      : All
Toaddress   : *:*/*.*
Subject     : !~test
Attribs on  : Dir 
Attribs off : *
Action      : EchoMove message to echo
Add  to the SEEN-BY

Mask 9:

Fromname    : *
Fromaddress : *:*/*.*
Toname      : Joe Sysop
Toaddress   : *:*/*.*
Subject     : *
Attribs on  : *
Attribs off : *
Action      : Write message to file (sysop.txt)

Mask 10:

Fromname    : *
Fromaddress : 1:*/3.*
Toname      : Joe Sysop
Toaddress   : *:*/*.*
Subject     : *
Attribs on  : Pvt Cra 
Attribs off : Snt Loc 
Action      : Create/Touch semaphore (newmail.flg).


)";

// The scanned folders exist but hold no messages, so the masks are parsed and listed without any
// action being carried out, and the status is 0.
TEST(Run, FullConfigurationInDebugMode) {
  ScratchDir dir;
  write_file(dir / "tolvar.cfg", full_config);
  // Without these folders the areas would be reported as "Can't open area!" instead of empty.
  test::fs::create_directories(dir / "netmail");
  test::fs::create_directories(dir / "outbound");
  test::fs::create_directories(dir / "hudson");

  test::RunResult r = run_tolvar({"-D"}, dir.str());
  // The listing is complete before the first area is scanned, and areas follow in configuration
  // order. The slash at the end of "scandir outbound/" is gone from the reported name.
  EXPECT_EQ(normalize_runtime(r.output), banner + "Reading: tolvar.cfg\n" + full_listing + blank +
                                             "Area (netmail) is empty\n" + blank +
                                             "Area (outbound) is empty\n" + done);
  EXPECT_EQ(r.status, 0);
  // The mask listing goes to the screen alone; the log gets the area lines without the blanking
  // prefix.
  EXPECT_EQ(normalize_log(read_file(dir / "tolvar.log")),
            entry + "Begin, TLVR/2 " TOLVAR_VERSION "\n" + entry + "Area (netmail) is empty\n" +
                entry + "Area (outbound) is empty\n" + entry +
                "End, TLVR/2 " TOLVAR_VERSION "\n\n");
}

// Every file and folder under `root`, by path relative to it.
std::set<std::string> tree(const std::string& root) {
  // Directory iteration has no fixed order, so a sorted set makes two snapshots comparable.
  // Folders are included, the root itself is not.
  std::set<std::string> paths;
  for (const auto& e : test::fs::recursive_directory_iterator(root))
    paths.insert(test::fs::relative(e.path(), root).string());
  return paths;
}

// A mistyped SCANDIR of any format names nothing and makes nothing; it is
// said so, not shown as an empty area. What a scan opens is as before: an
// area whose main file is there (its companions made as needed), every
// board of a Hudson base that is there; and copies still make their
// destinations.
TEST(Run, ScannedAreasThatAreNotThereAreNotMade) {
  ScratchDir dir;
  test::fs::create_directories(dir / "hudson");
  write_file(dir / "netmail/1.msg", test::netmail("Ann", "Bob", "Hi", "Text\r").bytes());
  // A first run makes the Hudson base and a JAM area, whose lastread file
  // then goes.
  write_file(dir / "tolvar.cfg",
             "HOME 2:280/1.0\nHUDSONPATH hudson\nSCANDIR netmail\n"
             "MASK *,*,*,*,*,*\nACTION COPY !old\n");
  // An assertion that stops the test, since the rest depends on the files this run makes. Status 1
  // shows that the message was copied.
  ASSERT_EQ(run_tolvar({}, dir.str()).status, 1);
  // Leaves the JAM area with its main file but without a companion, so the later scan has to make
  // old.jlr again.
  ASSERT_TRUE(test::fs::remove(dir / "old.jlr"));

  // Four areas that hold nothing, one of each format, then two with one message each. Board 7
  // differs from the other three: its Hudson base is there, so it counts as empty and not as
  // missing.
  write_file(dir / "tolvar.cfg",
             "HOME 2:280/1.0\nLOG tolvar.log\nHUDSONPATH hudson\n"
             "SCANDIR netmial\nSCANDIR !su.generl\nSCANDIR $sq.typo\nSCANDIR #7\n"
             "SCANDIR !old\nSCANDIR netmail\n"
             "MASK Ann,*,*,*,*,*\nACTION COPY copies\n"
             "MASK Ann,*,*,*,*,*\nACTION ECHOCOPY $echo\n");
  // Taken after the new configuration is written and old.jlr is removed, so a file that comes back
  // counts as made by the run.
  const std::set<std::string> before = tree(dir.str());
  const std::string middle = blank + "Can't open area! (netmial)\n" + blank +
                             "Can't open area! (su.generl)\n" + blank +
                             "Can't open area! (sq.typo)\n" + blank + "Area (7) is empty\n";
  // Both masks match the same message, because a copy leaves the original in place for the next
  // mask. The area being scanned is named without its format sign, while the destination $echo
  // keeps it.
  const auto copied = [](const char* area, const std::string& first, const std::string& second) {
    return blank + "Scanning " + area + " (1 msgs)\n" + blank + first + " msg#1 to copies.\n" +
           blank + second + " msg#1 to $echo.\n";
  };

  // The dry run says the same of the missing areas.
  test::RunResult dry = run_tolvar({"-N"}, dir.str());
  EXPECT_EQ(normalize_runtime(dry.output),
            banner + "Reading: tolvar.cfg\n" + middle + copied("old", "Would copy", "Would copy") +
                copied("netmail", "Would copy", "Would copy") + done);
  // Neither the log nor old.jlr may appear, although the configuration names a log and the area is
  // opened. Paths are compared, not file contents.
  EXPECT_EQ(tree(dir.str()), before);

  test::RunResult r = run_tolvar({}, dir.str());
  EXPECT_EQ(normalize_runtime(r.output), banner + "Reading: tolvar.cfg\n" + middle +
                                             copied("old", "Copied", "Copied") +
                                             copied("netmail", "Copied", "Copied") + done);
  EXPECT_EQ(r.status, 1);
  std::set<std::string> made;
  for (const std::string& path : tree(dir.str()))
    if (!before.count(path)) made.insert(path);
  // New messages in a fresh *.MSG folder are numbered from 2: the one from old becomes 2.msg and
  // the one from netmail 3.msg. None of the mistyped names appears, nor anything new under hudson.
  EXPECT_EQ(made, (std::set<std::string>{"copies", "copies/2.msg", "copies/3.msg", "echo.sqd",
                                         "echo.sqi", "old.jlr", "tolvar.log"}));
}

// The example of the README does what its configuration's comments say.
TEST(Run, TheBundledExampleRuns) {
  ScratchDir dir;
  // Works on a copy, because the run rewrites, moves and deletes messages. TOLVAR_SOURCE_DIR must
  // be a string literal macro to join with the folder name.
  test::fs::copy(TOLVAR_SOURCE_DIR "/examples", dir.path(), test::fs::copy_options::recursive);
  test::RunResult r = run_tolvar({"-Ctolvar.cfg"}, dir.str());
  EXPECT_EQ(r.status, 1) << r.output;
  // The log fixes the order of the actions too. Msg#2 is rewritten first and then meets the later
  // masks, and msg#4 is bounced before it is killed.
  EXPECT_EQ(normalize_log(read_file(dir / "tolvar.log")),
            entry + "Begin, TLVR/2 " TOLVAR_VERSION "\n" + entry + "Scanning netmail (8 msgs)\n" +
                entry + "Created semaphore (newmail.flg) for msg#1.\n" + entry +
                "FILEd msg#1 in sysop-mail.txt\n" + entry + "Copied msg#1 to personal.\n" + entry +
                "Rewrote msg#2.\n" + entry + "Created semaphore (newmail.flg) for msg#2.\n" +
                entry + "FILEd msg#2 in sysop-mail.txt\n" + entry + "Copied msg#2 to personal.\n" +
                entry + "Killed msg#3.\n" + entry + "Bounced msg#4\n" + entry + "Killed msg#4.\n" +
                entry + "UUCP-rewrote msg#5.\n" + entry + "Moved msg#6 to echo.\n" + entry +
                "Created semaphore (newmail.flg) for msg#7.\n" + entry +
                "FILEd msg#7 in sysop-mail.txt\n" + entry + "Copied msg#7 to personal.\n" + entry +
                "Copied msg#7 to echo.\n" + entry + "Moved msg#8 to newsletters.\n" + entry +
                "End, TLVR/2 " TOLVAR_VERSION "\n\n");
  // 9.msg was not among the eight messages scanned, so the run made it; the bounce of msg#4
  // accounts for it. personal/4.msg is the third copy, after those of msg#1 and msg#2, with
  // numbers starting at 2.
  for (const char* left : {"netmail/1.msg", "netmail/2.msg", "netmail/5.msg", "netmail/7.msg",
                           "netmail/9.msg", "echo/3.msg", "echo/4.msg", "personal/4.msg",
                           "newsletters/2.msg", "newmail.flg", "sysop-mail.txt"})
    EXPECT_TRUE(exists(dir / left)) << left;
  // Two were killed (3 and 4) and two moved (6 and 8); a move has to take the message out of the
  // scanned area.
  for (const char* gone : {"netmail/3.msg", "netmail/4.msg", "netmail/6.msg", "netmail/8.msg"})
    EXPECT_FALSE(exists(dir / gone)) << gone;

  // With -D the listing shows all eleven masks.
  ScratchDir again;
  // A fresh copy, as the first run has already changed its messages.
  test::fs::copy(TOLVAR_SOURCE_DIR "/examples", again.path(), test::fs::copy_options::recursive);
  r = run_tolvar({"-D", "-Ctolvar.cfg"}, again.str());
  // Finding heading 11 and not heading 12 pins the count without comparing the whole listing.
  EXPECT_NE(r.output.find("\nMask 11:\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("\nMask 12:\n"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace tolvar
