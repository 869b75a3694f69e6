// JAM areas changed only by what changes them, and put right after a
// writer that stopped part way: a lock that changes nothing writes and
// commits nothing; a lock that finds the writer's mark takes off what the
// stopped writer left and says so; a create that fails takes its files
// back.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>

#include "fault_hooks.h"
#include "jam_test_support.h"
#include "msgbase/jam/jam_internal.h"
#include "platform/platform.h"

namespace tolvar::test {
namespace {

using platform::FaultAnswer;
using platform::FaultInjection;
using platform::FileOperation;

RawJamMessage message_to(const std::string& to, const std::string& text) {
  RawJamMessage m;
  m.subfields = {{2, "Sender"}, {3, to}, {0, "2:280/5"}, {1, "2:280/1"}, {6, "Subject"}};
  m.header.attributes = 0x02000001;
  m.text = text;
  return m;
}

RawJamArea two_messages() {
  RawJamArea raw;
  raw.fixed.active = 2;
  raw.fixed.counter = 7;
  raw.messages = {message_to("One", "first\r"), message_to("Two", "second\r")};
  raw.build();
  return raw;
}

// Counts the operations of each kind on the area's files while it lives.
class OperationCount {
 public:
  OperationCount()
      : counts_(std::make_shared<std::map<FileOperation, int>>()),
        fault_([counts = counts_](FileOperation op, const std::string&) {
          ++(*counts)[op];
          return FaultAnswer::pass();
        }) {}
  int operator[](FileOperation op) const {
    auto it = counts_->find(op);
    return it == counts_->end() ? 0 : it->second;
  }

 private:
  std::shared_ptr<std::map<FileOperation, int>> counts_;
  FaultInjection fault_;
};

class JamRecoverTest : public JamTest {
 protected:
  void write_raw(const RawJamArea& raw) {
    write_file(base() + ".jhr", raw.jhr);
    write_file(base() + ".jdt", raw.jdt);
    write_file(base() + ".jdx", raw.jdx);
    write_file(base() + ".jlr", "");
  }
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const char* e : {".jhr", ".jdt", ".jdx", ".jlr"}) out[e] = get(e);
    return out;
  }
  std::map<std::string, std::filesystem::file_time_type> times() const {
    std::map<std::string, std::filesystem::file_time_type> out;
    for (const char* e : {".jhr", ".jdt", ".jdx", ".jlr"}) {
      out[e] = std::filesystem::last_write_time(base() + e);
    }
    return out;
  }
  // Dates the files back an hour, so that any write would show.
  void age_files() const {
    for (const char* e : {".jhr", ".jdt", ".jdx", ".jlr"}) {
      const std::string path = base() + e;
      std::filesystem::last_write_time(
          path, std::filesystem::last_write_time(path) - std::chrono::hours(1));
    }
  }
};

// The scan's use of an area that nothing matched, or that only copies
// out of: every message read, a create never written, a failed new
// message.
TEST_F(JamRecoverTest, LockThatChangesNothingWritesAndCommitsNothing) {
  write_raw(two_messages());
  age_files();
  const auto bytes = files();
  const auto stamps = times();
  {
    OperationCount count;
    AreaHandle* area = open();
    ASSERT_NE(area, nullptr);
    ASSERT_EQ(area->ops.lock_area(area), 0);
    for (uint32_t n : listed(area)) EXPECT_TRUE(read_jam(area, n).opened) << n;
    MessageHandle* unwritten = area->ops.open_message(area, msg_create, 0);
    ASSERT_NE(unwritten, nullptr);
    ASSERT_EQ(area->ops.close_message(unwritten), 0);
    ASSERT_EQ(area->ops.unlock_area(area), 0);
    ASSERT_EQ(area->ops.close_area(area), 0);
    EXPECT_EQ(count[FileOperation::write], 0);
    EXPECT_EQ(count[FileOperation::truncate], 0);
    EXPECT_EQ(count[FileOperation::commit], 0);
  }
  EXPECT_EQ(files(), bytes);
  EXPECT_EQ(times(), stamps);

  // A new message whose text cannot be written is taken back whole, and
  // the counter does not move: the area is as it was, byte for byte.
  AreaHandle* area = open();
  ASSERT_EQ(area->ops.lock_area(area), 0);
  {
    OperationCount count;
    FaultInjection fault(failing(Fault{FileOperation::write, "area.jdt"}));
    EXPECT_EQ(write_new(area, jam_example_header(), "\x01MSGID: 2:280/5 1", "text"), 0u);
    ASSERT_EQ(area->ops.unlock_area(area), 0);
    EXPECT_EQ(count[FileOperation::commit], 0);
  }
  ASSERT_EQ(area->ops.close_area(area), 0);
  EXPECT_EQ(files(), bytes);

  // One that changes something raises the counter once and commits.
  area = open();
  {
    OperationCount count;
    ASSERT_EQ(area->ops.kill_message(area, 1), 0);
    EXPECT_EQ(count[FileOperation::commit], 3);
  }
  ASSERT_EQ(area->ops.close_area(area), 0);
  EXPECT_EQ(parse_jam(base()).counter, 8u);
  EXPECT_EQ(jam_problems(base()), std::vector<std::string>{});
}

// What a writer stopped at one of its writes leaves, with its mark; the
// next lock puts it right, says what it did, and the area checks clean.
struct Stopped {
  const char* name;
  // Changes the clean area into what the stopped writer left.
  void (*leave)(RawJamArea& raw);
  const char* note;
  uint32_t live;
  bool mark = true;
};

void PrintTo(const Stopped& s, std::ostream* out) { *out << s.name; }

std::string new_header(const RawJamArea& raw, uint32_t number, const std::string& text) {
  RawJamHeader h;
  const std::string subs = subfield_bytes({{2, "Sender"}, {3, "Three"}, {6, "New"}});
  h.subfield_length = static_cast<uint32_t>(subs.size());
  h.number = number;
  h.attributes = 0x02000001;
  h.text_offset = static_cast<uint32_t>(raw.jdt.size());
  h.text_length = static_cast<uint32_t>(text.size());
  return h.bytes() + subs;
}

const Stopped stopped_cases[] = {
    {"NewMessageWithoutItsEntry",
     [](RawJamArea& raw) {
       raw.jhr += new_header(raw, 3, "third\r");
       raw.jdt += "third\r";
     },
     "1 unfinished message taken off", 2},
    {"TornHeader", [](RawJamArea& raw) { raw.jhr += new_header(raw, 3, "x").substr(0, 30); },
     "1 unfinished message taken off", 2},
    {"CountedBeforeItsEntry",
     [](RawJamArea& raw) {
       raw.jhr += new_header(raw, 3, "third\r");
       raw.jdt += "third\r";
       raw.jhr.replace(12, 4, le32(3));
     },
     "1 unfinished message taken off, active count set from 3 to 2", 2},
    {"ReplacedHeaderNotMarked",
     [](RawJamArea& raw) {
       const uint32_t at = static_cast<uint32_t>(raw.jhr.size());
       raw.jhr += new_header(raw, 2, "new\r");
       raw.jdt += "new\r";
       raw.jdx.replace(8 + 4, 4, le32(at));
     },
     "old form of 1 replaced message marked deleted", 2},
    {"KillBeforeItsCount",
     [](RawJamArea& raw) {
       const uint32_t at = u32_at(raw.jdx, 8 + 4);
       raw.jhr.replace(at + 52, 4, le32(u32_at(raw.jhr, at + 52) | 0x80000000u));
     },
     "active count set from 2 to 1", 1},
    // Without the mark it is nobody's stopped write: left for the sysop.
    {"NoMark",
     [](RawJamArea& raw) {
       raw.jhr += new_header(raw, 3, "third\r");
       raw.jdt += "third\r";
     },
     "", 2, false},
};

class JamStoppedWriter : public JamRecoverTest, public testing::WithParamInterface<Stopped> {
 protected:
  // The clean area, and the area as the stopped writer left it.
  RawJamArea clean = two_messages();
  RawJamArea left;

  void SetUp() override {
    left = clean;
    GetParam().leave(left);
    if (GetParam().mark) {
      jam_internal::JamFixedHeader fixed =
          jam_internal::decode_fixed(reinterpret_cast<const uint8_t*>(left.jhr.data()));
      jam_internal::set_writer_mark(
          fixed, jam_internal::WriterMark{static_cast<uint32_t>(clean.jhr.size()),
                                          static_cast<uint32_t>(clean.jdt.size()),
                                          static_cast<uint32_t>(clean.jdx.size())});
      jam_internal::encode_fixed(fixed, reinterpret_cast<uint8_t*>(left.jhr.data()));
    }
    write_raw(left);
    take_repair_note();
  }
};

TEST_P(JamStoppedWriter, NextLockPutsRightWhatItLeft) {
  const Stopped& c = GetParam();
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  EXPECT_EQ(take_repair_note(), c.note);
  EXPECT_EQ(area->message_count, c.live);
  ASSERT_EQ(area->ops.close_area(area), 0);
  if (!c.mark) {
    EXPECT_EQ(get(".jhr"), left.jhr);  // nothing written
    return;
  }
  EXPECT_EQ(jam_problems(base()), std::vector<std::string>{});
  const StoredJamArea files = parse_jam(base());
  EXPECT_EQ(files.counter, clean.fixed.counter + 1);
  EXPECT_EQ(get(".jhr").substr(24, 1000), std::string(1000, '\0'));  // the mark is off
  if (std::string(c.name) == "ReplacedHeaderNotMarked") {
    EXPECT_EQ(files.live()[1].text, "new\r");
  } else if (std::string(c.name) != "KillBeforeItsCount") {
    // What the writer appended is cut off again.
    EXPECT_EQ(get(".jhr").substr(1024), clean.jhr.substr(1024));
    EXPECT_EQ(get(".jdt"), clean.jdt);
  }
  // The next lock finds nothing more to do.
  area = open();
  ASSERT_EQ(area->ops.lock_area(area), 0);
  EXPECT_EQ(take_repair_note(), "");
  ASSERT_EQ(area->ops.close_area(area), 0);
}

// A dry run says what it would put right and writes nothing.
TEST_P(JamStoppedWriter, ReadOnlyLayerSaysItAndWritesNothing) {
  const Stopped& c = GetParam();
  open_message_base(LayerSettings{.requested_version = 0, .default_zone = 2, .read_only = 1}, 1,
                    "");
  const auto before = files();
  AreaHandle* area = open_area(base(), area_open_existing, area_type_jam | area_netmail);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  EXPECT_EQ(take_repair_note(), c.note);
  ASSERT_EQ(area->ops.close_area(area), 0);
  EXPECT_EQ(files(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, JamStoppedWriter, testing::ValuesIn(stopped_cases),
                         [](const testing::TestParamInfo<Stopped>& p) {
                           return std::string(p.param.name);
                         });

// A create that fails at any of its steps leaves no file it made; the
// next open, with room again, makes the area.
TEST_F(JamRecoverTest, FailedCreateTakesBackTheFilesItMade) {
  struct Step {
    FileOperation op;
    const char* file;
  };
  for (const Step& step :
       {Step{FileOperation::write, "area.jhr"}, Step{FileOperation::open, "area.jdt"},
        Step{FileOperation::open, "area.jdx"}, Step{FileOperation::open, "area.jlr"}}) {
    SCOPED_TRACE(step.file);
    {
      FaultInjection fault(failing(Fault{step.op, step.file}));
      EXPECT_EQ(open(), nullptr);
    }
    EXPECT_EQ(files_in(dir.str()), std::vector<std::string>{});
  }
  // Cut short by a full disk: no header file of a few bytes is left.
  {
    FaultInjection fault(
        failing(Fault{FileOperation::write, "area.jhr", 1, 1, FaultAnswer::short_transfer(10)}));
    EXPECT_EQ(open(), nullptr);
  }
  EXPECT_EQ(files_in(dir.str()), std::vector<std::string>{});
  // Files that were there before stay.
  write_file(base() + ".jhr", "");
  {
    FaultInjection fault(failing(Fault{FileOperation::open, "area.jdx"}));
    EXPECT_EQ(open(), nullptr);
  }
  EXPECT_EQ(files_in(dir.str()), std::vector<std::string>{"area.jhr"});
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->ops.close_area(area), 0);
  EXPECT_EQ(get(".jhr").size(), 1024u);
}

}  // namespace
}  // namespace tolvar::test
