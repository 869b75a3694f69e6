// Hudson boards as areas: board numbers, the board index, numbering and
// UIDs across kills, the high-water mark, the process-wide lock and its
// counters, and a base that is full.
#include <gtest/gtest.h>

#include "fault_hooks.h"
#include "hudson_test_support.h"
#include "platform/platform.h"

namespace tolvar::test {
namespace {

using platform::FaultInjection;
using platform::FileOperation;

// Another open of "msginfo.bbs" holds its own region locks, as another
// process does.
class OtherLocker {
 public:
  explicit OtherLocker(const std::string& path)
      : file_(platform::File::open(path, platform::open_read_write)) {}
  bool lock() { return file_.lock_byte(407); }
  void unlock() { file_.unlock_byte(407); }

 private:
  platform::File file_;
};

std::vector<uint32_t> uids(AreaHandle* area) {
  std::vector<uint32_t> out;
  for (uint32_t n = 1; n <= area->message_count; ++n)
    out.push_back(area->ops.number_to_uid(area, n));
  return out;
}

TEST_F(HudsonTest, BoardsOneTo200Open) {
  for (const char* name : {"1", "200", "007"}) {
    AreaHandle* area = open_area(name, area_open_existing, area_type_hudson | area_netmail);
    ASSERT_NE(area, nullptr) << name;
    EXPECT_EQ(area->message_count, 0u);
    EXPECT_EQ(area->high_number, 0u);
    EXPECT_EQ(area->current_number, 0u);
    EXPECT_EQ(area->locked, 0);
    EXPECT_EQ(area->record_size, 36);
    EXPECT_EQ(area->header_size, 238);
    area->ops.close_area(area);
  }
  message_base_error = err_write;
  for (const char* name : {"0", "201", "-1", "abc", ""}) {
    EXPECT_EQ(open_area(name, area_open_or_create, area_type_hudson), nullptr) << name;
  }
  EXPECT_EQ(message_base_error, err_write);
}

TEST_F(HudsonTest, IndexHoldsTheLiveRecordsOfTheBoardOnly) {
  RawHudsonMessage killed = raw_message(3, 1, "killed");
  killed.deleted = true;
  use_base({raw_message(1, 1, "a"), raw_message(2, 2, "other board"), killed,
            raw_message(0, 1, "number 0 is no UID"), raw_message(4, 1, "b"),
            raw_message(5, 3, "third board"), raw_message(6, 1, "c")});
  stop();
  put("msginfo.bbs", info_bytes(6, 5, {{1, 3}, {2, 1}, {3, 1}}));
  start();
  AreaHandle* area = open(1);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->message_count, 3u);
  EXPECT_EQ(area->high_number, 3u);
  EXPECT_EQ(uids(area), (std::vector<uint32_t>{1, 4, 6}));
  EXPECT_STREQ(read_back(area, 2, false).header.subject, "b");
  AreaHandle* other = open(2);
  EXPECT_EQ(uids(other), std::vector<uint32_t>{2});
  other->ops.close_area(other);
  area->ops.close_area(area);
}

TEST_F(HudsonTest, KillRenumbersTheMessagesBehindAndKeepsUids) {
  AreaHandle* area = open(1);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  for (const char* t : {"m1", "m2", "m3", "m4", "m5"})
    ASSERT_NE(write_new(area, plain_header(), "", t), 0u);
  ASSERT_EQ(area->ops.unlock_area(area), 0);

  // Unlocked: the kill takes the lock for itself and writes the counters.
  ASSERT_EQ(area->ops.kill_message(area, 3), 0);
  EXPECT_EQ(area->locked, 0);
  EXPECT_EQ(area->message_count, 4u);
  EXPECT_EQ(area->high_number, 4u);
  EXPECT_EQ(uids(area), (std::vector<uint32_t>{1, 2, 4, 5}));
  EXPECT_EQ(text_proper(read_back(area, 3, false)), "m4");
  EXPECT_EQ(text_proper(read_back(area, 4, false)), "m5");

  const AreaOps& ops = area->ops;
  EXPECT_EQ(ops.uid_to_number(area, 4, uid_exact), 3u);
  EXPECT_EQ(ops.uid_to_number(area, 5, uid_exact), 4u);
  EXPECT_EQ(ops.uid_to_number(area, 3, uid_next), 3u);
  EXPECT_EQ(ops.uid_to_number(area, 3, uid_previous), 2u);
  message_base_error = err_write;
  EXPECT_EQ(ops.uid_to_number(area, 3, uid_exact), 0u);
  EXPECT_EQ(message_base_error, err_no_entry);
  EXPECT_EQ(ops.uid_to_number(area, 6, uid_next), 0u);
  EXPECT_EQ(ops.uid_to_number(area, 99, uid_previous), 4u);
  EXPECT_EQ(message_base_error, err_none);
  EXPECT_EQ(ops.uid_to_number(area, 70000, uid_next), 0u);  // above every 16-bit number

  // The record of the killed message, byte for byte.
  const std::string record = header_record(2);
  EXPECT_EQ(static_cast<uint8_t>(record[24]) & 0x01, 0x01);
  EXPECT_EQ(u16_at(record, 0), 3u);
  EXPECT_EQ(get("msgidx.bbs").substr(6, 3), index_bytes(0xFFFF, 1));
  EXPECT_EQ(get("msgtoidx.bbs").substr(72, 36), counted("* Deleted *", 35));
  EXPECT_EQ(get("msginfo.bbs"), info_bytes(5, 4, {{1, 4}}));

  // A killed message's number and record are never given again.
  ASSERT_EQ(ops.lock_area(area), 0);
  ASSERT_EQ(write_new(area, plain_header(), "", "m6"), 5u);
  EXPECT_EQ(ops.number_to_uid(area, 5), 6u);
  EXPECT_EQ(get("msghdr.bbs").size(), 6u * 187);
  EXPECT_EQ(ops.kill_message(area, 0), -1);
  EXPECT_EQ(ops.kill_message(area, 6), -1);
  EXPECT_EQ(ops.number_to_uid(area, 0), 0u);
  EXPECT_EQ(ops.number_to_uid(area, 6), 0u);
  area->ops.close_area(area);
}

// A damaged index whose numbers do not rise is still answered, entry by
// entry from the first.
TEST_F(HudsonTest, UidsOfAnIndexThatDoesNotRise) {
  use_base({raw_message(5, 1, "a"), raw_message(3, 1, "b"), raw_message(9, 1, "c")});
  AreaHandle* area = open(1);
  ASSERT_EQ(area->message_count, 3u);
  const AreaOps& ops = area->ops;
  EXPECT_EQ(ops.uid_to_number(area, 3, uid_exact), 2u);
  EXPECT_EQ(ops.uid_to_number(area, 4, uid_next), 1u);
  EXPECT_EQ(ops.uid_to_number(area, 4, uid_previous), 2u);
  EXPECT_EQ(ops.uid_to_number(area, 10, uid_next), 0u);
  area->ops.close_area(area);
}

TEST_F(HudsonTest, HighWaterLivesInTheHandleOnly) {
  AreaHandle* area = open(1);
  EXPECT_EQ(area->ops.get_high_water(area), 0u);
  EXPECT_EQ(area->ops.set_high_water(area, 17), 0);
  EXPECT_EQ(area->ops.get_high_water(area), 17u);
  const std::string info = get("msginfo.bbs");
  area->ops.close_area(area);
  area = open(1);
  EXPECT_EQ(area->ops.get_high_water(area), 0u);
  area->ops.close_area(area);
  EXPECT_EQ(get("msginfo.bbs"), info);
}

TEST_F(HudsonTest, AnotherHolderOfTheRegionLockShutsUsOutAtOnce) {
  AreaHandle* area = open(1);
  OtherLocker other(dir / "msginfo.bbs");
  ASSERT_TRUE(other.lock());
  EXPECT_EQ(area->ops.lock_area(area), -1);
  EXPECT_EQ(area->locked, 0);
  EXPECT_EQ(area->ops.kill_message(area, 1), -1);
  other.unlock();

  ASSERT_EQ(area->ops.lock_area(area), 0);
  EXPECT_EQ(area->ops.lock_area(area), 0);  // already locked
  EXPECT_FALSE(other.lock());
  ASSERT_EQ(area->ops.unlock_area(area), 0);
  EXPECT_EQ(area->ops.unlock_area(area), -1);  // not locked
  EXPECT_TRUE(other.lock());
  other.unlock();

  // close_area gives up a lock still held.
  ASSERT_EQ(area->ops.lock_area(area), 0);
  area->ops.close_area(area);
  EXPECT_TRUE(other.lock());
}

// The lock is the process's: a second handle (the board being scanned, or
// another board of the base) locks too, and the shared counters stay right.
TEST_F(HudsonTest, HandlesOfOneProcessShareTheLockAndTheCounters) {
  AreaHandle* scanned = open(1);
  ASSERT_EQ(scanned->ops.lock_area(scanned), 0);
  ASSERT_EQ(write_new(scanned, plain_header(), "", "original"), 1u);

  for (int board : {1, 2}) {
    SCOPED_TRACE(board);
    AreaHandle* copy = open(board);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->ops.lock_area(copy), 0);
    ASSERT_NE(write_new(copy, plain_header(), "", "copy"), 0u);
    ASSERT_EQ(copy->ops.unlock_area(copy), 0);
    copy->ops.close_area(copy);
    // The counters reach the file only when the last lock goes.
    EXPECT_EQ(get("msginfo.bbs"), std::string(406, '\0'));
  }
  OtherLocker other(dir / "msginfo.bbs");
  EXPECT_FALSE(other.lock());
  ASSERT_EQ(scanned->ops.unlock_area(scanned), 0);
  EXPECT_EQ(get("msginfo.bbs"), info_bytes(3, 3, {{1, 2}, {2, 1}}));
  EXPECT_TRUE(other.lock());
  other.unlock();

  // The scanning handle still walks what it had; a new lock sees the copy.
  EXPECT_EQ(scanned->message_count, 1u);
  ASSERT_EQ(scanned->ops.lock_area(scanned), 0);
  EXPECT_EQ(uids(scanned), (std::vector<uint32_t>{1, 2}));
  scanned->ops.close_area(scanned);
}

// While the process holds the lock it reads the index once and keeps it as
// its own writes change it: a new handle sees every create and kill made
// meanwhile, and none that was taken back. The copy goes with the lock.
TEST_F(HudsonTest, IndexKeptUnderTheLockFollowsTheProcessesOwnChanges) {
  use_base({raw_message(1, 1, "a"), raw_message(2, 2, "b")});
  AreaHandle* scan = open(1);
  ASSERT_EQ(scan->ops.lock_area(scan), 0);
  auto board_uids = [&](int board) {
    AreaHandle* area = open(board);
    EXPECT_EQ(area->ops.lock_area(area), 0);
    std::vector<uint32_t> out = uids(area);
    area->ops.close_area(area);
    return out;
  };
  AreaHandle* other = open(2);
  ASSERT_EQ(other->ops.lock_area(other), 0);
  ASSERT_EQ(write_new(other, plain_header(), "", "c"), 2u);
  ASSERT_EQ(write_new(other, plain_header(), "", "d"), 3u);
  ASSERT_EQ(other->ops.kill_message(other, 1), 0);
  {
    // A create whose second piece fails takes its message back.
    FaultInjection fault(failing(Fault{FileOperation::write, "msgtxt.bbs", 2}));
    EXPECT_EQ(write_new(other, plain_header(), "", std::string(600, 'e'), 2), 0u);
  }
  EXPECT_EQ(board_uids(2), (std::vector<uint32_t>{3, 4}));
  ASSERT_EQ(write_new(other, plain_header(), "", "f"), 3u);
  ASSERT_EQ(write_new(other, plain_header(), "", "g"), 4u);
  other->ops.close_area(other);
  EXPECT_EQ(board_uids(2), (std::vector<uint32_t>{3, 4, 5, 6}));
  EXPECT_EQ(board_uids(1), std::vector<uint32_t>{1});
  ASSERT_EQ(write_new(scan, plain_header(), "", "h"), 2u);
  EXPECT_EQ(scan->ops.number_to_uid(scan, 2), 7u);
  scan->ops.close_area(scan);

  // No lock held: what another program wrote meanwhile is read.
  write_raw_base(dir.str(), {raw_message(9, 2, "theirs")});
  EXPECT_EQ(board_uids(2), std::vector<uint32_t>{9});
}

// The counters and the index are read again with the first lock: what
// another program added meanwhile is seen, and a new message is numbered
// above it.
TEST_F(HudsonTest, FirstLockReadsTheCountersAgain) {
  AreaHandle* area = open(1);
  ASSERT_EQ(area->message_count, 0u);
  write_raw_base(dir.str(), {raw_message(100, 1, "theirs"), raw_message(101, 1, "theirs too")});
  EXPECT_EQ(area->message_count, 0u);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  EXPECT_EQ(uids(area), (std::vector<uint32_t>{100, 101}));
  ASSERT_EQ(write_new(area, plain_header(), "", "ours"), 3u);
  EXPECT_EQ(area->ops.number_to_uid(area, 3), 102u);
  area->ops.close_area(area);
  EXPECT_EQ(get("msginfo.bbs"), info_bytes(102, 3, {{1, 3}}));
}

// Counters that lag behind the index (their write failed, or another
// program's did) do not make a new message take a number it holds.
TEST_F(HudsonTest, NewNumbersStayAboveTheIndexWhateverTheCounters) {
  use_base({raw_message(4, 2, "other board"), raw_message(9, 3, "third board")}, 3);
  AreaHandle* area = open(1);
  ASSERT_EQ(area->message_count, 0u);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  ASSERT_EQ(write_new(area, plain_header(), "", "new"), 1u);
  EXPECT_EQ(area->ops.number_to_uid(area, 1), 10u);
  area->ops.close_area(area);
  EXPECT_EQ(u16_at(get("msginfo.bbs"), 2), 10u);
}

// A new message that was never written is taken out again at its close:
// no counter, index entry or flag-file entry tells of it.
TEST_F(HudsonTest, NewMessageClosedUnwrittenLeavesNoTrace) {
  AreaHandle* area = open(1);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  ASSERT_EQ(write_new(area, plain_header(), "", "one"), 1u);
  MessageHandle* m = area->ops.open_message(area, msg_create, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area->message_count, 2u);
  EXPECT_EQ(area->current_number, 2u);
  EXPECT_EQ(area->ops.number_to_uid(area, 2), 2u);
  area->ops.close_message(m);
  EXPECT_EQ(area->message_count, 1u);
  EXPECT_EQ(area->ops.number_to_uid(area, 2), 0u);
  ASSERT_EQ(write_new(area, plain_header(), "", "two"), 2u);
  EXPECT_EQ(area->ops.number_to_uid(area, 2), 2u);
  area->ops.close_area(area);
  EXPECT_EQ(get("msginfo.bbs"), info_bytes(2, 2, {{1, 2}}));
  EXPECT_EQ(get("msghdr.bbs").size(), 2u * 187);
  EXPECT_EQ(flag_entries(get("netmail.bbs")), (std::vector<uint16_t>{0, 1}));
}

// Two new messages open at once never share a header record.
TEST_F(HudsonTest, NewMessagesOpenAtOnceTakeTheirOwnRecords) {
  AreaHandle* a = open(1);
  AreaHandle* b = open(2);
  ASSERT_EQ(a->ops.lock_area(a), 0);
  ASSERT_EQ(b->ops.lock_area(b), 0);
  MessageHandle* ma = a->ops.open_message(a, msg_create, 0);
  MessageHandle* mb = b->ops.open_message(b, msg_create, 0);
  MessageHeader h = plain_header();
  ASSERT_EQ(b->ops.write_message(mb, 0, &h, "bee", 3, 3, 0, nullptr), 0);
  ASSERT_EQ(a->ops.write_message(ma, 0, &h, "ay", 2, 2, 0, nullptr), 0);
  a->ops.close_message(ma);
  b->ops.close_message(mb);
  EXPECT_EQ(u16_at(header_record(0), 0), 1u);
  EXPECT_EQ(u16_at(header_record(1), 0), 2u);
  EXPECT_EQ(text_proper(read_back(a, 1, false)), "ay");
  EXPECT_EQ(text_proper(read_back(b, 1, false)), "bee");
  b->ops.close_area(b);
  a->ops.close_area(a);
}

// Numbers, header records and text blocks are 16-bit: a message that would
// need one beyond is refused, and nothing of it stays.
TEST_F(HudsonTest, FullBaseRefusesNewMessages) {
  struct Full {
    const char* name;
    uint16_t highest;
    std::size_t header_records;
    std::size_t text_blocks;
  };
  for (const Full& f :
       {Full{"numbers", 0xFFFE, 0, 0}, Full{"records", 1, 32768, 0}, Full{"blocks", 1, 0, 65536}}) {
    SCOPED_TRACE(f.name);
    stop();
    put("msginfo.bbs", info_bytes(f.highest, 0, {}));
    put("msgidx.bbs", "");
    put("msgtoidx.bbs", "");
    put("msghdr.bbs", "");
    put("msgtxt.bbs", "");
    fs::resize_file(dir / "msghdr.bbs", f.header_records * 187);
    fs::resize_file(dir / "msgtxt.bbs", f.text_blocks * 256);
    start();
    AreaHandle* area = open(1);
    ASSERT_EQ(area->ops.lock_area(area), 0);
    EXPECT_EQ(area->ops.open_message(area, msg_create, 0), nullptr);
    EXPECT_EQ(area->message_count, 0u);
    area->ops.close_area(area);
    EXPECT_EQ(get("msginfo.bbs"), info_bytes(f.highest, 0, {}));
    EXPECT_FALSE(fs::exists(dir / "netmail.bbs"));
  }

  // One block left: a message of one block fits, one of two does not.
  stop();
  put("msginfo.bbs", info_bytes(0, 0, {}));
  fs::resize_file(dir / "msgtxt.bbs", 65535 * 256);
  start();
  AreaHandle* area = open(1);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  EXPECT_EQ(write_new(area, plain_header(), "", std::string(256, 'x')), 0u);
  EXPECT_EQ(area->message_count, 0u);
  EXPECT_EQ(fs::file_size(dir / "msgtxt.bbs"), 65535u * 256);
  ASSERT_EQ(write_new(area, plain_header(), "", std::string(255, 'x')), 1u);
  EXPECT_EQ(u16_at(header_record(0), 8), 65535u);
  EXPECT_EQ(text_proper(read_back(area, 1, false)), std::string(255, 'x'));
  // Nor may a piece appended later go past the last block.
  MessageHandle* m = area->ops.open_message(area, msg_create, 1);
  MessageHeader h = plain_header();
  EXPECT_EQ(area->ops.write_message(m, 0, &h, "y", 1, 300, 0, nullptr), -1);
  area->ops.close_message(m);
  area->ops.close_area(area);
  EXPECT_EQ(get("msginfo.bbs"), info_bytes(1, 1, {{1, 1}}));
}

}  // namespace
}  // namespace tolvar::test
