#include <gtest/gtest.h>

#include <string>

#include "layer_guard.h"
#include "msgbase/area.h"
#include "msgbase/handle_guard.h"
#include "msgbase/msg/msg_format.h"
#include "test_support.h"

namespace tolvar {
namespace {

using test::ScratchDir;

// The layer's settings and last error are process-wide: give them back.
class LayerTest : public ::testing::Test {
 protected:
  test::LayerGuard layer_;
};

TEST_F(LayerTest, OpenMessageBaseStoresTheSettings) {
  ScratchDir dir;
  layer_state().region_locking = 0;
  EXPECT_EQ(open_message_base(LayerSettings{0, 3}, 0, ""), 0);
  EXPECT_EQ(layer_state().default_zone, 3);
  EXPECT_EQ(layer_state().flags_kludges, 0);
  EXPECT_EQ(layer_state().region_locking, 1);
  EXPECT_EQ(layer_state().hudson_directory, "");
  EXPECT_EQ(close_message_base(), 0);

  // A Hudson directory whose base does not open is dropped, so no Hudson
  // area can be opened later.
  EXPECT_EQ(open_message_base(LayerSettings{7, 2}, 1, dir / "no-base"), 0);
  EXPECT_EQ(layer_state().default_zone, 2);
  EXPECT_EQ(layer_state().flags_kludges, 1);
  EXPECT_EQ(layer_state().hudson_directory, "");
  EXPECT_EQ(close_message_base(), 0);
}

TEST_F(LayerTest, HudsonOpenWithoutABaseLeavesTheErrorAlone) {
  for (uint16_t type : {0x10, 0x50, 0x90, 0x11, 0x51}) {
    SCOPED_TRACE(type);
    message_base_error = err_write;
    EXPECT_EQ(open_area("1", area_open_or_create, type), nullptr);
    EXPECT_EQ(message_base_error, err_write);
  }
}

// Squish is tried first: a missing Squish area opened as existing fails
// with err_no_entry and creates nothing (JAM would have created its files,
// Hudson would have left the error alone).
TEST_F(LayerTest, SquishBitIsTriedFirst) {
  ScratchDir dir;
  for (uint16_t type : {0x02, 0x06, 0x12, 0x16, 0x42, 0x87}) {
    SCOPED_TRACE(type);
    message_base_error = err_write;
    EXPECT_EQ(open_area(dir / "area", area_open_existing, type), nullptr);
    EXPECT_EQ(message_base_error, err_no_entry);
    EXPECT_FALSE(test::fs::exists(dir / "area.jhr"));
    EXPECT_FALSE(test::fs::exists(dir / "area.sqd"));
  }
}

// JAM comes before Hudson: the open is not Hudson's silent failure.
TEST_F(LayerTest, JamBitComesBeforeHudson) {
  ScratchDir dir;
  message_base_error = err_write;
  AreaGuard area(open_area(dir / "area", area_open_or_create, 0x14));
  EXPECT_TRUE(area || message_base_error != err_write);
  EXPECT_EQ(area.close(), 0);
}

// Without a format bit the area is a *.MSG directory, whatever else is set.
TEST_F(LayerTest, NoFormatBitOpensMsgArea) {
  ScratchDir dir;
  for (uint16_t type : {0x40, 0x80, 0x41, 0x00, 0x08}) {
    SCOPED_TRACE(type);
    AreaGuard area(open_area(dir.str(), area_open_existing, type));
    ASSERT_TRUE(area);
    EXPECT_EQ(area->magic, area_magic);
    EXPECT_EQ(area->type, type);
    EXPECT_EQ(area->ops.open_message, msg_area_ops.open_message);
    EXPECT_EQ(area.close(), 0);
  }
}

}  // namespace
}  // namespace tolvar
