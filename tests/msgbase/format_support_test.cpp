// The pieces every format shares: handle ownership and whole-record I/O.
#include "msgbase/format_support.h"

#include <gtest/gtest.h>

#include "msgbase/msg/msg_format.h"
#include "test_support.h"

namespace tolvar::test {
namespace {

int16_t other_close(AreaHandle*) { return 0; }

// A good handle of another format must not reach this format's record.
TEST(FormatSupport, AHandleOfAnotherFormatIsABadHandle) {
  ScratchDir dir;
  AreaHandle* area = open_area((dir.path() / "a").string(), area_open_or_create, area_type_msg);
  ASSERT_NE(area, nullptr);
  EXPECT_TRUE(format_support::owns_area(area, msg_area_ops));

  AreaHandle other;
  other.magic = area_magic;
  other.ops = msg_area_ops;
  other.ops.close_area = &other_close;
  other.format_data = area->format_data;
  message_base_error = err_none;
  EXPECT_EQ(msg_area_ops.kill_message(&other, 1), -1);
  EXPECT_EQ(message_base_error, err_bad_handle);
  EXPECT_EQ(msg_area_ops.open_message(&other, msg_create, 0), nullptr);
  EXPECT_EQ(message_base_error, err_bad_handle);
  EXPECT_EQ(area->ops.close_area(area), 0);
}

TEST(FormatSupport, ARecordMovedInPartIsAnError) {
  ScratchDir dir;
  const std::string path = (dir.path() / "f").string();
  write_file(path, "abc");
  platform::File file = platform::File::open(path, platform::open_read);
  ASSERT_TRUE(file.is_open());
  char buf[4];
  message_base_error = err_none;
  EXPECT_TRUE(format_support::read_record(file, 0, buf, 3));
  EXPECT_FALSE(format_support::read_record(file, 0, buf, 4));
  EXPECT_EQ(message_base_error, err_bad_file);
  // Written on a descriptor opened for reading only: the write fails.
  message_base_error = err_none;
  EXPECT_FALSE(format_support::write_record(file, 0, "x", 1));
  EXPECT_EQ(message_base_error, err_write);
}

}  // namespace
}  // namespace tolvar::test
