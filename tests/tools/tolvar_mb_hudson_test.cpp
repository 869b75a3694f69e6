// tolvar-mb on Hudson boards: list and dump through the layer, check of the
// whole base, and never a file made or changed.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "hudson_raw.h"
#include "msgbase/area.h"
#include "msgbase/handle_guard.h"
#include "test_support.h"

namespace tolvar::test {
namespace {

// The key is the path relative to the root and the value is the whole content, so comparing two
// maps shows any file added, removed or rewritten. A directory gets the marker "<dir>", so even a
// new empty directory makes the maps differ.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    files[fs::relative(entry.path(), root).string()] =
        entry.is_regular_file() ? read_file(entry.path().string()) : std::string("<dir>");
  }
  return files;
}

// The fixture's base has three records: two on board 1 with one of board 2 between them. That
// makes the number within a board differ from the stored number: the second message of board 1 is
// stored as 3.
class TolvarMbHudson : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each control line starts with byte 1 and ends with a carriage return. The literal is split
    // before FMPT because F is a hex digit and would otherwise be read as part of the \x01 escape.
    RawHudsonMessage first = raw_message(1, 1, "Hello",
                                         "\x01MSGID: 2:280/1 1\r\x01"
                                         "FMPT 5\rHi\r");
    first.header.message_flags = 0x04 | 0x08 | 0x40;  // netmail, private, local
    first.header.from_name = "Joe Sysop";
    first.header.to_name = "All";
    RawHudsonMessage other = raw_message(2, 2, "Elsewhere", "x");
    RawHudsonMessage second = raw_message(3, 1, "Again", "");
    second.header.net_flags = 0x08;  // crash
    write_raw_base(dir / "base", {first, other, second});
  }
  // The tool runs with the scratch directory as its base for relative names, so a test can pass
  // "base" and expect messages without the random path.
  RunResult mb(const std::vector<std::string>& args) const {
    return run_tolvar_mb(args, dir.str());
  }

  ScratchDir dir;
};

TEST_F(TolvarMbHudson, ListAndDumpABoard) {
  const auto before = snapshot(dir.path());
  RunResult r = mb({"--hudson", "base", "list", "#1"});
  EXPECT_EQ(r.status, 0) << r.output;
  // The columns are number on the board, stored number, sender, recipient, subject and attributes.
  // The last row is 2 and 3 because the message between belongs to board 2.
  EXPECT_EQ(r.output,
            "1\t1\tJoe Sysop\tAll\tHello\tPvt Snt Loc\n"
            "2\t3\tSender\tReceiver\tAgain\tCra\n");

  r = mb({"--hudson", "base", "dump", "#1", "1"});
  EXPECT_EQ(r.status, 0) << r.output;
  // The body held two control lines, but FMPT only supplies the point of orig, so one is left. The
  // text is "Hi" and a carriage return, 3 bytes. The date word 0x1C65 is (1994 - 1980) * 512 + 3 *
  // 32 + 5; an all-zero stamp therefore prints as year 1980, month 0, day 0.
  EXPECT_EQ(r.output,
            "number: 1\n"
            "uid: 1\n"
            "from_name: Joe Sysop\n"
            "to_name: All\n"
            "subject: Hello\n"
            "orig: 2:280/1.5\n"  // the point from the FMPT line
            "dest: 2:280/2.0\n"
            "attr: 0x00000109 Pvt Snt Loc\n"
            "written: 1994-03-05 15:04:00 (0x1C65 0x7880)\n"
            "arrived: 1980-00-00 00:00:00 (0x0000 0x0000)\n"
            "utc_offset: 0\n"
            "reply_to: 0\n"
            "replies: 0 0 0 0 0 0 0 0 0 0\n"
            "fts_date: \n"
            "control: 1 line\n"
            "^AMSGID: 2:280/1 1\n"
            "text: 3 bytes\n"
            "Hi\n"
            "\n");
  EXPECT_EQ(snapshot(dir.path()), before);
}

TEST_F(TolvarMbHudson, BoardsNeedAWholeBaseAndNothingIsMade) {
  fs::create_directory(dir.path() / "empty");
  // The information file has its full 406 bytes here, so it is the other four files being absent
  // that makes this no base.
  write_file(dir / "partial/msginfo.bbs", std::string(406, '\0'));
  for (const char* name : {"msginfo.bbs", "msgidx.bbs", "msgtoidx.bbs", "msghdr.bbs", "msgtxt.bbs"})
    write_file(dir / "new/" + name, "");
  const auto before = snapshot(dir.path());
  // Each case must end with status 2 and exactly one line of error, whichever verb meets it.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Boards run from 1 to 200, so 201 and 0 are the nearest numbers outside at each end. The
  // wording differs by verb: check names the board itself, while list reports the area it could
  // not open.
  for (const Case& c :
       {Case{{"list", "#1"}, "a Hudson board needs --hudson DIR"},
        Case{{"check", "#1"}, "a Hudson board needs --hudson DIR"},
        Case{{"--hudson", "empty", "list", "#1"}, "no Hudson base in empty"},
        Case{{"--hudson", "partial", "dump", "#1"}, "no Hudson base in partial"},
        Case{{"--hudson", "partial", "check", "#1"}, "no Hudson base in partial"},
        Case{{"--hudson", "new", "list", "#1"}, "the Hudson base in new has an empty msginfo.bbs"},
        Case{{"--hudson", "base", "check", "#201"}, "no such Hudson board: 201"},
        Case{{"--hudson", "base", "list", "#0"}, "cannot open area #0"}}) {
    RunResult r = mb(c.args);
    EXPECT_EQ(r.status, 2) << c.args.back();
    EXPECT_EQ(r.output, "tolvar-mb: " + c.error + "\n");
  }
  // A *.MSG area with a --hudson that names no base is still listed.
  fs::create_directory(dir.path() / "netmail");
  RunResult r = mb({"--hudson", "empty", "list", "netmail"});
  EXPECT_EQ(r.status, 0) << r.output;
  // The directory was made after the first snapshot, so it has to go before the two are compared.
  fs::remove(dir.path() / "netmail");
  EXPECT_EQ(snapshot(dir.path()), before);
}

TEST_F(TolvarMbHudson, CheckOfASoundBaseIsOk) {
  const auto before = snapshot(dir.path());
  // The trailing slash is part of the test: the directory must be found with it as well.
  RunResult r = mb({"--hudson", "base/", "check", "#1"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "OK\n");
  EXPECT_EQ(snapshot(dir.path()), before);

  // What the layer writes, kills and replaces checks sound too.
  ScratchDir layer_dir;
  {
    // The layer has to be open before any open_area call, and each area handle ends with its pass
    // of the loop, before close_message_base.
    open_message_base(LayerSettings{0, 2}, 1, layer_dir.str());
    for (int board : {1, 7, 200}) {
      AreaGuard area(
          open_area(std::to_string(board), area_open_or_create, area_type_hudson | area_netmail));
      ASSERT_TRUE(area);
      ASSERT_EQ(area->ops.lock_area(area.get()), 0);
      for (int i = 0; i < 4; ++i) {
        // The fourth replaces the first.
        MessageGuard m(area->ops.open_message(area.get(), msg_create, i == 3 ? 1u : 0u));
        ASSERT_TRUE(m);
        MessageHeader h;
        set_text_field(h.to_name, "Someone");
        h.attr = i == 1 ? attr_received : attr_local;
        // The texts are 1, 301, 601 and 901 bytes long. A text block holds 255 characters, so they
        // need 1, 2, 3 and 4 blocks, and the replacement cannot fit in the single block of the
        // message it replaces.
        const std::string text(300 * i + 1, 't');
        ASSERT_EQ(
            area->ops.write_message(m.get(), 0, &h, text.data(), static_cast<uint32_t>(text.size()),
                                    static_cast<uint32_t>(text.size()), 0, nullptr),
            0);
      }
      // Message 2 is the one written with attr_received, so a kill is checked beside local
      // messages that stay.
      ASSERT_EQ(area->ops.kill_message(area.get(), 2), 0);
    }
    // The base is closed before the tool reads it, so the check sees what the layer finally leaves
    // on disk.
    close_message_base();
  }
  r = run_tolvar_mb({"--hudson", layer_dir.str(), "check", "#7"}, layer_dir.str());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "OK\n");
}

// Records count from 0, so record n holds message n + 1. Record 0 stays sound, and the damage is
// made in strings that are then written over the sound files.
TEST_F(TolvarMbHudson, CheckReportsEveryDisagreement) {
  std::vector<RawHudsonMessage> messages;
  for (uint16_t n = 1; n <= 7; ++n) messages.push_back(raw_message(n, 1, "m", "text"));
  messages[2].deleted = true;
  write_raw_base(dir / "bad", messages);
  std::string index = read_file(dir / "bad/msgidx.bbs");
  std::string to_index = read_file(dir / "bad/msgtoidx.bbs");
  std::string headers = read_file(dir / "bad/msghdr.bbs");
  // An index record is a 16-bit number followed by a board byte, so this changes bytes 3 and 4. It
  // has a second effect: record 4, which rightly holds message 5, no longer rises above the number
  // before it.
  put_u16_at(index, 1 * 3, 5);                          // record 1: the index says 5, the record 2
  // The board byte of a killed record is not compared, so this change must add no line to the
  // report.
  index[2 * 3 + 2] = 2;                                 // record 2: killed, on another board
  headers[2 * 187 + 24] = 0x04;                         //   but not marked deleted
  // The two flag bytes differ in bit 0x01, which is the deleted mark.
  headers[3 * 187 + 24] = 0x05;                         // record 3: listed, but marked deleted
  to_index.replace(4 * 36, 36, counted("Nobody", 35));  // record 4: another recipient
  // The text file has seven blocks of 256 bytes, 1792 in all, so the valid blocks are 0 to 6.
  put_u16_at(headers, 5 * 187 + 8, 90);                 // record 5: blocks 90 to 90
  // Record 6 is past the end of "msgtoidx.bbs" and so not compared.
  write_file(dir / "bad/msgidx.bbs", index + "\x01");
  write_file(dir / "bad/msgtoidx.bbs", to_index.substr(0, 6 * 36));
  write_file(dir / "bad/msghdr.bbs", headers);
  // The arguments give highest number 3, 9 active messages, and counts of 9 for board 1 and 1 for
  // board 5, all of them wrong.
  write_file(dir / "bad/msginfo.bbs", info_bytes(3, 9, {{1, 9}, {5, 1}}));
  const auto before = snapshot(dir.path());

  // Board 5 holds no message, yet the faults of board 1 are reported: the check covers the whole
  // base whichever board is named.
  RunResult r = mb({"--hudson", "bad", "check", "#5"});
  EXPECT_EQ(r.status, 1);
  // Only records 0 to 5 are compared. Of these, 2 is killed and 3 is marked deleted, which leaves
  // the 4 live messages 0, 1, 4 and 5. Message 7 in record 6 is left out too, so the highest
  // number found is 6.
  EXPECT_EQ(r.output,
            "bad/msgidx.bbs: 22 bytes, not a whole number of 3-byte records\n"
            "bad/msgtoidx.bbs: 6 records, msghdr.bbs has 7\n"
            "bad/msgidx.bbs: record 1: number 5, msghdr.bbs has 2\n"
            "bad/msghdr.bbs: record 2: killed in msgidx.bbs but not marked deleted\n"
            "bad/msgidx.bbs: record 3: lists message 4, which msghdr.bbs marks deleted\n"
            "bad/msgtoidx.bbs: record 4: \"Nobody\", msghdr.bbs names \"Receiver\"\n"
            "bad/msgidx.bbs: record 4: message 5 of board 1 does not rise above message 5\n"
            "bad/msghdr.bbs: record 5 (message 6): blocks 90 to 90 are not all inside "
            "msgtxt.bbs (1792 bytes)\n"
            "bad/msginfo.bbs: active_count 9, the records hold 4 live messages\n"
            "bad/msginfo.bbs: board 1 counts 9 messages, the records hold 4\n"
            "bad/msginfo.bbs: board 5 counts 1 messages, the records hold 0\n"
            "bad/msginfo.bbs: highest_number 3 is below message 6 (record 5)\n");
  EXPECT_EQ(snapshot(dir.path()), before);

  // A short "msginfo.bbs" and a number that does not rise.
  write_raw_base(dir / "short", {raw_message(5, 1, "a"), raw_message(4, 1, "b")});
  write_file(dir / "short/msginfo.bbs", std::string(100, '\0'));
  r = mb({"--hudson", "short", "check", "#1"});
  EXPECT_EQ(r.status, 1);
  // With the information file too short to read as a record, its counts are not compared, so no
  // line about them follows.
  EXPECT_EQ(r.output,
            "short/msgidx.bbs: record 1: message 4 of board 1 does not rise above message 5\n"
            "short/msginfo.bbs: 100 bytes, shorter than the 406-byte record\n");
}

}  // namespace
}  // namespace tolvar::test
