// The area side of the table for every format: open and reopen, kills and
// replacements, UIDs and their lookups, walking, locks across two handles,
// the high-water mark, closing, and the handle test of every slot.
#include <functional>
#include <iterator>

#include "conformance.h"

namespace tolvar::test {
namespace {

// Writes messages with the texts given; their numbers.
std::vector<uint32_t> write_all(AreaHandle* area, const std::vector<std::string>& texts) {
  std::vector<uint32_t> numbers;
  for (const std::string& text : texts) {
    // A failed write is reported with its text but does not stop the loop: its 0 is pushed too, so
    // the result has one entry per text, in writing order. The hex escape ends at the P, which is
    // no hex digit; a control line starting with A to F would have that letter swallowed by the
    // escape.
    const uint32_t n = write_new(area, plain_header(), "\x01PID: conformance", text);
    EXPECT_NE(n, 0u) << text;
    numbers.push_back(n);
  }
  return numbers;
}

TEST_P(Conformance, OpenGivesAnEmptyAreaThatReopensAsItWasLeft) {
  if (format().missing_area_fails) {
    for (int attempt = 0; attempt < 2; ++attempt) {  // the first made nothing
      // Reset on both rounds, so that the second err_no_entry comes from the second open and is
      // not left over from the first.
      message_base_error = err_none;
      EXPECT_FALSE(open(1, area_netmail, area_open_existing));
      EXPECT_EQ(message_base_error, err_no_entry);
    }
  }

  AreaGuard area = open();
  ASSERT_TRUE(area);
  EXPECT_EQ(area->magic, area_magic);
  EXPECT_EQ(area->record_size, 36);
  EXPECT_EQ(area->header_size, 238);
  EXPECT_EQ(area->type, type());
  EXPECT_EQ(area->is_echo, 0);
  EXPECT_EQ(area->message_count, 0u);
  EXPECT_EQ(area->high_number, 0u);
  EXPECT_EQ(area->current_number, 0u);
  EXPECT_EQ(area->locked, 0);
  EXPECT_EQ(listed(area.get()), std::vector<uint32_t>{});
  ASSERT_EQ(area->ops.lock_area(area.get()), 0);
  const std::vector<uint32_t> numbers = write_all(area.get(), {"one", "two"});
  // Snapshot for the comparison after the reopen. It is taken from the area and not written out as
  // literals, since numbers and UIDs are the format's own choice.
  const std::vector<Kept> before = contents(area.get(), gives_count());
  EXPECT_EQ(area->message_count, 2u);
  EXPECT_EQ(area->high_number, numbers.back());
  // The lock is still held here: closing has to succeed without an unlock_area before it.
  ASSERT_EQ(area.close(), 0);

  // area_open_existing keeps the reopen honest: it may not make a new, empty area if the close
  // left nothing to find.
  area = open(1, area_netmail, area_open_existing);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->message_count, 2u);
  EXPECT_EQ(area->high_number, numbers.back());
  // The position belongs to the handle and is not stored: a reopened area stands before its first
  // message again.
  EXPECT_EQ(area->current_number, 0u);
  EXPECT_EQ(contents(area.get(), gives_count()), before);

  AreaGuard echo = open(2, area_echomail);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->type, type(area_echomail));
  EXPECT_EQ(echo->is_echo, 1);
}

// Each round kills one of three messages and compares what is left, first through the same handle
// and then through a new one.
TEST_P(Conformance, KillsOfTheFirstAMiddleAndTheLastMessage) {
  for (std::size_t killed = 0; killed < 3; ++killed) {
    SCOPED_TRACE(killed == 0 ? "first" : killed == 1 ? "middle" : "last");
    // Each round has its own area, 1 to 3, so no round starts with the leftovers of the one
    // before.
    const int index = static_cast<int>(killed) + 1;
    {
      AreaGuard area = open(index);
      ASSERT_TRUE(area);
      ASSERT_EQ(area->ops.lock_area(area.get()), 0);
      write_all(area.get(), {"first", "middle", "last"});
      std::vector<Kept> expected = contents(area.get(), gives_count());
      ASSERT_EQ(expected.size(), 3u);
      // Read before the erase, which moves the later entries down: afterwards expected[killed]
      // would be the next message, or past the end when the last one is killed.
      const uint32_t number = expected[killed].number;
      expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(killed));
      if (format().kill_renumbers) {
        // After the erase, index killed holds the first message behind the gap. With numbers 1, 2,
        // 3 and the middle one killed, 1 and 3 remain and the 3 becomes 2. When the last is killed
        // the loop has nothing to do.
        for (std::size_t i = killed; i < expected.size(); ++i) expected[i].number -= 1;
      }

      ASSERT_EQ(area->ops.kill_message(area.get(), number), 0);
      EXPECT_EQ(area->message_count, 2u);
      EXPECT_EQ(contents(area.get(), gives_count()), expected);
      // The high number follows the last message left. Killing 3 of 1, 2, 3 brings it down to 2;
      // killing 2 leaves it at 3, or at 2 where the format renumbers.
      EXPECT_EQ(area->high_number, expected.back().number);
      // A number no message has cannot be killed.
      EXPECT_EQ(area->ops.kill_message(area.get(), area->high_number + 1), -1);
      EXPECT_EQ(area->message_count, 2u);
      ASSERT_EQ(area.close(), 0);

      AreaGuard again = open(index, area_netmail, area_open_existing);
      ASSERT_TRUE(again);
      EXPECT_EQ(contents(again.get(), gives_count()), expected);
    }
  }
}

// msg_create with the number of an existing message replaces that message instead of adding one;
// the count stays at 3 and the neighbours are compared along with it.
TEST_P(Conformance, ReplaceKeepsNumberAndUid) {
  AreaGuard area = open();
  ASSERT_TRUE(area);
  ASSERT_EQ(area->ops.lock_area(area.get()), 0);
  write_all(area.get(), {"first", "middle", "last"});
  std::vector<Kept> expected = contents(area.get(), gives_count());
  const uint32_t number = expected[1].number;

  {
    // The guard sits in a block of its own so that the message is closed before the area is read
    // back and closed; some formats refuse to close an area with a message open.
    MessageGuard m(area->ops.open_message(area.get(), msg_create, number));
    ASSERT_TRUE(m);
    MessageHeader h = plain_header();
    set_text_field(h.subject, "Replaced");
    const std::string text = "new text of the middle one";
    ASSERT_EQ(
        area->ops.write_message(m.get(), 0, &h, text.data(), static_cast<uint32_t>(text.size()),
                                static_cast<uint32_t>(text.size()), 0, nullptr),
        0);
    // Only the text changes in the expected list. Number and UID keep the values from before the
    // replacement, and that is what the comparison tests.
    expected[1].text = text;
  }
  EXPECT_EQ(area->message_count, 3u);
  EXPECT_EQ(contents(area.get(), gives_count()), expected);
  // The expected list was not told of the new subject, so the header is checked by a read of its
  // own.
  EXPECT_STREQ(read(area.get(), number).header.subject, "Replaced");
  ASSERT_EQ(area.close(), 0);

  area = open(1, area_netmail, area_open_existing);
  ASSERT_TRUE(area);
  EXPECT_EQ(contents(area.get(), gives_count()), expected);
}

TEST_P(Conformance, NewMessagesTakeUidsAboveEveryEarlierOne) {
  AreaGuard area = open();
  ASSERT_TRUE(area);
  ASSERT_EQ(area->ops.lock_area(area.get()), 0);
  write_all(area.get(), {"a", "b", "c"});
  const std::vector<Kept> before = contents(area.get(), gives_count());
  ASSERT_EQ(before.size(), 3u);
  EXPECT_LT(before[0].uid, before[1].uid);
  EXPECT_LT(before[1].uid, before[2].uid);

  // The last goes before the middle one: where kills renumber, killing 2 first would turn 3 into
  // 2, and the number remembered for the last message would no longer be its own.
  ASSERT_EQ(area->ops.kill_message(area.get(), before[2].number), 0);
  ASSERT_EQ(area->ops.kill_message(area.get(), before[1].number), 0);
  const uint32_t added = write_new(area.get(), plain_header(), "", "d");
  ASSERT_NE(added, 0u);
  const uint32_t uid = area->ops.number_to_uid(area.get(), added);
  EXPECT_GT(uid, before[0].uid);  // above every message there is
  // With UIDs 1, 2, 3 and the last two killed, the new message must get at least 4; a format that
  // reuses UIDs may give it 2.
  if (!format().reuses_uid_of_killed_last) {
    EXPECT_GT(uid, before[2].uid);  // and above every one there was
  }
  EXPECT_EQ(listed(area.get()).back(), added);
}

TEST_P(Conformance, UidToNumberInItsThreeModesAcrossGaps) {
  AreaGuard area = open();
  ASSERT_TRUE(area);
  ASSERT_EQ(area->ops.lock_area(area.get()), 0);
  const std::vector<uint32_t> numbers = write_all(area.get(), {"1", "2", "3", "4", "5", "6"});
  ASSERT_EQ(numbers.size(), 6u);
  // The highest first, so that no kill moves a number still to be killed.
  for (std::size_t i : {4u, 3u, 1u}) ASSERT_EQ(area->ops.kill_message(area.get(), numbers[i]), 0);

  // The first, third and sixth message are left, with one gap of a single message and one of two.
  // If the UIDs are 1 to 6, those left are 1, 3 and 6, and their numbers are 1, 2, 3 where kills
  // renumber, else the old ones.
  std::vector<std::pair<uint32_t, uint32_t>> messages;  // uid, number
  for (uint32_t n : listed(area.get())) {
    messages.emplace_back(area->ops.number_to_uid(area.get(), n), n);
  }
  ASSERT_EQ(messages.size(), 3u);
  const uint32_t highest_uid = messages.back().first;

  std::vector<uint32_t> uids;
  // Every UID from 0 to just past the highest is tried: before the first message, on each one, in
  // both gaps and behind the last. This relies on a new area handing out small UIDs; large ones
  // would make the loop very long.
  for (uint32_t u = 0; u <= highest_uid + 2; ++u) uids.push_back(u);
  // The top of the range, where a lookup that adds to the UID would wrap round to 0. Nothing lies
  // above, so next must be 0 and previous the last message.
  uids.push_back(0xFFFFFFFEu);
  uids.push_back(0xFFFFFFFFu);
  for (uint32_t u : uids) {
    // The expected answers come from a plain scan, with 0 for no such message. It needs the UIDs
    // in ascending order: next keeps the first match, previous is overwritten until the last. With
    // UIDs 1, 3, 6 and u = 4, exact is 0, next is the message with UID 6 and previous the one with
    // 3.
    uint32_t exact = 0, next = 0, previous = 0;
    for (const auto& [uid, number] : messages) {
      if (uid == u) exact = number;
      if (uid >= u && next == 0) next = number;
      if (uid <= u) previous = number;
    }
    EXPECT_EQ(area->ops.uid_to_number(area.get(), u, uid_exact), exact) << "exact " << u;
    EXPECT_EQ(area->ops.uid_to_number(area.get(), u, uid_next), next) << "next " << u;
    EXPECT_EQ(area->ops.uid_to_number(area.get(), u, uid_previous), previous) << "previous " << u;
  }
}

TEST_P(Conformance, SpecialNumbersWalkFromTheCurrentMessage) {
  AreaGuard area = open();
  ASSERT_TRUE(area);
  ASSERT_EQ(area->ops.lock_area(area.get()), 0);
  const std::vector<uint32_t> numbers = write_all(area.get(), {"1", "2", "3", "4"});
  ASSERT_EQ(area->ops.kill_message(area.get(), numbers[1]), 0);
  const std::vector<uint32_t> expected = listed(area.get());
  ASSERT_EQ(expected.size(), 3u);
  ASSERT_EQ(area.close(), 0);

  // A fresh open starts before the first message.
  area = open();
  ASSERT_TRUE(area);
  // A reference into the open handle, so it is good only until the area is closed or reassigned.
  const AreaOps& ops = area->ops;
  std::vector<uint32_t> walked;
  // The bound is well above the three messages, so a walk that never ends fails the comparison
  // instead of hanging the test.
  for (int i = 0; i < 10; ++i) {
    MessageGuard m(ops.open_message(area.get(), msg_read, msg_next));
    if (!m) break;
    walked.push_back(area->current_number);
  }
  EXPECT_EQ(walked, expected);
  // The open that ran off the end must leave the position on the last message. Otherwise the
  // msg_previous below would give the last message again and not the one before it.
  EXPECT_EQ(area->current_number, expected.back());
  {
    MessageGuard m(ops.open_message(area.get(), msg_read, msg_previous));
    ASSERT_TRUE(m);
    EXPECT_EQ(area->current_number, expected[1]);
  }
  {
    MessageGuard m(ops.open_message(area.get(), msg_read, msg_current));
    ASSERT_TRUE(m);
    EXPECT_EQ(area->current_number, expected[1]);
  }
  {
    // Opening by a real number moves the position as well, which sets up the next check: from the
    // first message there is no previous one.
    MessageGuard m(ops.open_message(area.get(), msg_read, expected[0]));
    ASSERT_TRUE(m);
    EXPECT_EQ(area->current_number, expected[0]);
  }
  EXPECT_FALSE(MessageGuard(ops.open_message(area.get(), msg_read, msg_previous)));
  // Numbers no message has cannot be opened but by a create.
  for (uint32_t missing : {0u, area->high_number + 1}) {
    for (uint16_t mode : {msg_read, msg_read_write, msg_header_only}) {
      EXPECT_FALSE(MessageGuard(ops.open_message(area.get(), mode, missing)))
          << missing << " mode " << mode;
    }
  }
  // None of the refused opens may have added a message on the way, those with msg_read_write
  // included.
  EXPECT_EQ(area->message_count, 3u);
}

// Two handles on one area, as two programs (or a scan and a copy into the
// scanned area) have them.
TEST_P(Conformance, TwoHandlesOnOneArea) {
  if (format().lock_is_the_process) GTEST_SKIP() << "the lock is the process's";
  AreaGuard first = open();
  AreaGuard second = open();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // A format without locks answers 0 to every call that a locking one refuses with -1, and its
  // locked field stays 0. One sequence of calls can therefore serve both kinds.
  const int16_t refused = format().locks ? -1 : 0;

  EXPECT_EQ(second->ops.unlock_area(second.get()), refused);  // it is not locked
  ASSERT_EQ(first->ops.lock_area(first.get()), 0);
  EXPECT_EQ(first->locked, format().locks ? 1 : 0);
  EXPECT_EQ(first->ops.lock_area(first.get()), 0);  // already locked: fine
  EXPECT_EQ(second->ops.lock_area(second.get()), refused);
  EXPECT_EQ(second->locked, 0);

  const uint32_t one = write_new(first.get(), plain_header(), "", "by the first handle");
  ASSERT_NE(one, 0u);
  EXPECT_EQ(first->ops.unlock_area(first.get()), 0);
  EXPECT_EQ(first->locked, 0);

  // Once it has the lock, the second handle sees what the first wrote.
  ASSERT_EQ(second->ops.lock_area(second.get()), 0);
  EXPECT_EQ(first->ops.lock_area(first.get()), refused);
  EXPECT_EQ(second->message_count, 1u);
  // The UID is asked of the same handle that is being checked, so this compares number and text
  // but does not pin the UID to a value.
  EXPECT_EQ(contents(second.get(), gives_count()),
            std::vector<Kept>(
                {{one, second->ops.number_to_uid(second.get(), one), "by the first handle"}}));
  const uint32_t two = write_new(second.get(), plain_header(), "", "by the second handle");
  ASSERT_NE(two, 0u);
  // Closing without unlocking releases the lock.
  ASSERT_EQ(second.close(), 0);

  // This succeeds only if the close above gave up the lock. The handle last saw one message, so
  // finding two below shows that it took in the other's write.
  ASSERT_EQ(first->ops.lock_area(first.get()), 0);
  const std::vector<Kept> both = contents(first.get(), gives_count());
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].text, "by the first handle");
  EXPECT_EQ(both[1].text, "by the second handle");
  // The second handle has to continue from the first one's UID, although the area was empty when
  // it was opened.
  EXPECT_LT(both[0].uid, both[1].uid);
}

// Where the lock is the process's, a second handle (a copy into the
// scanned area) locks too, and what each writes the other sees once it
// locks again.
TEST_P(Conformance, TwoHandlesOfOneProcessShareItsLock) {
  // The reverse of the skip in TwoHandlesOnOneArea: each format runs exactly one of the two tests.
  if (!format().lock_is_the_process) GTEST_SKIP() << "each handle locks for itself";
  AreaGuard first = open();
  AreaGuard second = open();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ops.unlock_area(second.get()), -1);  // it is not locked
  ASSERT_EQ(first->ops.lock_area(first.get()), 0);
  EXPECT_EQ(first->locked, 1);
  ASSERT_EQ(second->ops.lock_area(second.get()), 0);
  EXPECT_EQ(second->locked, 1);
  const uint32_t one = write_new(first.get(), plain_header(), "", "by the first handle");
  // Both handles hold the lock and neither locks again between the writes, so this one must land
  // behind the first message and not on top of it.
  const uint32_t two = write_new(second.get(), plain_header(), "", "by the second handle");
  ASSERT_NE(one, 0u);
  ASSERT_NE(two, 0u);
  ASSERT_EQ(second.close(), 0);  // closing releases its lock
  // Must still return 0: the close of the second handle gives up that handle's lock only, not the
  // one held by the first.
  ASSERT_EQ(first->ops.unlock_area(first.get()), 0);
  EXPECT_EQ(first->locked, 0);

  ASSERT_EQ(first->ops.lock_area(first.get()), 0);
  const std::vector<Kept> both = contents(first.get(), gives_count());
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].text, "by the first handle");
  EXPECT_EQ(both[1].text, "by the second handle");
  EXPECT_LT(both[0].uid, both[1].uid);
  ASSERT_EQ(first.close(), 0);
  AreaGuard again = open(1, area_netmail, area_open_existing);
  ASSERT_TRUE(again);
  EXPECT_EQ(contents(again.get(), gives_count()), both);
}

TEST_P(Conformance, HighWaterMark) {
  AreaGuard area = open(1, area_echomail);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->ops.get_high_water(area.get()), 0u);  // none yet
  // There is no default, so a compiler that warns about unhandled enumerators points here when a
  // new kind of mark is added.
  switch (format().high_water) {
    case HighWater::none:
      EXPECT_EQ(area->ops.set_high_water(area.get(), 17), -1);
      EXPECT_EQ(area->ops.get_high_water(area.get()), 0u);
      return;
    case HighWater::kept_in_handle:
    case HighWater::kept_in_area:
    case HighWater::kept_as_uid: break;
  }
  // A format that stores the plain number takes 17 even though the area is empty. One that stores
  // a UID needs a message behind the number, so three are written and the middle one is marked.
  uint32_t mark = 17;
  if (format().high_water == HighWater::kept_as_uid) {
    const std::vector<uint32_t> numbers = write_all(area.get(), {"1", "2", "3"});
    ASSERT_EQ(numbers.size(), 3u);
    mark = numbers[1];
  }
  EXPECT_EQ(area->ops.set_high_water(area.get(), mark), 0);
  EXPECT_EQ(area->ops.get_high_water(area.get()), mark);
  ASSERT_EQ(area.close(), 0);
  area = open(1, area_echomail, area_open_existing);
  ASSERT_TRUE(area);
  // A mark kept in the handle is gone with the handle and reads 0 after the reopen; the other
  // kinds give the same mark back.
  EXPECT_EQ(area->ops.get_high_water(area.get()),
            format().high_water == HighWater::kept_in_handle ? 0u : mark);
  if (format().high_water == HighWater::kept_as_uid) {
    // A number the area does not hold names no UID: no mark.
    EXPECT_EQ(area->ops.set_high_water(area.get(), 17), 0);
    // With three messages, 17 names none. The call still returns 0, but the mark set earlier is
    // cleared rather than kept.
    EXPECT_EQ(area->ops.get_high_water(area.get()), 0u);
  }
}

// Wherever a format keeps the mark, setting it changes no message: in a
// netmail area every message is mail.
TEST_P(Conformance, SettingTheHighWaterMarkChangesNoMessage) {
  AreaGuard area = open();
  ASSERT_TRUE(area);
  ASSERT_EQ(area->ops.lock_area(area.get()), 0);
  write_all(area.get(), {"first", "second"});
  const std::vector<Kept> before = contents(area.get(), gives_count());
  // The number of an existing message is used, so formats that translate the mark to a UID really
  // store one here.
  EXPECT_EQ(area->ops.set_high_water(area.get(), before.front().number),
            format().high_water == HighWater::none ? -1 : 0);
  EXPECT_EQ(contents(area.get(), gives_count()), before);
  ASSERT_EQ(area.close(), 0);
  area = open(1, area_netmail, area_open_existing);
  ASSERT_TRUE(area);
  EXPECT_EQ(contents(area.get(), gives_count()), before);
}

TEST_P(Conformance, CloseAreaRefusedWhileMessagesAreOpen) {
  if (!format().refuses_close_with_open_messages) GTEST_SKIP() << "closes regardless";
  AreaGuard area = open();
  ASSERT_TRUE(area);
  ASSERT_EQ(area->ops.lock_area(area.get()), 0);
  ASSERT_NE(write_new(area.get(), plain_header(), "", "x"), 0u);
  MessageGuard m(area->ops.open_message(area.get(), msg_read, listed(area.get()).front()));
  ASSERT_TRUE(m);
  // Called through the slot and not through the guard, so the guard's own state is untouched by
  // the refusal and it can close the area further down.
  EXPECT_EQ(area->ops.close_area(area.get()), -1);
  EXPECT_EQ(message_base_error, err_still_open);
  EXPECT_EQ(area->magic, area_magic);  // still open and usable
  // Another message is opened and read while m is still open; current_number was set by the open
  // of m.
  EXPECT_EQ(read(area.get(), area->current_number).text, "x");
  EXPECT_EQ(m.close(), 0);
  EXPECT_EQ(area.close(), 0);
  EXPECT_EQ(message_base_error, err_none);
}

// Every slot that tests its handle refuses a null one, a closed one, a
// message of an area that is not open, and an open-looking area that has no
// record of the format behind it; nothing is written.
TEST_P(Conformance, EverySlotRefusesABadHandle) {
  AreaGuard area = open();
  ASSERT_TRUE(area);
  const AreaOps ops = area->ops;
  AreaHandle closed_area;  // magic 0
  closed_area.ops = ops;
  // The area behind this message is the live one, so only the message's own magic of 0 can give it
  // away. In orphan it is the other way round: a good message in a closed area.
  MessageHandle closed_message{area.get(), 0};
  MessageHandle orphan{&closed_area, message_magic};
  AreaHandle foreign;  // open, but with no record of this format
  foreign.magic = area_magic;
  MessageHandle foreign_message{&foreign, message_magic};
  MessageHeader h;
  char buf[8];

  using Call = std::function<int64_t(AreaHandle*, MessageHandle*)>;
  // Each call is handed both handles and uses the one its slot takes. Results are widened to
  // int64_t, so a -1 and a uint32_t of 0xFFFFFFFF stay different values and one table can hold the
  // expected failures of all slots.
  struct Slot {
    const char* name;
    Call call;
  };
  // The order is part of the test: entry i is judged by format().bad_handle[i], so a slot added or
  // moved here must be added or moved there too.
  const Slot slots[] = {
      {"close_area", [&](AreaHandle* a, MessageHandle*) { return ops.close_area(a); }},
      {"open_message",
       [&](AreaHandle* a, MessageHandle*) {
         // A pointer does not fit the common result type, so it is reduced to 0 for null and 1 for
         // an opened message.
         return static_cast<int64_t>(ops.open_message(a, msg_create, 0) != nullptr);
       }},
      {"close_message", [&](AreaHandle*, MessageHandle* m) { return ops.close_message(m); }},
      {"read_message",
       [&](AreaHandle*, MessageHandle* m) {
         return ops.read_message(m, &h, 0, sizeof buf, buf, sizeof buf, buf);
       }},
      {"write_message",
       [&](AreaHandle*, MessageHandle* m) {
         // The control text is two bytes long, the \x01 and the terminating zero of the literal,
         // so the length of 2 stays inside it.
         return ops.write_message(m, 0, &h, "x", 1, 1, 2, "\x01");
       }},
      {"kill_message", [&](AreaHandle* a, MessageHandle*) { return ops.kill_message(a, 1); }},
      {"lock_area", [&](AreaHandle* a, MessageHandle*) { return ops.lock_area(a); }},
      {"unlock_area", [&](AreaHandle* a, MessageHandle*) { return ops.unlock_area(a); }},
      {"set_position", [&](AreaHandle*, MessageHandle* m) { return ops.set_position(m, 5); }},
      {"get_position", [&](AreaHandle*, MessageHandle* m) { return ops.get_position(m); }},
      {"number_to_uid", [&](AreaHandle* a, MessageHandle*) { return ops.number_to_uid(a, 3); }},
      {"uid_to_number",
       [&](AreaHandle* a, MessageHandle*) { return ops.uid_to_number(a, 3, uid_next); }},
      {"get_high_water", [&](AreaHandle* a, MessageHandle*) { return ops.get_high_water(a); }},
      {"set_high_water", [&](AreaHandle* a, MessageHandle*) { return ops.set_high_water(a, 3); }},
      {"get_text_length", [&](AreaHandle*, MessageHandle* m) { return ops.get_text_length(m); }},
      {"get_control_length",
       [&](AreaHandle*, MessageHandle* m) { return ops.get_control_length(m); }},
  };
  // Catches a table of a different length, but not two entries that have changed places.
  static_assert(std::size(slots) == std::tuple_size_v<decltype(format().bad_handle)>);

  // Slots that take an area see the same closed area in the second and third row; those two rows
  // differ only for slots that take a message.
  struct Bad {
    const char* what;
    AreaHandle* area;
    MessageHandle* message;
  } bads[] = {{"null", nullptr, nullptr},
              {"closed", &closed_area, &closed_message},
              {"area not open", &closed_area, &orphan},
              {"another format's area", &foreign, &foreign_message}};
  for (std::size_t slot = 0; slot < std::size(slots); ++slot) {
    const SlotFailure failure = format().bad_handle[slot];
    // Slots marked as not checking are not called at all, since they have no defined answer to a
    // null handle.
    if (!failure.checks_handle) continue;
    for (const Bad& bad : bads) {
      // Cleared before each call, so that an err_bad_handle from the previous slot cannot pass for
      // this one's.
      message_base_error = err_none;
      EXPECT_EQ(slots[slot].call(bad.area, bad.message), failure.value)
          << slots[slot].name << ", " << bad.what;
      EXPECT_EQ(message_base_error, err_bad_handle) << slots[slot].name << ", " << bad.what;
    }
  }
  // closed_message points at this area, so a write that got past the magic test would show up
  // here, or after the reopen below.
  EXPECT_EQ(area->message_count, 0u);
  ASSERT_EQ(area.close(), 0);
  area = open(1, area_netmail, area_open_existing);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->message_count, 0u);
}

}  // namespace
}  // namespace tolvar::test
