// Damaged Squish files: every walk is bounded and every read checked, so a
// damaged area gives clean failures (err_bad_file, err_wrong_message)
// instead of crashes, hangs or reads out of bounds.
#include <gtest/gtest.h>

#include <functional>

#include "squish_test_support.h"

namespace tolvar::test {
namespace {

// What a scan-like workout of the area met.
struct Outcome {
  uint16_t open_error = 0;            // 0: the area opened and locked
  std::vector<uint16_t> read_errors;  // per number 1 to 3: 0 read whole, else the error
  uint32_t steps = 0;                 // msg_next steps from before the first message
  uint16_t step_error = 0;            // the error that ended them
  bool wrote = false;                 // a new message could be added
};

// The three frames of the fixture area and the paths of its files.
struct Damage {
  std::string sqd, sqi;
  std::vector<uint32_t> frames;
};

struct DamageCase {
  const char* what;
  std::function<void(const Damage&, AreaHandle*)> before;  // with the area open, or null
  std::function<void(const Damage&)> damage;
  Outcome expected;
};

uint16_t read_whole(AreaHandle* area, uint32_t number) {
  message_base_error = err_none;
  MessageHandle* m = area->ops.open_message(area, msg_read, number);
  if (m == nullptr) return message_base_error;
  const uint32_t control_length = area->ops.get_control_length(m);
  const uint32_t text_length = area->ops.get_text_length(m);
  std::string control(control_length + 1, '\0');
  std::string text(text_length + 1, '\0');
  MessageHeader h;
  const int32_t got = area->ops.read_message(m, &h, 0, text_length + 1, text.data(),
                                             control_length + 1, control.data());
  const uint16_t error = got == -1 ? message_base_error : 0;
  area->ops.close_message(m);
  return error;
}

Outcome workout(const std::string& base) {
  Outcome out;
  message_base_error = err_none;
  AreaHandle* area = open_area(base, area_open_existing, area_type_squish | area_netmail);
  if (area == nullptr) {
    out.open_error = message_base_error;
    return out;
  }
  if (area->ops.lock_area(area) != 0) {
    out.open_error = message_base_error;
    area->ops.close_area(area);
    return out;
  }
  // The UID walk ends (it cannot loop), whatever it meets.
  EXPECT_LE(walked(area).size(), 3u);
  for (uint32_t n = 1; n <= 3; ++n) out.read_errors.push_back(read_whole(area, n));

  // Forward from before the first message, bounded by the message count.
  MessageHandle* m = area->ops.open_message(area, msg_read, 1);
  if (m != nullptr) area->ops.close_message(m);
  area->ops.kill_message(area, 99);  // out of range: nothing changes
  AreaHandle* fresh = open_area(base, area_open_existing, area_type_squish | area_netmail);
  EXPECT_NE(fresh, nullptr);
  if (fresh != nullptr) {
    area->ops.unlock_area(area);
    EXPECT_EQ(fresh->ops.lock_area(fresh), 0);
    for (;;) {
      message_base_error = err_none;
      MessageHandle* step = fresh->ops.open_message(fresh, msg_read, msg_next);
      if (step == nullptr) {
        out.step_error = message_base_error;
        break;
      }
      fresh->ops.close_message(step);
      if (++out.steps > 10) break;
    }
    MessageHeader h = plain_header();
    out.wrote = write_new(fresh, h, "\x01PID: t", "new") != 0;
    fresh->ops.close_area(fresh);
  }
  area->ops.close_area(area);
  return out;
}

class SquishDamage : public SquishTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(SquishDamage, FailsCleanly) {
  const DamageCase& c = GetParam();
  make_area({"one", "two", "three"});
  Damage d{sqd_path(), sqi_path(), {}};
  const std::string bytes = sqd();
  for (uint32_t at = u32_at(bytes, SqBase::message_head); at != 0 && d.frames.size() < 3;
       at = frame_at(bytes, at).next) {
    d.frames.push_back(at);
  }
  ASSERT_EQ(d.frames.size(), 3u);
  if (c.before) {
    AreaHandle* area = open();
    ASSERT_NE(area, nullptr);
    c.before(d, area);
    ASSERT_EQ(area->ops.close_area(area), 0);
  }
  c.damage(d);

  const Outcome got = workout(base());
  EXPECT_EQ(got.open_error, c.expected.open_error);
  EXPECT_EQ(got.read_errors, c.expected.read_errors);
  EXPECT_EQ(got.steps, c.expected.steps);
  EXPECT_EQ(got.step_error, c.expected.step_error);
  EXPECT_EQ(got.wrote, c.expected.wrote);
}

// A kill or a replacement checks the links around the frame first, and
// changes nothing in a chain that does not hold together there.
TEST_F(SquishTest, DamagedLinksAroundAFrameChangeNothing) {
  make_area({"one", "two", "three"});
  const std::string d = sqd();
  const uint32_t first = u32_at(d, SqBase::message_head);
  const uint32_t second = frame_at(d, first).next;
  const uint32_t third = frame_at(d, second).next;
  patch_u32(sqd_path(), second + 8, third);  // message 2's previous is wrong
  const std::string damaged = sqd(), index = sqi();
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "unlocked");
    AreaHandle* area = open();
    ASSERT_NE(area, nullptr);
    if (locked) {
      ASSERT_EQ(area->ops.lock_area(area), 0);
    }
    message_base_error = err_none;
    EXPECT_EQ(area->ops.kill_message(area, 2), -1);
    EXPECT_EQ(message_base_error, err_bad_file);
    MessageHandle* m = area->ops.open_message(area, msg_create, 2);
    ASSERT_NE(m, nullptr);
    MessageHeader h = plain_header();
    EXPECT_EQ(area->ops.write_message(m, 0, &h, "new", 3, 3, 0, nullptr), -1);
    EXPECT_EQ(area->ops.close_message(m), 0);
    EXPECT_EQ(area->message_count, 3u);
    ASSERT_EQ(area->ops.close_area(area), 0);
    EXPECT_EQ(sqd(), damaged);
    EXPECT_EQ(sqi(), index);
  }
}

// Unlocked, a write stores its index record right behind the index file's
// last one or nowhere: a count far above the index does not put it (and
// the file's end) far away.
TEST_F(SquishTest, ACountFarAboveTheIndexPutsNoRecordFarAway) {
  make_area({"one"});
  patch_u32(sqd_path(), SqBase::message_count, 100000000);
  patch_u32(sqd_path(), SqBase::high_number, 100000000);
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(write_new(area, plain_header(), "", "new"), 0u);
  EXPECT_EQ(sqi().size(), 12u);
  EXPECT_EQ(area->ops.close_area(area), 0);
}

// A walk by msg_next on an unlocked area follows the links; a chain that
// loops under a count that is damaged too still ends, where the data file
// has no room for another message frame.
TEST_F(SquishTest, ALoopingChainUnderAHugeCountEndsAWalk) {
  make_area({"one", "two", "three"});
  const std::string d = sqd();
  const uint32_t first = u32_at(d, SqBase::message_head);
  const uint32_t last = u32_at(d, SqBase::message_tail);
  patch_u32(sqd_path(), last + 4, first);
  patch_u32(sqd_path(), SqBase::message_count, 0xFFFFFFF0u);
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  uint32_t steps = 0;
  while (steps < 1000) {
    MessageHandle* m = area->ops.open_message(area, msg_read, msg_next);
    if (m == nullptr) break;
    area->ops.close_message(m);
    ++steps;
  }
  EXPECT_LE(steps, (d.size() - 256) / 266 + 1);
  EXPECT_EQ(message_base_error, err_no_entry);
  EXPECT_EQ(area->ops.close_area(area), 0);
}

void put_u32(const std::string& path, std::size_t at, uint32_t v) {
  SquishTest::patch_u32(path, at, v);
}

constexpr uint32_t far_away = 1000000;
constexpr uint16_t ok = 0;
constexpr uint16_t bad = err_bad_file;
constexpr uint16_t wrong = err_wrong_message;
constexpr uint16_t none = err_no_entry;

INSTANTIATE_TEST_SUITE_P(
    Cases, SquishDamage,
    ::testing::Values(
        DamageCase{"a base header cut short",
                   nullptr,
                   [](const Damage& d) { write_file(d.sqd, read_file(d.sqd).substr(0, 200)); },
                   {bad, {}, 0, 0, false}},
        DamageCase{"a frame header without its signature",
                   nullptr,
                   [](const Damage& d) { put_u32(d.sqd, d.frames[1], 0x12345678); },
                   {ok, {ok, bad, ok}, 1, bad, true}},
        DamageCase{"a message chain that loops onto itself",
                   nullptr,
                   [](const Damage& d) { put_u32(d.sqd, d.frames[1] + 4, d.frames[1]); },
                   {ok, {ok, ok, ok}, 2, wrong, true}},
        DamageCase{"a message chain that loops back to the first",
                   nullptr,
                   [](const Damage& d) { put_u32(d.sqd, d.frames[2] + 4, d.frames[0]); },
                   {ok, {ok, ok, ok}, 3, none, true}},
        DamageCase{"a free chain that loops",
                   [](const Damage&, AreaHandle* a) { a->ops.kill_message(a, 1); },
                   [](const Damage& d) { put_u32(d.sqd, d.frames[0] + 4, d.frames[0]); },
                   {ok, {ok, ok, none}, 2, none, true}},
        DamageCase{"an index record past the end of the file",
                   nullptr,
                   [](const Damage& d) { put_u32(d.sqi, 12, far_away); },
                   {ok, {ok, bad, ok}, 1, wrong, true}},
        DamageCase{"an index record inside the base header",
                   nullptr,
                   [](const Damage& d) { put_u32(d.sqi, 0, 100); },
                   {ok, {bad, ok, ok}, 0, wrong, true}},
        // The lock finds a chain of frames that holds together and takes the
        // head (and the index, below) from it again.
        DamageCase{"the message head past the end of the file",
                   nullptr,
                   [](const Damage& d) { put_u32(d.sqd, SqBase::message_head, far_away); },
                   {ok, {ok, ok, ok}, 3, none, true}},
        DamageCase{"a frame whose capacity runs past the end",
                   nullptr,
                   [](const Damage& d) { put_u32(d.sqd, d.frames[2] + 12, 0xFFFFFF00u); },
                   {ok, {ok, ok, bad}, 2, bad, true}},
        DamageCase{"a capacity and an end_of_data far past the end of the file",
                   nullptr,
                   [](const Damage& d) {
                     put_u32(d.sqd, d.frames[2] + 12, 0xF0000000u);
                     put_u32(d.sqd, d.frames[2] + 16, 0xE0000000u);
                     put_u32(d.sqd, SqBase::end_of_data, 0xFFFFFF00u);
                   },
                   {ok, {ok, ok, bad}, 2, bad, false}},
        DamageCase{"control information longer than the frame holds",
                   nullptr,
                   [](const Damage& d) { put_u32(d.sqd, d.frames[0] + 20, 0xFFFFFFF0u); },
                   {ok, {bad, ok, ok}, 0, bad, true}},
        DamageCase{"an index record naming a free frame",
                   [](const Damage& d, AreaHandle* a) { a->ops.kill_message(a, 3); },
                   [](const Damage& d) { put_u32(d.sqi, 0, d.frames[2]); },
                   {ok, {ok, ok, none}, 2, none, true}},
        DamageCase{"end_of_data inside the base header",
                   nullptr,
                   [](const Damage& d) { put_u32(d.sqd, SqBase::end_of_data, 10); },
                   {ok, {ok, ok, ok}, 3, none, false}},
        DamageCase{"a free head past the end of the file",
                   nullptr,
                   [](const Damage& d) { put_u32(d.sqd, SqBase::free_head, far_away); },
                   {ok, {ok, ok, ok}, 3, none, true}},
        // The lock takes the count down to what the index names.
        DamageCase{"a message count above the index",
                   nullptr,
                   [](const Damage& d) { put_u32(d.sqd, SqBase::message_count, 1000); },
                   {ok, {ok, ok, ok}, 3, none, true}},
        DamageCase{"a frame header length below a frame header",
                   nullptr,
                   [](const Damage& d) {
                     SquishTest::patch(d.sqd, SqBase::frame_header_length,
                                       std::string("\x10\x00", 2));
                   },
                   {bad, {}, 0, 0, false}}),
    [](const auto& p) { return "case" + std::to_string(p.index); });

}  // namespace
}  // namespace tolvar::test
