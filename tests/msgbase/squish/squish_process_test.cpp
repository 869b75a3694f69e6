// Two processes on one Squish area: their base headers merge, and the
// region lock lets one writer in at a time without waiting.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/platform.h"
#include "squish_test_support.h"

namespace tolvar::test {
namespace {

// A child process that runs `body` between signals over two pipes: it
// tells the parent when it reached each `step()` and waits for `go()`.
class Child {
 public:
  explicit Child(std::function<int(Child&)> body) {
    if (pipe(to_parent_) != 0 || pipe(to_child_) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(to_parent_[0]);
      close(to_child_[1]);
      _exit(body(*this));
    }
    close(to_parent_[1]);
    close(to_child_[0]);
  }
  ~Child() {
    if (pid_ > 0) finish();
  }

  // In the child.
  void step() {
    const char c = 's';
    if (write(to_parent_[1], &c, 1) != 1) _exit(90);
  }
  void wait_go() {
    char c;
    if (read(to_child_[0], &c, 1) != 1) _exit(91);
  }

  // In the parent.
  bool reached() {
    char c;
    return read(to_parent_[0], &c, 1) == 1;
  }
  void go() {
    const char c = 'g';
    if (write(to_child_[1], &c, 1) != 1) ADD_FAILURE() << "child gone";
  }
  int finish() {
    close(to_child_[1]);
    close(to_parent_[0]);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_parent_[2] = {-1, -1};
  int to_child_[2] = {-1, -1};
};

TEST_F(SquishTest, TwoProcessesEachAddAMessageToTheUnlockedArea) {
  make_area({"old"});
  const std::string name = base();
  AreaHandle* mine = open();
  ASSERT_NE(mine, nullptr);
  Child child([&](Child& self) {
    AreaHandle* theirs = open_area(name, area_open_or_create, area_type_squish | area_netmail);
    if (theirs == nullptr) return 1;
    self.step();  // both have the area open
    self.wait_go();
    MessageHeader h = plain_header();
    set_text_field(h.subject, "child");
    if (write_new(theirs, h, "", "from the child") == 0) return 2;
    if (theirs->ops.close_area(theirs) != 0) return 3;
    return 0;
  });
  ASSERT_TRUE(child.reached());
  MessageHeader h = plain_header();
  set_text_field(h.subject, "parent");
  ASSERT_EQ(write_new(mine, h, "", "from the parent"), 2u);
  child.go();
  EXPECT_EQ(child.finish(), 0);
  ASSERT_EQ(mine->ops.close_area(mine), 0);

  EXPECT_EQ(u32_at(sqd(), SqBase::message_count), 3u);
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  EXPECT_EQ(subjects(area), (std::vector<std::string>{"old", "parent", "child"}));
  EXPECT_EQ(read_back(area, 3).text, "from the child");
  EXPECT_EQ(walked(area), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(area->ops.close_area(area), 0);
}

TEST_F(SquishTest, ALockHeldByAnotherProcessFailsAtOnce) {
  make_area({"old"});
  const std::string name = base();
  Child child([&](Child& self) {
    AreaHandle* theirs = open_area(name, area_open_or_create, area_type_squish | area_netmail);
    if (theirs == nullptr || theirs->ops.lock_area(theirs) != 0) return 1;
    self.step();
    self.wait_go();
    return theirs->ops.close_area(theirs) == 0 ? 0 : 2;
  });
  ASSERT_TRUE(child.reached());
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->ops.lock_area(area), -1);
  EXPECT_EQ(area->locked, 0);
  // A write on the unlocked area needs the lock for its length.
  MessageHandle* m = area->ops.open_message(area, msg_create, 0);
  ASSERT_NE(m, nullptr);
  MessageHeader h = plain_header();
  EXPECT_EQ(area->ops.write_message(m, 0, &h, "x", 1, 1, 0, nullptr), -1);
  EXPECT_EQ(area->ops.close_message(m), 0);
  EXPECT_EQ(area->message_count, 1u);
  // So does a kill.
  EXPECT_EQ(area->ops.kill_message(area, 1), -1);
  EXPECT_EQ(area->message_count, 1u);
  child.go();
  EXPECT_EQ(child.finish(), 0);
  EXPECT_EQ(area->ops.lock_area(area), 0);
  EXPECT_EQ(area->ops.close_area(area), 0);
}

// The lock stays held across the reopening of the files by a write on an
// unlocked area.
TEST_F(SquishTest, AWriteOnAnUnlockedAreaHoldsTheLockThroughout) {
  make_area({"old", "older"});
  patch_u32(sqd_path(), SqBase::max_messages, 2);
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  int probes = 0, refused = 0;
  // Every frame-header write of the write (after the reopen, during the
  // trimming kill, at the merge) finds the lock taken.
  platform::FaultInjection probe([&](platform::FileOperation op, const std::string& path) {
    if (op == platform::FileOperation::write && path.size() > 4 &&
        path.compare(path.size() - 4, 4, ".sqd") == 0) {
      ++probes;
      platform::File f = platform::File::open(path, platform::open_read_write);
      if (!f.lock_byte(0)) ++refused;
    }
    return platform::FaultAnswer::pass();
  });
  EXPECT_EQ(write_new(area, plain_header(), "", "new"), 2u);
  EXPECT_GT(probes, 3);
  EXPECT_EQ(refused, probes);
  EXPECT_EQ(area->ops.close_area(area), 0);
  area = open();
  EXPECT_EQ(subjects(area), (std::vector<std::string>{"older", "Test"}));
  EXPECT_EQ(area->ops.close_area(area), 0);
}

}  // namespace
}  // namespace tolvar::test
