// NEWONLY runs end to end: a run scans only what came after the last one,
// in every format, and its state file survives renumbered areas, damaged
// lines, failed writes and runs killed half way.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "driver/new_mail.h"
#include "driver/run.h"
#include "driver/scan.h"
#include "fault_hooks.h"
#include "fault_loop.h"
#include "layer_guard.h"
#include "layer_io.h"
#include "msgbase/handle_guard.h"
#include "scan_fixture.h"
#include "tolvar_version.h"

namespace tolvar::test {
namespace {

constexpr const char* kHeader =
    "HOME 2:280/1.0\nLOG tolvar.log\nHUDSONPATH hudson\nNEWONLY state\n";
// Masks that match nothing: the -D dump shows what is scanned.
constexpr const char* kNoMatch = "MASK Nobody,*,*,*,*,*\nACTION DELETE\n";
constexpr const char* kComment =
    "# Tolvar NEWONLY state: the highest UID scanned, a tab, the SCANDIR text\n";

struct FormatCase {
  const char* label;
  std::string spec;  // as SCANDIR names it, from the scratch folder
  std::string name;  // as the layer opens it there
  uint16_t type;
  std::vector<std::string> files;  // what the area is made of
};

const FormatCase kFormats[] = {
    {"Msg", "net", "net", area_type_msg, {"net"}},
    {"Squish", "$sq", "sq", area_type_squish, {"sq.sqd", "sq.sqi"}},
    {"Jam", "!jm", "jm", area_type_jam, {"jm.jhr", "jm.jdt", "jm.jdx", "jm.jlr"}},
    {"Hudson",
     "#3",
     "3",
     area_type_hudson,
     {"hudson/msginfo.bbs", "hudson/msgidx.bbs", "hudson/msgtoidx.bbs", "hudson/msghdr.bbs",
      "hudson/msgtxt.bbs"}},
};

// Opens the area in the scratch folder `dir` as a run would, for `body`.
template <class Body>
void with_area(const ScratchDir& dir, const FormatCase& f, Body body) {
  fs::create_directories(dir / "hudson");
  LayerGuard layer(2, 1, dir / "hudson");
  const std::string name = f.type == area_type_hudson ? f.name : dir / f.name;
  AreaGuard area(open_area(name, area_open_or_create, f.type | area_netmail));
  ASSERT_TRUE(area) << f.label;
  ASSERT_EQ(area->ops.lock_area(area.get()), 0);
  body(area.get());
  area->ops.unlock_area(area.get());
}

// New messages from these senders, in this order.
void add(const ScratchDir& dir, const FormatCase& f, const std::vector<std::string>& senders) {
  with_area(dir, f, [&](AreaHandle* area) {
    for (const std::string& from : senders) {
      MessageHeader h = plain_header();
      set_text_field(h.from_name, from.c_str());
      ASSERT_NE(write_new(area, h, "", "Text\r"), 0u) << f.label << " " << from;
    }
  });
}

uint32_t highest_uid(const ScratchDir& dir, const FormatCase& f) {
  uint32_t uid = 0;
  with_area(dir, f,
            [&](AreaHandle* area) { uid = area->ops.number_to_uid(area, area->high_number); });
  return uid;
}

void remove_area(const ScratchDir& dir, const FormatCase& f) {
  for (const std::string& file : f.files) fs::remove_all(dir / file);
}

// What a -D run scanned: "area: sender sender; area: ...", from the
// "Scanning" lines and the dumps.
std::string scanned(const RunResult& run) {
  std::istringstream lines(run.output);
  std::string line, out;
  while (std::getline(lines, line)) {
    line = line.substr(line.rfind('\r') == std::string::npos ? 0 : line.rfind('\r') + 1);
    if (line.starts_with("Scanning ")) {
      out += (out.empty() ? "" : "; ") + line.substr(9, line.find(" (") - 9) + ":";
    } else if (line.starts_with("From: ")) {
      out += " " + line.substr(6, line.find(" (") - 6);
    }
  }
  return out;
}

RunResult run_newonly(const ScratchDir& dir, const std::string& areas,
                      const std::string& masks = kNoMatch) {
  return run_with_config(dir, std::string(kHeader) + areas + masks, {"-D"});
}

class NewOnly : public testing::TestWithParam<FormatCase> {};

TEST_P(NewOnly, SecondRunScansOnlyTheNewMessages) {
  const FormatCase& f = GetParam();
  ScratchDir dir;
  add(dir, f, {"Old1", "Old2", "Old3"});
  const std::string config = "SCANDIR " + f.spec + "\n";

  RunResult run = run_newonly(dir, config);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(scanned(run), f.name + ": Old1 Old2 Old3");
  EXPECT_EQ(read_file(dir / "state"),
            kComment + std::to_string(highest_uid(dir, f)) + "\t" + f.spec + "\n");

  add(dir, f, {"New1", "New2"});
  run = run_newonly(dir, config);
  EXPECT_EQ(scanned(run), f.name + ": New1 New2");
  const std::string state = read_file(dir / "state");
  EXPECT_EQ(state, kComment + std::to_string(highest_uid(dir, f)) + "\t" + f.spec + "\n");
  EXPECT_FALSE(fs::exists(dir / "state.tmp"));

  // Nothing new: nothing scanned, the state as it was.
  run = run_newonly(dir, config);
  EXPECT_EQ(scanned(run), f.name + ":");
  EXPECT_EQ(read_file(dir / "state"), state);

  // Without NEWONLY every message is scanned and the state is left alone.
  run = run_with_config(dir, "HOME 2:280/1.0\nHUDSONPATH hudson\n" + config + kNoMatch, {"-D"});
  EXPECT_EQ(scanned(run), f.name + ": Old1 Old2 Old3 New1 New2");
  EXPECT_EQ(read_file(dir / "state"), state);
}

TEST_P(NewOnly, RenumberedAreaIsLoggedAndScannedWhole) {
  const FormatCase& f = GetParam();
  ScratchDir dir;
  add(dir, f, {"Old1", "Old2", "Old3", "Old4"});
  const std::string config = "SCANDIR " + f.spec + "\n";
  ASSERT_EQ(scanned(run_newonly(dir, config)), f.name + ": Old1 Old2 Old3 Old4");

  remove_area(dir, f);
  add(dir, f, {"Fresh1", "Fresh2"});
  fs::remove(dir / "tolvar.log");
  const RunResult run = run_newonly(dir, config);
  EXPECT_EQ(scanned(run), f.name + ": Fresh1 Fresh2");
  const std::string renumbered = "Area renumbered, scanning all (" + f.name + ")\n";
  EXPECT_NE(run.output.find(reported(renumbered)), std::string::npos) << run.output;
  EXPECT_EQ(read_log(dir / "tolvar.log"),
            log_of_run({"Scanning " + f.name + " (2 msgs)\n", renumbered}));
  EXPECT_EQ(read_file(dir / "state"),
            kComment + std::to_string(highest_uid(dir, f)) + "\t" + f.spec + "\n");
}

// Copies into the area made while it is scanned, and while a later area
// is, come after the area's scan: the next run meets them, and only them.
TEST_P(NewOnly, MessageWrittenAfterTheAreaScanIsNewNextRun) {
  const FormatCase& f = GetParam();
  const FormatCase& later = f.type == area_type_msg ? kFormats[1] : kFormats[0];
  ScratchDir dir;
  add(dir, f, {"Stay"});
  add(dir, later, {"Copyme"});
  const std::string config = "SCANDIR " + f.spec + "\nSCANDIR " + later.spec + "\n";
  // Squish and JAM areas refuse a copy into the area the scan holds.
  const bool into_itself = f.type == area_type_msg || f.type == area_type_hudson;
  std::string masks = "MASK Copyme,*,*,*,*,*\nACTION COPY " + f.spec + "\n";
  if (into_itself) masks += "MASK Stay,*,*,*,*,*\nACTION COPY " + f.spec + "\n";

  RunResult run = run_newonly(dir, config, masks);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(scanned(run), f.name + ": Stay; " + later.name + ": Copyme");
  run = run_newonly(dir, config);
  EXPECT_EQ(scanned(run),
            f.name + (into_itself ? ": Stay Copyme; " : ": Copyme; ") + later.name + ":");
  run = run_newonly(dir, config);
  EXPECT_EQ(scanned(run), f.name + ":; " + later.name + ":");
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, NewOnly, testing::ValuesIn(kFormats),
                         [](const auto& p) { return std::string(p.param.label); });

TEST(NewOnlyState, OtherAreasAndDamagedLinesAreKept) {
  ScratchDir dir;
  const FormatCase& net = kFormats[0];
  add(dir, net, {"M1", "M2", "M3", "M4", "M5", "M6", "M7"});
  const std::string other_lines = std::string(kComment) +
                                  "7\t$other\n"
                                  "garbage without a tab\n"
                                  "12x\tnet\n"
                                  "99999999999\tnet\n"
                                  "4\tnet x\n"
                                  "\n"
                                  "# a note of the sysop\n";
  // A line a DOS editor wrote, then a second line for the same area.
  write_file(dir / "state", other_lines + "6\tnet\r\n3\tnet\n\t\n!gone\t");

  const RunResult run = run_newonly(dir, "SCANDIR net\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(scanned(run), "net: M6 M7");
  EXPECT_EQ(read_file(dir / "state"), other_lines + "8\tnet\n3\tnet\n\t\n!gone\t\n");
  std::vector<std::string> entries;
  for (int line : {3, 4, 5, 6, 10, 11, 12})
    entries.push_back("Damaged state line " + std::to_string(line) + " kept (state)\n");
  entries.push_back("Scanning net (7 msgs)\n");
  EXPECT_EQ(read_log(dir / "tolvar.log"), log_of_run(entries));
}

// The largest state file read: a megabyte of short area lines (some
// 140,000 areas) loads, and every one of them is found; one byte more and
// the file is no state file.
TEST(NewOnlyState, LargestFileOfManyAreas) {
  ScratchDir dir;
  std::string bytes;
  std::size_t areas = 0;
  for (; bytes.size() < 1024 * 1024 - 16; ++areas)
    bytes += std::to_string(areas) + "\t$" + std::to_string(areas) + "\n";
  bytes += std::string(1024 * 1024 - bytes.size() - 1, '#') + "\n";
  ASSERT_EQ(bytes.size(), 1024u * 1024u);
  write_file(dir / "state", bytes);

  NewMailState state;
  ASSERT_TRUE(state.load(dir / "state"));
  EXPECT_TRUE(state.damaged_lines().empty());
  for (std::size_t area : {std::size_t{0}, areas / 2, areas - 1})
    EXPECT_EQ(state.recorded("$" + std::to_string(area)), area);
  EXPECT_EQ(state.recorded("$" + std::to_string(areas)), std::nullopt);
  ASSERT_TRUE(state.record("$" + std::to_string(areas / 2), 1));
  NewMailState again;
  ASSERT_TRUE(again.load(dir / "state"));
  EXPECT_EQ(again.recorded("$" + std::to_string(areas / 2)), 1u);
  EXPECT_EQ(again.recorded("$" + std::to_string(areas - 1)), areas - 1);

  write_file(dir / "state", bytes + "\n");
  EXPECT_FALSE(state.load(dir / "state"));
}

// An area text no load could read back is not written: it would come back
// as one more damaged line each run.
TEST(NewOnlyState, AreaTextThatIsNoWordIsNotRecorded) {
  ScratchDir dir;
  NewMailState state;
  ASSERT_TRUE(state.load(dir / "state"));
  for (const char* text : {"", "a b", "a\tb", "a\r", "a\nb"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(state.record(text, 5));
    EXPECT_EQ(state.recorded(text), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "state"));
  }
}

TEST(NewOnlyState, StateThatCannotBeReadOrWritten) {
  ScratchDir dir;
  add(dir, kFormats[0], {"M1", "M2"});
  // Unreadable: the run must not act on old mail again.
  fs::create_directories(dir / "state");
  RunResult run = run_newonly(dir, "SCANDIR net\n");
  EXPECT_EQ(run.status, 254);
  EXPECT_EQ(normalize_console(run.output),
            "\nTolvar/2 " TOLVAR_VERSION
            "\n\nReading: tolvar.cfg\n\nCan't read state file! (state)\n");
  fs::remove(dir / "state");

  // In use by a run still going: a second run at once would take the same
  // mail as new and write the file over the first's.
  {
    NewMailState first;
    ASSERT_TRUE(first.lock(dir / "state"));
    run = run_newonly(dir, "SCANDIR net\n");
    EXPECT_EQ(run.status, 254);
    EXPECT_EQ(normalize_console(run.output),
              "\nTolvar/2 " TOLVAR_VERSION
              "\n\nReading: tolvar.cfg\n\nCan't lock state file! (state)\n");
    EXPECT_FALSE(fs::exists(dir / "state"));
    EXPECT_FALSE(fs::exists(dir / "tolvar.log"));
  }
  // Once that run has ended the lock file left behind is taken again.
  run = run_newonly(dir, "SCANDIR net\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(scanned(run), "net: M1 M2");
  EXPECT_EQ(read_file(dir / "state"), std::string(kComment) + "3\tnet\n");
  fs::remove(dir / "state");

  // Unwritable: reported after each area, the run goes on.
  run = run_with_config(dir, "NEWONLY nofolder/state\nSCANDIR net\nSCANDIR net\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(normalize_console(run.output),
            console_of_run(reported("Scanning net (2 msgs)\n") +
                           reported("Can't write state file! (nofolder/state)\n") +
                           reported("Scanning net (2 msgs)\n") +
                           reported("Can't write state file! (nofolder/state)\n")));
  EXPECT_FALSE(fs::exists(dir / "nofolder"));
}

// A dry run scans what the real run would, only the new mail, and leaves
// the state as it found it: no write, no lock file, no temporary file. It
// waits for no real run either, as it changes nothing.
TEST(NewOnlyState, DryRunScansTheNewMailAndLeavesTheState) {
  ScratchDir dir;
  const FormatCase& net = kFormats[0];
  add(dir, net, {"M1", "M2"});
  const std::string config = std::string(kHeader) + "SCANDIR net\n" + kNoMatch;
  auto names = [&] {
    std::set<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path()))
      found.insert(entry.path().filename().string());
    return found;
  };
  write_file(dir / "tolvar.cfg", config);
  const std::set<std::string> before = names();
  RunResult run = run_with_config(dir, config, {"-N", "-D"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(scanned(run), "net: M1 M2");
  EXPECT_EQ(names(), before);

  ASSERT_EQ(scanned(run_with_config(dir, config, {"-D"})), "net: M1 M2");
  add(dir, net, {"M3"});
  fs::remove(dir / "state.lock");
  fs::remove(dir / "tolvar.log");
  const std::string state = read_file(dir / "state");
  const auto state_time = fs::last_write_time(dir / "state");
  const std::set<std::string> recorded = names();
  for (int round = 0; round < 2; ++round) {
    run = run_with_config(dir, config, {"-N", "-D"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(scanned(run), "net: M3");
    EXPECT_EQ(read_file(dir / "state"), state);
    EXPECT_EQ(fs::last_write_time(dir / "state"), state_time);
    EXPECT_EQ(names(), recorded);
  }
  {
    NewMailState real_run;
    ASSERT_TRUE(real_run.lock(dir / "state"));
    EXPECT_EQ(scanned(run_with_config(dir, config, {"-N", "-D"})), "net: M3");
  }
  EXPECT_EQ(scanned(run_with_config(dir, config, {"-D"})), "net: M3");
  EXPECT_EQ(read_file(dir / "state"), std::string(kComment) + "4\tnet\n");
}

// A kill of the highest message lets the next one written take its number
// in a *.MSG folder: that message is new all the same.
TEST(NewOnlyState, NumberOfAKilledHighestMessageTakenAgain) {
  ScratchDir dir;
  const FormatCase& net = kFormats[0];
  add(dir, net, {"M1", "M2", "Drop"});
  const std::string masks = "MASK Drop,*,*,*,*,*\nACTION DELETE\n";
  RunResult run = run_newonly(dir, "SCANDIR net\n", masks);
  EXPECT_EQ(scanned(run), "net: M1 M2 Drop");
  EXPECT_EQ(msg_numbers(dir / "net"), (std::vector<int>{2, 3}));
  EXPECT_EQ(read_file(dir / "state"), std::string(kComment) + "3\tnet\n");

  add(dir, net, {"Later"});
  ASSERT_EQ(msg_numbers(dir / "net"), (std::vector<int>{2, 3, 4}));
  run = run_newonly(dir, "SCANDIR net\n", masks);
  EXPECT_EQ(scanned(run), "net: Later");

  // An area emptied (here by a run without NEWONLY) is new from its first
  // message on.
  run = run_with_config(dir, "SCANDIR net\nMASK *,*,*,*,*,*\nACTION DELETE\n");
  ASSERT_TRUE(msg_numbers(dir / "net").empty());
  EXPECT_EQ(scanned(run_newonly(dir, "SCANDIR net\n")), "");
  EXPECT_EQ(read_file(dir / "state"), std::string(kComment) + "0\tnet\n");
  add(dir, net, {"Again"});
  EXPECT_EQ(scanned(run_newonly(dir, "SCANDIR net\n")), "net: Again");
}

// Runs the scan of both areas in this process, as the program does, until
// the hook ends it.
bool killed_run(const ScratchDir& dir, const std::vector<std::string>& specs,
                const platform::FaultHook& hook) {
  return ended_in_child(7, [&] {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    NewMailState new_mail;
    if (::chdir(dir.str().c_str()) != 0 || !new_mail.load(dir / "state")) return;
    RunState state;
    state.new_mail = &new_mail;
    RunConfig config;
    LayerGuard layer;
    platform::FaultInjection faults(hook);
    for (const std::string& spec : specs) scan_area(spec, state, config);
  });
}

// A run killed in its second area: the state file is whole and holds the
// first area's progress; the next run scans the second again from its last
// recorded UID. The same when the kill comes as the state is replaced.
TEST(NewOnlyState, KilledRunLosesOnlyTheAreaItWasIn) {
  struct Kill {
    const char* what;
    platform::FileOperation op;
    std::string path_end;  // of the operation's path
  };
  const Kill kills[] = {
      {"while reading a message", platform::FileOperation::open, "two/6.msg"},
      {"before the state file is replaced", platform::FileOperation::rename, "/state"},
      {"while the new state is written", platform::FileOperation::write, "/state.tmp"},
  };
  for (const Kill& kill : kills) {
    SCOPED_TRACE(kill.what);
    ScratchDir dir;
    const FormatCase one{"Msg", dir / "one", dir / "one", area_type_msg, {}};
    const FormatCase two{"Msg", dir / "two", dir / "two", area_type_msg, {}};
    add(dir, one, {"A1", "A2", "A3"});
    add(dir, two, {"B1", "B2", "B3"});
    const std::string config = kHeader + ("SCANDIR " + one.spec + "\nSCANDIR " + two.spec + "\n");
    ASSERT_EQ(scanned(run_with_config(dir, config + kNoMatch, {"-D"})),
              one.spec + ": A1 A2 A3; " + two.spec + ": B1 B2 B3");
    add(dir, one, {"A4", "A5"});
    add(dir, two, {"B4", "B5", "B6"});

    // The hook counts only the second area's state write.
    auto calls = std::make_shared<int>(0);
    const bool ended = killed_run(
        dir, {one.spec, two.spec},
        [kill, calls](platform::FileOperation op, const std::string& path) {
          if (op != kill.op || !path.ends_with(kill.path_end)) return platform::FaultAnswer::pass();
          const bool second = kill.op == platform::FileOperation::open || ++*calls == 2;
          return second ? platform::FaultAnswer::end_process(7) : platform::FaultAnswer::pass();
        });
    ASSERT_TRUE(ended);
    const std::string after_one = kComment + ("6\t" + one.spec + "\n4\t" + two.spec + "\n");
    EXPECT_EQ(read_file(dir / "state"), after_one);

    const RunResult run = run_with_config(dir, config + kNoMatch, {"-D"});
    EXPECT_EQ(scanned(run), one.spec + ":; " + two.spec + ": B4 B5 B6");
    EXPECT_EQ(read_file(dir / "state"), kComment + ("6\t" + one.spec + "\n7\t" + two.spec + "\n"));
    EXPECT_FALSE(fs::exists(dir / "state.tmp"));
  }
}

}  // namespace
}  // namespace tolvar::test
