#include "msgbase/handle_guard.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "layer_guard.h"
#include "platform/platform.h"
#include "test_support.h"

namespace tolvar {
namespace {

namespace fs = std::filesystem;

// Open file descriptors; the layer's watch on the directories it has read
// is not a file and stays until the layer is closed.
std::size_t open_files() {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string() != "anon_inode:inotify") ++n;
  }
  return n;
}

class HandleGuard : public ::testing::Test {
 protected:
  test::LayerGuard layer;
};

TEST_F(HandleGuard, ClosesTheMessageBeforeTheAreaOnLeavingTheScope) {
  test::ScratchDir dir;
  const std::size_t before = open_files();
  {
    AreaGuard area(open_area(dir / "area", area_open_or_create, area_netmail));
    ASSERT_TRUE(area);
    MessageGuard message(area->ops.open_message(area.get(), msg_create, 0));
    ASSERT_TRUE(message);
    EXPECT_GT(open_files(), before);
  }
  EXPECT_EQ(open_files(), before);
}

TEST_F(HandleGuard, ARefusedCloseKeepsTheAreaForALaterOne) {
  test::ScratchDir dir;
  AreaGuard area(open_area(dir / "area", area_open_or_create, area_netmail));
  ASSERT_TRUE(area);
  MessageGuard message(area->ops.open_message(area.get(), msg_create, 0));
  ASSERT_TRUE(message);
  // Written whole, so that its close succeeds.
  MessageHeader header;
  ASSERT_EQ(area->ops.write_message(message.get(), 0, &header, "x", 1, 1, 0, nullptr), 0);

  // *.MSG refuses to close an area whose messages are open.
  EXPECT_EQ(area.close(), -1);
  EXPECT_EQ(message_base_error, err_still_open);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->magic, area_magic);

  MessageGuard moved(std::move(message));
  EXPECT_FALSE(message);
  EXPECT_EQ(message.close(), 0);  // nothing to close
  EXPECT_EQ(moved.close(), 0);
  EXPECT_FALSE(moved);

  AreaGuard other(std::move(area));
  EXPECT_FALSE(area);
  EXPECT_EQ(other.close(), 0);
  EXPECT_FALSE(other);
  EXPECT_EQ(other.close(), 0);
}

// Squish frees the handle even when its close cannot write back what it
// held: the guard must not close it a second time at its end.
TEST_F(HandleGuard, AFailedWriteBackGivesTheFreedAreaUp) {
  test::ScratchDir dir;
  AreaGuard area(open_area(dir / "area", area_open_or_create,
                           static_cast<uint16_t>(area_type_squish | area_netmail)));
  ASSERT_TRUE(area);
  ASSERT_EQ(area->ops.lock_area(area.get()), 0);
  // A new message: its index record and the header are written back at the
  // unlock.
  {
    MessageGuard message(area->ops.open_message(area.get(), msg_create, 0));
    ASSERT_TRUE(message);
    MessageHeader header;
    ASSERT_EQ(area->ops.write_message(message.get(), 0, &header, "x", 1, 1, 0, nullptr), 0);
    ASSERT_EQ(message.close(), 0);
  }
  {
    platform::FaultInjection writes_fail([](platform::FileOperation op, const std::string&) {
      return op == platform::FileOperation::write ? platform::FaultAnswer::fail(EIO)
                                                  : platform::FaultAnswer::pass();
    });
    EXPECT_EQ(area.close(), -1);
  }
  EXPECT_FALSE(area);
  EXPECT_EQ(area.close(), 0);
}

}  // namespace
}  // namespace tolvar
