// Squish areas: the new area's files, opening in each mode, the base header
// rules, the name hash, the lock, and the translations between numbers and
// UIDs.
#include <gtest/gtest.h>

#include <filesystem>

#include "msgbase/squish/squish_internal.h"
#include "squish_test_support.h"

namespace tolvar::test {
namespace {

namespace fs = std::filesystem;
using squish_internal::squish_name_hash;

TEST_F(SquishTest, NewAreaIsABaseHeaderAndAnEmptyIndex) {
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->message_count, 0u);
  EXPECT_EQ(area->high_number, 0u);
  EXPECT_EQ(area->current_number, 0u);
  EXPECT_EQ(area->header_size, 238);
  EXPECT_EQ(area->locked, 0);

  const std::string d = sqd();
  ASSERT_EQ(d.size(), 256u);
  EXPECT_EQ(u16_at(d, 0), 256);
  EXPECT_EQ(u32_at(d, SqBase::message_count), 0u);
  EXPECT_EQ(u32_at(d, SqBase::next_uid), 1u);
  EXPECT_EQ(c_text(d, SqBase::base_path, 80), base());
  EXPECT_EQ(u32_at(d, SqBase::message_head), 0u);
  EXPECT_EQ(u32_at(d, SqBase::free_head), 0u);
  EXPECT_EQ(u32_at(d, SqBase::end_of_data), 256u);
  EXPECT_EQ(u16_at(d, SqBase::frame_header_length), 28);
  EXPECT_EQ(d.substr(132), std::string(124, '\0'));
  EXPECT_EQ(sqi(), "");
  EXPECT_EQ(area->ops.close_area(area), 0);
}

TEST_F(SquishTest, OpenModes) {
  message_base_error = err_none;
  EXPECT_EQ(open(area_open_existing), nullptr);
  EXPECT_EQ(message_base_error, err_no_entry);
  EXPECT_FALSE(fs::exists(sqd_path()));
  EXPECT_FALSE(fs::exists(sqi_path()));

  make_area({"one", "two"});
  AreaHandle* area = open(area_open_existing);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->message_count, 2u);
  EXPECT_EQ(area->high_number, 2u);
  ASSERT_EQ(area->ops.close_area(area), 0);

  // area_create empties both files.
  area = open(area_create);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->message_count, 0u);
  EXPECT_EQ(sqd().size(), 256u);
  EXPECT_EQ(sqi(), "");
  EXPECT_EQ(area->ops.close_area(area), 0);
}

TEST_F(SquishTest, OpenOrCreateWithOneFileMissing) {
  // A data file holding messages without its index fails, and no index is
  // made that would hide them.
  make_area({"one", "two"});
  const std::string data = sqd();
  fs::remove(sqi_path());
  message_base_error = err_none;
  EXPECT_EQ(open(), nullptr);
  EXPECT_EQ(message_base_error, err_bad_file);
  EXPECT_FALSE(fs::exists(sqi_path()));
  EXPECT_EQ(sqd(), data);

  // An empty data file's header is kept and an empty index made.
  {
    AreaHandle* area = open(area_create, "empty");
    ASSERT_NE(area, nullptr);
    patch_u32(sqd_path("empty"), SqBase::max_messages, 50);
    ASSERT_EQ(area->ops.close_area(area), 0);
  }
  fs::remove(sqi_path("empty"));
  AreaHandle* area = open(area_open_or_create, "empty");
  ASSERT_NE(area, nullptr);
  EXPECT_TRUE(fs::exists(sqi_path("empty")));
  ASSERT_EQ(area->ops.close_area(area), 0);
  EXPECT_EQ(u32_at(sqd("empty"), SqBase::max_messages), 50u);

  // Only the data file missing: the area starts new and the index is
  // emptied.
  fs::remove(sqd_path());
  area = open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->message_count, 0u);
  EXPECT_EQ(sqd().size(), 256u);
  EXPECT_EQ(sqi(), "");
  EXPECT_EQ(area->ops.close_area(area), 0);
}

TEST_F(SquishTest, ShortBaseHeaderFailsTheOpen) {
  write_file(sqd_path(), std::string(255, '\0'));
  write_file(sqi_path(), "");
  message_base_error = err_none;
  EXPECT_EQ(open(), nullptr);
  EXPECT_EQ(message_base_error, err_bad_file);
}

TEST(SquishNameHash, Values) {
  EXPECT_EQ(squish_name_hash(""), 0u);
  EXPECT_EQ(squish_name_hash("abc"), 0x6783u);
  EXPECT_EQ(squish_name_hash("ABC"), 0x6783u);
  EXPECT_EQ(squish_name_hash("abcdefghi"), 0x09ABEFE9u);
  EXPECT_EQ(squish_name_hash("\xFF"), 0x7FFFFFFFu);
  // Bytes from 0x80 enter unchanged; only A to Z fold.
  EXPECT_NE(squish_name_hash("\xC4"), squish_name_hash("\xE4"));
}

struct LimitCase {
  uint32_t max_messages, protected_count;
  uint32_t stored_max, stored_protected;
};

class SquishLimit : public SquishTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(SquishLimit, ProtectingAllButOneSwitchesTheLimitOff) {
  const LimitCase& c = GetParam();
  make_area({"one"});
  patch_u32(sqd_path(), SqBase::max_messages, c.max_messages);
  patch_u32(sqd_path(), SqBase::protected_count, c.protected_count);
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  // Only a header that is written again carries the zeros.
  ASSERT_EQ(area->ops.unlock_area(area), 0);
  EXPECT_EQ(u32_at(sqd(), SqBase::max_messages), c.max_messages);
  ASSERT_NE(write_new(area, plain_header(), "", "two"), 0u);
  ASSERT_EQ(area->ops.close_area(area), 0);
  EXPECT_EQ(u32_at(sqd(), SqBase::max_messages), c.stored_max);
  EXPECT_EQ(u32_at(sqd(), SqBase::protected_count), c.stored_protected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SquishLimit,
                         ::testing::Values(LimitCase{10, 9, 0, 0}, LimitCase{10, 8, 10, 8},
                                           LimitCase{1, 0, 0, 0}, LimitCase{0, 5, 0, 5}));

TEST_F(SquishTest, ReadersLeaveTheFilesAlone) {
  make_area({"one", "two"});
  // Stored under another path, as another program would have it.
  patch(sqd_path(), SqBase::base_path, std::string("C:\\MAIL\\AREA") + std::string(20, '\0'));
  const std::string d = sqd(), i = sqi();
  AreaHandle* area = open(area_open_existing);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  EXPECT_EQ(walked(area).size(), 2u);
  EXPECT_EQ(read_back(area, 2).text, "two");
  ASSERT_EQ(area->ops.close_area(area), 0);
  EXPECT_EQ(sqd(), d);
  EXPECT_EQ(sqi(), i);

  // A writer stores the path it was opened under.
  area = open(area_open_existing);
  ASSERT_NE(write_new(area, plain_header(), "", "three"), 0u);
  ASSERT_EQ(area->ops.close_area(area), 0);
  EXPECT_EQ(c_text(sqd(), SqBase::base_path, 80), base());
}

TEST_F(SquishTest, LockAndUnlock) {
  make_area({"one"});
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->ops.unlock_area(area), -1);
  EXPECT_EQ(area->ops.lock_area(area), 0);
  EXPECT_EQ(area->ops.lock_area(area), 0);
  EXPECT_EQ(area->locked, 1);

  // Another handle is another open file: its lock fails at once.
  AreaHandle* other = open();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->ops.lock_area(other), -1);
  EXPECT_EQ(other->locked, 0);
  // Closing the handle that was refused (a copy into the scanned area)
  // leaves the lock where it is.
  EXPECT_EQ(other->ops.close_area(other), 0);
  other = open();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->ops.lock_area(other), -1);

  EXPECT_EQ(area->ops.unlock_area(area), 0);
  EXPECT_EQ(area->locked, 0);
  EXPECT_EQ(area->ops.unlock_area(area), -1);
  EXPECT_EQ(other->ops.lock_area(other), 0);
  EXPECT_EQ(other->ops.close_area(other), 0);  // closing releases the lock
  EXPECT_EQ(area->ops.lock_area(area), 0);
  EXPECT_EQ(area->ops.close_area(area), 0);
}

TEST_F(SquishTest, CloseWithAMessageOpenIsRefusedAndKeepsTheLock) {
  make_area({"one"});
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  MessageHandle* m = area->ops.open_message(area, msg_read, 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area->ops.close_area(area), -1);
  EXPECT_EQ(message_base_error, err_still_open);
  EXPECT_EQ(area->locked, 1);
  AreaHandle* other = open();
  EXPECT_EQ(other->ops.lock_area(other), -1);
  EXPECT_EQ(other->ops.close_area(other), 0);
  EXPECT_EQ(area->ops.close_message(m), 0);
  EXPECT_EQ(area->ops.close_area(area), 0);
}

// Messages 1 to 3 with the UIDs 5, 9 and 12.
class SquishUids : public SquishTest {
 protected:
  void SetUp() override {
    SquishTest::SetUp();
    make_area({"one", "two", "three"});
    patch_u32(sqi_path(), 4, 5);
    patch_u32(sqi_path(), 16, 9);
    patch_u32(sqi_path(), 28, 12);
    patch_u32(sqd_path(), SqBase::next_uid, 13);
  }
};

struct UidCase {
  uint32_t uid;
  uint32_t exact, next, previous;
};

TEST_F(SquishUids, TranslationInEveryModeLockedOrNot) {
  const UidCase cases[] = {
      {9, 2, 2, 2}, {10, 0, 3, 2}, {13, 0, 0, 3}, {4, 0, 1, 0},
      {5, 1, 1, 1}, {12, 3, 3, 3}, {0, 0, 1, 0},
  };
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  for (bool locked : {false, true}) {
    if (locked) {
      ASSERT_EQ(area->ops.lock_area(area), 0);
    }
    for (const UidCase& c : cases) {
      SCOPED_TRACE("uid " + std::to_string(c.uid) + (locked ? " locked" : " unlocked"));
      EXPECT_EQ(area->ops.uid_to_number(area, c.uid, uid_exact), c.exact);
      EXPECT_EQ(area->ops.uid_to_number(area, c.uid, uid_next), c.next);
      EXPECT_EQ(area->ops.uid_to_number(area, c.uid, uid_previous), c.previous);
    }
    EXPECT_EQ(area->ops.number_to_uid(area, 0), 0u);
    EXPECT_EQ(area->ops.number_to_uid(area, 2), 9u);
    EXPECT_EQ(area->ops.number_to_uid(area, 4), 0u);
  }
  EXPECT_EQ(area->ops.close_area(area), 0);
}

TEST_F(SquishUids, HighWaterIsKeptAsAUid) {
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->ops.get_high_water(area), 0u);
  EXPECT_EQ(area->ops.set_high_water(area, 2), 0);
  EXPECT_EQ(area->ops.get_high_water(area), 2u);
  ASSERT_EQ(area->ops.close_area(area), 0);
  EXPECT_EQ(u32_at(sqd(), SqBase::high_water_uid), 9u);

  area = open();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  EXPECT_EQ(area->ops.get_high_water(area), 2u);
  ASSERT_EQ(area->ops.kill_message(area, 2), 0);
  EXPECT_EQ(area->ops.get_high_water(area), 1u);  // UIDs 5 and 12 left
  EXPECT_EQ(area->ops.set_high_water(area, 0), 0);
  EXPECT_EQ(area->ops.get_high_water(area), 0u);
  EXPECT_EQ(area->ops.close_area(area), 0);
}

// The conformance suite refuses null, closed and recordless handles; a
// handle of another format, record and all, is refused by its table.
TEST_F(SquishTest, AnotherFormatsHandleIsRefused) {
  const AreaOps& ops = squish_area_ops;
  AreaHandle* msg_area = open_area(dir / "msgarea", area_open_or_create, area_netmail);
  ASSERT_NE(msg_area, nullptr);
  message_base_error = err_none;
  EXPECT_EQ(ops.lock_area(msg_area), -1);
  EXPECT_EQ(message_base_error, err_bad_handle);
  EXPECT_EQ(msg_area->ops.close_area(msg_area), 0);
}

// A header whose count was written while its index was not (a write-back
// that failed part way) takes in places that name no message: the lock
// takes the count down, so every message stays in the walk and the next
// new one takes the first free place.
TEST_F(SquishTest, ACountAboveTheIndexIsTakenDownAtTheLock) {
  make_area({"one", "two", "three"});
  {
    AreaHandle* area = open();
    ASSERT_EQ(area->ops.kill_message(area, 3), 0);
    ASSERT_EQ(area->ops.close_area(area), 0);
  }
  patch_u32(sqd_path(), SqBase::message_count, 4);  // index: two records and a zero one
  patch_u32(sqd_path(), SqBase::high_number, 4);
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(walked(area).size(), 2u);  // unlocked too
  ASSERT_EQ(area->ops.lock_area(area), 0);
  EXPECT_EQ(area->message_count, 2u);
  EXPECT_EQ(area->high_number, 2u);
  EXPECT_EQ(walked(area), (std::vector<uint32_t>{1, 2}));
  ASSERT_EQ(write_new(area, plain_header(), "", "new"), 3u);
  ASSERT_EQ(area->ops.close_area(area), 0);
  EXPECT_EQ(u32_at(sqd(), SqBase::message_count), 3u);
  area = open();
  EXPECT_EQ(subjects(area), (std::vector<std::string>{"one", "two", "Test"}));
  EXPECT_EQ(area->ops.close_area(area), 0);
}

// More than 5,425 messages (a 64 KiB index) still lock and walk.
TEST_F(SquishTest, LargeIndexLocksAndWalks) {
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  constexpr uint32_t count = 6000;
  for (uint32_t i = 0; i < count; ++i) {
    ASSERT_NE(write_new(area, plain_header(), "", "x"), 0u) << i;
  }
  ASSERT_EQ(area->ops.close_area(area), 0);
  EXPECT_EQ(sqi().size(), count * 12u);

  area = open();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  const std::vector<uint32_t> numbers = walked(area);
  ASSERT_EQ(numbers.size(), count);
  EXPECT_EQ(numbers.back(), count);
  EXPECT_EQ(area->ops.number_to_uid(area, count), count);
  EXPECT_EQ(area->ops.close_area(area), 0);
}

}  // namespace
}  // namespace tolvar::test
