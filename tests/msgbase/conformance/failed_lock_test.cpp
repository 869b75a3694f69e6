// A lock_area that fails leaves the area unlocked, in every format: the
// next lock really takes the lock and reads the area again, and another
// process can lock the area meanwhile.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "conformance.h"
#include "fault_loop.h"
#include "platform/platform.h"

namespace tolvar::test {
namespace {

using platform::FaultAnswer;
using platform::FaultInjection;
using platform::FileOperation;

// Whether a process of its own, with the layer started afresh (so with
// files, and locks, of its own), takes the lock of `name`.
bool another_process_locks(const std::string& name, uint16_t type) {
  const std::string hudson_directory = layer_state().hudson_directory;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    open_message_base(LayerSettings{0, 2}, 1, hudson_directory);
    AreaHandle* area = open_area(name, area_open_existing, type);
    ::_exit(area != nullptr && area->ops.lock_area(area) == 0 ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_P(Conformance, AFailedLockLeavesTheAreaUnlocked) {
  // Hudson's lock is the process's, but another process is kept out all
  // the same.
  const bool takes_lock = format().locks || format().lock_is_the_process;
  std::vector<Kept> before;
  {
    AreaGuard area = open();
    ASSERT_TRUE(area);
    ASSERT_EQ(area->ops.lock_area(area.get()), 0);
    for (const char* text : {"one", "two"}) {
      ASSERT_NE(write_new(area.get(), plain_header(), "", text), 0u);
    }
    before = contents(area.get(), gives_count());
    ASSERT_EQ(area.close(), 0);
  }

  int failed_locks = 0;
  const FaultMode once{"any operation of the lock fails once (EIO)",
                       [](FileOperation) { return true; }, FaultAnswer::fail(EIO), std::nullopt};
  for_every_fault(once, [&](platform::FaultHook hook, int) {
    AreaGuard area = open(1, area_netmail, area_open_existing);
    ASSERT_TRUE(area);
    int16_t locked;
    {
      FaultInjection fault(std::move(hook));
      locked = area->ops.lock_area(area.get());
    }
    if (locked != 0) {
      ++failed_locks;
      EXPECT_EQ(locked, -1);
      EXPECT_EQ(area->locked, 0);
      EXPECT_TRUE(another_process_locks(name(), type())) << "the failed lock is still held";
    }
    // Taken now for real: the area is read again and kept from others.
    ASSERT_EQ(area->ops.lock_area(area.get()), 0);
    EXPECT_EQ(area->locked, takes_lock ? 1 : 0);
    EXPECT_EQ(area->message_count, before.size());
    EXPECT_EQ(contents(area.get(), gives_count()), before);
    if (takes_lock) {
      EXPECT_FALSE(another_process_locks(name(), type())) << "the lock keeps nobody out";
    }
    EXPECT_EQ(area->ops.unlock_area(area.get()), 0);
    EXPECT_EQ(area->locked, 0);
  });
  if (takes_lock) {
    EXPECT_GT(failed_locks, 0) << "no fault made the lock fail";
  }
}

}  // namespace
}  // namespace tolvar::test
