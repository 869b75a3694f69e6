// Opening and reading Squish messages: steps from the current message, the
// text window, the header's text fields and the control information.
#include <gtest/gtest.h>

#include "squish_test_support.h"

namespace tolvar::test {
namespace {

std::string subject_of(AreaHandle* area, MessageHandle* m) {
  MessageHeader h;
  if (area->ops.read_message(m, &h, 0, 0, nullptr, 0, nullptr) == -1) return "<unreadable>";
  return std::string(text_field(h.subject));
}

TEST_F(SquishTest, StepsPastEitherEndFail) {
  make_area({"one", "two"});
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  MessageHandle* m = area->ops.open_message(area, msg_read, 2);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(area->ops.close_message(m), 0);
  message_base_error = err_none;
  EXPECT_EQ(area->ops.open_message(area, msg_read, msg_next), nullptr);
  EXPECT_EQ(message_base_error, err_no_entry);
  EXPECT_EQ(area->current_number, 2u);

  m = area->ops.open_message(area, msg_read, msg_previous);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area->current_number, 1u);
  EXPECT_EQ(subject_of(area, m), "one");
  ASSERT_EQ(area->ops.close_message(m), 0);
  EXPECT_EQ(area->ops.open_message(area, msg_read, msg_previous), nullptr);
  EXPECT_EQ(message_base_error, err_no_entry);
  EXPECT_EQ(area->current_number, 0u);
  EXPECT_EQ(area->ops.open_message(area, msg_read, msg_current), nullptr);
  // From before the first message the next one is message 1.
  m = area->ops.open_message(area, msg_read, msg_next);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(subject_of(area, m), "one");
  ASSERT_EQ(area->ops.close_message(m), 0);

  for (uint32_t n : {0u, 3u}) {
    message_base_error = err_none;
    EXPECT_EQ(area->ops.open_message(area, msg_read, n), nullptr) << n;
    EXPECT_EQ(message_base_error, err_no_entry);
  }
  // A create names a message to replace, or 0 for a new one.
  EXPECT_EQ(area->ops.open_message(area, msg_create, 3), nullptr);
  EXPECT_EQ(message_base_error, err_no_entry);
  EXPECT_EQ(area->ops.open_message(area, msg_create, msg_next), nullptr);
  EXPECT_EQ(area->ops.close_area(area), 0);
}

TEST_F(SquishTest, TheNextNumberFollowsTheFrameLinks) {
  make_area({"1", "2", "3", "4", "5", "6", "7"});
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  MessageHandle* m = area->ops.open_message(area, msg_read, 5);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(area->ops.close_message(m), 0);
  // Message 6's index record is no longer needed to reach it.
  patch_u32(sqi_path(), 12 * 5, 0);
  m = area->ops.open_message(area, msg_read, 6);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area->current_number, 6u);
  EXPECT_EQ(subject_of(area, m), "6");
  ASSERT_EQ(area->ops.close_message(m), 0);
  m = area->ops.open_message(area, msg_read, 5);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(subject_of(area, m), "5");
  ASSERT_EQ(area->ops.close_message(m), 0);
  EXPECT_EQ(area->ops.close_area(area), 0);
}

TEST_F(SquishTest, TextWindowAndControlBuffer) {
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  const std::string control =
      "\x01"
      "MSGID: 2:280/1 1\x01PID: t";
  ASSERT_EQ(write_new(area, plain_header(), control, "0123456789"), 1u);
  MessageHandle* m = area->ops.open_message(area, msg_read, 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area->ops.get_text_length(m), 10u);
  EXPECT_EQ(area->ops.get_control_length(m), control.size() + 1);

  char text[32] = {};
  // A count past the end reads to the end; a count of 0 wants no text.
  EXPECT_EQ(area->ops.read_message(m, nullptr, 4, 20, text, 0, nullptr), 6);
  EXPECT_EQ(std::string(text, 6), "456789");
  EXPECT_EQ(area->ops.read_message(m, nullptr, 4, 0, text, 0, nullptr), 0);
  EXPECT_EQ(area->ops.read_message(m, nullptr, 4, 20, text, 0, nullptr), 6);
  EXPECT_EQ(area->ops.get_position(m), 10u);
  EXPECT_EQ(area->ops.read_message(m, nullptr, 2, 3, text, 0, nullptr), 3);
  EXPECT_EQ(std::string(text, 3), "234");
  EXPECT_EQ(area->ops.read_message(m, nullptr, 10, 5, text, 0, nullptr), 0);
  EXPECT_EQ(area->ops.read_message(m, nullptr, 99, 5, text, 0, nullptr), 0);
  EXPECT_EQ(area->ops.read_message(m, nullptr, 0, 0, nullptr, 0, nullptr), 0);

  // A short control buffer gets that many bytes and no NUL.
  std::string buffer(8, '\x7f');
  EXPECT_EQ(area->ops.read_message(m, nullptr, 0, 0, nullptr, 5, buffer.data()), 0);
  EXPECT_EQ(buffer, control.substr(0, 5) + "\x7f\x7f\x7f");
  EXPECT_EQ(area->ops.set_position(m, 3), 0);
  EXPECT_EQ(area->ops.get_position(m), 3u);
  ASSERT_EQ(area->ops.close_message(m), 0);
  EXPECT_EQ(area->ops.close_area(area), 0);
}

TEST_F(SquishTest, HeaderTextsAreCutAndCleaned) {
  make_area({"one"});
  // Names filling all 36 bytes, a tab and a control byte in them.
  const std::size_t header_at = 256 + 28;
  patch(sqd_path(), header_at + 4, std::string(36, 'F'));
  patch(sqd_path(), header_at + 40, "To\tname\x01" + std::string(27, 'T'));
  patch(sqd_path(), header_at + 76, "Sub\x1fject");
  patch(sqd_path(), header_at + 218, std::string(20, '9'));
  AreaHandle* area = open();
  const ReadBack r = read_back(area, 1);
  EXPECT_EQ(text_field(r.header.from_name), std::string(35, 'F'));
  EXPECT_EQ(text_field(r.header.to_name), "To name " + std::string(27, 'T'));
  EXPECT_EQ(text_field(r.header.subject).substr(0, 8), "Sub ject");
  EXPECT_EQ(text_field(r.header.fts_date), std::string(19, '9'));
  EXPECT_EQ(area->ops.close_area(area), 0);
}

// A copy reads the control information without the header, after the scan
// has folded the FLAGS bits into its header: the stored line must not reach
// the copy, or the destination would get it twice.
TEST_F(SquishTest, ControlReadAloneLeavesTheFlagsLineOut) {
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  MessageHeader h = plain_header();
  h.attr |= attr_immediate;
  ASSERT_EQ(write_new(area, h, "\x01PID: t", "text"), 1u);
  MessageHandle* m = area->ops.open_message(area, msg_read, 1);
  ASSERT_NE(m, nullptr);
  const uint32_t length = area->ops.get_control_length(m);
  EXPECT_EQ(length, std::string("\x01PID: t\x01"
                                "FLAGS IMM\r")
                            .size() +
                        1);
  std::string control(length + 1, '\x7f');
  std::string text(5, '\0');
  EXPECT_EQ(area->ops.read_message(m, nullptr, 0, 4, text.data(), length + 1, control.data()), 4);
  EXPECT_EQ(control.substr(0, control.find('\0')), "\x01PID: t");
  EXPECT_EQ(text.substr(0, 4), "text");
  ASSERT_EQ(area->ops.close_message(m), 0);
  EXPECT_EQ(area->ops.close_area(area), 0);
}

// Offsets behind a frame header count from frame_header_length, which
// another program may have set above 28.
TEST_F(SquishTest, ALongerFrameHeaderLengthIsHonoured) {
  {
    AreaHandle* area = open(area_create);
    ASSERT_EQ(area->ops.close_area(area), 0);
  }
  patch_u16(sqd_path(), SqBase::frame_header_length, 40);
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  MessageHeader h = plain_header();
  set_text_field(h.subject, "forty");
  ASSERT_EQ(write_new(area, h, "\x01PID: t", std::string(2000, 'z')), 1u);
  ASSERT_EQ(area->ops.close_area(area), 0);
  const std::string d = sqd();
  EXPECT_EQ(u32_at(d, SqBase::end_of_data), 256u + 40 + 238 + 8 + 2000);
  EXPECT_EQ(c_text(d, 256 + 40 + 76, 72), "forty");
  area = open();
  const ReadBack r = read_back(area, 1);
  EXPECT_EQ(text_field(r.header.subject), "forty");
  EXPECT_EQ(r.control, "\x01PID: t");
  EXPECT_EQ(r.text, std::string(2000, 'z'));
  EXPECT_EQ(area->ops.close_area(area), 0);
}

TEST_F(SquishTest, CreateHandleReadsNothingBeforeItsFirstWrite) {
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  MessageHandle* m = area->ops.open_message(area, msg_create, 0);
  ASSERT_NE(m, nullptr);
  MessageHeader h;
  EXPECT_EQ(area->ops.read_message(m, &h, 0, 0, nullptr, 0, nullptr), -1);
  EXPECT_EQ(message_base_error, err_no_entry);
  // Nor does it append before it.
  EXPECT_EQ(area->ops.write_message(m, 1, nullptr, "x", 1, 0, 0, nullptr), -1);
  EXPECT_EQ(area->message_count, 0u);
  ASSERT_EQ(area->ops.close_message(m), 0);
  EXPECT_EQ(sqd().size(), 256u);
  EXPECT_EQ(area->ops.close_area(area), 0);
}

TEST_F(SquishTest, AnOpenMessageRewritesItsHeaderInPlace) {
  make_area({"one", "two"});
  const std::string before = sqd();
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  MessageHandle* m = area->ops.open_message(area, msg_read_write, 2);
  ASSERT_NE(m, nullptr);
  MessageHeader h;
  ASSERT_NE(area->ops.read_message(m, &h, 0, 0, nullptr, 0, nullptr), -1);
  h.attr |= attr_sent;
  // Text through such a handle is not stored: nothing bounds it.
  EXPECT_EQ(area->ops.write_message(m, 0, &h, "new text", 8, 8, 0, nullptr), 0);
  ASSERT_EQ(area->ops.close_message(m), 0);
  const ReadBack r = read_back(area, 2);
  EXPECT_EQ(r.header.attr, h.attr);
  EXPECT_EQ(r.text, "two");
  EXPECT_EQ(sqd().size(), before.size());
  EXPECT_EQ(area->ops.close_area(area), 0);
}

}  // namespace
}  // namespace tolvar::test
