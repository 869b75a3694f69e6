// SEMAPHORE on *.MSG areas, end to end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "scan_fixture.h"

namespace tolvar::test {
namespace {

// Runs the built program over a small *.MSG area and checks what SEMAPHORE leaves on disk,
// together with its console and log lines. One test covers files that are made or touched, the
// other a path whose directory is missing. Touching shows only in modification times, so a helper
// reads them; it gives 0 when stat fails, which lies below the lower bound and so fails the check.
std::time_t modified_time(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mtime;
}

TEST(CliSemaphore, CreatesAndTouchesKeepingTheContents) {
  ScratchDir dir;
  write_file(dir / "netmail/1.msg", netmail("Ann", "Bob", "one", "First\r").bytes());
  write_file(dir / "netmail/2.msg", netmail("Ann", "Bob", "two", "Second\r").bytes());
  write_file(dir / "old.flg", "keep me");
  // The existing file is found whatever the letter case of its name.
  write_file(dir / "Touch.FLG", "as before");
  // The files are set back this far so that a modification time at or above `before` can only come
  // from the run.
  const std::time_t long_ago = 946684800;  // 1 January 2000
  for (const char* name : {"old.flg", "Touch.FLG"}) {
    struct timespec times[2] = {{long_ago, 0}, {long_ago, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
  }

  // Both clock readings and st_mtime count whole seconds, so the checks below allow equality: the
  // run may start and end within one second.
  const std::time_t before = std::time(nullptr);
  RunResult run = run_with_config(dir,
                                  "HOME 2:280/1.0\nLOG tolvar.log\nSCANDIR netmail\n"
                                  "MASK *,*,*,*,*,*\nACTION SEMAPHORE new.flg\n"
                                  "MASK *,*,*,*,one,*\nACTION SEMAPHORE old.flg\n"
                                  "MASK *,*,*,*,two,*\nACTION SEMAPHORE touch.flg\n");
  const std::time_t after = std::time(nullptr);

  EXPECT_EQ(run.status, 1);
  // Each message goes through the masks in their order, so message 1 reports new.flg and old.flg
  // before message 2 is met. The wording is "Created" for a file that was only touched, too.
  EXPECT_TRUE(reported_on_console_and_log(
      run, dir / "tolvar.log",
      {"Scanning netmail (2 msgs)\n", "Created semaphore (new.flg) for msg#1.\n",
       "Created semaphore (old.flg) for msg#1.\n", "Created semaphore (new.flg) for msg#2.\n",
       "Created semaphore (touch.flg) for msg#2.\n"}));

  EXPECT_EQ(read_file(dir / "new.flg"), "");
  EXPECT_EQ(read_file(dir / "old.flg"), "keep me");
  EXPECT_EQ(read_file(dir / "Touch.FLG"), "as before");
  EXPECT_FALSE(fs::exists(dir / "touch.flg")) << "no second file beside the existing one";
  for (const char* name : {"new.flg", "old.flg", "Touch.FLG"}) {
    EXPECT_GE(modified_time(dir / name), before) << name;
    EXPECT_LE(modified_time(dir / name), after) << name;
  }
}

TEST(CliSemaphore, DirectoryThatDoesNotExist) {
  ScratchDir dir;
  write_file(dir / "netmail/1.msg", netmail("Ann", "Bob", "one", "First\r").bytes());

  RunResult run = run_with_config(dir,
                                  "HOME 2:280/1.0\nLOG tolvar.log\nSCANDIR netmail\n"
                                  "MASK *,*,*,*,*,*\nACTION SEMAPHORE nodir/x.flg\n"
                                  "MASK *,*,*,*,*,*\nACTION DELETE\n");

  EXPECT_EQ(run.status, 1);
  // The failure is a line of its own, on the console and in the log.
  EXPECT_TRUE(reported_on_console_and_log(
      run, dir / "tolvar.log",
      {"Scanning netmail (1 msgs)\n", "Can't create semaphore file (nodir/x.flg)!\n",
       "Killed msg#1.\n"}));
  EXPECT_FALSE(fs::exists(dir / "nodir"));
  // A failed SEMAPHORE does not end the mask loop: the DELETE after it still kills the message.
  EXPECT_EQ(msg_numbers(dir / "netmail"), std::vector<int>{});
}

}  // namespace
}  // namespace tolvar::test
