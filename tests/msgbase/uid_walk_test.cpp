// The walk by UID that the scan and tolvar-mb share.
#include "msgbase/uid_walk.h"

#include <gtest/gtest.h>

#include <vector>

#include "layer_guard.h"
#include "msgbase/handle_guard.h"
#include "test_support.h"

namespace tolvar::test {
namespace {

// An area of *.MSG files with the given numbers (their UIDs).
AreaHandle* msg_area_with(const ScratchDir& dir, const std::vector<int>& numbers) {
  const std::string path = (dir.path() / "area").string();
  std::filesystem::create_directories(path);
  RawMsg raw;
  raw.body = "text\r";
  for (int n : numbers) write_file(path + "/" + std::to_string(n) + ".msg", raw.bytes());
  return open_area(path, area_open_existing, area_type_msg);
}

TEST(UidWalk, VisitsByUidThroughKillsAndNotBeyondItsLastUid) {
  LayerGuard layer;
  ScratchDir dir;
  AreaGuard guard(msg_area_with(dir, {2, 5, 9}));
  ASSERT_TRUE(guard);
  AreaHandle* area = guard.get();
  UidWalk walk(area);
  std::vector<uint32_t> visited;
  for (uint32_t number = walk.first(); number != 0; number = walk.next()) {
    uint32_t uid = 0;
    ASSERT_EQ(walk.accept(number, uid), UidWalk::Visit::go_on);
    visited.push_back(uid);
    if (uid == 2) walk.stop_after(area->ops.number_to_uid(area, area->high_number));
    // Killing the visited message must not lose the next one.
    if (uid == 5) {
      ASSERT_EQ(area->ops.kill_message(area, number), 0);
    }
    // Added during the walk, above its last UID: not met.
    if (uid == 9) {
      MessageGuard added(area->ops.open_message(area, msg_create, 0));
      ASSERT_TRUE(added);
      MessageHeader header;
      ASSERT_EQ(area->ops.write_message(added.get(), 0, &header, "x", 1, 1, 0, nullptr), 0);
    }
  }
  EXPECT_EQ(visited, (std::vector<uint32_t>{2, 5, 9}));
  EXPECT_EQ(guard.close(), 0);
}

// A damaged area that answers the same message for every UID.
uint32_t always_one(AreaHandle*, uint32_t, uint16_t) { return 1; }
uint32_t uid_seven(AreaHandle*, uint32_t) { return 7; }
uint32_t no_uid(AreaHandle*, uint32_t) { return 0; }
// Message 1 has UID 1, message 2 UID 50: the next after UID 1 is 50.
uint32_t number_of_uid(AreaHandle*, uint32_t uid, uint16_t) { return uid <= 1 ? 1 : 2; }
uint32_t uid_of_number(AreaHandle*, uint32_t number) { return number == 1 ? 1 : 50; }

TEST(UidWalk, EndsWhenUidsDoNotRiseOrAreMissing) {
  AreaHandle area;
  area.magic = area_magic;
  area.ops.uid_to_number = &always_one;
  area.ops.number_to_uid = &uid_seven;
  UidWalk walk(&area);
  int visits = 0;
  uint32_t uid = 0;
  UidWalk::Visit step = UidWalk::Visit::go_on;
  for (uint32_t number = walk.first(); number != 0 && visits < 10; number = walk.next()) {
    step = walk.accept(number, uid);
    if (step != UidWalk::Visit::go_on) break;
    ++visits;
  }
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(step, UidWalk::Visit::not_rising);

  // A lookup that jumps past the last UID meets no message above it.
  area.ops.uid_to_number = &number_of_uid;
  area.ops.number_to_uid = &uid_of_number;
  UidWalk jumping(&area);
  jumping.stop_after(10);
  ASSERT_EQ(jumping.accept(jumping.first(), uid), UidWalk::Visit::go_on);
  EXPECT_EQ(uid, 1u);
  EXPECT_EQ(jumping.accept(jumping.next(), uid), UidWalk::Visit::past_last);
  EXPECT_EQ(jumping.next(), 0u);

  area.ops.number_to_uid = &no_uid;
  UidWalk missing(&area);
  EXPECT_EQ(missing.accept(missing.first(), uid), UidWalk::Visit::no_uid);
  EXPECT_EQ(missing.next(), 0u);
}

}  // namespace
}  // namespace tolvar::test
