// What the layer does to a Squish area nobody asked it to change: a pass
// that only reads writes nothing and commits nothing; a create that fails
// leaves no files; what a lock puts right is noted, and a read-only layer
// notes it without writing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "squish_test_support.h"

namespace tolvar::test {
namespace {

struct FileState {
  std::string bytes;
  int64_t mtime_ns = 0;
  bool operator==(const FileState&) const = default;
};

FileState state_of_file(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return FileState{read_file(path), int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

// Reads every message as a scan does: header and control, then the text.
void read_everything(AreaHandle* a) {
  for (uint32_t n = a->ops.uid_to_number(a, 1, uid_next); n != 0;) {
    MessageHandle* m = a->ops.open_message(a, msg_read, n);
    ASSERT_NE(m, nullptr);
    MessageHeader h;
    char control[256];
    char text[4096];
    a->ops.read_message(m, &h, 0, 0, nullptr, sizeof control, control);
    a->ops.read_message(m, nullptr, 0, sizeof text, text, 0, nullptr);
    a->ops.close_message(m);
    n = a->ops.uid_to_number(a, a->ops.number_to_uid(a, n) + 1, uid_next);
  }
}

TEST_F(SquishTest, APassThatOnlyReadsWritesAndCommitsNothing) {
  make_area({"one", "two", "three", "four"});
  {
    // Free frames, and a high-water mark already stored.
    AreaHandle* a = open(area_open_existing);
    ASSERT_EQ(a->ops.lock_area(a), 0);
    ASSERT_EQ(a->ops.kill_message(a, 2), 0);
    ASSERT_EQ(a->ops.set_high_water(a, 2), 0);
    ASSERT_EQ(a->ops.close_area(a), 0);
  }
  // A fresh start of the layer, as a new run: its first lock looks again.
  close_message_base();
  open_message_base(LayerSettings{0, 2}, 1, "");
  const FileState data = state_of_file(sqd_path()), index = state_of_file(sqi_path());
  int changes = 0;
  {
    platform::FaultInjection watch([&](platform::FileOperation op, const std::string& path) {
      using platform::FileOperation;
      if (path.find("/area.sq") != std::string::npos &&
          (op == FileOperation::write || op == FileOperation::commit ||
           op == FileOperation::truncate || op == FileOperation::set_time)) {
        ++changes;
      }
      return platform::FaultAnswer::pass();
    });
    for (int pass = 0; pass < 2; ++pass) {
      AreaHandle* a = open(area_open_existing);
      ASSERT_NE(a, nullptr);
      ASSERT_EQ(a->ops.lock_area(a), 0);
      read_everything(a);
      EXPECT_EQ(a->ops.get_high_water(a), 2u);
      ASSERT_EQ(a->ops.unlock_area(a), 0);
      ASSERT_EQ(a->ops.close_area(a), 0);
    }
  }
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(state_of_file(sqd_path()) == data);
  EXPECT_TRUE(state_of_file(sqi_path()) == index);
  EXPECT_EQ(take_repair_note(), "");
}

TEST_F(SquishTest, ACreateThatFailsLeavesNoFiles) {
  for (const char* file : {"area.sqd", "area.sqi"}) {
    SCOPED_TRACE(file);
    // A full disk refuses the base header (or, for the index, its open).
    platform::FaultInjection full([&](platform::FileOperation op, const std::string& path) {
      const bool header_write = op == platform::FileOperation::write && path.ends_with("/area.sqd");
      const bool index_open = op == platform::FileOperation::open && path.ends_with("/area.sqi") &&
                              std::string(file) == "area.sqi";
      return header_write || index_open ? platform::FaultAnswer::fail(ENOSPC)
                                        : platform::FaultAnswer::pass();
    });
    EXPECT_EQ(open(area_open_or_create), nullptr);
    EXPECT_FALSE(std::filesystem::exists(sqd_path()));
    EXPECT_FALSE(std::filesystem::exists(sqi_path()));
  }
}

TEST_F(SquishTest, EmptyFilesOpenAsANewArea) {
  for (uint16_t mode : {area_open_existing, area_open_or_create}) {
    SCOPED_TRACE(mode);
    write_file(sqd_path(), "");
    write_file(sqi_path(), "");
    AreaHandle* a = open(mode);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(take_repair_note(), "empty data file given the header of an empty area");
    EXPECT_EQ(a->message_count, 0u);
    ASSERT_EQ(a->ops.lock_area(a), 0);
    MessageHeader h = plain_header();
    EXPECT_EQ(write_new(a, h, "", "text"), 1u);
    ASSERT_EQ(a->ops.close_area(a), 0);
    EXPECT_EQ(u32_at(sqd(), SqBase::message_count), 1u);
    EXPECT_EQ(index_at(sqi(), 0).frame, 256u);
  }
}

// A header counting more messages than its index names; a free chain
// whose tail links back to its head.
struct Damage {
  const char* what;
  void (*make)(const std::string& sqd_path);
  const char* note;
};

class SquishRepairNote : public SquishTest, public ::testing::WithParamInterface<Damage> {
 public:
  void make_damage() { GetParam().make(sqd_path()); }
};

TEST_P(SquishRepairNote, LockNotesTheRepairAndReadOnlyWritesNothing) {
  make_area({"one", "two", "three", "four"});
  {
    AreaHandle* a = open(area_open_existing);
    ASSERT_EQ(a->ops.lock_area(a), 0);
    ASSERT_EQ(a->ops.kill_message(a, 3), 0);
    ASSERT_EQ(a->ops.kill_message(a, 1), 0);
    ASSERT_EQ(a->ops.close_area(a), 0);
  }
  make_damage();
  const std::string data = sqd(), index = sqi();

  // Read-only: the same note, and not a byte written.
  close_message_base();
  LayerSettings settings{0, 2};
  settings.read_only = 1;
  open_message_base(settings, 1, "");
  {
    AreaHandle* a = open(area_open_existing);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->ops.lock_area(a), 0);
    EXPECT_EQ(take_repair_note(), GetParam().note);
    ASSERT_EQ(a->ops.unlock_area(a), 0);
    ASSERT_EQ(a->ops.close_area(a), 0);
  }
  EXPECT_TRUE(sqd() == data);
  EXPECT_TRUE(sqi() == index);

  close_message_base();
  open_message_base(LayerSettings{0, 2}, 1, "");
  AreaHandle* a = open(area_open_existing);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->ops.lock_area(a), 0);
  EXPECT_EQ(take_repair_note(), GetParam().note);
  EXPECT_EQ(subjects(a), (std::vector<std::string>{"two", "four"}));
  ASSERT_EQ(a->ops.close_area(a), 0);
  // Put right once: the next lock has nothing to say.
  a = open(area_open_existing);
  ASSERT_EQ(a->ops.lock_area(a), 0);
  EXPECT_EQ(take_repair_note(), "");
  ASSERT_EQ(a->ops.close_area(a), 0);
  const RunResult r = run_tolvar_mb({"check", "$" + base()}, "/");
  EXPECT_EQ(r.status, 0) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SquishRepairNote,
    ::testing::Values(Damage{"count above the index",
                             [](const std::string& sqd) {
                               SquishTest::patch_u32(sqd, SqBase::message_count, 5);
                             },
                             "message count lowered from 5 to 2, the messages the index names"},
                      Damage{"looping free chain",
                             [](const std::string& sqd) {
                               const std::string d = read_file(sqd);
                               const uint32_t head = u32_at(d, SqBase::free_head);
                               const uint32_t tail = u32_at(d, SqBase::free_tail);
                               SquishTest::patch_u32(sqd, tail + 4, head);
                             },
                             "index and header rebuilt from 2 frames"}),
    [](const ::testing::TestParamInfo<Damage>& param_info) {
      std::string name;
      for (const char* p = param_info.param.what; *p != '\0'; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      }
      return name;
    });

}  // namespace
}  // namespace tolvar::test
