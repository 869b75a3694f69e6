// Damaged Hudson bases and failing file operations: every record, block or
// index entry that points outside its file fails the operation cleanly, a
// failed write leaves no message the counters tell of, and a lock is never
// left behind.
#include <gtest/gtest.h>

#include <climits>
#include <utility>

#include "fault_hooks.h"
#include "hudson_test_support.h"
#include "msgbase/new_message.h"
#include "platform/platform.h"

namespace tolvar::test {
namespace {

using platform::FaultInjection;
using platform::FileOperation;

// Fails the calls numbered `first` to `last` (from 1) of `op` on paths that
// end in "/" + `name`.
platform::FaultHook failing(FileOperation op, std::string name, int first = 1, int last = INT_MAX) {
  return test::failing(Fault{op, std::move(name), first, last});
}

bool other_can_lock(const std::string& info_path) {
  platform::File other = platform::File::open(info_path, platform::open_read_write);
  return other.lock_byte(407);
}

TEST_F(HudsonTest, TruncatedInfoFailsOpensAndLocks) {
  use_base({raw_message(1, 1, "a")});
  AreaHandle* area = open(1);
  ASSERT_NE(area, nullptr);
  fs::resize_file(dir / "msginfo.bbs", 200);
  message_base_error = err_write;
  EXPECT_EQ(open(2), nullptr);  // read again: no lock is held
  EXPECT_EQ(message_base_error, err_write);
  EXPECT_EQ(area->ops.lock_area(area), -1);
  EXPECT_EQ(area->locked, 0);
  EXPECT_TRUE(other_can_lock(dir / "msginfo.bbs"));
  area->ops.close_area(area);

  // A base started on a short "msginfo.bbs" opens, but no board does.
  restart();
  EXPECT_EQ(get("msginfo.bbs").size(), 200u);
  EXPECT_EQ(open(1), nullptr);
}

struct DamageCase {
  const char* name;
  uint32_t damaged;   // the message of three that is damaged
  bool kill_refused;  // its record is not the one the index names
  void (*damage)(const std::string& directory);
};

class HudsonDamage : public HudsonTest, public ::testing::WithParamInterface<DamageCase> {};

// The damaged message fails to open without touching the error; the
// others read as before.
TEST_P(HudsonDamage, DamagedMessageFailsCleanly) {
  const DamageCase& c = GetParam();
  use_base({raw_message(1, 1, "one", "text 1"), raw_message(2, 1, "two", "text 2"),
            raw_message(3, 1, "three", "text 3")});
  stop();
  c.damage(dir.str());
  start();
  AreaHandle* area = open(1);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  ASSERT_EQ(area->message_count, 3u);
  for (uint32_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    message_base_error = err_write;
    MessageHandle* m = area->ops.open_message(area, msg_read, n);
    if (n == c.damaged) {
      EXPECT_EQ(m, nullptr);
      EXPECT_EQ(message_base_error, err_write);
      EXPECT_EQ(area->current_number, n - 1);
    } else {
      ASSERT_NE(m, nullptr);
      area->ops.close_message(m);
      EXPECT_EQ(text_proper(read_back(area, n, false)), "text " + std::to_string(n));
    }
  }
  // A record that is not the message the index names is never marked.
  const std::string headers = get("msghdr.bbs");
  EXPECT_EQ(area->ops.kill_message(area, c.damaged), c.kill_refused ? -1 : 0);
  if (c.kill_refused) {
    EXPECT_EQ(get("msghdr.bbs"), headers);
  }
  area->ops.close_area(area);
}

void set_record_field(const std::string& directory, std::size_t record, std::size_t at,
                      uint16_t value) {
  std::string headers = read_file(directory + "/msghdr.bbs");
  put_u16_at(headers, record * 187 + at, value);
  write_file(directory + "/msghdr.bbs", headers);
}

void set_record_byte(const std::string& directory, std::size_t record, std::size_t at,
                     uint8_t value) {
  std::string headers = read_file(directory + "/msghdr.bbs");
  headers[record * 187 + at] = static_cast<char>(value);
  write_file(directory + "/msghdr.bbs", headers);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HudsonDamage,
    ::testing::Values(
        // "msghdr.bbs" cut inside the last record.
        DamageCase{"IndexEntryPastHeaders", 3, true,
                   [](const std::string& d) { fs::resize_file(d + "/msghdr.bbs", 2 * 187 + 100); }},
        DamageCase{"BlocksPastText", 2, false,
                   [](const std::string& d) { set_record_field(d, 1, 8, 500); }},
        DamageCase{"BlockCountPastText", 2, false,
                   [](const std::string& d) { set_record_field(d, 1, 10, 40); }},
        // The last block claims more bytes than the file has.
        DamageCase{"LastBlockCountPastText", 3, false,
                   [](const std::string& d) {
                     std::string text = read_file(d + "/msgtxt.bbs");
                     text.resize(2 * 256 + 20);
                     text[2 * 256] = static_cast<char>(200);
                     write_file(d + "/msgtxt.bbs", text);
                   }},
        DamageCase{"RecordOfAnotherNumber", 2, true,
                   [](const std::string& d) { set_record_field(d, 1, 0, 7); }},
        DamageCase{"RecordOfAnotherBoard", 2, true,
                   [](const std::string& d) { set_record_byte(d, 1, 26, 9); }},
        DamageCase{"RecordMarkedDeleted", 2, true,
                   [](const std::string& d) { set_record_byte(d, 1, 24, 0x05); }}),
    [](const ::testing::TestParamInfo<DamageCase>& p) { return p.param.name; });

TEST_F(HudsonTest, CountersThatDisagreeWithTheIndexAreBounded) {
  // The board claims 50 messages and the index holds 2 and a half records.
  use_base({raw_message(1, 1, "a"), raw_message(2, 1, "b")});
  stop();
  put("msginfo.bbs", info_bytes(2, 50, {{1, 50}}));
  put("msgidx.bbs", get("msgidx.bbs") + "\x05");
  start();
  AreaHandle* area = open(1);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->message_count, 2u);
  area->ops.close_area(area);

  // A board that claims none shows none, whatever the index holds.
  stop();
  put("msginfo.bbs", info_bytes(2, 0, {}));
  start();
  area = open(1);
  EXPECT_EQ(area->message_count, 0u);
  area->ops.close_area(area);
}

TEST_F(HudsonTest, LengthBytesAboveTheirWidthAreCut) {
  RawHudsonMessage m = raw_message(1, 1, "");
  use_base({m});
  stop();
  std::string headers = get("msghdr.bbs");
  for (std::size_t at : {27u, 33u, 42u, 78u, 114u}) headers[at] = static_cast<char>(0xFF);
  for (std::size_t at = 43; at < 187; ++at) {
    if (at != 78 && at != 114) headers[at] = 'n';
  }
  put("msghdr.bbs", headers);
  start();
  AreaHandle* area = open(1);
  const ReadBack r = read_back(area, 1, false);
  EXPECT_EQ(text_field(r.header.to_name), std::string(35, 'n'));
  EXPECT_EQ(text_field(r.header.from_name), std::string(35, 'n'));
  EXPECT_EQ(text_field(r.header.subject), std::string(71, 'n'));
  area->ops.close_area(area);
}

TEST_F(HudsonTest, UnreadableIndexFailsOpenAndLock) {
  use_base({raw_message(1, 1, "a")});
  AreaHandle* area = open(1);
  ASSERT_NE(area, nullptr);
  {
    FaultInjection fault(failing(FileOperation::read, "msgidx.bbs"));
    EXPECT_EQ(open(1), nullptr);
    EXPECT_EQ(area->ops.lock_area(area), -1);
    EXPECT_EQ(area->message_count, 0u);
  }
  // The lock was taken; closing gives it up.
  area->ops.close_area(area);
  EXPECT_TRUE(other_can_lock(dir / "msginfo.bbs"));
}

TEST_F(HudsonTest, CountersThatCannotBeWrittenKeepTheAreaLockedUntilClosed) {
  AreaHandle* area = open(1);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  ASSERT_EQ(write_new(area, plain_header(), "", "x"), 1u);
  {
    FaultInjection fault(failing(FileOperation::write, "msginfo.bbs"));
    EXPECT_EQ(area->ops.unlock_area(area), -1);
    EXPECT_EQ(area->locked, 1);
    EXPECT_FALSE(other_can_lock(dir / "msginfo.bbs"));
    area->ops.close_area(area);
  }
  EXPECT_TRUE(other_can_lock(dir / "msginfo.bbs"));
  // The process holds no lock any more: the next lock reads the file, and
  // counts the board from the index, so the message the counters left out
  // is not hidden.
  area = open(1);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  EXPECT_EQ(area->message_count, 1u);
  area->ops.close_area(area);
}

TEST_F(HudsonTest, BaseThatCannotBeOpenedIsDropped) {
  for (const char* file : {"msginfo.bbs", "msgtxt.bbs"}) {
    SCOPED_TRACE(file);
    stop();
    {
      FaultInjection fault(failing(FileOperation::open, file));
      start();
    }
    EXPECT_EQ(layer_state().hudson_directory, "");
    EXPECT_EQ(open(1), nullptr);
  }
  stop();
  fs::remove(dir / "msginfo.bbs");
  {
    FaultInjection fault(failing(FileOperation::write, "msginfo.bbs"));
    start();
  }
  EXPECT_EQ(layer_state().hudson_directory, "");
}

}  // namespace
}  // namespace tolvar::test
