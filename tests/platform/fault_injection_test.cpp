// The fault-injection seam: a hook sees each operation with its path and
// makes it fail as the system would; the guard removes it again.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

namespace tolvar::platform {
namespace {

using test::ScratchDir;

TEST(FaultInjection, FailsWhatTheHookNamesAndNothingElse) {
  ScratchDir dir;
  test::write_file(dir / "Data.MSG", "0123456789");
  std::vector<std::pair<FileOperation, std::string>> seen;
  {
    FaultInjection guard([&](FileOperation op, const std::string& path) {
      seen.emplace_back(op, path);
      return op == FileOperation::write || op == FileOperation::remove;
    });
    // Opened under another letter case: the hook sees the name on disk.
    File file = File::open(dir / "data.msg", open_read_write);
    ASSERT_TRUE(file.is_open());
    EXPECT_EQ(file.path(), dir / "Data.MSG");
    EXPECT_EQ(file.write_at(0, "xy", 2), -1);
    EXPECT_EQ(file.write("xy", 2), -1);
    char buf[4] = {};
    EXPECT_EQ(file.read_at(2, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "234");
    EXPECT_EQ(file.length(), 10);
    EXPECT_FALSE(remove_file(dir / "data.msg"));
  }
  EXPECT_EQ(test::read_file(dir / "Data.MSG"), "0123456789");
  EXPECT_TRUE(file_exists(dir / "Data.MSG"));
  const std::string path = dir / "Data.MSG";
  const std::vector<std::pair<FileOperation, std::string>> expected = {
      {FileOperation::open, path},  {FileOperation::write, path},
      {FileOperation::write, path}, {FileOperation::read, path},
      {FileOperation::length, path}, {FileOperation::remove, path}};
  EXPECT_EQ(seen, expected);

  // With the guard gone the same operations succeed again.
  File file = File::open(dir / "data.msg", open_read_write);
  EXPECT_EQ(file.write_at(0, "xy", 2), 2);
  file.close();
  EXPECT_EQ(file.path(), "");
  EXPECT_TRUE(remove_file(dir / "data.msg"));
}

TEST(FaultInjection, EachOperationFailsAsTheSystemWould) {
  ScratchDir dir;
  test::write_file(dir / "f", "abc");
  File file = File::open(dir / "f", open_read_write);
  ASSERT_TRUE(file.is_open());
  FaultInjection guard([](FileOperation, const std::string&) { return true; });
  char buf[3];
  EXPECT_FALSE(File::open(dir / "f", open_read).is_open());
  EXPECT_FALSE(File::open(dir / "new", open_read_write | open_create).is_open());
  EXPECT_FALSE(file_exists(dir / "new"));
  EXPECT_EQ(file.read(buf, 3), -1);
  EXPECT_EQ(file.read_at(0, buf, 3), -1);
  EXPECT_FALSE(file.seek(1));
  EXPECT_EQ(file.length(), -1);
  EXPECT_FALSE(file.truncate(0));
  EXPECT_FALSE(file.lock_byte(0));
  EXPECT_FALSE(file.unlock_byte(0));
  EXPECT_FALSE(file.commit());
  EXPECT_FALSE(file.set_modified_time(0));
  EXPECT_FALSE(make_directory(dir / "sub"));
  EXPECT_FALSE(directory_exists(dir / "sub"));
  EXPECT_TRUE(list_directory(dir.str(), "*").empty());
  EXPECT_EQ(test::read_file(dir / "f"), "abc");
}

TEST(FaultInjection, GuardsNestAndRestoreTheOuterHook) {
  ScratchDir dir;
  test::write_file(dir / "a", "1");
  test::write_file(dir / "b", "2");
  auto fails_for = [](std::string name) {
    return [name](FileOperation op, const std::string& path) {
      return op == FileOperation::open && path.ends_with("/" + name);
    };
  };
  FaultInjection outer(fails_for("a"));
  EXPECT_FALSE(File::open(dir / "a", open_read).is_open());
  {
    FaultInjection inner(fails_for("b"));
    EXPECT_TRUE(File::open(dir / "a", open_read).is_open());
    EXPECT_FALSE(File::open(dir / "b", open_read).is_open());
  }
  EXPECT_FALSE(File::open(dir / "a", open_read).is_open());
  EXPECT_TRUE(File::open(dir / "b", open_read).is_open());
}

}  // namespace
}  // namespace tolvar::platform
