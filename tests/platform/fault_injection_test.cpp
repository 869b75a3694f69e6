// The fault-injection seam: a hook sees each operation with its path and
// lets it pass, fails it with a reason, cuts a transfer short or ends the
// process; the guard removes it again.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fault_hooks.h"
#include "platform/platform.h"
#include "test_support.h"

namespace tolvar::platform {
namespace {

using test::ScratchDir;

// The hook logs each operation it is asked about before it answers, so the log shows both which
// calls reach it and the path it is given. Writes and removals fail with EIO and the rest pass.
TEST(FaultInjection, FailsWhatTheHookNamesAndNothingElse) {
  ScratchDir dir;
  test::write_file(dir / "Data.MSG", "0123456789");
  std::vector<std::pair<FileOperation, std::string>> seen;
  {
    // The guard is made before the File, so at the end of the block the File goes first and its
    // close still reaches the hook. The other way round, the last entry in the expected list would
    // be missing.
    FaultInjection guard([&](FileOperation op, const std::string& path) {
      seen.emplace_back(op, path);
      return op == FileOperation::write || op == FileOperation::remove ? FaultAnswer::fail(EIO)
                                                                       : FaultAnswer::pass();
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
    // The position is still 0: both writes failed before moving anything, and the positioned read
    // leaves it alone.
    EXPECT_EQ(file.tell(), 0);
  }
  EXPECT_EQ(test::read_file(dir / "Data.MSG"), "0123456789");
  EXPECT_TRUE(regular_file_present(dir / "Data.MSG"));
  const std::string path = dir / "Data.MSG";
  // One entry per call in call order. The positioned and the sequential write both count as write,
  // the removal asked for as data.msg is logged under the name on disk, and the close comes from
  // the destructor.
  const std::vector<std::pair<FileOperation, std::string>> expected = {
      {FileOperation::open, path}, {FileOperation::write, path},  {FileOperation::write, path},
      {FileOperation::read, path}, {FileOperation::length, path}, {FileOperation::remove, path},
      {FileOperation::tell, path}, {FileOperation::close, path}};
  EXPECT_EQ(seen, expected);

  // With the guard gone the same operations succeed again.
  File file = File::open(dir / "data.msg", open_read_write);
  EXPECT_EQ(file.write_at(0, "xy", 2), 2);
  file.close();
  EXPECT_EQ(file.path(), "");
  EXPECT_TRUE(remove_file(dir / "data.msg"));
}

TEST(FaultInjection, EachOperationFailsAsTheSystemWouldWithTheGivenReason) {
  ScratchDir dir;
  test::write_file(dir / "f", "abc");
  // Three different reasons, so that a fixed error code somewhere in the layer could not pass for
  // the injected one.
  for (int error : {ENOSPC, EIO, EACCES}) {
    SCOPED_TRACE(error);
    // Opened before the guard, because the hook below refuses every operation it is asked about,
    // opening included.
    File file = File::open(dir / "f", open_read_write);
    ASSERT_TRUE(file.is_open());
    FaultInjection guard(
        [error](FileOperation, const std::string&) { return FaultAnswer::fail(error); });
    // Each failure leaves its reason on the File and module-wide.
    auto failed_with_reason = [&](bool failed) {
      // The operation runs while the argument is evaluated, before this body, so both reasons read
      // here belong to the call just made.
      return failed && file.last_error() == error && last_error() == error;
    };
    char buf[3];
    // A refused open still returns a File. It is closed, but carries the reason, so the caller
    // need not rely on the module-wide one.
    File refused = File::open(dir / "f", open_read);
    EXPECT_FALSE(refused.is_open());
    EXPECT_EQ(refused.last_error(), error);
    EXPECT_FALSE(File::open(dir / "new", open_read_write | open_create).is_open());
    EXPECT_FALSE(regular_file_present(dir / "new"));
    EXPECT_TRUE(failed_with_reason(file.read(buf, 3) == -1));
    EXPECT_TRUE(failed_with_reason(file.read_at(0, buf, 3) == -1));
    EXPECT_TRUE(failed_with_reason(file.write(buf, 3) == -1));
    EXPECT_TRUE(failed_with_reason(file.write_at(0, buf, 3) == -1));
    EXPECT_TRUE(failed_with_reason(!file.seek(1)));
    EXPECT_TRUE(failed_with_reason(file.tell() == -1));
    EXPECT_TRUE(failed_with_reason(file.length() == -1));
    EXPECT_TRUE(failed_with_reason(!file.truncate(0)));
    EXPECT_TRUE(failed_with_reason(!file.lock_byte(0)));
    EXPECT_TRUE(failed_with_reason(!file.unlock_byte(0)));
    EXPECT_TRUE(failed_with_reason(!file.commit()));
    EXPECT_TRUE(failed_with_reason(!file.set_modified_time(0)));
    // The free functions have no File to hold a reason, so from here on only the module-wide one
    // can be checked, and it has to be read before the next call replaces it.
    EXPECT_FALSE(make_directory(dir / "sub"));
    EXPECT_EQ(last_error(), error);
    EXPECT_FALSE(directory_present(dir / "sub"));
    EXPECT_FALSE(list_directory(dir.str(), "*").has_value());
    EXPECT_EQ(last_error(), error);
    EXPECT_FALSE(remove_file(dir / "f"));
    EXPECT_EQ(last_error(), error);
    EXPECT_FALSE(rename_file(dir / "f", dir / "g"));
    EXPECT_EQ(last_error(), error);
    // The same through an open directory, and no watch starts.
    const Directory opened = Directory::open(dir.str());
    // Opening the Directory succeeds even under a hook that fails whatever it is asked; the calls
    // made through it are what get refused.
    ASSERT_TRUE(opened.is_open());
    File through = opened.open_file("f", open_read);
    EXPECT_FALSE(through.is_open());
    EXPECT_EQ(through.last_error(), error);
    EXPECT_FALSE(opened.remove_file("f"));
    EXPECT_EQ(last_error(), error);
    EXPECT_FALSE(opened.for_each_entry("*", [](const DirectoryEntry&) {}));
    EXPECT_EQ(last_error(), error);
    EXPECT_FALSE(DirectoryWatch::start(opened).watching());
    // A failed close still releases the descriptor.
    const std::size_t descriptors = test::open_files();
    EXPECT_TRUE(failed_with_reason(!file.close()));
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(test::open_files(), descriptors - 1);
    // The hook would still fail a close it was asked about. Success here shows that a second close
    // finds nothing to do, so closing twice does no harm even after a failed close.
    EXPECT_TRUE(file.close());  // nothing left to close
  }
  // Read once the guard is gone: the refused writes, truncation, removal and rename left both the
  // name and the contents as they were.
  EXPECT_EQ(test::read_file(dir / "f"), "abc");
}

TEST(FaultInjection, ShortTransfersMoveOnlyPartOfWhatWasAsked) {
  ScratchDir dir;
  File file = File::open(dir / "f", open_read_write | open_create);
  ASSERT_TRUE(file.is_open());
  {
    // The hook gives the same answer to everything, but the limit of 3 bytes matters to transfers
    // only.
    FaultInjection guard(
        [](FileOperation, const std::string&) { return FaultAnswer::short_transfer(3); });
    // Six bytes asked, three moved. The caller sees a count below its request, not -1, and has to
    // send the rest itself, as the next write does from offset 3.
    EXPECT_EQ(file.write("abcdef", 6), 3);
    EXPECT_EQ(file.last_error(), 0);  // short, not failed
    EXPECT_EQ(file.write_at(3, "DEFGHI", 6), 3);
    EXPECT_EQ(file.write_at(6, "gh", 2), 2);  // asked for no more than may move
    char buf[8] = {};
    EXPECT_EQ(file.read_at(0, buf, 8), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    ASSERT_TRUE(file.seek(2));  // other operations run as usual
    // Starts at offset 2 of abcDEFgh and may move three bytes, so it gets c, D and E although
    // eight were asked for.
    EXPECT_EQ(file.read(buf, 8), 3);
    EXPECT_EQ(std::string(buf, 3), "cDE");
  }
  EXPECT_EQ(test::read_file(dir / "f"), "abcDEFgh");
}

TEST(FaultInjection, EndingTheProcessStopsBeforeTheOperation) {
  ScratchDir dir;
  // The block runs in a child process, so the exit does not end the test program. The file it
  // leaves in the scratch directory is checked by the parent afterwards.
  EXPECT_EXIT(
      {
        File file = File::open(dir / "f", open_read_write | open_create);
        file.write("first", 5);
        int writes = 0;
        FaultInjection guard([&writes](FileOperation op, const std::string&) {
          // The counter starts with the guard, so the write of "first" is not counted. " second"
          // is number 1 and passes; " third" is number 2 and ends the process with code 9, before
          // the exit with 0 is reached.
          return op == FileOperation::write && ++writes == 2 ? FaultAnswer::end_process(9)
                                                             : FaultAnswer::pass();
        });
        file.write(" second", 7);
        file.write(" third", 6);
        std::exit(0);
      },
      testing::ExitedWithCode(9), "");
  EXPECT_EQ(test::read_file(dir / "f"), "first second");
}

TEST(FaultInjection, AHookDecidesWhetherAFaultLasts) {
  ScratchDir dir;
  File file = File::open(dir / "f", open_read_write | open_create);
  ASSERT_TRUE(file.is_open());
  // Once: only the second write fails. From then on: every write from the
  // second one fails, as on a disk that stays full.
  for (bool lasting : {false, true}) {
    SCOPED_TRACE(lasting ? "from then on" : "once");
    // A new counter for each round, as the hook keeps its state in the variables it captures and
    // would otherwise go on counting from the round before.
    int writes = 0;
    FaultInjection guard([&](FileOperation op, const std::string&) {
      if (op != FileOperation::write) return FaultAnswer::pass();
      ++writes;
      // Writes 1, 2 and 3 pass, fail and pass when the fault comes once; they pass, fail and fail
      // when it lasts.
      return writes == 2 || (lasting && writes > 2) ? FaultAnswer::fail(ENOSPC)
                                                    : FaultAnswer::pass();
    });
    EXPECT_EQ(file.write_at(0, "a", 1), 1);
    EXPECT_EQ(file.write_at(0, "b", 1), -1);
    EXPECT_EQ(file.last_error(), ENOSPC);
    EXPECT_EQ(file.write_at(0, "c", 1), lasting ? -1 : 1);
  }
}

TEST(FaultInjection, GuardsNestAndRestoreTheOuterHook) {
  ScratchDir dir;
  test::write_file(dir / "a", "1");
  test::write_file(dir / "b", "2");
  auto fails_for = [](std::string name) {
    // The name is captured by value because the hook outlives the call that makes it. The slash in
    // front makes the last path component match as a whole.
    return [name](FileOperation op, const std::string& path) {
      return op == FileOperation::open && path.ends_with("/" + name) ? FaultAnswer::fail(EIO)
                                                                     : FaultAnswer::pass();
    };
  };
  FaultInjection outer(fails_for("a"));
  EXPECT_FALSE(File::open(dir / "a", open_read).is_open());
  {
    FaultInjection inner(fails_for("b"));
    // The inner hook replaces the outer one instead of adding to it, so a opens while only b is
    // refused.
    EXPECT_TRUE(File::open(dir / "a", open_read).is_open());
    EXPECT_FALSE(File::open(dir / "b", open_read).is_open());
  }
  // The end of the inner guard puts the outer hook back, not an empty one: a is refused again and
  // b opens.
  EXPECT_FALSE(File::open(dir / "a", open_read).is_open());
  EXPECT_TRUE(File::open(dir / "b", open_read).is_open());
}

}  // namespace
}  // namespace tolvar::platform
