// Writing and killing Squish messages, checked byte by byte in the files:
// frames at end_of_data and reused, joined free neighbours, the index and
// its close-up, trimming, the FLAGS line and replacement.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "msgbase/new_message.h"
#include "msgbase/squish/squish_internal.h"
#include "platform/platform.h"
#include "squish_test_support.h"

namespace tolvar::test {
namespace {

using squish_internal::squish_name_hash;

// A control string of `length` bytes with its NUL.
std::string control_of(std::size_t length) {
  // The prefix is 16 bytes long, so a length under 17 cuts into it, and length must be at least 1
  // or the subtraction wraps. For 20 the string is cut to 19 characters, the prefix and three
  // '7's, and the NUL is the twentieth byte.
  std::string c =
      "\x01"
      "MSGID: 2:280/1 ";
  c.resize(length - 1, '7');
  return c;
}

// Writes a message in pieces: a first write of `first` with the declared
// total, then each of `more` appended.
int16_t write_pieces(AreaHandle* area, MessageHandle* m, MessageHeader header,
                     const std::string& control, const std::string& first, uint32_t total,
                     const std::vector<std::string>& more = {}) {
  // The total stands for the whole text, not for this piece, since the appended pieces cannot
  // raise it. The control length counts the NUL, hence the + 1; an empty control is passed as
  // length 0 with a null pointer.
  int16_t rc = area->ops.write_message(
      m, 0, &header, first.data(), static_cast<uint32_t>(first.size()), total,
      control.empty() ? 0 : static_cast<uint32_t>(control.size() + 1),
      control.empty() ? nullptr : control.c_str());
  for (const std::string& piece : more) {
    // Stops at the first failure, so the caller gets the code of the write that failed and not
    // that of a later one.
    if (rc != 0) break;
    // The 1 marks an append: header and control went out with the first write, and the total is 0
    // because it was declared there.
    rc = area->ops.write_message(m, 1, nullptr, piece.data(), static_cast<uint32_t>(piece.size()),
                                 0, 0, nullptr);
  }
  return rc;
}

// The frames of the message chain from message_head, as the file holds it.
std::vector<uint32_t> message_chain(const std::string& d) {
  std::vector<uint32_t> out;
  // An offset of 0 ends the chain. The cap of 1000 ends the walk as well when bad links form a
  // loop, so a broken file fails a comparison instead of hanging the test.
  for (uint32_t at = u32_at(d, SqBase::message_head); at != 0 && out.size() < 1000;
       at = frame_at(d, at).next) {
    out.push_back(at);
  }
  return out;
}

// The free frames from free_head, walked through the same next field and with the same cap. The
// result is in chain order, which need not be the order of the offsets in the file.
std::vector<uint32_t> free_chain(const std::string& d) {
  std::vector<uint32_t> out;
  for (uint32_t at = u32_at(d, SqBase::free_head); at != 0 && out.size() < 1000;
       at = frame_at(d, at).next) {
    out.push_back(at);
  }
  return out;
}

// Pins the layout of one message: a 256-byte base header, a 28-byte frame header, a 238-byte
// message header, then control and text. With 20 bytes of control and 100 of text the frame needs
// 238 + 20 + 100 = 358 bytes, and the file ends at 256 + 28 + 358 = 642.
TEST_F(SquishTest, FirstMessageOfAnEmptyArea) {
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  MessageHandle* m = area->ops.open_message(area, msg_create, 0);
  ASSERT_NE(m, nullptr);
  // A create reserves nothing.
  EXPECT_EQ(sqd().size(), 256u);
  // The count rises with the first write, not with the create.
  EXPECT_EQ(area->message_count, 0u);
  MessageHeader h = plain_header();
  set_text_field(h.to_name, "abc");
  // The received bit is set here to show up twice below: in the stored attributes and as the top
  // bit of the index hash.
  h.attr |= attr_received;
  const std::string control = control_of(20);
  ASSERT_EQ(write_pieces(area, m, h, control, std::string(100, 't'), 100), 0);
  ASSERT_EQ(area->ops.close_message(m), 0);
  EXPECT_EQ(area->message_count, 1u);
  EXPECT_EQ(area->high_number, 1u);

  const std::string d = sqd();
  ASSERT_EQ(d.size(), 642u);
  const SqFrame f = frame_at(d, 256);
  EXPECT_EQ(f.signature, 0xAFAE4453u);
  EXPECT_EQ(f.capacity, 358u);
  EXPECT_EQ(f.used, 358u);
  EXPECT_EQ(f.control, 20u);
  EXPECT_EQ(f.kind, 0);
  EXPECT_EQ(f.next, 0u);
  EXPECT_EQ(f.previous, 0u);
  EXPECT_EQ(u32_at(d, SqBase::end_of_data), 642u);
  EXPECT_EQ(u32_at(d, SqBase::next_uid), 2u);
  EXPECT_EQ(u32_at(d, SqBase::message_count), 1u);
  EXPECT_EQ(u32_at(d, SqBase::high_number), 1u);
  EXPECT_EQ(u32_at(d, SqBase::message_head), 256u);
  EXPECT_EQ(u32_at(d, SqBase::message_tail), 256u);
  // Control starts 28 + 238 = 266 bytes into the frame, and its stored length takes in the NUL.
  // The text follows at 266 + 20 = 286.
  EXPECT_EQ(d.substr(256 + 266, 20), control + '\0');
  EXPECT_EQ(d.substr(256 + 286), std::string(100, 't'));
  EXPECT_EQ(u32_at(d, 256 + 28), attr_private | attr_local | attr_received);
  EXPECT_EQ(c_text(d, 256 + 28 + 40, 36), "abc");
  EXPECT_EQ(sqi().size(), 12u);
  // The low part is the hash of the to-name "abc"; 0x80000000 is there because the message is
  // received. The replacement test below stores the same name without that attribute and expects
  // 0x6783 alone.
  EXPECT_EQ(index_at(sqi(), 0), (SqIndex{256, 1, 0x6783u | 0x80000000u}));
  EXPECT_EQ(area->ops.close_area(area), 0);
}

// The first write puts down 60 of the 100 declared bytes, so the file ends at 602. Closing the
// message writes a NUL at the last declared place, offset 641, which brings the file to the full
// 642 that the frame's capacity promises.
TEST_F(SquishTest, ShortTextIsClosedWithItsLastDeclaredByte) {
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  MessageHandle* m = area->ops.open_message(area, msg_create, 0);
  ASSERT_EQ(write_pieces(area, m, plain_header(), control_of(20), std::string(60, 't'), 100), 0);
  EXPECT_EQ(sqd().size(), 256u + 266 + 20 + 60);
  ASSERT_EQ(area->ops.close_message(m), 0);
  const std::string d = sqd();
  ASSERT_EQ(d.size(), 642u);
  EXPECT_EQ(d[256 + 266 + 20 + 99], '\0');
  EXPECT_EQ(area->ops.close_area(area), 0);
}

// Three pieces of 40 against a total of 100: the third is cut to 20 bytes, and "dropped" finds no
// room at all. Neither counts as an error, so write_pieces still returns 0.
TEST_F(SquishTest, AppendWritesStopAtTheDeclaredTotal) {
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  MessageHandle* m = area->ops.open_message(area, msg_create, 0);
  ASSERT_EQ(write_pieces(area, m, plain_header(), "", std::string(40, 'a'), 100,
                         {std::string(40, 'b'), std::string(40, 'c'), "dropped"}),
            0);
  ASSERT_EQ(area->ops.close_message(m), 0);
  const ReadBack r = read_back(area, 1);
  EXPECT_EQ(r.text, std::string(40, 'a') + std::string(40, 'b') + std::string(20, 'c'));
  EXPECT_EQ(sqd().size(), 256u + 28 + 238 + 100);
  EXPECT_EQ(area->ops.close_area(area), 0);
}

// 200000 is more than 16 bits can count, so a length cut to that width would show here.
TEST_F(SquishTest, TextsOfAnyLengthAreWrittenAndReadWhole) {
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  std::string text(200000, 'x');
  // A letter every 1000 bytes, changing from one mark to the next (a, m, y, ...), makes a block
  // that is lost, repeated or misplaced on the way break the comparison, which a run of equal
  // bytes would hide.
  for (std::size_t i = 0; i < text.size(); i += 1000) text[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(write_new(area, plain_header(), "", text), 1u);
  const ReadBack r = read_back(area, 1);
  EXPECT_EQ(r.text.size(), text.size());
  EXPECT_TRUE(r.text == text);
  EXPECT_EQ(area->ops.close_area(area), 0);
}

// The parameter says whether the area is locked around the kill; the files must come out the same
// both ways.
class SquishKill : public SquishTest, public ::testing::WithParamInterface<bool> {};

// Kills the head of the message chain, so the header's message_head has to move to the second
// frame and that frame's previous link has to become 0. The killed frame becomes both head and
// tail of the free chain.
TEST_P(SquishKill, KillingMessageOneOfThree) {
  const bool locked = GetParam();
  make_area({"one", "two", "three"});
  const std::string before_d = sqd();
  const std::vector<uint32_t> frames = message_chain(before_d);
  ASSERT_EQ(frames.size(), 3u);
  // Kept whole, UID and hash included, to show that the kill moves the records down one place
  // without changing them: messages get new numbers but keep their UIDs.
  const SqIndex second = index_at(sqi(), 1), third = index_at(sqi(), 2);

  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  if (locked) {
    ASSERT_EQ(area->ops.lock_area(area), 0);
  }
  ASSERT_EQ(area->ops.kill_message(area, 1), 0);
  EXPECT_EQ(area->message_count, 2u);
  // Closing comes before the files are read, since under a lock the changes may not have reached
  // them yet.
  ASSERT_EQ(area->ops.close_area(area), 0);

  const std::string d = sqd();
  EXPECT_EQ(u32_at(d, SqBase::message_count), 2u);
  EXPECT_EQ(u32_at(d, SqBase::high_number), 2u);
  EXPECT_EQ(u32_at(d, SqBase::message_head), frames[1]);
  EXPECT_EQ(frame_at(d, frames[1]).previous, 0u);
  EXPECT_EQ(free_chain(d), (std::vector<uint32_t>{frames[0]}));
  EXPECT_EQ(u32_at(d, SqBase::free_tail), frames[0]);
  EXPECT_EQ(frame_at(d, frames[0]).kind, 1);
  // The freed frame keeps its sizes: a later write needs the capacity to judge whether its message
  // fits.
  EXPECT_EQ(frame_at(d, frames[0]).capacity, frame_at(before_d, frames[0]).capacity);
  EXPECT_EQ(frame_at(d, frames[0]).used, frame_at(before_d, frames[0]).used);
  // The index keeps its length; the records close up behind a zero place.
  const std::string i = sqi();
  ASSERT_EQ(i.size(), 36u);
  EXPECT_EQ(index_at(i, 0), second);
  EXPECT_EQ(index_at(i, 1), third);
  EXPECT_EQ(index_at(i, 2), (SqIndex{0, 0, 0}));
  EXPECT_EQ(d.size(), before_d.size());
}

INSTANTIATE_TEST_SUITE_P(LockedOrNot, SquishKill, ::testing::Bool());

// With one message in the area, 0 lies below the valid numbers and 2 just above them.
TEST_F(SquishTest, KillOutsideTheAreaChangesNothing) {
  make_area({"one"});
  const std::string d = sqd();
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  for (uint32_t n : {0u, 2u}) {
    // Reset on each pass, or the second number could pass on the error left by the first.
    message_base_error = err_none;
    EXPECT_EQ(area->ops.kill_message(area, n), -1);
    EXPECT_EQ(message_base_error, err_bad_file);
  }
  ASSERT_EQ(area->ops.close_area(area), 0);
  EXPECT_EQ(sqd(), d);
}

// A message may take a free frame larger than it needs. The frame is not split: capacity stays 300
// while used drops to 280, so the 20 spare bytes remain part of it.
TEST_F(SquishTest, LargerFreeFrameIsReusedWithItsCapacity) {
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  ASSERT_EQ(write_new(area, plain_header(), "", std::string(62, 'a')), 1u);  // need 300
  ASSERT_EQ(write_new(area, plain_header(), "", "keep"), 2u);
  ASSERT_EQ(area->ops.kill_message(area, 1), 0);
  // Killing message 1 made "keep" number 1, so the new message is number 2 again although its
  // frame lies first in the file.
  ASSERT_EQ(write_new(area, plain_header(), "", std::string(42, 'b')), 2u);  // need 280
  ASSERT_EQ(area->ops.close_area(area), 0);

  const std::string d = sqd();
  const SqFrame f = frame_at(d, 256);
  EXPECT_EQ(f.kind, 0);
  EXPECT_EQ(f.capacity, 300u);
  EXPECT_EQ(f.used, 280u);
  EXPECT_EQ(u32_at(d, SqBase::free_head), 0u);
  EXPECT_EQ(u32_at(d, SqBase::free_tail), 0u);
  // Just the first two frames count: 256 + 328 + 28 + 242 = 854. The reused frame added nothing at
  // the end.
  EXPECT_EQ(u32_at(d, SqBase::end_of_data), 256u + 328 + 28 + 242);
  // The chain runs in message order, not file order: "keep" at 256 + 328 = 584 comes first and the
  // reused frame at 256 is linked behind it.
  EXPECT_EQ(message_chain(d), (std::vector<uint32_t>{584, 256}));
  EXPECT_EQ(index_at(sqi(), 1).frame, 256u);
}

// The freed frame holds 238 + 5 = 243 bytes and "longer text" needs 238 + 11 = 249. The frame
// behind the free one is in use, so there is nothing to join it with, and the new message goes to
// end_of_data at 797.
TEST_F(SquishTest, NeedThatNoFreeFrameMeetsGoesToTheEnd) {
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  ASSERT_EQ(write_new(area, plain_header(), "", "short"), 1u);
  ASSERT_EQ(write_new(area, plain_header(), "", "keep"), 2u);
  ASSERT_EQ(area->ops.kill_message(area, 1), 0);
  const uint32_t end = 256 + 28 + 243 + 28 + 242;
  ASSERT_EQ(write_new(area, plain_header(), "", "longer text"), 2u);
  ASSERT_EQ(area->ops.close_area(area), 0);
  const std::string d = sqd();
  EXPECT_EQ(index_at(sqi(), 1).frame, end);
  EXPECT_EQ(free_chain(d), (std::vector<uint32_t>{256}));
}

// A full disk can leave the last frame free with its data area past the
// end of the file. It is not taken, but the free frames behind it in the
// chain still are.
TEST_F(SquishTest, FreeFramePastTheFileEndIsPassedOver) {
  // The trailing numbers are frame offsets: 256 + 28 + 243 = 527, and 527 + 28 + 242 = 797.
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  ASSERT_EQ(write_new(area, plain_header(), "", "short"), 1u);                // 256, need 243
  ASSERT_EQ(write_new(area, plain_header(), "", "keep"), 2u);                 // 527
  ASSERT_EQ(write_new(area, plain_header(), "", std::string(100, 'x')), 3u);  // 797
  ASSERT_EQ(area->ops.kill_message(area, 3), 0);
  ASSERT_EQ(area->ops.close_area(area), 0);
  // Leaves the header of frame 797 and 10 bytes of its data area, so the frame still reads as free
  // with capacity 338 while the file stops short of that.
  std::filesystem::resize_file(sqd_path(), 797 + 28 + 10);

  area = open();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  ASSERT_EQ(area->ops.kill_message(area, 1), 0);
  // "again" needs 243 bytes. Frame 797 claims room enough and comes first in the chain, but the
  // message must land in the frame at 256, which fits exactly.
  ASSERT_EQ(write_new(area, plain_header(), "", "again"), 2u);
  ASSERT_EQ(area->ops.close_area(area), 0);
  const std::string d = sqd();
  EXPECT_EQ(index_at(sqi(), 1).frame, 256u);
  EXPECT_EQ(free_chain(d), (std::vector<uint32_t>{797}));
  // end_of_data still counts the whole of frame 797, up to 1163, although the file was cut at 835.
  EXPECT_EQ(u32_at(d, SqBase::end_of_data), 797u + 28 + 338);
}

// Two free frames of capacity 100, back to back and in chain order.
class SquishJoin : public SquishTest {
 protected:
  // Builds the state by hand on an empty area, so the tests depend on the frames and not on how
  // kills would have produced them. Each frame takes 28 + 100 = 128 bytes: the first at 256, the
  // second at 384, with the end at 512.
  void SetUp() override {
    SquishTest::SetUp();
    AreaHandle* area = open(area_create);
    ASSERT_NE(area, nullptr);
    ASSERT_EQ(area->ops.close_area(area), 0);
    std::string frames;
    auto frame = [&](uint32_t next, uint32_t previous) {
      std::string f(28 + 100, '\0');
      auto put = [&](std::size_t at, uint32_t v) { put_u32_at(f, at, v); };
      put(0, 0xAFAE4453u);
      put(4, next);
      put(8, previous);
      put(12, 100);
      // Kind 1 marks the frame as free; used and control stay 0.
      f[24] = 1;
      return f;
    };
    // The file and the header must agree: frame links, both ends of the free chain and end_of_data
    // all describe the same two frames.
    patch(sqd_path(), 256, frame(384, 0) + frame(0, 256));
    patch_u32(sqd_path(), SqBase::free_head, 256);
    patch_u32(sqd_path(), SqBase::free_tail, 384);
    patch_u32(sqd_path(), SqBase::end_of_data, 512);
  }
};

// Joining gains the header between the two frames as well: 100 + 28 + 100 = 228, enough for 200
// where neither frame is alone.
TEST_F(SquishJoin, ChoosingJoinsTheNeighbourBehind) {
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  squish_internal::FrameChoice choice;
  ASSERT_TRUE(squish_internal::choose_frame(*area, 200, choice));
  EXPECT_TRUE(choice.from_free);
  EXPECT_TRUE(choice.joined);
  // The frame taken in was the tail of the free chain. The choice reports this because free_tail
  // would otherwise go on naming a frame that no longer exists, and the joined frame takes over
  // its next link, 0.
  EXPECT_TRUE(choice.joined_free_tail);
  EXPECT_EQ(choice.offset, 256u);
  EXPECT_EQ(choice.frame.capacity, 228u);
  EXPECT_EQ(choice.frame.next, 0u);
  // Past what both can give, a new frame at the end.
  ASSERT_TRUE(squish_internal::choose_frame(*area, 229, choice));
  EXPECT_FALSE(choice.from_free);
  EXPECT_EQ(choice.offset, 512u);
  EXPECT_EQ(area->ops.close_area(area), 0);
}

// The whole path of a join through a real write: both frames must leave the free chain, not just
// the one whose offset is used, or the second would stay listed inside the new message's data.
TEST_F(SquishTest, JoinedFramesLeaveTheFreeChainTogether) {
  // Two messages of need 250 side by side, killed in file order, then one
  // of need 528 = 250 + 28 + 250.
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  ASSERT_EQ(write_new(area, plain_header(), "", std::string(12, 'a')), 1u);
  ASSERT_EQ(write_new(area, plain_header(), "", std::string(12, 'b')), 2u);
  ASSERT_EQ(write_new(area, plain_header(), "", "keep"), 3u);
  ASSERT_EQ(area->ops.kill_message(area, 1), 0);
  // Number 1 again: after the first kill the second message has moved down to it.
  ASSERT_EQ(area->ops.kill_message(area, 1), 0);
  // 238 + 290 = 528 bytes fill the joined frame to the last byte.
  ASSERT_EQ(write_new(area, plain_header(), "", std::string(290, 'c')), 2u);
  ASSERT_EQ(area->ops.close_area(area), 0);
  const std::string d = sqd();
  EXPECT_EQ(frame_at(d, 256).capacity, 528u);
  EXPECT_EQ(frame_at(d, 256).used, 528u);
  EXPECT_EQ(u32_at(d, SqBase::free_head), 0u);
  EXPECT_EQ(u32_at(d, SqBase::free_tail), 0u);
  // "keep" lies behind two frames of 28 + 250 = 278 bytes, at 812. It is now the first message,
  // with the joined frame linked after it.
  EXPECT_EQ(message_chain(d), (std::vector<uint32_t>{256 + 2 * 278, 256}));
  area = open();
  EXPECT_EQ(read_back(area, 2).text, std::string(290, 'c'));
  EXPECT_EQ(area->ops.close_area(area), 0);
}

// The area is at its limit of 5 with message 1 protected, so each new message costs the lowest
// unprotected one: m6 pushes out m2, then m7 pushes out m3. The count stays 5 and m1 keeps its
// place and UID.
TEST_F(SquishTest, TrimmingKillsTheOldestUnprotectedMessage) {
  make_area({"m1", "m2", "m3", "m4", "m5"});
  patch_u32(sqd_path(), SqBase::max_messages, 5);
  patch_u32(sqd_path(), SqBase::protected_count, 1);
  const uint32_t uid1 = index_at(sqi(), 0).uid;
  for (bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "locked" : "unlocked");
    AreaHandle* area = open();
    ASSERT_NE(area, nullptr);
    if (locked) {
      ASSERT_EQ(area->ops.lock_area(area), 0);
    }
    MessageHeader h = plain_header();
    set_text_field(h.subject, locked ? "m6" : "m7");
    ASSERT_EQ(write_new(area, h, "", "new"), 5u);
    EXPECT_EQ(area->message_count, 5u);
    EXPECT_EQ(area->ops.number_to_uid(area, 1), uid1);
    ASSERT_EQ(area->ops.close_area(area), 0);
  }
  AreaHandle* area = open();
  EXPECT_EQ(subjects(area), (std::vector<std::string>{"m1", "m4", "m5", "m6", "m7"}));
  EXPECT_EQ(area->ops.close_area(area), 0);
}

// The extended attribute bits have no place in the stored message header, so with FLAGS lines on
// they travel as text at the end of the control, and the read turns them back into bits.
TEST_F(SquishTest, FlagsLineOnCarriesTheExtendedBits) {
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  MessageHeader h = plain_header();
  h.attr |= attr_direct | attr_locked;
  const std::string k =
      "\x01"
      "PID: test";
  ASSERT_EQ(write_new(area, h, k, "text"), 1u);
  EXPECT_EQ(h.attr & attr_extended, attr_direct | attr_locked);  // the caller's record keeps them

  const std::string d = sqd();
  const SqFrame f = frame_at(d, 256);
  // The literal is split after \x01 because F is a hex digit and would be read as part of the
  // escape. The stored control is 10 bytes of PID line, 15 of FLAGS line and the NUL, 26 in all.
  const std::string stored = k +
                             "\x01"
                             "FLAGS DIR LOK\r" +
                             '\0';
  EXPECT_EQ(f.control, stored.size());
  EXPECT_EQ(d.substr(256 + 266, f.control), stored);
  EXPECT_EQ(u32_at(d, 256 + 28), attr_private | attr_local);

  // Header and control read together: the bits come back, the line goes.
  const ReadBack r = read_back(area, 1);
  EXPECT_EQ(r.control, k);
  EXPECT_EQ(r.text, "text");
  MessageHandle* m = area->ops.open_message(area, msg_read, 1);
  MessageHeader got;
  // Filled with a byte other than NUL, so that the end found below must have been written by the
  // read.
  std::string control(f.control + 1, '\x7f');
  ASSERT_NE(area->ops.read_message(m, &got, 0, 0, nullptr, f.control + 1, control.data()), -1);
  EXPECT_EQ(got.attr, attr_private | attr_local | attr_direct | attr_locked);
  EXPECT_EQ(control.substr(0, control.find('\0')), k);
  // A header read alone lacks them.
  ASSERT_NE(area->ops.read_message(m, &got, 0, 0, nullptr, 0, nullptr), -1);
  EXPECT_EQ(got.attr, attr_private | attr_local);
  EXPECT_EQ(area->ops.close_message(m), 0);
  EXPECT_EQ(area->ops.close_area(area), 0);
}

// With every extended bit set and no control given, the FLAGS line is the whole control. This
// fixes the order of its words.
TEST_F(SquishTest, FlagsLineOrderAndAControlWithoutOne) {
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  MessageHeader h = plain_header();
  h.attr |= attr_extended;
  ASSERT_EQ(write_new(area, h, "", "text"), 1u);
  const std::string d = sqd();
  EXPECT_EQ(d.substr(256 + 266, frame_at(d, 256).control),
            std::string("\x01"
                        "FLAGS DIR IMM A/S KFS TFS CFM LOK\r") +
                '\0');
  EXPECT_EQ(area->ops.close_area(area), 0);
}

// SetUp turned the lines on; opening the base again with 0 turns them off. Direct then has to fit
// into the stored attributes and becomes crash and hold together, and no control is written.
TEST_F(SquishTest, FlagsLineOffStoresDirectAsCrashAndHold) {
  open_message_base(LayerSettings{0, 2}, 0, "");
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  MessageHeader h = plain_header();
  h.attr |= attr_direct;
  ASSERT_EQ(write_new(area, h, "", "text"), 1u);
  const std::string d = sqd();
  EXPECT_EQ(u32_at(d, 256 + 28), attr_private | attr_local | attr_crash | attr_hold);
  EXPECT_EQ(frame_at(d, 256).control, 0u);
  EXPECT_EQ(area->ops.close_area(area), 0);
}

// A create given a number replaces that message. The new text needs 238 + 500 = 738 bytes and no
// frame is free, so it goes to the old end_of_data, takes over the old links and UID, and the old
// frame becomes free.
TEST_F(SquishTest, ReplacingMessageTwoOfThreeKeepsItsUid) {
  make_area({"one", "two", "three"});
  const std::string before = sqd();
  const std::vector<uint32_t> frames = message_chain(before);
  const SqIndex old = index_at(sqi(), 1);

  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  MessageHandle* m = area->ops.open_message(area, msg_create, 2);
  ASSERT_NE(m, nullptr);
  MessageHeader h = plain_header();
  set_text_field(h.subject, "two again");
  set_text_field(h.to_name, "abc");
  const std::string text(500, 'n');
  ASSERT_EQ(write_pieces(area, m, h, "", text, 500), 0);
  ASSERT_EQ(area->ops.close_message(m), 0);
  EXPECT_EQ(area->message_count, 3u);
  ASSERT_EQ(area->ops.close_area(area), 0);

  const std::string d = sqd();
  const SqIndex now = index_at(sqi(), 1);
  const uint32_t end = u32_at(before, SqBase::end_of_data);
  EXPECT_EQ(now, (SqIndex{end, old.uid, 0x6783u}));
  EXPECT_EQ(message_chain(d), (std::vector<uint32_t>{frames[0], end, frames[2]}));
  EXPECT_EQ(frame_at(d, frames[0]).next, end);
  EXPECT_EQ(frame_at(d, frames[2]).previous, end);
  EXPECT_EQ(frame_at(d, end).previous, frames[0]);
  EXPECT_EQ(frame_at(d, end).next, frames[2]);
  EXPECT_EQ(u32_at(d, SqBase::free_tail), frames[1]);
  EXPECT_EQ(frame_at(d, frames[1]).kind, 1);
  // The three messages used UIDs 1 to 3. A replacement takes no new one, so next_uid stays 4.
  EXPECT_EQ(u32_at(d, SqBase::next_uid), 4u);

  area = open();
  EXPECT_EQ(subjects(area), (std::vector<std::string>{"one", "two again", "three"}));
  EXPECT_EQ(read_back(area, 2).text, text);
  EXPECT_EQ(walked(area), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(area->ops.close_area(area), 0);
}

// The position is the area's current_number, set by opening a message. Killing the current one
// steps it back by one, so that msg_next opens the message that moved into the gap instead of
// skipping it.
TEST_F(SquishTest, KillingTheCurrentMessageMovesThePositionBack) {
  make_area({"one", "two", "three"});
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  MessageHandle* m = area->ops.open_message(area, msg_read, 2);
  ASSERT_EQ(area->ops.close_message(m), 0);
  ASSERT_EQ(area->ops.kill_message(area, 2), 0);
  EXPECT_EQ(area->current_number, 1u);
  m = area->ops.open_message(area, msg_read, msg_next);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area->current_number, 2u);
  MessageHeader h;
  area->ops.read_message(m, &h, 0, 0, nullptr, 0, nullptr);
  EXPECT_EQ(text_field(h.subject), "three");
  ASSERT_EQ(area->ops.close_message(m), 0);

  m = area->ops.open_message(area, msg_read, 1);
  ASSERT_EQ(area->ops.close_message(m), 0);
  ASSERT_EQ(area->ops.kill_message(area, 1), 0);
  // Stepping back from 1 gives 0, a place before the first message: msg_current has nothing to
  // open there, while msg_next opens message 1.
  EXPECT_EQ(area->current_number, 0u);
  EXPECT_EQ(area->ops.open_message(area, msg_read, msg_current), nullptr);
  m = area->ops.open_message(area, msg_read, msg_next);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area->current_number, 1u);
  area->ops.read_message(m, &h, 0, 0, nullptr, 0, nullptr);
  EXPECT_EQ(text_field(h.subject), "three");
  ASSERT_EQ(area->ops.close_message(m), 0);
  EXPECT_EQ(area->ops.close_area(area), 0);
}

// A header whose next_uid lags must not lead to a UID already in use. The last message has UID 2,
// so the new one gets 3, and next_uid is stored as 4.
TEST_F(SquishTest, NewUidsRiseWhateverNextUidSays) {
  make_area({"one", "two"});
  patch_u32(sqd_path(), SqBase::next_uid, 1);  // fallen behind
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  ASSERT_EQ(write_new(area, plain_header(), "", "three"), 3u);
  EXPECT_EQ(area->ops.number_to_uid(area, 3), 3u);
  ASSERT_EQ(area->ops.close_area(area), 0);
  EXPECT_EQ(u32_at(sqd(), SqBase::next_uid), 4u);

  // No UID is left above the last one: no message can be added.
  patch_u32(sqi_path(), 12 * 2 + 4, 0xFFFFFFFEu);
  area = open();
  ASSERT_EQ(area->ops.lock_area(area), 0);
  // The create succeeds since it reserves nothing; the refusal comes with the first write, and the
  // handle must still be closed.
  MessageHandle* m = area->ops.open_message(area, msg_create, 0);
  ASSERT_NE(m, nullptr);
  MessageHeader h = plain_header();
  EXPECT_EQ(area->ops.write_message(m, 0, &h, "four", 4, 4, 0, nullptr), -1);
  EXPECT_EQ(message_base_error, err_bad_file);
  EXPECT_EQ(area->ops.close_message(m), 0);
  EXPECT_EQ(area->message_count, 3u);
  EXPECT_EQ(area->ops.close_area(area), 0);
}

// Adding a message must leave the reading position where it was. It stays at 1, the last message
// at the time, so msg_next reaches the one added since.
TEST_F(SquishTest, NewMessageIsFoundNextFromTheLastOne) {
  make_area({"one"});
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  MessageHandle* m = area->ops.open_message(area, msg_read, 1);
  ASSERT_NE(m, nullptr);
  MessageHeader h = plain_header();
  set_text_field(h.subject, "two");
  ASSERT_EQ(write_new(area, h, "", "x"), 2u);
  ASSERT_EQ(area->ops.close_message(m), 0);
  m = area->ops.open_message(area, msg_read, msg_next);
  ASSERT_NE(m, nullptr);
  ASSERT_NE(area->ops.read_message(m, &h, 0, 0, nullptr, 0, nullptr), -1);
  EXPECT_EQ(text_field(h.subject), "two");
  ASSERT_EQ(area->ops.close_message(m), 0);
  EXPECT_EQ(area->ops.close_area(area), 0);
}

// ---- Failed writes ----------------------------------------------------------

// Fails writes to the files whose names end in `suffix`: the one after
// `after` writes that succeed, or with `all` every one from there on.
platform::FaultInjection fail_writes(const std::string& suffix, int after = 0, bool all = false) {
  // Shared because the lambda outlives this function and may be copied: the copies then count
  // together.
  auto count = std::make_shared<int>(0);
  using platform::FaultAnswer;
  // The faults last as long as the returned object, so the tests hold it in a block of its own and
  // do the later closing and checking outside.
  return platform::FaultInjection([=](platform::FileOperation op, const std::string& path) {
    if (op != platform::FileOperation::write) return FaultAnswer::pass();
    // The size test comes first, or the subtraction below would wrap for a path shorter than the
    // suffix.
    if (path.size() < suffix.size() ||
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return FaultAnswer::pass();
    }
    // Counts just the writes to the matching file. With after = 2 the first two pass and the third
    // fails; the fourth passes again unless all is set.
    const int n = (*count)++;
    return (all ? n >= after : n == after) ? FaultAnswer::fail(EIO) : FaultAnswer::pass();
  });
}

struct FailedWriteCase {
  const char* what;
  const char* suffix;  // the file whose writes fail
  int after;           // writes to it that succeed first
  bool reuse;          // a free frame of the right size is waiting
  bool locked;
};

class SquishFailedFirstWrite : public SquishTest,
                               public ::testing::WithParamInterface<FailedWriteCase> {};

// A first write that fails part way must take back what it did: the header, both chains and the
// index records in use are compared with their state before.
TEST_P(SquishFailedFirstWrite, LeavesNothingBehind) {
  const FailedWriteCase& c = GetParam();
  make_area({"one", "two", "three"});
  // The killed "two" leaves a frame of 238 + 3 = 241 bytes, just what the new text needs.
  if (c.reuse) {
    AreaHandle* area = open();
    ASSERT_EQ(area->ops.kill_message(area, 2), 0);
    ASSERT_EQ(area->ops.close_area(area), 0);
  }
  const std::string d = sqd();
  const std::string i = sqi();
  const uint32_t end = u32_at(d, SqBase::end_of_data);

  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  if (c.locked) {
    ASSERT_EQ(area->ops.lock_area(area), 0);
  }
  const uint32_t count = area->message_count;
  MessageHandle* m = area->ops.open_message(area, msg_create, 0);
  ASSERT_NE(m, nullptr);
  {
    // One write fails and those after it pass, so the layer is able to undo the steps it had
    // already written.
    auto faults = fail_writes(c.suffix, c.after);
    EXPECT_EQ(write_pieces(area, m, plain_header(), "", "two", 3), -1);
  }
  EXPECT_EQ(area->message_count, count);
  ASSERT_EQ(area->ops.close_message(m), 0);
  ASSERT_EQ(area->ops.close_area(area), 0);

  // The file is not compared as a whole: bytes outside the frames in use may have been written
  // before the failure. What counts is that nothing refers to them.
  const std::string after = sqd();
  EXPECT_EQ(after.substr(0, 256), d.substr(0, 256));
  EXPECT_EQ(message_chain(after), message_chain(d));
  EXPECT_EQ(free_chain(after), free_chain(d));
  EXPECT_EQ(u32_at(after, SqBase::end_of_data), end);
  EXPECT_EQ(sqi().substr(0, 12 * count), i.substr(0, 12 * count));
  area = open();
  EXPECT_EQ(area->message_count, count);
  EXPECT_EQ(walked(area).size(), count);
  // The area must also still take messages, not merely look unchanged.
  EXPECT_EQ(write_new(area, plain_header(), "", "later"), count + 1);
  EXPECT_EQ(area->ops.close_area(area), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SquishFailedFirstWrite,
    ::testing::Values(FailedWriteCase{"the data area of a new frame", ".sqd", 0, false, true},
                      FailedWriteCase{"the frame header of a new frame", ".sqd", 1, false, true},
                      FailedWriteCase{"the link from the last message", ".sqd", 2, false, true},
                      FailedWriteCase{"the data area of a reused frame", ".sqd", 2, true, true},
                      FailedWriteCase{"the index record, unlocked", ".sqi", 0, false, false},
                      // Under a lock the index is otherwise written only at unlock, after
                      // the write was reported done.
                      FailedWriteCase{"the index record, locked", ".sqi", 0, false, true},
                      FailedWriteCase{"the data area, unlocked (after the header merge)", ".sqd", 1,
                                      false, false}),
    [](const auto& p) { return "case" + std::to_string(p.index); });

// A second first write through one handle replaces the message the first
// one wrote; when it fails, that message stays as it was, and closing the
// handle writes nothing for the text it declared.
TEST_F(SquishTest, FailedSecondFirstWriteKeepsTheFirstMessage) {
  make_area({"one"});
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  MessageHandle* m = area->ops.open_message(area, msg_create, 0);
  ASSERT_EQ(write_pieces(area, m, plain_header(), "", "first", 5), 0);
  // Unlocking brings the files up to date, so the copy taken next shows the first message
  // complete.
  ASSERT_EQ(area->ops.unlock_area(area), 0);
  const std::string d = sqd();
  ASSERT_EQ(area->ops.lock_area(area), 0);
  {
    auto faults = fail_writes(".sqd");
    // One byte of a declared 100000: if the handle kept that total after the failure, closing
    // would stretch the file to reach the last declared byte.
    EXPECT_EQ(write_pieces(area, m, plain_header(), "", "x", 100000), -1);
  }
  ASSERT_EQ(area->ops.close_message(m), 0);
  ASSERT_EQ(area->ops.close_area(area), 0);
  EXPECT_EQ(sqd(), d);
  area = open();
  EXPECT_EQ(read_back(area, 2).text, "first");
  EXPECT_EQ(area->ops.close_area(area), 0);
}

// The write-back at close_area tries a failed write once more.
TEST_F(SquishTest, CloseTriesAFailedWriteBackAgain) {
  for (const char* file : {".sqd", ".sqi"}) {
    SCOPED_TRACE(file);
    make_area({"one", "two", "three"});
    AreaHandle* area = open();
    ASSERT_NE(area, nullptr);
    ASSERT_EQ(area->ops.lock_area(area), 0);
    ASSERT_EQ(area->ops.kill_message(area, 2), 0);
    {
      // Fails one write; the next one to the same file passes, which lets the second try succeed
      // and close_area return 0.
      auto faults = fail_writes(file);
      EXPECT_EQ(area->ops.close_area(area), 0);
    }
    EXPECT_EQ(u32_at(sqd(), SqBase::message_count), 2u);
    EXPECT_EQ(index_at(sqi(), 2), (SqIndex{0, 0, 0}));
    area = open();
    EXPECT_EQ(subjects(area), (std::vector<std::string>{"one", "three"}));
    EXPECT_EQ(area->ops.close_area(area), 0);
    // make_area opens an existing area and adds to it, so the second pass would start with five
    // messages if the files stayed.
    std::filesystem::remove(sqd_path());
    std::filesystem::remove(sqi_path());
  }
}

// Unlike a failed first write, a failed append leaves the message in the area: it was added with
// its first 10 of 20 bytes, and the caller has to remove it.
TEST_F(SquishTest, FailedLaterWriteLeavesAMessageThatCanBeRemoved) {
  make_area({"one"});
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  // Made before the create; once the first write has added the message, number() gives it as 2.
  const NewMessage added(area);
  MessageHandle* m = area->ops.open_message(area, msg_create, 0);
  ASSERT_NE(m, nullptr);
  const std::string first(10, 'a'), second(10, 'b');
  MessageHeader h = plain_header();
  ASSERT_EQ(area->ops.write_message(m, 0, &h, first.data(), 10, 20, 0, nullptr), 0);
  {
    // Every write to the data file fails here, so trying again would not help the append.
    auto faults = fail_writes(".sqd", 0, true);
    EXPECT_EQ(area->ops.write_message(m, 1, nullptr, second.data(), 10, 0, 0, nullptr), -1);
    EXPECT_EQ(message_base_error, err_write);
  }
  ASSERT_EQ(area->ops.close_message(m), 0);
  EXPECT_EQ(added.number(), 2u);
  // The removal runs after the faults have ended and while the lock is still held, and the
  // reopened area shows that it reached the files.
  EXPECT_TRUE(added.remove());
  EXPECT_EQ(area->message_count, 1u);
  ASSERT_EQ(area->ops.close_area(area), 0);
  area = open();
  EXPECT_EQ(subjects(area), (std::vector<std::string>{"one"}));
  EXPECT_EQ(area->ops.close_area(area), 0);
}

}  // namespace
}  // namespace tolvar::test
