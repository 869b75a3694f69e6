// JAM areas: numbers with gaps, lookups by UID, replacing and killing, the
// lock with the fixed header read and written around it, the index cache,
// and the handle checks of every slot.
#include <gtest/gtest.h>

#include "jam_test_support.h"
#include "platform/platform.h"

namespace tolvar::test {
namespace {

// The subject carries the number, so a test can tell from a read-back which message it got; the
// other fields come from the example header.
MessageHeader numbered_header(uint32_t n) {
  MessageHeader h = jam_example_header();
  set_text_field(h.subject, "Message " + std::to_string(n));
  return h;
}

// Writes messages 1 to `messages`; the area stays locked.
AreaHandle* with_messages(AreaHandle* area, uint32_t messages) {
  // Expects an area whose files are still empty: the number each write returns is compared with n,
  // which counts from 1.
  for (uint32_t n = 1; n <= messages; ++n) {
    EXPECT_EQ(write_locked(area, numbered_header(n), "", "text " + std::to_string(n)), n);
  }
  return area;
}

TEST_F(JamTest, NumbersKeepTheirGapsAfterKills) {
  AreaHandle* area = with_messages(open(), 3);
  EXPECT_EQ(listed(area), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(area->ops.kill_message(area, 2), 0);
  EXPECT_EQ(area->high_number, 3u);
  EXPECT_EQ(area->message_count, 2u);
  EXPECT_EQ(area->ops.kill_message(area, 3), 0);
  // The highest live message counts here, not the last index entry: 2 went earlier, so killing 3
  // takes the value from 3 straight down to 1.
  EXPECT_EQ(area->high_number, 1u);
  EXPECT_EQ(area->ops.kill_message(area, 3), -1);  // gone already
  EXPECT_EQ(area->ops.kill_message(area, 9), -1);
  // The next number follows from the index length, not from high_number. The index still has three
  // entries after the kills, so the new message is 4 although high_number is 1; numbers 2 and 3
  // are not handed out again.
  EXPECT_EQ(write_locked(area, numbered_header(4), "", "four"), 4u);
  EXPECT_EQ(listed(area), (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ(area->high_number, 4u);
  EXPECT_EQ(area->message_count, 2u);
  EXPECT_EQ(area->ops.number_to_uid(area, 4), 4u);
  EXPECT_STREQ(read_jam(area, 4).header.subject, "Message 4");
  ASSERT_EQ(area->ops.close_area(area), 0);

  // A killed message keeps its header offset and its header, marked deleted
  // with no text.
  const std::string jdx = get(".jdx"), jhr = get(".jhr");
  // Four entries of 8 bytes, killed ones included. An entry is the receiver CRC followed by the
  // header offset, so message 2 has its CRC at (2 - 1) * 8 = 8 and its offset at 12. The kill sets
  // the CRC to all ones and leaves the offset usable.
  ASSERT_EQ(jdx.size(), 32u);
  EXPECT_EQ(u32_at(jdx, 8), 0xFFFFFFFFu);
  const uint32_t second = u32_at(jdx, 12);
  EXPECT_NE(second, 0xFFFFFFFFu);
  // Within a message header, 48 is the message number, 52 the attribute word, whose top bit marks
  // a deleted message, and 64 the text length.
  EXPECT_EQ(u32_at(jhr, second + 48), 2u);
  EXPECT_EQ(u32_at(jhr, second + 52) & 0x80000000u, 0x80000000u);
  EXPECT_EQ(u32_at(jhr, second + 64), 0u);
  EXPECT_EQ(u32_at(jhr, 12), 2u);  // active_count
}

TEST_F(JamTest, LookupsByUidAndTheSpecialNumbers) {
  AreaHandle* area = with_messages(open(), 5);
  ASSERT_EQ(area->ops.kill_message(area, 2), 0);
  ASSERT_EQ(area->ops.kill_message(area, 5), 0);
  struct Lookup {
    uint32_t uid;
    uint16_t mode;
    uint32_t number;
  };
  // Messages 1, 3 and 4 are left. uid_next takes the UID itself or the nearest live one above it,
  // uid_previous the nearest one downwards, and 0 means nothing was found. From the killed 2 they
  // give 3 and 1. The last row asks for the existing message 3 with an unknown mode and gets 0 as
  // well.
  for (const Lookup& l :
       {Lookup{0, uid_next, 1}, Lookup{1, uid_exact, 1}, Lookup{2, uid_exact, 0},
        Lookup{2, uid_next, 3}, Lookup{2, uid_previous, 1}, Lookup{5, uid_next, 0},
        Lookup{5, uid_previous, 4}, Lookup{100, uid_previous, 4}, Lookup{100, uid_exact, 0},
        Lookup{0, uid_previous, 0}, Lookup{0, uid_exact, 0}, Lookup{3, 7, 0}}) {
    SCOPED_TRACE(std::to_string(l.uid) + " mode " + std::to_string(l.mode));
    EXPECT_EQ(area->ops.uid_to_number(area, l.uid, l.mode), l.number);
  }

  // current_number is 0 after the open: nothing comes before it.
  area->ops.close_area(area);
  area = open();
  MessageHandle* m = area->ops.open_message(area, msg_read, msg_previous);
  EXPECT_EQ(m, nullptr);
  m = area->ops.open_message(area, msg_read, msg_next);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area->current_number, 1u);
  area->ops.close_message(m);
  // Stepping forward from 1 passes over the killed 2 and lands on 3, then 4.
  for (uint32_t expected : {3u, 4u}) {
    m = area->ops.open_message(area, msg_read, msg_next);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(area->current_number, expected);
    area->ops.close_message(m);
  }
  // Running off the end leaves current_number at 4. The step back below depends on that: it starts
  // from 4 and reaches 3.
  EXPECT_EQ(area->ops.open_message(area, msg_read, msg_next), nullptr);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  EXPECT_EQ(area->ops.open_message(area, msg_create, msg_next), nullptr);  // not a new one
  EXPECT_EQ(area->message_count, 3u);
  m = area->ops.open_message(area, msg_read, msg_previous);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area->current_number, 3u);
  area->ops.close_message(m);
  m = area->ops.open_message(area, msg_read, msg_current);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area->current_number, 3u);
  area->ops.close_message(m);
  // A failed open of a number in range still makes it current.
  EXPECT_EQ(area->ops.open_message(area, msg_read, 2), nullptr);
  EXPECT_EQ(area->current_number, 2u);
  EXPECT_EQ(area->ops.open_message(area, msg_read, 5), nullptr);  // above high_number
  EXPECT_EQ(area->ops.open_message(area, msg_read, 0), nullptr);
  area->ops.close_area(area);
}

// The base number, at offset 20 of the fixed header, is the number of the first index entry; entry
// i belongs to message base + i.
TEST_F(JamTest, BaseNumberOfTheFixedHeader) {
  RawJamArea raw;
  raw.fixed.base = 0;
  raw.fixed.active = 2;
  raw.messages.resize(2);
  raw.write(base());
  // Numbers count from 1, and 1 is written back by the next unlock that
  // has changed something (one that has not writes nothing).
  AreaHandle* area = open();
  EXPECT_EQ(area->message_count, 2u);
  EXPECT_EQ(area->high_number, 2u);
  EXPECT_EQ(listed(area), (std::vector<uint32_t>{1, 2}));
  ASSERT_EQ(area->ops.lock_area(area), 0);
  ASSERT_EQ(area->ops.unlock_area(area), 0);
  EXPECT_EQ(u32_at(get(".jhr"), 20), 0u);
  ASSERT_EQ(write_locked(area, numbered_header(3), "", "x"), 3u);
  ASSERT_EQ(area->ops.unlock_area(area), 0);
  EXPECT_EQ(u32_at(get(".jhr"), 20), 1u);
  area->ops.close_area(area);

  // With base 100 the two entries are messages 100 and 101, and the next write gets 102. Numbers
  // below the base match nothing, even for uid_previous, and 1 is not taken as a position in the
  // index.
  raw.fixed.base = 100;
  raw.write(base("hundred"));
  area = open(area_netmail, "hundred");
  EXPECT_EQ(listed(area), (std::vector<uint32_t>{100, 101}));
  EXPECT_EQ(area->ops.uid_to_number(area, 99, uid_exact), 0u);
  EXPECT_EQ(area->ops.uid_to_number(area, 99, uid_previous), 0u);
  EXPECT_EQ(write_locked(area, numbered_header(102), "", ""), 102u);
  EXPECT_EQ(area->ops.open_message(area, msg_read, 1), nullptr);
  area->ops.close_area(area);
}

TEST_F(JamTest, WritingOpensNeedTheLockAndSetNoError) {
  AreaHandle* area = with_messages(open(), 1);
  // The helper leaves the area locked, so the lock has to go before the refusals can be tested.
  ASSERT_EQ(area->ops.unlock_area(area), 0);
  EXPECT_EQ(area->ops.unlock_area(area), -1);  // not locked
  for (uint16_t mode : {msg_create, msg_read_write}) {
    for (uint32_t number : {0u, 1u}) {
      // A known value is set before each call and has to come back unchanged: a refused open
      // neither clears the error nor replaces it with another code.
      message_base_error = err_write;
      EXPECT_EQ(area->ops.open_message(area, mode, number), nullptr);
      EXPECT_EQ(message_base_error, err_write);
    }
  }
  message_base_error = err_write;
  EXPECT_EQ(area->ops.open_message(area, msg_write, 1), nullptr);
  EXPECT_EQ(message_base_error, err_write);
  // The high water mark can be read without the lock, while setting it is refused.
  EXPECT_EQ(area->ops.get_high_water(area), 0u);
  EXPECT_EQ(area->ops.set_high_water(area, 1), -1);
  area->ops.close_area(area);
}

TEST_F(JamTest, ReplacingKeepsTheNumberAndAppendsHeaderAndText) {
  AreaHandle* area = with_messages(open(), 6);
  // Unlocking writes the fixed header, so the copies taken next hold the counts and counter as
  // they stand before the replacement.
  ASSERT_EQ(area->ops.unlock_area(area), 0);
  const std::string jhr = get(".jhr"), jdt = get(".jdt"), jdx = get(".jdx");
  // Message 5 has the fifth entry, at 4 * 8 = 32; its header offset lies 4 bytes in, after the
  // CRC.
  const uint32_t old_offset = u32_at(jdx, 4 * 8 + 4);

  ASSERT_EQ(area->ops.lock_area(area), 0);
  // msg_create with the number of an existing message opens a replacement, while number 0 asks for
  // a new message.
  MessageHandle* m = area->ops.open_message(area, msg_create, 5);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area->current_number, 5u);
  MessageHeader h = numbered_header(55);
  set_text_field(h.to_name, "New Receiver");
  ASSERT_EQ(area->ops.write_message(m, 0, &h, "replaced", 8, 8, 0, nullptr), 0);
  area->ops.close_message(m);
  EXPECT_EQ(area->message_count, 6u);
  EXPECT_EQ(area->high_number, 6u);
  ASSERT_EQ(area->ops.unlock_area(area), 0);

  const std::string new_jhr = get(".jhr"), new_jdx = get(".jdx");
  const std::string added = subfield_bytes(
      {{2, "Sender"}, {3, "New Receiver"}, {0, "2:280/5"}, {1, "2:280/1.3"}, {6, "Message 55"}});
  // The new header goes at the old end of the file: 76 fixed bytes, then the subfields. Its offset
  // is therefore the old file size, which the index entry must now hold.
  EXPECT_EQ(new_jhr.size(), jhr.size() + 76 + added.size());
  EXPECT_EQ(new_jhr.substr(jhr.size() + 76), added);
  EXPECT_EQ(u32_at(new_jhr, static_cast<uint32_t>(jhr.size()) + 48), 5u);
  EXPECT_EQ(get(".jdt"), jdt + "replaced");
  EXPECT_EQ(u32_at(new_jhr, 12), 6u);  // active_count unchanged
  ASSERT_EQ(new_jdx.size(), jdx.size());
  // The index keeps the CRC-32 of the lower-cased receiver name without the final inversion, so
  // the standard result is inverted back before comparing.
  EXPECT_EQ(u32_at(new_jdx, 4 * 8), ~standard_crc32("new receiver"));
  EXPECT_EQ(u32_at(new_jdx, 4 * 8 + 4), jhr.size());
  // The old header is marked deleted and emptied.
  EXPECT_EQ(u32_at(new_jhr, old_offset + 52) & 0x80000000u, 0x80000000u);
  EXPECT_EQ(u32_at(new_jhr, old_offset + 64), 0u);

  ReadBack r = read_jam(area, 5);
  EXPECT_STREQ(r.header.subject, "Message 55");
  EXPECT_EQ(r.text, "replaced");
  EXPECT_EQ(listed(area), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  area->ops.close_area(area);
}

TEST_F(JamTest, CreatesThatAreNeverWrittenChangeNothing) {
  AreaHandle* area = with_messages(open(), 2);
  ASSERT_EQ(area->ops.unlock_area(area), 0);
  const std::string jhr = get(".jhr"), jdt = get(".jdt"), jdx = get(".jdx");
  ASSERT_EQ(area->ops.lock_area(area), 0);
  // A new message...
  MessageHandle* m = area->ops.open_message(area, msg_create, 0);
  ASSERT_NE(m, nullptr);
  // Opening for creation already makes the coming number current, but the message is counted only
  // once it is written.
  EXPECT_EQ(area->current_number, 3u);
  EXPECT_EQ(area->ops.get_text_length(m), 0u);
  EXPECT_EQ(area->ops.get_control_length(m), 0u);
  area->ops.close_message(m);
  EXPECT_EQ(area->message_count, 2u);
  EXPECT_EQ(area->high_number, 2u);
  // ...and a replacement: the old message stays as it was.
  m = area->ops.open_message(area, msg_create, 2);
  ASSERT_NE(m, nullptr);
  area->ops.close_message(m);
  ASSERT_EQ(area->ops.unlock_area(area), 0);
  EXPECT_EQ(get(".jdx"), jdx);
  EXPECT_EQ(get(".jdt"), jdt);
  EXPECT_EQ(get(".jhr"), jhr);  // the counter too: nothing changed
  EXPECT_EQ(read_jam(area, 2).text, "text 2");
  // The number of the abandoned create was not used up, so this write gets 3.
  EXPECT_EQ(write_locked(area, numbered_header(3), "", ""), 3u);
  area->ops.close_area(area);
}

TEST_F(JamTest, LockIsHeldAgainstOtherOpensAndReadsTheFixedHeaderAgain) {
  AreaHandle* first = open();
  AreaHandle* second = open();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(first->ops.lock_area(first), 0);
  EXPECT_EQ(first->locked, 1);
  // Locks do not nest: this second call succeeds, yet the single unlock below is enough for the
  // other handle to get the lock.
  EXPECT_EQ(first->ops.lock_area(first), 0);  // already locked
  EXPECT_EQ(second->ops.lock_area(second), -1);
  EXPECT_EQ(second->locked, 0);
  EXPECT_EQ(second->ops.kill_message(second, 1), -1);
  ASSERT_EQ(write_locked(first, numbered_header(1), "", "one"), 1u);
  ASSERT_EQ(write_locked(first, numbered_header(2), "", "two"), 2u);
  ASSERT_EQ(first->ops.unlock_area(first), 0);
  // The counter at offset 8 rises once for an unlock that follows changes, not once per message:
  // two writes under one lock make it 1.
  EXPECT_EQ(u32_at(get(".jhr"), 8), 1u);
  EXPECT_EQ(first->ops.uid_to_number(first, 2, uid_exact), 2u);  // its header read last

  // The other writer's counter changed: the counts are taken over.
  EXPECT_EQ(second->message_count, 0u);
  ASSERT_EQ(second->ops.lock_area(second), 0);
  EXPECT_EQ(second->message_count, 2u);
  EXPECT_EQ(second->high_number, 2u);
  EXPECT_EQ(first->ops.lock_area(first), -1);
  ASSERT_EQ(second->ops.kill_message(second, 2), 0);
  second->ops.close_area(second);  // releases the lock

  ASSERT_EQ(first->ops.lock_area(first), 0);
  EXPECT_EQ(first->message_count, 1u);
  EXPECT_EQ(first->high_number, 1u);
  // What was read before the lock is read again.
  EXPECT_EQ(first->ops.uid_to_number(first, 2, uid_exact), 0u);
  EXPECT_EQ(u32_at(get(".jhr"), 8), 2u);
  first->ops.close_area(first);
  EXPECT_EQ(u32_at(get(".jhr"), 8), 2u);  // a lock that changed nothing
}

TEST_F(JamTest, KillTakesTheLockForItselfWhenNeeded) {
  AreaHandle* area = with_messages(open(), 2);
  ASSERT_EQ(area->ops.unlock_area(area), 0);
  const uint32_t counter = u32_at(get(".jhr"), 8);
  // The kill takes the lock, marks the message and unlocks again, so the fixed header is already
  // up to date on disk when it returns: counter one higher, one active message left.
  ASSERT_EQ(area->ops.kill_message(area, 1), 0);
  EXPECT_EQ(area->locked, 0);
  EXPECT_EQ(u32_at(get(".jhr"), 8), counter + 1);
  EXPECT_EQ(u32_at(get(".jhr"), 12), 1u);
  area->ops.close_area(area);
}

// Counts the reads of ".jdx" while it lives.
class IndexReads {
 public:
  // The hook holds a pointer to this object and lets each operation through, so it counts without
  // disturbing anything.
  IndexReads()
      : guard_([this](platform::FileOperation operation, const std::string& path) {
          if (operation == platform::FileOperation::read && path.ends_with(".jdx")) ++reads_;
          return platform::FaultAnswer::pass();
        }) {}
  // Returns the reads since the previous call and starts again from 0, so each check covers just
  // the steps before it.
  int take() { return std::exchange(reads_, 0); }

 private:
  // Declared before guard_ on purpose: the count exists before the hook can run, and the hook is
  // gone before the count is destroyed.
  int reads_ = 0;
  platform::FaultInjection guard_;
};

TEST_F(JamTest, IndexCacheServesNeighbouringLookups) {
  AreaHandle* area = with_messages(open(), 100);
  ASSERT_EQ(area->ops.unlock_area(area), 0);
  IndexReads reads;
  // One read fetches a window of 60 entries around the number asked for, 30 before it and 29
  // after. Asking for 50 loads 20 to 79, so 51, 20 and 79 cost nothing more, and 80 is the first
  // to need another read.
  EXPECT_EQ(area->ops.uid_to_number(area, 50, uid_exact), 50u);
  EXPECT_EQ(reads.take(), 1);
  EXPECT_EQ(area->ops.uid_to_number(area, 51, uid_exact), 51u);
  EXPECT_EQ(area->ops.uid_to_number(area, 20, uid_exact), 20u);  // 30 before it are read too
  EXPECT_EQ(area->ops.uid_to_number(area, 79, uid_exact), 79u);  // and 29 after
  EXPECT_EQ(reads.take(), 0);
  EXPECT_EQ(area->ops.uid_to_number(area, 80, uid_exact), 80u);
  EXPECT_EQ(reads.take(), 1);
  // Any index write drops the cache.
  ASSERT_EQ(area->ops.kill_message(area, 81), 0);
  // Discards the reads the kill itself made, so that the next check counts the lookup alone. Entry
  // 80 was cached before the kill, so a read now shows the cache was dropped.
  reads.take();
  EXPECT_EQ(area->ops.uid_to_number(area, 80, uid_exact), 80u);
  EXPECT_EQ(reads.take(), 1);
  // So does a lock: another program may have written the index meanwhile.
  ASSERT_EQ(area->ops.lock_area(area), 0);
  EXPECT_EQ(area->ops.uid_to_number(area, 80, uid_exact), 80u);
  EXPECT_EQ(reads.take(), 1);
  area->ops.close_area(area);
}

TEST_F(JamTest, PositionIsOnlyKept) {
  AreaHandle* area = with_messages(open(), 1);
  MessageHandle* message = area->ops.open_message(area, msg_read, 1);
  ASSERT_NE(message, nullptr);
  const AreaOps ops = area->ops;
  // The result carries just the low 16 bits of the position, 0x12345 becoming 0x2345, while
  // get_position gives back the whole value.
  EXPECT_EQ(ops.set_position(message, 0x12345), 0x2345);
  EXPECT_EQ(ops.get_position(message), 0x12345u);
  EXPECT_EQ(ops.close_message(message), 0);
  EXPECT_EQ(ops.close_area(area), 0);
}

}  // namespace
}  // namespace tolvar::test
