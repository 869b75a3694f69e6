// The undo log the formats share for changes that touch several places.
#include <gtest/gtest.h>

#include <string>

#include "fault_hooks.h"
#include "msgbase/format_support.h"
#include "test_support.h"

namespace tolvar::test {
namespace {

using format_support::UndoLog;

class UndoLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = (dir.path() / "data").string();
    file = platform::File::open(path, platform::open_read_write | platform::open_create);
    ASSERT_TRUE(file.is_open());
    ASSERT_EQ(file.write_at(0, "abcdefgh", 8), 8);
  }
  std::string contents() const {
    std::string s(static_cast<std::size_t>(file.length()), '\0');
    EXPECT_EQ(file.read_at(0, s.data(), s.size()), static_cast<int64_t>(s.size()));
    return s;
  }

  ScratchDir dir;
  std::string path;
  platform::File file;
};

// Writes over the old end and behind it, a write made elsewhere and fields
// changed in memory all come back, the last first, and the undo's own
// writes leave the error that caused it.
TEST_F(UndoLogTest, UndoPutsBackBytesLengthsAndFieldsAndKeepsTheError) {
  UndoLog log;
  uint32_t chain_end = 7;
  uint64_t cache_size = 3;
  log.remember(chain_end);
  chain_end = 9;
  ASSERT_TRUE(log.write(file, 6, "XYZW", 4));  // over the end: grows the file
  log.remember(chain_end);                     // noted twice: the first value comes back
  chain_end = 11;
  ASSERT_TRUE(log.note(file, 0, 2));  // for a write made elsewhere
  ASSERT_EQ(file.write_at(0, "12", 2), 2);
  log.remember(cache_size);
  cache_size = 0;
  ASSERT_TRUE(log.write(file, 20, "tail", 4));  // a hole and more growth
  EXPECT_EQ(contents().size(), 24u);

  message_base_error = err_write;
  log.undo();
  EXPECT_EQ(message_base_error, err_write);
  EXPECT_EQ(contents(), "abcdefgh");
  EXPECT_EQ(chain_end, 7u);
  EXPECT_EQ(cache_size, 3u);
  EXPECT_TRUE(log.empty());
  log.undo();  // nothing more to put back
  EXPECT_EQ(contents(), "abcdefgh");
}

// Kept steps, and those of a log that notes nothing, are not put back.
TEST_F(UndoLogTest, KeptOrUnnotedStepsAreNotPutBack) {
  UndoLog log;
  int field = 1;
  log.remember(field);
  field = 2;
  ASSERT_TRUE(log.write(file, 0, "zz", 2));
  log.keep();
  log.undo();
  EXPECT_EQ(field, 2);
  EXPECT_EQ(contents(), "zzcdefgh");

  log.stop_noting();
  log.remember(field);
  field = 3;
  ASSERT_TRUE(log.note(file, 0, 2));
  ASSERT_TRUE(log.write(file, 2, "yy", 2));
  EXPECT_TRUE(log.empty());
  log.undo();
  EXPECT_EQ(field, 3);
  EXPECT_EQ(contents(), "zzyyefgh");
}

// A step that cannot note what it replaces changes nothing; bytes a failed
// write never reached are not written again (the file is left untouched,
// which the hook hears of only for the write tried).
TEST_F(UndoLogTest, FailedStepsAndTheHookThatHearsOfWrites) {
  static int touches = 0;
  touches = 0;
  UndoLog log([](const platform::File&) { ++touches; });
  {
    platform::FaultInjection faults(failing(Fault{platform::FileOperation::read, "data"}));
    EXPECT_FALSE(log.write(file, 0, "qq", 2));
  }
  EXPECT_EQ(contents(), "abcdefgh");
  EXPECT_EQ(touches, 0);
  {
    platform::FaultInjection faults(failing(Fault{platform::FileOperation::write, "data"}));
    EXPECT_FALSE(log.write(file, 2, "qq", 2));
  }
  EXPECT_EQ(touches, 1);
  log.undo();
  EXPECT_EQ(touches, 1) << "the undo wrote bytes that were never changed";
  EXPECT_EQ(contents(), "abcdefgh");
  ASSERT_TRUE(log.write(file, 2, "qq", 2));
  log.undo();
  EXPECT_EQ(touches, 3);
  EXPECT_EQ(contents(), "abcdefgh");
}

}  // namespace
}  // namespace tolvar::test
